// DOS device table, disk numbering and errno mapping on Linux.
#include "platform/linux_devices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <strings.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace ntplatform {
namespace {

constexpr std::string_view kDosDevicesPrefix = "\\DosDevices\\";
constexpr std::string_view kGlobalPrefix = "\\??\\";
constexpr std::string_view kHarddiskPrefix = "\\Device\\Harddisk";
constexpr std::string_view kWholeDiskSuffix = "\\Partition0";
constexpr std::string_view kWin32DevicePrefix = "\\\\.\\";
constexpr const char *kHarddisksVariable = "MORVIKUI_HARDDISKS";
constexpr const char *kSysBlock = "/sys/block";
constexpr const char *kSysDevBlock = "/sys/dev/block";
constexpr int kMaxLinkDepth = 8;  // DOS names whose targets are DOS names again
constexpr std::string_view kScsiTypeOptical = "5";
constexpr std::string_view kHiddenDisk = "1";
constexpr std::string_view kMmcPrefix = "mmcblk";
constexpr std::string_view kDeletedSuffix = " (deleted)";  // a loop file that was removed

struct DosDefinition {
    std::string name;
    std::string target;
};

std::vector<DosDefinition> &DosTable()
{
    static std::vector<DosDefinition> table;  // in definition order
    return table;
}

bool SameText(std::string_view a, std::string_view b)
{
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
    return SameText(std::string_view(digitsEnd, static_cast<size_t>(end - digitsEnd)), kWholeDiskSuffix);
}

// The first line of a sysfs attribute; empty when there is none.
std::string Attribute(const std::string &path)
{
    std::ifstream file(path);
    std::string value;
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
    return rest == "rpmb" || (rest.substr(0, kBoot.size()) == kBoot && AllDigits(rest.substr(kBoot.size())));
}

bool IsCountedDisk(const std::string &sysBlock, const std::string &name)
{
    if (name.empty() || name[0] == '.' || IsMmcSideArea(name))
        return false;
    const std::string dir = sysBlock + "/" + name;
    // Virtual disks (loop, ram, zram, nbd, md, dm-...) have no device behind them.
    if (::access((dir + "/device").c_str(), F_OK) != 0)
        return false;
    return Attribute(dir + "/hidden") != kHiddenDisk && Attribute(dir + "/device/type") != kScsiTypeOptical;
}

std::string SysDevBlockEntry(dev_t device)
{
    return std::string(kSysDevBlock) + "/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "MAJOR:MINOR" to a device number.
bool ParseDeviceNumber(const std::string &text, dev_t *device)
{
    unsigned majorNumber = 0;
    unsigned minorNumber = 0;
    const char *end = text.data() + text.size();
    auto [colon, error] = std::from_chars(text.data(), end, majorNumber);
    if (error != std::errc{} || colon == end || *colon != ':')
        return false;
    auto [last, error2] = std::from_chars(colon + 1, end, minorNumber);
    if (error2 != std::errc{} || last != end)
        return false;
    *device = makedev(majorNumber, minorNumber);
    return true;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The image file that a regular file or a loop device stands for.
bool ImageBehind(const struct stat &st, struct stat *image)
{
    if (S_ISREG(st.st_mode)) {
        *image = st;
        return true;
    }
    return S_ISBLK(st.st_mode) && LoopBackingFile(st.st_rdev, image);
}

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
        return HostDiskPath(number, hostPath) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS ResolveDosName(std::string_view name, std::string *hostPath, int depth)
{
    std::string target;
    if (!LookUpDosName(name, &target))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (depth >= kMaxLinkDepth)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    return ResolveNtPathAt(target, hostPath, depth + 1);
}

}  // namespace

bool DefineDosName(std::string_view name, std::string_view ntTarget)
{
    if (name.empty() || ntTarget.empty())
        return false;
    DosTable().push_back({std::string(name), std::string(ntTarget)});
    return true;
}

bool RemoveDosName(std::string_view name, const char *ntTarget)
{
    auto &table = DosTable();
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (SameText(it->name, name) && (ntTarget == nullptr || SameText(it->target, ntTarget))) {
            table.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

bool LookUpDosName(std::string_view name, std::string *ntTarget)
{
    const auto &table = DosTable();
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
    std::vector<std::string> disks = CountedSysBlockDisks(kSysBlock);
    if (number >= disks.size())
        return false;
    std::string name = disks[number];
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
    std::sort(names.begin(), names.end());
    return names;
}

dev_t WholeDiskOf(dev_t device)
{
    const std::string entry = SysDevBlockEntry(device);
    dev_t whole = device;
    if (::access((entry + "/partition").c_str(), F_OK) == 0 && ParseDeviceNumber(Attribute(entry + "/../dev"), &whole))
        return whole;
    return device;
}

bool LoopBackingFile(dev_t device, struct stat *file)
{
    std::string path = Attribute(SysDevBlockEntry(WholeDiskOf(device)) + "/loop/backing_file");
    if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix))
        return false;
    return !path.empty() && ::stat(path.c_str(), file) == 0 && S_ISREG(file->st_mode);
}

bool SameDisk(const struct stat &opened, const struct stat &other)
{
    if (S_ISBLK(opened.st_mode) && S_ISBLK(other.st_mode)) {
        const dev_t a = opened.st_rdev;
        const dev_t b = other.st_rdev;
        if (a == b || WholeDiskOf(a) == b || WholeDiskOf(b) == a)
            return true;
    }
    struct stat openedImage {};
    struct stat otherImage {};
    return ImageBehind(opened, &openedImage) && ImageBehind(other, &otherImage) && SameFile(openedImage, otherImage);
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
    case EWOULDBLOCK:
        return STATUS_LOCK_NOT_GRANTED;
    case ENOTTY:
    case EOPNOTSUPP:
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace ntplatform
