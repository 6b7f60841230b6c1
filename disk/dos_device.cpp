// The temporary DOS device name under which a candidate disk is opened, and
// the dismount that ends it.
#include <cstdio>
#include <string>

#include "disk/box_disk.h"
#include "platform/nt_api.h"

namespace {
constexpr size_t kMaxWin32Path = 260;  // with the terminator
}

int DiskDefineDosDevice(const char *devicePath, const char *dosName)
{
    std::printf("\n mount %s to %s", devicePath, dosName);
    return DefineDosDeviceA(DDD_RAW_TARGET_PATH, dosName, devicePath) ? 0 : -1;
}

BOOL DiskRemoveDosDevice(const char *dosName) { return DefineDosDeviceA(DDD_REMOVE_DEFINITION, dosName, nullptr); }

int DiskUnmount(const char *dosName)
{
    const std::string path = std::string("\\\\.\\") + dosName;
    std::printf("\n umount: DosDevName: %s\n", path.c_str());

    HANDLE volume = INVALID_HANDLE_VALUE;
    if (path.size() < kMaxWin32Path)
        volume = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
        std::printf("Unmount: open %s error.\n", path.c_str());
        return -1;
    }
    DWORD returned = 0;
    if (!DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
        std::printf("Unmount: ioctl: LockVolume %s error.\n", path.c_str());
    if (!DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
        std::printf("Unmount: ioctl: DisMount %s error.\n", path.c_str());
    (void)CloseHandle(volume);  // the lock ends with the handle; a failed close leaves nothing to undo

    if (!DiskRemoveDosDevice(dosName)) {
        std::printf("Unmount: Remove %s error.\n", dosName);
        return -1;
    }
    return 0;
}
