// Raw disk access over the NT native API: open, geometry, whole-sector
// transfers, volume lock and close.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/box_disk.h"
#include "disk/raw_disk_testing.h"
#include "platform/nt_api.h"

namespace {

constexpr char kDosDevicesPrefix[] = "\\DosDevices\\";
constexpr size_t kMaxOpenPath = 256;  // characters, prefix included
constexpr ACCESS_MASK kOpenAccess = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;

#ifdef MORVIKUI_TESTING
bool failNextAllocation = false;

bool TakeAllocationFailure()
{
    const bool fail = failNextAllocation;
    failNextAllocation = false;
    return fail;
}
#else
constexpr bool TakeAllocationFailure() { return false; }
#endif

constexpr size_t kTransferAlignment = 4096;  // a page: a multiple of every usual sector size

// A transfer buffer aligned to the sector size (and at least to a page, which
// also keeps the kernel's copies to and from it fast).
void *AllocateTransferBuffer(uint32_t bytes, uint32_t bytesPerSector)
{
    if (TakeAllocationFailure())
        return nullptr;
    const size_t alignment = bytesPerSector > kTransferAlignment ? bytesPerSector : kTransferAlignment;
    void *buffer = nullptr;
    if (::posix_memalign(&buffer, alignment, bytes == 0 ? 1 : bytes) != 0)
        return nullptr;
    return buffer;
}

// The whole sectors that cover [offset, offset + length).
struct SectorSpan {
    uint64_t start;  // offset rounded down to a sector
    uint32_t head;   // offset - start
    uint32_t span;   // roundUp(head) + roundUp(length)
};

bool IsPowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// False when the sector size is unusable or the span does not fit 32 bits.
bool CoveringSectors(uint32_t sectorSize, uint64_t offset, uint32_t length, SectorSpan *out)
{
    if (!IsPowerOfTwo(sectorSize))
        return false;
    const uint32_t mask = sectorSize - 1;
    out->start = offset & ~static_cast<uint64_t>(mask);
    out->head = static_cast<uint32_t>(offset - out->start);
    const uint32_t headUp = out->head == 0 ? 0 : sectorSize;
    if (length > UINT32_MAX - mask)
        return false;
    const uint32_t lengthUp = (length + mask) & ~mask;
    if (lengthUp > UINT32_MAX - headUp)
        return false;
    out->span = headUp + lengthUp;
    return true;
}

// Whole sectors into or out of a buffer that an unbuffered device transfer
// can use as it is. The Linux platform takes any buffer (pread/pwrite); the
// sector size bounds what NT raw device handles and O_DIRECT require.
bool MovesStraight(const SectorSpan &s, uint32_t length, const void *buffer, uint32_t sectorSize)
{
    return s.head == 0 && s.span == length && reinterpret_cast<uintptr_t>(buffer) % sectorSize == 0;
}

NTSTATUS ReadSpan(BoxDisk *disk, uint64_t start, uint32_t span, void *buffer)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(start);
    return NtReadFile(disk->handle, nullptr, nullptr, nullptr, &ioStatus, buffer, span, &at, nullptr);
}

NTSTATUS WriteSpan(BoxDisk *disk, uint64_t start, uint32_t span, void *buffer)
{
    IO_STATUS_BLOCK ioStatus{};
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(start);
    return NtWriteFile(disk->handle, nullptr, nullptr, nullptr, &ioStatus, buffer, span, &at, nullptr);
}

NTSTATUS VolumeControl(BoxDisk *disk, ULONG code)
{
    IO_STATUS_BLOCK ioStatus{};
    return NtFsControlFile(disk->handle, nullptr, nullptr, nullptr, &ioStatus, code, nullptr, 0, nullptr, 0);
}

}  // namespace

#ifdef MORVIKUI_TESTING
void DiskFailNextAllocation() { failNextAllocation = true; }
#endif

NTSTATUS DiskOpen(BoxDisk *disk, const char *name)
{
    char path[kMaxOpenPath + 1];
    const bool fullPath = name[0] == '\\';
    const int built = std::snprintf(path, sizeof path, "%s%s", fullPath ? "" : kDosDevicesPrefix, name);

    WCHAR widePath[kMaxOpenPath];
    UNICODE_STRING unicodePath{0, sizeof widePath, widePath};
    NTSTATUS status = STATUS_NAME_TOO_LONG;
    if (built >= 0 && static_cast<size_t>(built) <= kMaxOpenPath) {
        ANSI_STRING ansiPath{static_cast<USHORT>(built), sizeof path, path};
        status = RtlAnsiStringToUnicodeString(&unicodePath, &ansiPath, FALSE);
    }
    IO_STATUS_BLOCK ioStatus{};
    HANDLE handle = nullptr;
    if (NT_SUCCESS(status)) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &unicodePath, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        status = NtCreateFile(&handle, kOpenAccess, &attributes, &ioStatus, nullptr, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    }
    if (!NT_SUCCESS(status))
        std::printf("disk: Create system service failed status = 0x%0x\n", static_cast<unsigned>(status));
    else if (!NT_SUCCESS(ioStatus.Status))
        std::printf("disk: Create failed with status = 0x%0x\n", static_cast<unsigned>(ioStatus.Status));
    else
        disk->handle = handle;
    // A refusal in the I/O status block stores no handle, yet the service's
    // own (successful) status is what goes back.
    return status;
}

NTSTATUS DiskGetGeometry(BoxDisk *disk)
{
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status =
        NtDeviceIoControlFile(disk->handle, nullptr, nullptr, nullptr, &ioStatus, IOCTL_DISK_GET_DRIVE_GEOMETRY,
                              nullptr, 0, &disk->geometry, sizeof disk->geometry);
    if (!NT_SUCCESS(status))
        return status;
    return NtDeviceIoControlFile(disk->handle, nullptr, nullptr, nullptr, &ioStatus, IOCTL_DISK_GET_PARTITION_INFO,
                                 nullptr, 0, &disk->partitionInfo, sizeof disk->partitionInfo);
}

// An aligned request of whole sectors goes straight into the caller's buffer.
// A read that fails may then have filled part of it; every caller treats the
// buffer of a failed read as holding nothing (the box file system invalidates
// its cache and gives up the operation; the transfers drop the short block;
// a guide sector that cannot be read is neither shown nor downloaded).
NTSTATUS DiskRead(BoxDisk *disk, uint64_t offset, uint32_t length, void *buffer)
{
    const uint32_t sectorSize = disk->geometry.BytesPerSector;
    SectorSpan s;
    if (!CoveringSectors(sectorSize, offset, length, &s))
        return STATUS_INVALID_PARAMETER;
    if (MovesStraight(s, length, buffer, sectorSize))
        return ReadSpan(disk, s.start, s.span, buffer);
    auto *temp = static_cast<uint8_t *>(AllocateTransferBuffer(s.span, sectorSize));
    if (temp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = ReadSpan(disk, s.start, s.span, temp);
    if (NT_SUCCESS(status) && length != 0)
        std::memcpy(buffer, temp + s.head, length);
    std::free(temp);
    return status;
}

NTSTATUS DiskWrite(BoxDisk *disk, uint64_t offset, uint32_t length, const void *buffer)
{
    const uint32_t sectorSize = disk->geometry.BytesPerSector;
    SectorSpan s;
    if (!CoveringSectors(sectorSize, offset, length, &s))
        return STATUS_INVALID_PARAMETER;
    // The platform's write only reads from the buffer.
    if (MovesStraight(s, length, buffer, sectorSize))
        return WriteSpan(disk, s.start, s.span, const_cast<void *>(buffer));
    auto *temp = static_cast<uint8_t *>(AllocateTransferBuffer(s.span, sectorSize));
    if (temp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    const bool wholeSectors = s.span == length && s.start == offset;
    if (!wholeSectors) {
        NTSTATUS status = ReadSpan(disk, s.start, s.span, temp);
        if (!NT_SUCCESS(status)) {
            std::free(temp);
            return status;
        }
    }
    if (length != 0)
        std::memcpy(temp + s.head, buffer, length);
    NTSTATUS status = WriteSpan(disk, s.start, s.span, temp);
    std::free(temp);
    return status;
}

NTSTATUS DiskLockVolume(BoxDisk *disk)
{
    NTSTATUS status = VolumeControl(disk, FSCTL_LOCK_VOLUME);
    if (!NT_SUCCESS(status))
        std::printf("disk: Error when locking volume: Status = %xh %s...\n", static_cast<unsigned>(status),
                    NtStatusName(status));
    return status;
}

NTSTATUS DiskUnlockVolume(BoxDisk *disk)
{
    NTSTATUS status = VolumeControl(disk, FSCTL_UNLOCK_VOLUME);
    if (!NT_SUCCESS(status))
        std::printf("disk: Error when unlocking volume ...\n");
    return status;
}

NTSTATUS DiskFlushVolume(BoxDisk *disk)
{
    IO_STATUS_BLOCK ioStatus{};
    return NtFlushBuffersFile(disk->handle, &ioStatus);
}

NTSTATUS DiskClose(BoxDisk *disk)
{
    if (disk->handle == nullptr)
        return STATUS_SUCCESS;  // never opened: nothing to close
    return NtClose(disk->handle);
}
