// The NT native and Win32 calls of nt_api.h over Linux file descriptors.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/linux_devices.h"
#include "platform/nt_api.h"
#include "platform/same_device.h"

namespace {

using ntplatform::StatusFromErrno;

constexpr uint32_t kImageBytesPerSector = 512;
constexpr uint32_t kTracksPerCylinder = 255;
constexpr uint32_t kSectorsPerTrack = 63;
constexpr ULONG_PTR kFileOpened = 1;     // IO_STATUS_BLOCK.Information of an open
constexpr uintptr_t kHandleStep = 4;     // NT handles are multiples of 4
constexpr WCHAR kLastNarrowChar = 0xFF;  // narrow names are Latin-1
constexpr const char *kSysDevBlock = "/sys/dev/block";

// A file or device node opened as a disk, with its own page cache.
struct OpenedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    bool unsynced = false;  // written to through it since its last fdatasync that succeeded
};

// One per disk that this process has open, shared by all its handles to it
// by whatever name: the advisory lock that keeps other processes from opening
// the disk while any of our handles is open (image files and block devices),
// the files through which the handles reach it, and the first sync that
// failed. The kernel reports a lost write-back to one fdatasync only; the
// hold reports it to every later sync until it ends.
struct DeviceHold {
    ntplatform::DiskRoot root;
    int lockFd = -1;                        // an open file description of the root, holding the lock
    std::vector<OpenedFile> files;          // grows only: handles refer to their file by its index
    NTSTATUS syncFailure = STATUS_SUCCESS;  // the first failed fdatasync of this hold

    DeviceHold() = default;
    DeviceHold(const DeviceHold &) = delete;
    DeviceHold &operator=(const DeviceHold &) = delete;
    ~DeviceHold()
    {
        if (lockFd >= 0)
            ::close(lockFd);  // ends the lock
    }
};

struct OpenDevice {
    int fd;
    std::shared_ptr<DeviceHold> hold;
    size_t file;       // in hold->files
    std::string path;  // where it was opened, for the presence test
    // The volume lock and the writes made under it (the lock group).
    bool locked = false;
    bool groupDurable = false;  // a flush came in this group: its writes are synced at the unlock
    uint64_t groupStart = 0;    // bytes written in this group: [groupStart, groupEnd)
    uint64_t groupEnd = 0;
};

std::vector<std::optional<OpenDevice>> &HandleTable()
{
    static std::vector<std::optional<OpenDevice>> table;
    return table;
}

std::vector<std::weak_ptr<DeviceHold>> &HoldTable()
{
    static std::vector<std::weak_ptr<DeviceHold>> table;
    return table;
}

HANDLE AddHandle(int fd, std::shared_ptr<DeviceHold> hold, size_t file, std::string path)
{
    auto &table = HandleTable();
    size_t slot = 0;
    while (slot < table.size() && table[slot].has_value())
        ++slot;
    if (slot == table.size())
        table.emplace_back();
    table[slot] = OpenDevice{fd, std::move(hold), file, std::move(path)};
    return reinterpret_cast<HANDLE>((slot + 1) * kHandleStep);
}

OpenDevice *FindHandle(HANDLE handle)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || value % kHandleStep != 0)
        return nullptr;
    size_t slot = value / kHandleStep - 1;
    auto &table = HandleTable();
    if (slot >= table.size() || !table[slot].has_value())
        return nullptr;
    return &*table[slot];
}

OpenedFile &FileOf(const OpenDevice &device) { return device.hold->files[device.file]; }

// What is unsynced on the device reaches it; nothing when all is. A sync
// that failed once fails every later sync of the hold: what it lost does
// not come back.
NTSTATUS SyncDevice(OpenDevice &device)
{
    DeviceHold &hold = *device.hold;
    OpenedFile &file = FileOf(device);
    if (file.unsynced) {
        if (::fdatasync(device.fd) == 0)
            file.unsynced = false;
        else if (NT_SUCCESS(hold.syncFailure))
            hold.syncFailure = StatusFromErrno(errno);
    }
    return hold.syncFailure;
}

// Everything written through the handle is on the device before it closes;
// a failed sync of the hold is reported once more. With the process's last
// handle to the disk the hold ends, and the next open starts clean.
NTSTATUS CloseDevice(HANDLE handle)
{
    OpenDevice *device = FindHandle(handle);
    if (device == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = SyncDevice(*device);
    int fd = device->fd;
    HandleTable()[reinterpret_cast<uintptr_t>(handle) / kHandleStep - 1].reset();
    if (::close(fd) != 0 && NT_SUCCESS(status))
        status = StatusFromErrno(errno);
    return status;
}

int OpenFlags(ACCESS_MASK access)
{
    bool read = (access & GENERIC_READ) != 0;
    bool write = (access & GENERIC_WRITE) != 0;
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    return mode | O_CLOEXEC | O_NOCTTY;
}

// Makes a descriptor opened without waiting blocking again; closes it and
// returns -1 when that fails.
int Blocking(int fd)
{
    if (fd < 0)
        return fd;
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags < 0 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Opens without waiting (a removable drive without a medium opens, and its
// geometry query then fails), then makes the descriptor blocking again.
int OpenWithoutWaiting(const char *path, int flags) { return Blocking(::open(path, flags | O_NONBLOCK)); }

std::shared_ptr<DeviceHold> FindHold(const ntplatform::DiskRoot &root)
{
    auto &table = HoldTable();
    std::erase_if(table, [](const std::weak_ptr<DeviceHold> &h) { return h.expired(); });
    for (const auto &weak : table) {
        std::shared_ptr<DeviceHold> hold = weak.lock();
        if (hold->root == root)
            return hold;
    }
    return nullptr;
}

// Takes the lock on the root of an image file or block device through an
// open file description of its own: refused while another process holds it.
NTSTATUS LockAgainstOtherProcesses(int fd, const struct stat &st, int flags, DeviceHold *hold)
{
    const int lockFd = Blocking(ntplatform::OpenDiskRoot(fd, st, hold->root, flags));
    if (lockFd < 0)
        return StatusFromErrno(errno);
    struct flock whole {};
    whole.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(lockFd, F_OFD_SETLK, &whole) != 0) {
        const int error = errno;
        ::close(lockFd);
        return error == EAGAIN || error == EACCES ? STATUS_SHARING_VIOLATION : StatusFromErrno(error);
    }
    hold->lockFd = lockFd;
    return STATUS_SUCCESS;
}

// The index of the file in the hold's files, added when it is new there.
size_t FileIn(DeviceHold &hold, const struct stat &st)
{
    for (size_t i = 0; i < hold.files.size(); ++i) {
        if (hold.files[i].dev == st.st_dev && hold.files[i].ino == st.st_ino)
            return i;
    }
    hold.files.push_back({st.st_dev, st.st_ino, false});
    return hold.files.size() - 1;
}

// This process's hold on the disk that fd has open, whatever name it was
// opened by: the existing one, or a new one; and fd's file in it.
NTSTATUS HoldFor(int fd, int flags, std::shared_ptr<DeviceHold> *hold, size_t *file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return StatusFromErrno(errno);
    const ntplatform::DiskRoot root = ntplatform::DiskRootOf(fd, st);
    std::shared_ptr<DeviceHold> found = FindHold(root);
    if (found == nullptr) {
        found = std::make_shared<DeviceHold>();
        found->root = root;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
            NTSTATUS status = LockAgainstOtherProcesses(fd, st, flags, found.get());
            if (!NT_SUCCESS(status))
                return status;
        }
        HoldTable().push_back(found);
    }
    *file = FileIn(*found, st);
    *hold = std::move(found);
    return STATUS_SUCCESS;
}

NTSTATUS OpenHostPath(const std::string &path, ACCESS_MASK access, HANDLE *handle)
{
    const int flags = OpenFlags(access);
    const int fd = OpenWithoutWaiting(path.c_str(), flags);
    if (fd < 0)
        return StatusFromErrno(errno);
    std::shared_ptr<DeviceHold> hold;
    size_t file = 0;
    const NTSTATUS status = HoldFor(fd, flags, &hold, &file);
    if (!NT_SUCCESS(status)) {
        ::close(fd);
        return status;
    }
    *handle = AddHandle(fd, std::move(hold), file, path);
    return STATUS_SUCCESS;
}

// NT names are counted UTF-16; the host paths they lead to are narrow.
bool NarrowName(const UNICODE_STRING &name, std::string *narrow)
{
    if (name.Buffer == nullptr && name.Length != 0)
        return false;
    size_t units = name.Length / sizeof(WCHAR);
    narrow->clear();
    for (size_t i = 0; i < units; ++i) {
        if (name.Buffer[i] == 0 || name.Buffer[i] > kLastNarrowChar)
            return false;
        narrow->push_back(static_cast<char>(name.Buffer[i]));
    }
    return true;
}

// The size of a regular file or block device; false for anything else.
bool DeviceSize(int fd, uint64_t *size, bool *isBlock)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    *isBlock = S_ISBLK(st.st_mode);
    if (S_ISREG(st.st_mode)) {
        *size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    return *isBlock && ::ioctl(fd, BLKGETSIZE64, size) == 0;
}

// The device still answers: an image file is still at its path, a block
// device is still known to the kernel and has media.
NTSTATUS CheckPresent(const OpenDevice &device)
{
    struct stat opened {};
    if (::fstat(device.fd, &opened) != 0)
        return StatusFromErrno(errno);
    if (S_ISREG(opened.st_mode)) {
        struct stat atPath {};
        if (::stat(device.path.c_str(), &atPath) != 0 || atPath.st_dev != opened.st_dev ||
            atPath.st_ino != opened.st_ino)
            return STATUS_NO_SUCH_DEVICE;
        return STATUS_SUCCESS;
    }
    if (!S_ISBLK(opened.st_mode))
        return STATUS_INVALID_DEVICE_REQUEST;
    struct stat sysfs {};
    if (::stat(kSysDevBlock, &sysfs) == 0) {
        std::string entry = std::string(kSysDevBlock) + "/" + std::to_string(major(opened.st_rdev)) + ":" +
            std::to_string(minor(opened.st_rdev));
        if (::stat(entry.c_str(), &sysfs) != 0)
            return STATUS_NO_SUCH_DEVICE;
    }
    uint64_t size = 0;
    if (::ioctl(device.fd, BLKGETSIZE64, &size) != 0)
        return StatusFromErrno(errno);
    return size == 0 ? STATUS_NO_MEDIA_IN_DEVICE : STATUS_SUCCESS;
}

// The size of a device that still answers.
NTSTATUS PresentDeviceSize(const OpenDevice &device, uint64_t *size, bool *isBlock)
{
    NTSTATUS status = CheckPresent(device);
    if (!NT_SUCCESS(status))
        return status;
    return DeviceSize(device.fd, size, isBlock) ? STATUS_SUCCESS : StatusFromErrno(errno);
}

NTSTATUS QueryGeometry(const OpenDevice &device, DISK_GEOMETRY *geometry)
{
    uint64_t size = 0;
    bool isBlock = false;
    NTSTATUS status = PresentDeviceSize(device, &size, &isBlock);
    if (!NT_SUCCESS(status))
        return status;
    uint32_t bytesPerSector = kImageBytesPerSector;
    if (isBlock) {
        int logical = 0;
        if (::ioctl(device.fd, BLKSSZGET, &logical) != 0)
            return StatusFromErrno(errno);
        if (logical <= 0)
            return STATUS_IO_DEVICE_ERROR;
        bytesPerSector = static_cast<uint32_t>(logical);
    }
    uint64_t sectors = size / bytesPerSector;
    *geometry = DISK_GEOMETRY{};
    geometry->Cylinders.QuadPart = static_cast<int64_t>(sectors / (uint64_t{kTracksPerCylinder} * kSectorsPerTrack));
    geometry->MediaType = FixedMedia;
    geometry->TracksPerCylinder = kTracksPerCylinder;
    geometry->SectorsPerTrack = kSectorsPerTrack;
    geometry->BytesPerSector = bytesPerSector;
    return STATUS_SUCCESS;
}

// Partition0 is the whole disk.
NTSTATUS QueryPartition(const OpenDevice &device, PARTITION_INFORMATION *partition)
{
    uint64_t size = 0;
    bool isBlock = false;
    NTSTATUS status = PresentDeviceSize(device, &size, &isBlock);
    if (!NT_SUCCESS(status))
        return status;
    *partition = PARTITION_INFORMATION{};
    partition->StartingOffset.QuadPart = 0;
    partition->PartitionLength.QuadPart = static_cast<int64_t>(size);
    return STATUS_SUCCESS;
}

NTSTATUS LockVolume(OpenDevice &device)
{
    if (::flock(device.fd, LOCK_EX | LOCK_NB) != 0)
        return StatusFromErrno(errno);
    device.locked = true;
    device.groupDurable = false;
    device.groupStart = device.groupEnd = 0;
    return STATUS_SUCCESS;
}

// The writes of a group: after a flush they are on the device when the
// unlock returns (and the unlock fails when a sync of the hold has failed);
// otherwise their write-back is only started.
NTSTATUS UnlockVolume(OpenDevice &device)
{
    if (!device.locked)
        return STATUS_NOT_LOCKED;
    NTSTATUS status = STATUS_SUCCESS;
    if (device.groupDurable) {
        status = SyncDevice(device);
    } else if (device.groupEnd > device.groupStart) {
        // A hint: a failure shows at the next sync.
        (void)::sync_file_range(device.fd, static_cast<off_t>(device.groupStart),
                                static_cast<off_t>(device.groupEnd - device.groupStart), SYNC_FILE_RANGE_WRITE);
    }
    device.groupDurable = false;
    device.groupStart = device.groupEnd = 0;
    if (::flock(device.fd, LOCK_UN) != 0 && NT_SUCCESS(status))
        status = StatusFromErrno(errno);
    device.locked = false;
    return status;
}

// Everything written so far reaches the device; under the volume lock the
// group's later writes do so at the unlock.
NTSTATUS FlushDevice(OpenDevice &device)
{
    if (device.locked)
        device.groupDurable = true;
    return SyncDevice(device);
}

// Nothing here is mounted from the device: a dismount only puts what was
// written through the handle on it.
NTSTATUS DismountVolume(OpenDevice &device) { return SyncDevice(device); }

// A write through the handle: unsynced from now on, and part of the lock
// group when the volume is locked.
void NoteWrite(OpenDevice &device, uint64_t start, uint32_t length)
{
    FileOf(device).unsynced = true;
    if (!device.locked || length == 0)
        return;
    const uint64_t end = start + length;
    if (device.groupEnd == device.groupStart) {
        device.groupStart = start;
        device.groupEnd = end;
        return;
    }
    device.groupStart = std::min(device.groupStart, start);
    device.groupEnd = std::max(device.groupEnd, end);
}

// Runs a query into the caller's output buffer, which must hold the record.
template <typename Record>
NTSTATUS AnswerQuery(NTSTATUS (*query)(const OpenDevice &, Record *), const OpenDevice &device, PVOID output,
                     ULONG outputLength, ULONG_PTR *returned)
{
    if (output == nullptr || outputLength < sizeof(Record))
        return STATUS_BUFFER_TOO_SMALL;
    Record record;
    NTSTATUS status = query(device, &record);
    if (NT_SUCCESS(status)) {
        std::memcpy(output, &record, sizeof record);
        *returned = sizeof record;
    }
    return status;
}

NTSTATUS Control(HANDLE handle, ULONG code, PVOID output, ULONG outputLength, ULONG_PTR *returned)
{
    *returned = 0;
    OpenDevice *device = FindHandle(handle);
    if (device == nullptr)
        return STATUS_INVALID_HANDLE;
    switch (code) {
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
        return AnswerQuery(QueryGeometry, *device, output, outputLength, returned);
    case IOCTL_DISK_GET_PARTITION_INFO:
        return AnswerQuery(QueryPartition, *device, output, outputLength, returned);
    case FSCTL_LOCK_VOLUME:
        return LockVolume(*device);
    case FSCTL_UNLOCK_VOLUME:
        return UnlockVolume(*device);
    case FSCTL_DISMOUNT_VOLUME:
        return DismountVolume(*device);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS Complete(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information)
{
    ioStatus->Status = status;
    ioStatus->Information = information;
    return status;
}

enum class Direction { Read, Write };

// One synchronous transfer at an explicit offset: all of it or a failure.
NTSTATUS Transfer(Direction direction, HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PIO_STATUS_BLOCK ioStatus,
                  PVOID buffer, ULONG length, PLARGE_INTEGER offset)
{
    if (ioStatus == nullptr)
        return STATUS_INVALID_PARAMETER;
    OpenDevice *device = FindHandle(handle);
    if (device == nullptr)
        return Complete(ioStatus, STATUS_INVALID_HANDLE, 0);
    if (event != nullptr || apc != nullptr)
        return Complete(ioStatus, STATUS_NOT_SUPPORTED, 0);
    if (offset == nullptr || offset->QuadPart < 0 || (buffer == nullptr && length != 0) ||
        static_cast<uint64_t>(offset->QuadPart) + length > static_cast<uint64_t>(INT64_MAX))
        return Complete(ioStatus, STATUS_INVALID_PARAMETER, 0);

    uint64_t start = static_cast<uint64_t>(offset->QuadPart);
    uint64_t size = 0;
    bool isBlock = false;
    if (DeviceSize(device->fd, &size, &isBlock) && (start > size || length > size - start))
        return Complete(ioStatus, STATUS_END_OF_FILE, 0);

    auto *bytes = static_cast<uint8_t *>(buffer);
    if (direction == Direction::Write)
        NoteWrite(*device, start, length);
    ULONG done = 0;
    while (done < length) {
        auto at = static_cast<off_t>(start + done);
        ssize_t moved = direction == Direction::Read ? ::pread(device->fd, bytes + done, length - done, at)
                                                     : ::pwrite(device->fd, bytes + done, length - done, at);
        if (moved < 0 && errno == EINTR)
            continue;
        if (moved < 0)
            return Complete(ioStatus, StatusFromErrno(errno), done);
        if (moved == 0)
            return Complete(ioStatus, STATUS_END_OF_FILE, done);
        done += static_cast<ULONG>(moved);
    }
    return Complete(ioStatus, STATUS_SUCCESS, done);
}

}  // namespace

NTSTATUS NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER /*AllocationSize*/, ULONG /*FileAttributes*/,
                      ULONG /*ShareAccess: Linux opens always share*/, ULONG CreateDisposition,
                      ULONG /*CreateOptions: transfers are synchronous*/, PVOID EaBuffer, ULONG EaLength)
{
    if (FileHandle == nullptr || IoStatusBlock == nullptr || ObjectAttributes == nullptr ||
        ObjectAttributes->ObjectName == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory != nullptr || CreateDisposition != FILE_OPEN || EaBuffer != nullptr ||
        EaLength != 0)
        return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);

    std::string ntPath;
    if (!NarrowName(*ObjectAttributes->ObjectName, &ntPath))
        return Complete(IoStatusBlock, STATUS_OBJECT_NAME_INVALID, 0);
    std::string hostPath;
    NTSTATUS status = ntplatform::ResolveNtPath(ntPath, &hostPath);
    if (NT_SUCCESS(status))
        status = OpenHostPath(hostPath, DesiredAccess, FileHandle);
    return Complete(IoStatusBlock, status, NT_SUCCESS(status) ? kFileOpened : 0);
}

NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID /*ApcContext*/,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                    PULONG /*Key*/)
{
    return Transfer(Direction::Read, FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset);
}

NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID /*ApcContext*/,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset,
                     PULONG /*Key*/)
{
    return Transfer(Direction::Write, FileHandle, Event, ApcRoutine, IoStatusBlock, Buffer, Length, ByteOffset);
}

NTSTATUS NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID /*ApcContext*/,
                               PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode, PVOID /*InputBuffer*/,
                               ULONG /*InputBufferLength*/, PVOID OutputBuffer, ULONG OutputBufferLength)
{
    if (IoStatusBlock == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Event != nullptr || ApcRoutine != nullptr)
        return Complete(IoStatusBlock, STATUS_NOT_SUPPORTED, 0);
    ULONG_PTR returned = 0;
    NTSTATUS status = Control(FileHandle, IoControlCode, OutputBuffer, OutputBufferLength, &returned);
    return Complete(IoStatusBlock, status, returned);
}

NTSTATUS NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                         PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode, PVOID InputBuffer,
                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength)
{
    return NtDeviceIoControlFile(FileHandle, Event, ApcRoutine, ApcContext, IoStatusBlock, FsControlCode, InputBuffer,
                                 InputBufferLength, OutputBuffer, OutputBufferLength);
}

NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock)
{
    if (IoStatusBlock == nullptr)
        return STATUS_INVALID_PARAMETER;
    OpenDevice *device = FindHandle(FileHandle);
    if (device == nullptr)
        return Complete(IoStatusBlock, STATUS_INVALID_HANDLE, 0);
    return Complete(IoStatusBlock, FlushDevice(*device), 0);
}

NTSTATUS NtClose(HANDLE Handle) { return CloseDevice(Handle); }

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    if (DestinationString == nullptr || SourceString == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (AllocateDestinationString)
        return STATUS_NOT_IMPLEMENTED;
    size_t bytes = size_t{SourceString->Length} * sizeof(WCHAR);
    if (bytes > DestinationString->MaximumLength || DestinationString->Buffer == nullptr)
        return STATUS_BUFFER_OVERFLOW;
    for (USHORT i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = static_cast<unsigned char>(SourceString->Buffer[i]);
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength)
        DestinationString->Buffer[SourceString->Length] = 0;
    DestinationString->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

BOOL DefineDosDeviceA(DWORD dwFlags, LPCSTR lpDeviceName, LPCSTR lpTargetPath)
{
    if (lpDeviceName == nullptr)
        return FALSE;
    if (dwFlags & DDD_REMOVE_DEFINITION)
        return ntplatform::RemoveDosName(lpDeviceName, lpTargetPath) ? TRUE : FALSE;
    // Only raw NT targets exist here; Win32 targets would need a drive namespace.
    if (!(dwFlags & DDD_RAW_TARGET_PATH) || lpTargetPath == nullptr)
        return FALSE;
    return ntplatform::DefineDosName(lpDeviceName, lpTargetPath) ? TRUE : FALSE;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/)
{
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING)
        return INVALID_HANDLE_VALUE;
    std::string hostPath;
    HANDLE handle = nullptr;
    if (!NT_SUCCESS(ntplatform::ResolveWin32Path(lpFileName, &hostPath)) ||
        !NT_SUCCESS(OpenHostPath(hostPath, dwDesiredAccess, &handle)))
        return INVALID_HANDLE_VALUE;
    return handle;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID /*lpInBuffer*/, DWORD /*nInBufferSize*/,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr)
        return FALSE;
    ULONG_PTR returned = 0;
    NTSTATUS status = Control(hDevice, dwIoControlCode, lpOutBuffer, nOutBufferSize, &returned);
    if (lpBytesReturned != nullptr)
        *lpBytesReturned = static_cast<DWORD>(returned);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

BOOL CloseHandle(HANDLE hObject) { return NT_SUCCESS(CloseDevice(hObject)) ? TRUE : FALSE; }

bool PlatformPathIsOpenDevice(HANDLE handle, const char *path)
{
    const OpenDevice *device = FindHandle(handle);
    return device != nullptr && path != nullptr && ntplatform::SameDisk(device->fd, path);
}
