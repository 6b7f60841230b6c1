// Whether a PC file is the open disk itself, so that nothing is written
// over the box disk through a PC file name.
#include "disk/box_disk.h"
#include "platform/same_device.h"

bool DiskIsSameDevice(const BoxDisk *disk, const char *path)
{
    if (disk == nullptr || disk->handle == nullptr || path == nullptr)
        return false;
    return PlatformPathIsOpenDevice(disk->handle, path);
}
