// The Linux provision of the NT calls: names, disk numbering, opens,
// complete-or-fail transfers, geometry and presence, volume locks, handles.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/linux_devices.h"
#include "platform/nt_api.h"
#include "tests/platform/temp_image.h"

namespace {

using ntplatform::ResolveNtPath;
using ntplatform::ResolveWin32Path;

struct OpenResult {
    NTSTATUS status;
    HANDLE handle;
    IO_STATUS_BLOCK io;
};

OpenResult Open(const std::string &ntPath, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
{
    std::vector<WCHAR> wide(ntPath.begin(), ntPath.end());
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2),
                        wide.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    OpenResult r{STATUS_SUCCESS, nullptr, {}};
    r.status = NtCreateFile(&r.handle, access | SYNCHRONIZE, &attributes, &r.io, nullptr,
                            FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return r;
}

NTSTATUS Read(HANDLE h, uint64_t offset, void *buffer, ULONG length, IO_STATUS_BLOCK *io)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(offset);
    return NtReadFile(h, nullptr, nullptr, nullptr, io, buffer, length, &at, nullptr);
}

NTSTATUS Write(HANDLE h, uint64_t offset, void *buffer, ULONG length, IO_STATUS_BLOCK *io)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(offset);
    return NtWriteFile(h, nullptr, nullptr, nullptr, io, buffer, length, &at, nullptr);
}

NTSTATUS Fsctl(HANDLE h, ULONG code)
{
    IO_STATUS_BLOCK io{};
    return NtFsControlFile(h, nullptr, nullptr, nullptr, &io, code, nullptr, 0, nullptr, 0);
}

NTSTATUS Ioctl(HANDLE h, ULONG code, void *out, ULONG outLength)
{
    IO_STATUS_BLOCK io{};
    return NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, code, nullptr, 0, out, outLength);
}

const char *const kDisk0 = "\\Device\\Harddisk0\\Partition0";

TEST(DosDeviceTable, DefinitionsStackAndResolve)
{
    TempImages images;
    std::string a = images.Make("a.img", 4096, 'a');
    std::string b = images.Make("b.img", 4096, 'b');
    TempImages::UseDisks({a, b});

    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "stacked", kDisk0));
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "stacked", "\\Device\\Harddisk1\\Partition0"));
    const struct {
        const char *path;
        NTSTATUS status;
        std::string host;
    } nt[] = {
        {"\\DosDevices\\stacked", STATUS_SUCCESS, b},
        {"\\dosdevices\\STACKED", STATUS_SUCCESS, b},      // names compare without case
        {"\\??\\stacked", STATUS_SUCCESS, b},
        {"\\Device\\Harddisk0\\Partition0", STATUS_SUCCESS, a},
        {"\\Device\\Harddisk2\\Partition0", STATUS_OBJECT_NAME_NOT_FOUND, ""},   // past the list
        {"\\Device\\Harddisk0\\Partition1", STATUS_OBJECT_PATH_NOT_FOUND, ""},
        {"\\Device\\HarddiskX\\Partition0", STATUS_OBJECT_PATH_NOT_FOUND, ""},
        {"\\DosDevices\\undefined", STATUS_OBJECT_NAME_NOT_FOUND, ""},
        {"stacked", STATUS_OBJECT_NAME_INVALID, ""},
    };
    for (const auto &c : nt) {
        std::string host;
        EXPECT_EQ(ResolveNtPath(c.path, &host), c.status) << c.path;
        EXPECT_EQ(host, c.host) << c.path;
    }
    std::string host;
    EXPECT_EQ(ResolveWin32Path("\\\\.\\stacked", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, b);

    // Removal pops the latest definition only.
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));
    EXPECT_EQ(ResolveNtPath("\\DosDevices\\stacked", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, a);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));
    EXPECT_EQ(ResolveNtPath("\\DosDevices\\stacked", &host), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));

    // Only raw NT targets can be defined.
    EXPECT_FALSE(DefineDosDeviceA(0, "win32", "C:\\"));
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "", kDisk0));
}

TEST(DiskNumbering, EnvironmentListEntries)
{
    const struct {
        const char *list;
        unsigned number;
        const char *path;   // nullptr: does not exist
    } cases[] = {
        {"/x/a:/x/b", 0, "/x/a"}, {"/x/a:/x/b", 1, "/x/b"}, {"/x/a:/x/b", 2, nullptr},
        {"/x/a::/x/c", 1, nullptr}, {"/x/a::/x/c", 2, "/x/c"}, {"", 0, nullptr},
    };
    for (const auto &c : cases) {
        ::setenv("MORVIKUI_HARDDISKS", c.list, 1);
        std::string path;
        bool found = ntplatform::HostDiskPath(c.number, &path);
        EXPECT_EQ(found, c.path != nullptr) << c.list << " #" << c.number;
        if (c.path) {
            EXPECT_EQ(path, c.path);
        }
    }
    ::unsetenv("MORVIKUI_HARDDISKS");
}

TEST(DiskNumbering, SysBlockCountsWholeDisksOnly)
{
    const struct {
        const char *name;
        bool counted;
    } names[] = {{"sda", true}, {"nvme0n1", true}, {"vda", true}, {"mmcblk0", true},
                 {"loop0", false}, {"ram0", false}, {"zram0", false}, {"dm-0", false},
                 {"sr0", false}, {"", false}};
    for (const auto &n : names)
        EXPECT_EQ(ntplatform::IsCountedDiskName(n.name), n.counted) << n.name;

    // Without the variable the disks come from /sys/block, in name order.
    ::unsetenv("MORVIKUI_HARDDISKS");
    std::string previous;
    for (unsigned n = 0;; ++n) {
        std::string path;
        if (!ntplatform::HostDiskPath(n, &path))
            break;
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
        std::string name = path.substr(5);
        EXPECT_TRUE(ntplatform::IsCountedDiskName(name)) << name;
        EXPECT_LT(previous, name);
        previous = name;
    }
}

TEST(NtCreateFile, OpensReadWriteCloseOnExecAndMapsErrors)
{
    TempImages images;
    std::string image = images.Make("disk.img", 4096, 'd');
    TempImages::UseDisks({image, images.Path("missing.img"), images.Path("")});

    OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(opened.io.Status, STATUS_SUCCESS);
    EXPECT_NE(opened.handle, nullptr);
    // The descriptor behind it: read/write and close-on-exec.
    bool seen = false;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != image)
            continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);

    EXPECT_EQ(Open("\\Device\\Harddisk1\\Partition0").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open("\\Device\\Harddisk2\\Partition0").status, STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Open("\\Device\\Harddisk3\\Partition0").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(NtCreateFile, PermissionIsAccessDenied)
{
    TempImages images;
    std::string image = images.Make("private.img", 4096);
    ASSERT_EQ(::chmod(image.c_str(), 0), 0);
    TempImages::UseDisks({image});
    if (::geteuid() != 0) {
        EXPECT_EQ(Open(kDisk0).status, STATUS_ACCESS_DENIED);
        return;
    }
    // Root passes permission checks: try it as an unprivileged child.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(Open(kDisk0).status == STATUS_ACCESS_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NtTransfers, CompleteOrFailAtTheEnd)
{
    TempImages images;
    std::string image = images.Make("disk.img", 4096);
    TempImages::UseDisks({image});
    OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    HANDLE h = opened.handle;

    std::vector<uint8_t> data(1024, 0x3C);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(Write(h, 3584, data.data(), 512, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 512u);
    EXPECT_EQ(TempImages::ReadAt(image, 3584, 512), std::vector<uint8_t>(512, 0x3C));

    std::vector<uint8_t> back(1024, 0);
    EXPECT_EQ(Read(h, 3584, back.data(), 512, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 512u);
    EXPECT_EQ(back[511], 0x3C);

    // Past the end: a failure, nothing moved, the image does not grow.
    const struct {
        uint64_t offset;
        ULONG length;
    } beyond[] = {{3584, 1024}, {4096, 512}, {1ull << 40, 1}};
    for (const auto &c : beyond) {
        std::fill(back.begin(), back.end(), 0x77);
        io.Status = STATUS_SUCCESS;
        EXPECT_EQ(Read(h, c.offset, back.data(), c.length, &io), STATUS_END_OF_FILE) << c.offset;
        EXPECT_EQ(io.Status, STATUS_END_OF_FILE);
        EXPECT_EQ(io.Information, 0u);
        EXPECT_EQ(back[0], 0x77);
        EXPECT_EQ(Write(h, c.offset, data.data(), c.length, &io), STATUS_END_OF_FILE) << c.offset;
    }
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);

    // No offset, a negative one, a handle that is not open.
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &io, back.data(), 512, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read(h, ~uint64_t{0}, back.data(), 512, &io), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    EXPECT_EQ(Read(h, 0, back.data(), 512, &io), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Read(nullptr, 0, back.data(), 512, &io), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NtClose(h), STATUS_INVALID_HANDLE);
}

TEST(NtDeviceControl, ImageGeometryPartitionAndPresence)
{
    TempImages images;
    const uint64_t size = 255ull * 63 * 512 * 3 + 700;   // three cylinders and a bit
    std::string image = images.Make("disk.img", size);
    TempImages::UseDisks({image});
    OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    HANDLE h = opened.handle;

    DISK_GEOMETRY g{};
    ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_SUCCESS);
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(g.Cylinders.QuadPart, 3);
    PARTITION_INFORMATION p{};
    p.PartitionNumber = 7;
    ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.StartingOffset.QuadPart, 0);
    EXPECT_EQ(p.PartitionLength.QuadPart, static_cast<int64_t>(size));
    EXPECT_EQ(p.PartitionNumber, 0u);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g - 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Ioctl(h, 0x12345, &g, sizeof g), STATUS_INVALID_DEVICE_REQUEST);

    // Renamed away: gone; back at its path: present again; replaced: gone.
    const std::string moved = images.Path("moved.img");
    ASSERT_EQ(::rename(image.c_str(), moved.c_str()), 0);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &p, sizeof p), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(::rename(moved.c_str(), image.c_str()), 0);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_SUCCESS);
    ASSERT_EQ(::rename(image.c_str(), moved.c_str()), 0);
    ASSERT_FALSE(images.Make("disk.img", size).empty());
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST(VolumeLock, ExclusivePerHandleReleasedByUnlockOrClose)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 4096)});
    HANDLE first = Open(kDisk0).handle;
    HANDLE second = Open(kDisk0).handle;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(second, FSCTL_LOCK_VOLUME), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(Fsctl(second, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(Fsctl(second, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(NtClose(second), STATUS_SUCCESS);   // the lock ends with the handle
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(first, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(first), STATUS_SUCCESS);
}

TEST(Win32Calls, CreateFileThroughDosNamesOnly)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 4096)});
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "win32name", kDisk0));
    HANDLE h = CreateFileA("\\\\.\\win32name", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);
    DWORD returned = 99;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));

    for (const char *path : {"\\\\.\\undefined", "/tmp", "win32name"})
        EXPECT_EQ(CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << path;
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "win32name", nullptr));
}

TEST(RtlAnsiStringToUnicodeString, IntoTheCallersBuffer)
{
    char text[] = "\\DosDevices\\x\xE9";
    ANSI_STRING ansi{static_cast<USHORT>(std::strlen(text)), sizeof text, text};
    WCHAR wide[32];
    UNICODE_STRING unicode{0, sizeof wide, wide};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(unicode.Length, 2 * ansi.Length);
    EXPECT_EQ(wide[0], u'\\');
    EXPECT_EQ(wide[12], u'x');
    EXPECT_EQ(wide[13], 0xE9);

    UNICODE_STRING small{0, 2 * 5, wide};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 0u);
}

}  // namespace
