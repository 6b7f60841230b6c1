// The Linux provision of the NT calls: names, disk numbering, opens,
// complete-or-fail transfers, geometry and presence, volume locks, handles,
// the hold that keeps other processes off an open disk, and when data are
// synced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "box_image/box_image.h"
#include "platform/linux_devices.h"
#include "platform/nt_api.h"
#include "tests/platform/sync_counter.h"
#include "tests/platform/temp_image.h"
#include "tests/support/test_support.h"

namespace {

using ntplatform::ResolveNtPath;
using ntplatform::ResolveWin32Path;

// What one NtCreateFile call gave back: its return status, the handle (still null unless the call
// set it) and the status block it filled.
struct OpenResult {
    NTSTATUS status;
    HANDLE handle;
    IO_STATUS_BLOCK io;
};

// Opens an existing object by NT path, shared for reading and writing, with synchronous I/O;
// SYNCHRONIZE is always added to the requested access. The narrow path is widened char by char,
// one WCHAR each, and the buffer carries no terminator, so the lengths alone bound the name.
OpenResult Open(const std::string &ntPath, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
{
    std::vector<WCHAR> wide(ntPath.begin(), ntPath.end());
    // Length and MaximumLength count bytes, two per WCHAR: the 28-character kDisk0 path gives 56.
    UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    // The handle starts null, and the status is overwritten by the call's own result.
    OpenResult r{STATUS_SUCCESS, nullptr, {}};
    r.status = NtCreateFile(&r.handle, access | SYNCHRONIZE, &attributes, &r.io, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    return r;
}

// Reads at an explicit byte offset with no event, APC or key. The offset goes in as a signed
// 64-bit LARGE_INTEGER, so an offset of all ones arrives as -1, which the transfer test relies on.
NTSTATUS Read(HANDLE h, uint64_t offset, void *buffer, ULONG length, IO_STATUS_BLOCK *io)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(offset);
    return NtReadFile(h, nullptr, nullptr, nullptr, io, buffer, length, &at, nullptr);
}

// Writes at an explicit byte offset, converted to a signed LARGE_INTEGER exactly as Read converts
// it.
NTSTATUS Write(HANDLE h, uint64_t offset, void *buffer, ULONG length, IO_STATUS_BLOCK *io)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<int64_t>(offset);
    return NtWriteFile(h, nullptr, nullptr, nullptr, io, buffer, length, &at, nullptr);
}

// Sends a file-system control with no input or output buffer, as the lock, unlock and dismount
// codes take; the status block is local and dropped.
NTSTATUS Fsctl(HANDLE h, ULONG code)
{
    IO_STATUS_BLOCK io{};
    return NtFsControlFile(h, nullptr, nullptr, nullptr, &io, code, nullptr, 0, nullptr, 0);
}

// Sends a device control with no input and the caller's output buffer of outLength bytes,
// returning only the call's status.
NTSTATUS Ioctl(HANDLE h, ULONG code, void *out, ULONG outLength)
{
    IO_STATUS_BLOCK io{};
    return NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, code, nullptr, 0, out, outLength);
}

// The NT name of the whole of disk 0, the first entry of the host disk list that UseDisks sets.
const char *const kDisk0 = "\\Device\\Harddisk0\\Partition0";

TEST(DosDeviceTable, DefinitionsStackAndResolve)
{
    TempImages images;
    std::string a = images.Make("a.img", 4096, 'a');
    std::string b = images.Make("b.img", 4096, 'b');
    // Here a becomes disk 0 and b disk 1, as the expected hosts below show.
    TempImages::UseDisks({a, b});

    // Two definitions of one name stack: the name resolves to the later one, disk 1, until that
    // one is removed.
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "stacked", kDisk0));
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "stacked", "\\Device\\Harddisk1\\Partition0"));
    // Each NT path with the status ResolveNtPath must return and the host path it must fill, left
    // empty where it fails.
    const struct {
        const char *path;
        NTSTATUS status;
        std::string host;
    } nt[] = {
        {"\\DosDevices\\stacked", STATUS_SUCCESS, b},
        {"\\dosdevices\\STACKED", STATUS_SUCCESS, b},  // names compare without case
        {"\\??\\stacked", STATUS_SUCCESS, b},
        {"\\Device\\Harddisk0\\Partition0", STATUS_SUCCESS, a},
        {"\\Device\\Harddisk2\\Partition0", STATUS_OBJECT_NAME_NOT_FOUND, ""},  // past the list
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
    // The Win32 form \\.\name resolves through the same table as \DosDevices\name.
    EXPECT_EQ(ResolveWin32Path("\\\\.\\stacked", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, b);

    // Removal pops the latest definition only.
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));
    EXPECT_EQ(ResolveNtPath("\\DosDevices\\stacked", &host), STATUS_SUCCESS);
    EXPECT_EQ(host, a);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));
    EXPECT_EQ(ResolveNtPath("\\DosDevices\\stacked", &host), STATUS_OBJECT_NAME_NOT_FOUND);
    // With both definitions popped, a third removal finds nothing and fails.
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "stacked", nullptr));

    // Only raw NT targets can be defined.
    EXPECT_FALSE(DefineDosDeviceA(0, "win32", "C:\\"));
    // An empty device name is refused even with a raw NT target.
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "", kDisk0));
}

TEST(DiskNumbering, EnvironmentListEntries)
{
    // Entry n of the colon-separated list is disk n. An empty entry keeps its number but names no
    // disk: in "/x/a::/x/c", disk 1 is missing and /x/c is disk 2. An empty list has no disk 0.
    const struct {
        const char *list;
        unsigned number;
        const char *path;  // nullptr: does not exist
    } cases[] = {
        {"/x/a:/x/b", 0, "/x/a"},   {"/x/a:/x/b", 1, "/x/b"},  {"/x/a:/x/b", 2, nullptr},
        {"/x/a::/x/c", 1, nullptr}, {"/x/a::/x/c", 2, "/x/c"}, {"", 0, nullptr},
    };
    // The variable is overwritten for each case and removed at the end, so it cannot leak into
    // later tests.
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

// A /sys/block entry as the kernel shows it: a directory with attribute
// files, and a device directory for disks that a device stands behind.
void FakeSysBlockEntry(const std::filesystem::path &sysBlock, const std::string &name, bool device,
                       const char *hidden = nullptr, const char *scsiType = nullptr)
{
    const std::filesystem::path dir = sysBlock / name;
    std::filesystem::create_directories(dir);
    if (device)
        std::filesystem::create_directories(dir / "device");
    // Writes one attribute file with the value and a newline, as sysfs shows it; a null value
    // leaves the file out. A failed ASSERT returns only from the lambda, ending this attribute,
    // not the test.
    auto attribute = [](const std::filesystem::path &path, const char *value) {
        if (value == nullptr)
            return;
        FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr) << path;
        std::fprintf(file, "%s\n", value);
        std::fclose(file);
    };
    attribute(dir / "hidden", hidden);
    attribute(dir / "device" / "type", scsiType);
}

TEST(DiskNumbering, OnlyWholeDisksBackedByADeviceTakeNumbers)
{
    TempImages images;
    // A fake /sys/block tree in the temporary directory, so the filter is checked without the
    // host's own disks.
    const std::filesystem::path sysBlock = images.Path("sys-block");
    // Counted: disks with a device behind them, a card reader slot included.
    FakeSysBlockEntry(sysBlock, "sda", true, "0", "0");
    FakeSysBlockEntry(sysBlock, "sdb", true, "0", "0");
    // vda and nvme0n1 have no device/type file and mmcblk0 has no attribute file at all; each
    // still counts.
    FakeSysBlockEntry(sysBlock, "vda", true, "0");
    FakeSysBlockEntry(sysBlock, "nvme0n1", true, "0");
    FakeSysBlockEntry(sysBlock, "mmcblk0", true);
    // Not counted: virtual disks, a hidden multipath path, an optical drive,
    // eMMC boot and RPMB areas.
    for (const char *name : {"loop0", "ram0", "zram0", "dm-0", "md0", "nbd0", "nbd12", "ubiblock0_0"})
        FakeSysBlockEntry(sysBlock, name, false, "0");
    // These entries all have a device directory and are still left out.
    FakeSysBlockEntry(sysBlock, "nvme0c0n1", true, "1");
    FakeSysBlockEntry(sysBlock, "sr0", true, "0", "5");
    for (const char *name : {"mmcblk0boot0", "mmcblk0boot1", "mmcblk0rpmb"})
        FakeSysBlockEntry(sysBlock, name, true);

    // The result is sorted by name, not in the order the entries were made: mmcblk0 first, vda
    // last.
    EXPECT_EQ(ntplatform::CountedSysBlockDisks(sysBlock),
              (std::vector<std::string>{"mmcblk0", "nvme0n1", "sda", "sdb", "vda"}));
    // A sysfs directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(ntplatform::CountedSysBlockDisks(images.Path("no-sysfs")).empty());
}

TEST(DiskNumbering, SysBlockDisksInNameOrder)
{
    // Without the variable the disks come from /sys/block, in name order.
    ::unsetenv("MORVIKUI_HARDDISKS");
    // Runs against the real host. Whatever disks it has, HostDiskPath must number exactly the
    // counted ones, as /dev/<name>, in the same order.
    const std::vector<std::string> counted = ntplatform::CountedSysBlockDisks("/sys/block");
    std::vector<std::string> numbered;
    // Numbers are asked from 0 up to the first with no disk. Each path must start with /dev/, and
    // those five characters are cut off to compare bare names.
    for (unsigned n = 0;; ++n) {
        std::string path;
        if (!ntplatform::HostDiskPath(n, &path))
            break;
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
        numbered.push_back(path.substr(5));
    }
    EXPECT_EQ(numbered, counted);
    EXPECT_TRUE(std::is_sorted(numbered.begin(), numbered.end()));
    for (const std::string &name : numbered)
        EXPECT_TRUE(std::filesystem::exists("/sys/block/" + name + "/device")) << name;
}

TEST(NtCreateFile, OpensReadWriteCloseOnExecAndMapsErrors)
{
    TempImages images;
    std::string image = images.Make("disk.img", 4096, 'd');
    // Disk 1 names a file that does not exist, disk 2 a directory (the path of an empty name), and
    // disk 3 is past the list.
    TempImages::UseDisks({image, images.Path("missing.img"), images.Path("")});

    OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(opened.io.Status, STATUS_SUCCESS);
    EXPECT_NE(opened.handle, nullptr);
    // The descriptor behind it: read/write and close-on-exec.
    bool seen = false;
    // Finds the descriptor by matching each /proc/self/fd link against the image path. The
    // error_code form of read_symlink returns an empty path for a link it cannot read, and that
    // never matches.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != image)
            continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
        // Close-on-exec means a process started with exec, such as OtherProcess's child, does not
        // keep the disk open.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);

    // A missing file and a number past the list give the same status; only the directory gets its
    // own.
    EXPECT_EQ(Open("\\Device\\Harddisk1\\Partition0").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open("\\Device\\Harddisk2\\Partition0").status, STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Open("\\Device\\Harddisk3\\Partition0").status, STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(NtCreateFile, PermissionIsAccessDenied)
{
    TempImages images;
    std::string image = images.Make("private.img", 4096);
    // Mode 0 grants no access to anyone whom permission checks apply to.
    ASSERT_EQ(::chmod(image.c_str(), 0), 0);
    TempImages::UseDisks({image});
    // Where UnprivilegedUser() is false, the open is checked in this process; otherwise it is
    // checked in a child made by RunUnprivileged.
    if (!UnprivilegedUser()) {
        EXPECT_EQ(Open(kDisk0).status, STATUS_ACCESS_DENIED);
        return;
    }
    // Root passes permission checks: try it as an unprivileged child.
    const UnprivilegedRun run = RunUnprivileged([] { return Open(kDisk0).status == STATUS_ACCESS_DENIED ? 0 : 1; });
    // When dropped is false, the child could not give up its privileges and the check would prove
    // nothing, so the test is skipped. status is the lambda's result, 0 for the expected denial.
    if (!run.dropped)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(run.status, 0);
}

// Transfers either move every byte asked for or fail with nothing moved; the 4096-byte image never
// grows.
TEST(NtTransfers, CompleteOrFailAtTheEnd)
{
    TempImages images;
    std::string image = images.Make("disk.img", 4096);
    TempImages::UseDisks({image});
    OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    HANDLE h = opened.handle;

    // 1024 bytes, so the 1024-byte cases below have a source.
    std::vector<uint8_t> data(1024, 0x3C);
    IO_STATUS_BLOCK io{};
    // A 512-byte write ending exactly at byte 4096 is complete: Information reports all 512 bytes,
    // and the image holds them.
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
        // Filling with 0x77 first lets an untouched first byte show that the failed read copied
        // nothing. Resetting io.Status shows the failure is stored in the block, not left over.
        std::fill(back.begin(), back.end(), 0x77);
        io.Status = STATUS_SUCCESS;
        EXPECT_EQ(Read(h, c.offset, back.data(), c.length, &io), STATUS_END_OF_FILE) << c.offset;
        EXPECT_EQ(io.Status, STATUS_END_OF_FILE);
        EXPECT_EQ(io.Information, 0u);
        EXPECT_EQ(back[0], 0x77);
        EXPECT_EQ(Write(h, c.offset, data.data(), c.length, &io), STATUS_END_OF_FILE) << c.offset;
    }
    // A write past the end must not extend the file: its size is still 4096.
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);

    // No offset, a negative one, a handle that is not open.
    EXPECT_EQ(NtReadFile(h, nullptr, nullptr, nullptr, &io, back.data(), 512, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // All ones becomes -1 as a LARGE_INTEGER, and that is refused as a parameter rather than taken
    // as a huge offset.
    EXPECT_EQ(Read(h, ~uint64_t{0}, back.data(), 512, &io), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    // After the close, the same handle value is unknown: a read and a second close give
    // INVALID_HANDLE, just as a null handle does.
    EXPECT_EQ(Read(h, 0, back.data(), 512, &io), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Read(nullptr, 0, back.data(), 512, &io), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NtClose(h), STATUS_INVALID_HANDLE);
}

TEST(NtDeviceControl, ImageGeometryPartitionAndPresence)
{
    TempImages images;
    // One cylinder is 255 × 63 × 512 = 8,225,280 bytes. Three cylinders plus 700 bytes is
    // 24,676,540, which gives 3 cylinders, while the partition length keeps every byte.
    const uint64_t size = 255ull * 63 * 512 * 3 + 700;  // three cylinders and a bit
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
    // Preset to 7, so the check below proves the call writes 0 rather than leaving the field
    // alone.
    p.PartitionNumber = 7;
    ASSERT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &p, sizeof p), STATUS_SUCCESS);
    EXPECT_EQ(p.StartingOffset.QuadPart, 0);
    EXPECT_EQ(p.PartitionLength.QuadPart, static_cast<int64_t>(size));
    EXPECT_EQ(p.PartitionNumber, 0u);
    // An output buffer one byte shorter than DISK_GEOMETRY is enough to refuse the call.
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g - 1), STATUS_BUFFER_TOO_SMALL);
    // A control code the disk does not handle is reported as an invalid request.
    EXPECT_EQ(Ioctl(h, 0x12345, &g, sizeof g), STATUS_INVALID_DEVICE_REQUEST);

    // Renamed away: gone; back at its path: present again; replaced: gone.
    const std::string moved = images.Path("moved.img");
    ASSERT_EQ(::rename(image.c_str(), moved.c_str()), 0);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO, &p, sizeof p), STATUS_NO_SUCH_DEVICE);
    ASSERT_EQ(::rename(moved.c_str(), image.c_str()), 0);
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_SUCCESS);
    // A new file made at the old path is not the opened disk: presence goes by the opened file, so
    // a replacement counts as gone.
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
    // Two opens of one disk give distinct handles, and each handle has its own lock state.
    EXPECT_NE(first, second);

    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // The lock is exclusive across handles: a second handle can neither take it nor unlock it
    // while the first holds it.
    EXPECT_EQ(Fsctl(second, FSCTL_LOCK_VOLUME), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(Fsctl(second, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    // Unlocking twice fails the second time.
    EXPECT_EQ(Fsctl(first, FSCTL_UNLOCK_VOLUME), STATUS_NOT_LOCKED);
    EXPECT_EQ(Fsctl(second, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_LOCK_NOT_GRANTED);
    EXPECT_EQ(NtClose(second), STATUS_SUCCESS);  // the lock ends with the handle
    EXPECT_EQ(Fsctl(first, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // Dismount succeeds on the handle that holds the lock.
    EXPECT_EQ(Fsctl(first, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(first), STATUS_SUCCESS);
}

// Set only in the child that OtherProcess starts; it makes this executable act as the holder
// instead of running tests.
constexpr const char *kOtherProcessVariable = "PLATFORM_TEST_OPEN_DISK0";

// Started again with kOtherProcessVariable set, this executable is another
// process of its own: it opens disk 0, writes the status to standard output
// and keeps the disk open until its standard input ends.
const bool runsAsOtherProcess = [] {
    // Runs during static initialization, before any test, so the child never reaches the tests;
    // without the variable it does nothing and yields false.
    if (std::getenv(kOtherProcessVariable) == nullptr)
        return false;
    const NTSTATUS status = Open(kDisk0).status;
    (void)!::write(STDOUT_FILENO, &status, sizeof status);
    char ignored;
    // Blocks until the parent closes the release pipe (read returns 0) or read fails. Only then
    // does the child exit, with no destructors run, so the disk stays held exactly that long.
    while (::read(STDIN_FILENO, &ignored, 1) > 0) {
    }
    ::_exit(0);
}();

// Another process (no copy of this one: it inherits nothing) that opens
// disk 0, as MORVIKUI_HARDDISKS names it when the object is made, and keeps
// it open until Release.
class OtherProcess {
public:
    // Starts the child and waits for its open status, so the hold is in place, or has failed, by
    // the time the constructor returns. Both pipes are close-on-exec, so after exec the child
    // keeps only the two ends that dup2 puts on standard output and input.
    OtherProcess()
    {
        int ready[2], release[2];
        // If a pipe cannot be made, the object has no child and keeps the UNSUCCESSFUL status.
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        child_ = ::fork();
        // In the child: standard output becomes the ready pipe and standard input the release
        // pipe. The same executable then starts fresh from /proc/self/exe with the variable set;
        // if exec fails, the child exits with 127.
        if (child_ == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::dup2(release[0], STDIN_FILENO);
            ::setenv(kOtherProcessVariable, "1", 1);
            char name[] = "platform_test";
            char *argv[] = {name, nullptr};
            ::execv("/proc/self/exe", argv);
            ::_exit(127);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // The parent closes its write end first, so a child that dies before writing makes read
        // return short instead of blocking. A failed fork, or any short read, leaves UNSUCCESSFUL.
        if (child_ < 0 || ::read(ready[0], &status_, sizeof status_) != sizeof status_)
            status_ = STATUS_UNSUCCESSFUL;
        ::close(ready[0]);
        // Only the write end of the release pipe is kept; closing it is what lets the child exit.
        release_ = release[1];
    }
    // A temporary, as in OtherProcess().Status(), is released and waited for at the end of its
    // statement.
    ~OtherProcess() { Release(); }
    OtherProcess(const OtherProcess &) = delete;
    OtherProcess &operator=(const OtherProcess &) = delete;

    NTSTATUS Status() const { return status_; }

    // Closes the release pipe so the child's read ends, then waits for the child to exit, so the
    // hold is gone when this returns. Both members are then -1, so a second call does nothing.
    void Release()
    {
        if (release_ >= 0)
            ::close(release_);
        release_ = -1;
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    // -1 when no child was started or it has already been waited for.
    pid_t child_ = -1;
    int release_ = -1;
    // What the child's open returned, or UNSUCCESSFUL when that could not be read.
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

TEST(DiskHold, AnotherProcessIsRefusedByAnyNameUntilTheDiskIsClosed)
{
    TempImages images;
    const std::string image = images.Make("disk.img", 4096);
    const std::string symbolic = images.Path("symbolic.img");
    const std::string hard = images.Path("hard.img");
    // A symbolic link and a hard link give two more names of the same file.
    ASSERT_EQ(::symlink(image.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(::link(image.c_str(), hard.c_str()), 0);
    const std::string other = images.Make("other.img", 4096);

    TempImages::UseDisks({image});
    // The holder opens the image by its own name and keeps it open.
    OtherProcess holder;
    ASSERT_EQ(holder.Status(), STATUS_SUCCESS);
    // Each name of the held file is refused, whether opened by NT name or through a DOS name with
    // CreateFileA, which returns INVALID_HANDLE_VALUE.
    for (const std::string &name : {image, symbolic, hard}) {
        TempImages::UseDisks({name});
        const OpenResult refused = Open(kDisk0);
        EXPECT_EQ(refused.status, STATUS_SHARING_VIOLATION) << name;
        EXPECT_EQ(refused.io.Status, STATUS_SHARING_VIOLATION) << name;
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "held", kDisk0));
        EXPECT_EQ(CreateFileA("\\\\.\\held", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << name;
        EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "held", nullptr));
    }
    // A different file is not held, so it opens while the holder is still running.
    TempImages::UseDisks({other});
    const OpenResult free = Open(kDisk0);
    ASSERT_EQ(free.status, STATUS_SUCCESS);
    EXPECT_EQ(NtClose(free.handle), STATUS_SUCCESS);

    // Once the holder has exited, even the symbolic name opens.
    holder.Release();
    TempImages::UseDisks({symbolic});
    const OpenResult released = Open(kDisk0);
    EXPECT_EQ(released.status, STATUS_SUCCESS);
    EXPECT_EQ(NtClose(released.handle), STATUS_SUCCESS);
}

TEST(DiskHold, HandlesOfOneProcessShareItUntilTheLastOneCloses)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 4096)});
    const OpenResult first = Open(kDisk0);
    const OpenResult second = Open(kDisk0);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    // With one of its two handles closed, this process still holds the disk, so a new holder is
    // refused.
    EXPECT_EQ(NtClose(first.handle), STATUS_SUCCESS);
    EXPECT_EQ(OtherProcess().Status(), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(NtClose(second.handle), STATUS_SUCCESS);
    EXPECT_EQ(OtherProcess().Status(), STATUS_SUCCESS);

    // Character devices are not disks: nothing holds them.
    TempImages::UseDisks({"/dev/null"});
    const OpenResult null = Open(kDisk0);
    ASSERT_EQ(null.status, STATUS_SUCCESS);
    EXPECT_EQ(OtherProcess().Status(), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(null.handle), STATUS_SUCCESS);
}

TEST(DiskHold, BlockDeviceByAnyName)
{
    TempImages images;
    // A 1 MiB image under a loop device; the path is empty where no loop device can be attached.
    const std::string image = images.Make("loop.img", 1 << 20);
    LoopDevice loop(image);
    if (loop.Path().empty())
        GTEST_SKIP() << "needs root and a loop device";
    const std::string symbolic = images.Path("by-id");
    // A symbolic link to the device node gives the block device a second name.
    ASSERT_EQ(::symlink(loop.Path().c_str(), symbolic.c_str()), 0);

    TempImages::UseDisks({loop.Path()});
    OtherProcess holder;
    ASSERT_EQ(holder.Status(), STATUS_SUCCESS);
    TempImages::UseDisks({symbolic});
    // The hold is found through the link too, so the device, not the path text, decides.
    EXPECT_EQ(Open(kDisk0).status, STATUS_SHARING_VIOLATION);
    holder.Release();
    const OpenResult opened = Open(kDisk0);
    EXPECT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);
}

// A box disk image (a partition table with the box partition) and a loop
// device over it, with its partitions scanned: the names of one disk.
class DiskNames {
public:
    // Builds the box image and a loop device over it, then adds partition 1 from the layout's info
    // sector to the end of the disk.
    DiskNames()
    {
        image_ = images_.Path("box.img");
        BuildBoxImageFile(BoxImageParams{}, image_, &layout_);
        loop_.emplace(image_, true);
        // Without a loop device, partition_ stays empty and the tests skip.
        if (loop_->Path().empty())
            return;
        // The partition starts infoLba sectors of 512 bytes in: an infoLba of 2048 gives byte
        // 1,048,576, and the partition runs to diskBytes.
        const uint64_t start = uint64_t{layout_.infoLba} * kSectorBytes;
        partition_ = loop_->AddPartition(1, start, layout_.diskBytes - start);
    }

    // Empty where no loop device can be made.
    const std::string &Loop() const { return loop_->Path(); }
    const std::string &Partition() const { return partition_; }
    const std::string &Image() const { return image_; }

private:
    static constexpr uint64_t kSectorBytes = 512;
    TempImages images_;
    std::string image_;
    BoxImageLayout layout_;
    // Declared after images_, so it is destroyed first: the loop device goes before the temporary
    // files are removed.
    std::optional<LoopDevice> loop_;
    std::string partition_;
};

TEST(DiskHold, OneDiskByTheNamesOfItsImageLoopDeviceAndPartitions)
{
    DiskNames names;
    if (names.Loop().empty())
        GTEST_SKIP() << "needs root and a loop device";
    ASSERT_FALSE(names.Partition().empty()) << "no partition node for " << names.Loop();
    // Every ordered pair of the three names, one held and another opened: each open must be
    // refused while held and succeed once the holder is released.
    const struct {
        std::string held;
        std::string opened;
    } cases[] = {
        {names.Image(), names.Loop()},     {names.Loop(), names.Image()},      {names.Loop(), names.Partition()},
        {names.Partition(), names.Loop()}, {names.Image(), names.Partition()}, {names.Partition(), names.Image()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.held + " held, " + c.opened + " opened");
        TempImages::UseDisks({c.held});
        OtherProcess holder;
        ASSERT_EQ(holder.Status(), STATUS_SUCCESS);
        TempImages::UseDisks({c.opened});
        const OpenResult refused = Open(kDisk0);
        EXPECT_EQ(refused.status, STATUS_SHARING_VIOLATION);
        // An open that succeeds anyway is closed, so it cannot keep the disk held into the next
        // case.
        if (NT_SUCCESS(refused.status))
            (void)NtClose(refused.handle);
        holder.Release();
        const OpenResult opened = Open(kDisk0);
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        if (NT_SUCCESS(opened.status)) {
            EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);
        }
    }
}

// The image and the loop device over it, open in one process: one hold,
// kept until the last of them closes; each name syncs what went through it.
TEST(DiskHold, OneProcessHoldsTheImageAndItsLoopDeviceAsOneDisk)
{
    DiskNames names;
    if (names.Loop().empty())
        GTEST_SKIP() << "needs root and a loop device";
    // Disk 0 is the image and disk 1 the loop device over it.
    TempImages::UseDisks({names.Image(), names.Loop()});
    const OpenResult image = Open(kDisk0);
    const OpenResult loop = Open("\\Device\\Harddisk1\\Partition0");
    ASSERT_EQ(image.status, STATUS_SUCCESS);
    ASSERT_EQ(loop.status, STATUS_SUCCESS);

    std::vector<uint8_t> data(512, 0x6B);
    IO_STATUS_BLOCK io{};
    // The write goes through the loop device's handle only.
    ASSERT_EQ(Write(loop.handle, 0, data.data(), 512, &io), STATUS_SUCCESS);
    // Sync calls are counted from here, so only the closes below are seen.
    ResetSyncCalls();
    EXPECT_EQ(NtClose(image.handle), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 0u);  // nothing went through the image's own name
    TempImages::UseDisks({names.Image()});
    // With the image's handle closed, the loop device's handle still keeps the hold over the
    // image.
    EXPECT_EQ(OtherProcess().Status(), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(NtClose(loop.handle), STATUS_SUCCESS);
    // The last close syncs the loop write once, and the data are then in the image file.
    EXPECT_EQ(DataSyncs(), 1u);
    EXPECT_EQ(TempImages::ReadAt(names.Image(), 0, 512), data);
    EXPECT_EQ(OtherProcess().Status(), STATUS_SUCCESS);
}

// The closest stand-in for a removable drive without a medium that can be
// made here: a loop device of its own with no file behind it.
class UnboundLoopDevice {
public:
    // Asks /dev/loop-control for a new loop device, trying numbers 200 to 249 until one is added.
    // It then waits up to 100 × 10 ms = 1 s for the block node to appear. The path stays empty if
    // any step fails.
    UnboundLoopDevice()
    {
        control_ = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        for (number_ = kFirstNumber; control_ >= 0 && number_ < kFirstNumber + kTries; ++number_) {
            if (::ioctl(control_, LOOP_CTL_ADD, number_) < 0)
                continue;
            const std::string node = "/dev/loop" + std::to_string(number_);
            for (int wait = 0; wait < 100 && path_.empty(); ++wait) {
                struct stat st {};
                if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                    path_ = node;
                else
                    ::usleep(10000);
            }
            // Returns after the first device it adds, whether or not the node appeared, so number_
            // names the device to remove.
            return;
        }
    }
    // Removes a device only if one was added: a loop that found none leaves number_ at 250,
    // outside the range.
    ~UnboundLoopDevice()
    {
        if (control_ >= 0 && number_ < kFirstNumber + kTries)
            ::ioctl(control_, LOOP_CTL_REMOVE, number_);
        if (control_ >= 0)
            ::close(control_);
    }
    UnboundLoopDevice(const UnboundLoopDevice &) = delete;
    UnboundLoopDevice &operator=(const UnboundLoopDevice &) = delete;
    const std::string &Path() const { return path_; }

private:
    static constexpr int kFirstNumber = 200;  // above those that losetup hands out
    static constexpr int kTries = 50;
    int control_ = -1;
    int number_ = kFirstNumber;
    std::string path_;
};

TEST(RemovableDisk, WithoutMediumOpensAndItsGeometryFails)
{
    UnboundLoopDevice slot;
    if (slot.Path().empty())
        GTEST_SKIP() << "needs root and loop devices";
    TempImages::UseDisks({slot.Path()});
    const OpenResult opened = Open(kDisk0);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    DISK_GEOMETRY g{};
    // A loop device with no file behind it opens, but it has no medium, so geometry reports
    // NO_MEDIA_IN_DEVICE.
    EXPECT_EQ(Ioctl(opened.handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, &g, sizeof g), STATUS_NO_MEDIA_IN_DEVICE);
    // Opened without waiting; its transfers wait again.
    bool seen = false;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != slot.Path())
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);
}

// Flushes a handle through NtFlushBuffersFile and keeps only the status.
NTSTATUS Flush(HANDLE h)
{
    IO_STATUS_BLOCK io{};
    return NtFlushBuffersFile(h, &io);
}

TEST(DiskSync, ALockGroupIsSyncedAtItsUnlockOnlyAfterAFlush)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 1 << 20)});
    HANDLE h = Open(kDisk0).handle;
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> data(4096, 0x5C);
    IO_STATUS_BLOCK io{};

    // Data: their write-back is started over the group's range, nothing waits.
    ResetSyncCalls();
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // Two writes, 1024 bytes at 8192 and 512 bytes at 512, make the group's range run from byte
    // 512 to byte 9216.
    ASSERT_EQ(Write(h, 8192, data.data(), 1024, &io), STATUS_SUCCESS);
    ASSERT_EQ(Write(h, 512, data.data(), 512, &io), STATUS_SUCCESS);
    ASSERT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 0u);
    // One write-back start covers the span from the lowest written byte to the highest, gap
    // included: offset 512, length 9216 - 512 = 8704.
    ASSERT_EQ(WriteBackStarts(), 1u);
    EXPECT_EQ(SyncCalls()[0].offset, 512);
    EXPECT_EQ(SyncCalls()[0].length, 8192 + 1024 - 512);

    // The last group of a store: the flush puts what came before on the
    // device, the unlock what came after.
    ResetSyncCalls();
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // The flush inside the lock syncs at once, and the unlock then syncs the write made after the
    // flush.
    ASSERT_EQ(Flush(h), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 1u);
    ASSERT_EQ(Write(h, 0, data.data(), 512, &io), STATUS_SUCCESS);
    ASSERT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 2u);
    // No write-back start in this group: once it has flushed, its unlock syncs instead.
    EXPECT_EQ(WriteBackStarts(), 0u);

    // Nothing unsynced: no flush, unlock, dismount or close waits for the device.
    ResetSyncCalls();
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Flush(h), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    // With nothing written since the last sync, none of these calls touches the device.
    EXPECT_TRUE(SyncCalls().empty());
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    EXPECT_TRUE(SyncCalls().empty());
    // After the close, flush does not know the handle either.
    EXPECT_EQ(Flush(h), STATUS_INVALID_HANDLE);
}

TEST(DiskSync, CloseAndDismountPutWhatIsUnsyncedOnTheDevice)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 1 << 20)});
    std::vector<uint8_t> data(512, 0x3A);
    IO_STATUS_BLOCK io{};

    // Close.
    HANDLE h = Open(kDisk0).handle;
    ASSERT_EQ(Write(h, 0, data.data(), 512, &io), STATUS_SUCCESS);
    ResetSyncCalls();
    // The close syncs the one write made through the handle.
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 1u);

    // Dismount through another handle of this process, as the release does;
    // the close after it has nothing left to sync.
    h = Open(kDisk0).handle;
    ASSERT_EQ(Write(h, 0, data.data(), 512, &io), STATUS_SUCCESS);
    // A second handle of the same disk, used only for the dismount.
    HANDLE volume = Open(kDisk0).handle;
    ResetSyncCalls();
    EXPECT_EQ(Fsctl(volume, FSCTL_DISMOUNT_VOLUME), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(volume), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
    // The dismount syncs the write made through h; the closes after it add no sync.
    EXPECT_EQ(DataSyncs(), 1u);
}

// The kernel reports a lost write-back to one fdatasync only; the disk's
// hold reports it to every later sync until the process's last handle to the
// disk closes.
TEST(DiskSync, AFailedSyncIsReportedByEveryLaterSyncUntilTheDiskIsClosed)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 1 << 20)});
    std::vector<uint8_t> data(512, 0x6B);
    IO_STATUS_BLOCK io{};
    HANDLE h = Open(kDisk0).handle;
    HANDLE volume = Open(kDisk0).handle;  // the dismount's handle of the same disk
    ASSERT_NE(h, nullptr);
    ASSERT_NE(volume, nullptr);

    ASSERT_EQ(Write(h, 0, data.data(), 512, &io), STATUS_SUCCESS);
    // Arms a data-sync failure, so the flush that follows fails.
    FailDataSyncAfter(0, false);
    EXPECT_EQ(Flush(h), STATUS_IO_DEVICE_ERROR);
    StopFailingDataSyncs();
    // With the fault gone, the next flush still reports the earlier failure, because the hold
    // keeps it.
    EXPECT_EQ(Flush(h), STATUS_IO_DEVICE_ERROR);

    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    ASSERT_EQ(Write(h, 512, data.data(), 512, &io), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_SUCCESS) << "no flush in the group: no sync";
    ASSERT_EQ(Fsctl(h, FSCTL_LOCK_VOLUME), STATUS_SUCCESS);
    // In a later group, the flush reports the kept failure, and so does that group's unlock, which
    // now syncs.
    EXPECT_EQ(Flush(h), STATUS_IO_DEVICE_ERROR);
    ASSERT_EQ(Write(h, 1024, data.data(), 512, &io), STATUS_SUCCESS);
    EXPECT_EQ(Fsctl(h, FSCTL_UNLOCK_VOLUME), STATUS_IO_DEVICE_ERROR);

    // The other handle shares the hold, so its dismount and close report the failure, and so does
    // the last close.
    EXPECT_EQ(Fsctl(volume, FSCTL_DISMOUNT_VOLUME), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(NtClose(volume), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(NtClose(h), STATUS_IO_DEVICE_ERROR);

    // The hold has ended: a new open of the image starts clean.
    h = Open(kDisk0).handle;
    ASSERT_NE(h, nullptr);
    ResetSyncCalls();
    ASSERT_EQ(Write(h, 0, data.data(), 512, &io), STATUS_SUCCESS);
    EXPECT_EQ(Flush(h), STATUS_SUCCESS);
    EXPECT_EQ(DataSyncs(), 1u);
    EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
}

TEST(Win32Calls, CreateFileThroughDosNamesOnly)
{
    TempImages images;
    TempImages::UseDisks({images.Make("disk.img", 4096)});
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "win32name", kDisk0));
    HANDLE h = CreateFileA("\\\\.\\win32name", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);
    // Starting at 99 proves that DeviceIoControl sets the count, to 0 for a control with no
    // output.
    DWORD returned = 99;
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    // A second CloseHandle on the same handle fails.
    EXPECT_FALSE(CloseHandle(h));

    for (const char *path : {"\\\\.\\undefined", "/tmp", "win32name"})
        EXPECT_EQ(CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "win32name", nullptr));
}

TEST(RtlAnsiStringToUnicodeString, IntoTheCallersBuffer)
{
    // 14 characters: the backslash at index 0, x at 12, and at 13 a byte above 127, which must
    // widen to the WCHAR of the same value.
    char text[] = "\\DosDevices\\x\xE9";
    // Length 14 leaves out the terminator; MaximumLength, sizeof text, is 15.
    ANSI_STRING ansi{static_cast<USHORT>(std::strlen(text)), sizeof text, text};
    WCHAR wide[32];
    // FALSE has the result written into this caller's buffer of 32 WCHARs, 64 bytes.
    UNICODE_STRING unicode{0, sizeof wide, wide};
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&unicode, &ansi, FALSE), STATUS_SUCCESS);
    // Length is in bytes: 14 characters give 28.
    EXPECT_EQ(unicode.Length, 2 * ansi.Length);
    EXPECT_EQ(wide[0], u'\\');
    EXPECT_EQ(wide[12], u'x');
    EXPECT_EQ(wide[13], 0xE9);

    // Room for 5 WCHARs, 10 bytes, is less than the 28 needed: the call reports BUFFER_OVERFLOW
    // and Length stays 0.
    UNICODE_STRING small{0, 2 * 5, wide};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&small, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(small.Length, 0u);
}

}  // namespace
