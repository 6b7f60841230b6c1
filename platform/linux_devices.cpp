// DOS device table, disk numbering and errno mapping on Linux.
#include "platform/linux_devices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <strings.h>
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
constexpr int kMaxLinkDepth = 8;        // DOS names whose targets are DOS names again
constexpr std::string_view kScsiTypeOptical = "5";

struct DosDefinition {
    std::string name;
    std::string target;
};

std::vector<DosDefinition> &DosTable()
{
    static std::vector<DosDefinition> table;   // in definition order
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
    return SameText(std::string_view(digitsEnd, static_cast<size_t>(end - digitsEnd)),
                    kWholeDiskSuffix);
}

bool IsOptical(const std::string &name)
{
    std::ifstream type(std::string(kSysBlock) + "/" + name + "/device/type");
    std::string value;
    return type >> value && value == kScsiTypeOptical;
}

std::vector<std::string> SysBlockDisks()
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(kSysBlock);
    if (dir == nullptr)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name[0] != '.' && IsCountedDiskName(name) && !IsOptical(name))
            names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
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

NTSTATUS ResolveNtPath(std::string_view ntPath, std::string *hostPath)
{
    return ResolveNtPathAt(ntPath, hostPath, 0);
}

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
    std::vector<std::string> disks = SysBlockDisks();
    if (number >= disks.size())
        return false;
    std::string name = disks[number];
    std::replace(name.begin(), name.end(), '!', '/');   // sysfs writes '/' as '!'
    *hostPath = "/dev/" + name;
    return true;
}

bool IsCountedDiskName(std::string_view name)
{
    static constexpr std::string_view kSkipped[] = {"loop", "ram", "zram", "dm-", "sr"};
    if (name.empty())
        return false;
    for (std::string_view prefix : kSkipped) {
        if (name.substr(0, prefix.size()) == prefix)
            return false;
    }
    return true;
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
