// DOS device table, disk numbering and errno mapping on Linux.
#include "platform/linux_devices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <linux/major.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace ntplatform {
namespace {

// Each NT prefix below is matched without regard to case through StartsWithText, so
// "\dosdevices\X" resolves like "\DosDevices\X".
constexpr std::string_view kDosDevicesPrefix = "\\DosDevices\\";
constexpr std::string_view kGlobalPrefix = "\\??\\";
constexpr std::string_view kHarddiskPrefix = "\\Device\\Harddisk";
constexpr std::string_view kWholeDiskSuffix = "\\Partition0";
constexpr std::string_view kWin32DevicePrefix = "\\\\.\\";
// When set, this colon-separated list of host paths replaces the /sys/block numbering entirely:
// entry N is disk N, even when entry N is empty or missing.
constexpr const char *kHarddisksVariable = "MORVIKUI_HARDDISKS";
constexpr const char *kSysBlock = "/sys/block";
constexpr const char *kSysDevBlock = "/sys/dev/block";
constexpr int kMaxLinkDepth = 8;  // DOS names whose targets are DOS names again
constexpr std::string_view kScsiTypeOptical = "5";
constexpr std::string_view kHiddenDisk = "1";
constexpr std::string_view kMmcPrefix = "mmcblk";
constexpr std::string_view kDeviceNameKey = "DEVNAME=";  // in a sysfs uevent file
constexpr const char *kDevDirectory = "/dev/";
constexpr const char *kOwnDescriptors = "/proc/self/fd/";
// The kernel's 32-bit device number encoding (the loop status's lo_device):
// minor bits 0-7, major bits 8-19, minor bits 8-19 from bit 20.
constexpr uint64_t kEncodedMajorMask = 0xFFF00;
constexpr unsigned kEncodedMajorShift = 8;
constexpr uint64_t kEncodedMinorLowMask = 0xFF;
constexpr uint64_t kEncodedMinorHighMask = 0xFFF00;
constexpr unsigned kEncodedMinorHighShift = 12;

// One stacked definition; the target is an NT path and is resolved again, so it may name another
// DOS name.
struct DosDefinition {
    std::string name;
    std::string target;
};

std::vector<DosDefinition> &DosTable()
{
    // Process-wide and filled only through DefineDosName; lookups and removals scan it from the
    // end, so the latest definition of a name wins.
    static std::vector<DosDefinition> table;  // in definition order
    return table;
}

bool SameText(std::string_view a, std::string_view b)
{
    // Equal lengths are checked first, so a name is never matched by its own prefix ("C" against
    // "C1").
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// "N\Partition0" after "\Device\Harddisk" → N.
bool ParseWholeDisk(std::string_view rest, unsigned *number)
{
    const char *end = rest.data() + rest.size();
    auto [digitsEnd, error] = std::from_chars(rest.data(), end, *number);
    if (error != std::errc{} || digitsEnd == rest.data())
        return false;
    // "0\Partition0" gives 0 and true, and so does "0\partition0"; "\Partition0" fails because no
    // digits were read, and "1\Partition1" fails on the suffix.
    return SameText(std::string_view(digitsEnd, static_cast<size_t>(end - digitsEnd)), kWholeDiskSuffix);
}

// The first line of a sysfs attribute; empty when there is none.
std::string Attribute(const std::string &path)
{
    std::ifstream file(path);
    std::string value;
    // getline drops the trailing newline that sysfs writes, so "8:0\n" comes back as "8:0"; a
    // missing file leaves the string empty.
    std::getline(file, value);
    return value;
}

bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "mmcblk<N>boot<M>" and "mmcblk<N>rpmb": areas of an eMMC beside its user
// area, not disks of their own.
bool IsMmcSideArea(std::string_view name)
{
    if (name.substr(0, kMmcPrefix.size()) != kMmcPrefix)
        return false;
    std::string_view rest = name.substr(kMmcPrefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    rest.remove_prefix(digits);
    constexpr std::string_view kBoot = "boot";
    // "mmcblk0boot1" and "mmcblk0rpmb" are side areas; "mmcblk0p1" (rest "p1") and "mmcblk0boot"
    // (no digits after boot) are not.
    return rest == "rpmb" || (rest.substr(0, kBoot.size()) == kBoot && AllDigits(rest.substr(kBoot.size())));
}

bool IsCountedDisk(const std::string &sysBlock, const std::string &name)
{
    // A leading dot skips the "." and ".." entries that readdir returns.
    if (name.empty() || name[0] == '.' || IsMmcSideArea(name))
        return false;
    const std::string dir = sysBlock + "/" + name;
    // Virtual disks (loop, ram, zram, nbd, md, dm-...) have no device behind them.
    if (::access((dir + "/device").c_str(), F_OK) != 0)
        return false;
    // A missing attribute reads as empty, so a disk without a hidden or device/type file still
    // counts.
    return Attribute(dir + "/hidden") != kHiddenDisk && Attribute(dir + "/device/type") != kScsiTypeOptical;
}

std::string SysDevBlockEntry(dev_t device)
{
    // Device 8:1 gives "/sys/dev/block/8:1".
    return std::string(kSysDevBlock) + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJOR:MINOR" to a device number.
bool ParseDeviceNumber(const std::string &text, dev_t *device)
{
    unsigned majorNumber = 0;
    unsigned minorNumber = 0;
    const char *end = text.data() + text.size();
    // "8:0" parses to makedev(8, 0); "8:", ":0" or "8:0x" fail, because both numbers must be
    // present and the minor must end the text.
    auto [colon, error] = std::from_chars(text.data(), end, majorNumber);
    if (error != std::errc{} || colon == end || *colon != ':')
        return false;
    auto [last, error2] = std::from_chars(colon + 1, end, minorNumber);
    if (error2 != std::errc{} || last != end)
        return false;
    *device = makedev(majorNumber, minorNumber);
    return true;
}

// A value of a sysfs uevent file ("KEY=value" lines); empty when there is none.
std::string UeventValue(const std::string &entry, std::string_view key)
{
    std::ifstream file(entry + "/uevent");
    std::string line;
    while (std::getline(file, line)) {
        // Matching is case-sensitive and the first matching line wins; for "DEVNAME=sda" and key
        // "DEVNAME=", the result is "sda".
        if (line.starts_with(key))
            return line.substr(key.size());
    }
    return {};
}

dev_t DecodeKernelDevice(uint64_t encoded)
{
    // Major 7, minor 0x123 is encoded as 0x100723; the major mask gives 0x700 >> 8 = 7, and the
    // minor is 0x23 | (0x100723 >> 12 & 0xFFF00) = 0x23 | 0x100 = 0x123.
    const auto majorNumber = static_cast<unsigned>((encoded & kEncodedMajorMask) >> kEncodedMajorShift);
    const auto minorNumber = static_cast<unsigned>((encoded & kEncodedMinorLowMask) |
                                                   ((encoded >> kEncodedMinorHighShift) & kEncodedMinorHighMask));
    return makedev(majorNumber, minorNumber);
}

// The identity is the pair (st_dev, st_ino), so two hard links to one image are one root.
DiskRoot FileRoot(const struct stat &st) { return {DiskRoot::Kind::File, st.st_dev, st.st_ino}; }

bool IsDiskFile(const struct stat &st) { return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode); }

// The regular file behind a loop device, as the kernel knows it, asked
// through fd (open on the loop device or one of its partitions).
bool LoopBackingFile(int fd, dev_t wholeDisk, DiskRoot *file)
{
    // Only loop devices are asked; for any other disk the ioctl is never issued and *file is left
    // as it was.
    if (major(wholeDisk) != LOOP_MAJOR)
        return false;
    loop_info64 status{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &status) != 0 || status.lo_rdevice != 0)  // unbound, or over a device
        return false;
    *file = {DiskRoot::Kind::File, DecodeKernelDevice(status.lo_device), static_cast<ino_t>(status.lo_inode)};
    return true;
}

// The backing file of a loop device opened at the path that sysfs gives,
// when that path (still) leads to the file the kernel has; else -1.
int OpenLoopBackingFile(dev_t wholeDisk, const DiskRoot &file, int flags)
{
    const std::string path = Attribute(SysDevBlockEntry(wholeDisk) + "/loop/backing_file");
    const int fd = path.empty() ? -1 : ::open(path.c_str(), flags);
    struct stat st {};
    // A descriptor is kept only when it reaches a regular file with the kernel's identity; a path
    // that was renamed or replaced since binding yields -1, so the caller falls back to the device
    // node.
    if (fd < 0 || (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileRoot(st) == file))
        return fd;
    ::close(fd);
    return -1;
}

// The /dev node of a block device as the kernel names it, when it is that device; else -1.
int OpenDeviceNode(dev_t device, int flags)
{
    const std::string name = UeventValue(SysDevBlockEntry(device), kDeviceNameKey);
    const int fd = name.empty() ? -1 : ::open((kDevDirectory + name).c_str(), flags);
    struct stat st {};
    // Only a block node with exactly this device number is accepted, since a /dev name can point
    // elsewhere than sysfs says.
    if (fd < 0 || (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device))
        return fd;
    ::close(fd);
    return -1;
}

// Two partitions of one disk do not overlap.
bool TwoPartitionsOfOneDisk(const struct stat &a, const struct stat &b)
{
    if (!S_ISBLK(a.st_mode) || !S_ISBLK(b.st_mode) || a.st_rdev == b.st_rdev)
        return false;
    // For sda1 and sda2 both have whole disk sda and neither is sda, so the result is true; sda
    // with sda1 is false because sda is its own whole disk.
    const dev_t whole = WholeDiskOf(a.st_rdev);
    return whole != a.st_rdev && whole != b.st_rdev && whole == WholeDiskOf(b.st_rdev);
}

// The root of the disk at path; a block device is opened briefly to ask the kernel.
DiskRoot RootAtPath(const char *path, const struct stat &st)
{
    if (!S_ISBLK(st.st_mode))
        return DiskRootOf(-1, st);
    // O_NONBLOCK lets a removable drive without a medium open; if the open fails anyway,
    // DiskRootOf gets -1 and the root stays the whole disk.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    const DiskRoot root = DiskRootOf(fd, st);
    if (fd >= 0)
        ::close(fd);
    return root;
}

// Declared ahead because a DOS target is resolved through ResolveNtPathAt, which calls back here.
NTSTATUS ResolveDosName(std::string_view name, std::string *hostPath, int depth);

NTSTATUS ResolveNtPathAt(std::string_view ntPath, std::string *hostPath, int depth)
{
    if (ntPath.empty() || ntPath[0] != '\\')
        return STATUS_OBJECT_NAME_INVALID;
    if (StartsWithText(ntPath, kDosDevicesPrefix))
        return ResolveDosName(ntPath.substr(kDosDevicesPrefix.size()), hostPath, depth);
    if (StartsWithText(ntPath, kGlobalPrefix))
        return ResolveDosName(ntPath.substr(kGlobalPrefix.size()), hostPath, depth);
    if (StartsWithText(ntPath, kHarddiskPrefix)) {
        unsigned number = 0;
        if (!ParseWholeDisk(ntPath.substr(kHarddiskPrefix.size()), &number))
            return STATUS_OBJECT_PATH_NOT_FOUND;
        // "\Device\Harddisk1\Partition0" asks HostDiskPath(1); a number that has no disk gives
        // NAME_NOT_FOUND, not PATH_NOT_FOUND.
        return HostDiskPath(number, hostPath) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS ResolveDosName(std::string_view name, std::string *hostPath, int depth)
{
    std::string target;
    if (!LookUpDosName(name, &target))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // The lookup comes first, so an undefined name is NAME_NOT_FOUND at any depth; a name whose
    // target leads back to itself stops after kMaxLinkDepth hops with PATH_NOT_FOUND.
    if (depth >= kMaxLinkDepth)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    return ResolveNtPathAt(target, hostPath, depth + 1);
}

}  // namespace

bool DefineDosName(std::string_view name, std::string_view ntTarget)
{
    if (name.empty() || ntTarget.empty())
        return false;
    // Duplicates are kept, not replaced: a second definition of a name hides the first until it is
    // removed.
    DosTable().push_back({std::string(name), std::string(ntTarget)});
    return true;
}

bool RemoveDosName(std::string_view name, const char *ntTarget)
{
    auto &table = DosTable();
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (SameText(it->name, name) && (ntTarget == nullptr || SameText(it->target, ntTarget))) {
            // std::next(it).base() is the forward iterator to the element that it refers to, so
            // the latest matching entry is the one erased.
            table.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

bool LookUpDosName(std::string_view name, std::string *ntTarget)
{
    const auto &table = DosTable();
    // Scanning from the back returns the most recent definition, matching the stack order that
    // RemoveDosName undoes.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (SameText(it->name, name)) {
            *ntTarget = it->target;
            return true;
        }
    }
    return false;
}

NTSTATUS ResolveNtPath(std::string_view ntPath, std::string *hostPath) { return ResolveNtPathAt(ntPath, hostPath, 0); }

NTSTATUS ResolveWin32Path(std::string_view win32Path, std::string *hostPath)
{
    if (!StartsWithText(win32Path, kWin32DevicePrefix))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    return ResolveDosName(win32Path.substr(kWin32DevicePrefix.size()), hostPath, 0);
}

bool HostDiskPath(unsigned number, std::string *hostPath)
{
    if (const char *list = std::getenv(kHarddisksVariable)) {
        std::string_view rest = list;
        // With "a:b:c", number 1 returns "b"; "a::c" has an empty entry 1 and returns false, as
        // does number 3, which runs past the last colon.
        for (unsigned index = 0;; ++index) {
            size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            if (index == number) {
                if (entry.empty())
                    return false;
                *hostPath = std::string(entry);
                return true;
            }
            if (colon == std::string_view::npos)
                return false;
            rest.remove_prefix(colon + 1);
        }
    }
    // Numbers follow the current sorted listing, so a disk that appears or disappears can shift
    // the numbers of the disks after it.
    std::vector<std::string> disks = CountedSysBlockDisks(kSysBlock);
    if (number >= disks.size())
        return false;
    std::string name = disks[number];
    // "cciss!c0d0" becomes "/dev/cciss/c0d0".
    std::replace(name.begin(), name.end(), '!', '/');  // sysfs writes '/' as '!'
    *hostPath = "/dev/" + name;
    return true;
}

std::vector<std::string> CountedSysBlockDisks(const std::string &sysBlock)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(sysBlock.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (IsCountedDisk(sysBlock, name))
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    // Plain string order: "nvme0n1" < "sda" < "sdaa" < "sdb", so disk numbers are not ordered by
    // device letter count.
    std::sort(names.begin(), names.end());
    return names;
}

dev_t WholeDiskOf(dev_t device)
{
    const std::string entry = SysDevBlockEntry(device);
    dev_t whole = device;
    // Only a partition's sysfs entry has a "partition" file; its parent directory is the whole
    // disk, whose dev file holds MAJOR:MINOR. Without either, the device is taken as its own whole
    // disk.
    if (::access((entry + "/partition").c_str(), F_OK) == 0 && ParseDeviceNumber(Attribute(entry + "/../dev"), &whole))
        return whole;
    return device;
}

DiskRoot DiskRootOf(int fd, const struct stat &st)
{
    if (!S_ISBLK(st.st_mode))
        return FileRoot(st);
    DiskRoot root{DiskRoot::Kind::WholeDisk, WholeDiskOf(st.st_rdev), 0};
    // A false return leaves the WholeDisk root in place, which covers disks that are not loop
    // devices, unbound loops and an fd of -1.
    LoopBackingFile(fd, root.dev, &root);
    return root;
}

int OpenDiskRoot(int fd, const struct stat &st, const DiskRoot &root, int flags)
{
    const int rootFlags = flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int rootFd = -1;
    if (S_ISBLK(st.st_mode)) {
        const dev_t whole = WholeDiskOf(st.st_rdev);
        // For a loop root, the backing file is tried first; then the whole disk's node; last, a
        // reopen of fd itself.
        if (root.kind == DiskRoot::Kind::File)
            rootFd = OpenLoopBackingFile(whole, root, rootFlags);
        if (rootFd < 0)
            rootFd = OpenDeviceNode(whole, rootFlags);
    }
    if (rootFd < 0)
        rootFd = ::open((kOwnDescriptors + std::to_string(fd)).c_str(), rootFlags);
    return rootFd;
}

bool SameDisk(int fd, const char *path)
{
    struct stat opened {};
    struct stat other {};
    if (::fstat(fd, &opened) != 0 || ::stat(path, &other) != 0 || !IsDiskFile(opened) || !IsDiskFile(other))
        return false;
    // A loop device over image.bin and the path image.bin share a File root and count as one disk;
    // sda1 and sda2 share a root but are rejected by the partition test.
    return DiskRootOf(fd, opened) == RootAtPath(path, other) && !TwoPartitionsOfOneDisk(opened, other);
}

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case 0:
        return STATUS_SUCCESS;
    case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case EROFS:
        return STATUS_MEDIA_WRITE_PROTECTED;
    case EBUSY:
    case ETXTBSY:
        return STATUS_SHARING_VIOLATION;
    case ENXIO:
    case ENODEV:
        return STATUS_NO_SUCH_DEVICE;
    case ENOMEDIUM:
        return STATUS_NO_MEDIA_IN_DEVICE;
    case EIO:
        return STATUS_IO_DEVICE_ERROR;
    case ENOSPC:
    case EFBIG:
        return STATUS_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case ENAMETOOLONG:
        return STATUS_NAME_TOO_LONG;
    case EISDIR:
        return STATUS_FILE_IS_A_DIRECTORY;
    case EBADF:
        return STATUS_INVALID_HANDLE;
    case EINVAL:
        return STATUS_INVALID_PARAMETER;
    // On Linux EWOULDBLOCK equals EAGAIN, so a refused non-blocking lock or flock maps here.
    case EWOULDBLOCK:
        return STATUS_LOCK_NOT_GRANTED;
    case ENOTTY:
    case EOPNOTSUPP:
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        // Any errno not listed, including ones added to the kernel later, becomes the generic
        // failure.
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace ntplatform
