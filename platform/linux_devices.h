// Linux side of the NT names: the process-wide DOS device table, the disk
// numbering behind "\Device\Harddisk%d\Partition0", what a block device is
// in sysfs, and errno to NTSTATUS. Internal to nt_platform (and its tests).
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/nt_types.h"

namespace ntplatform {

// DOS device table; definitions of one name stack. Names compare without case.
bool DefineDosName(std::string_view name, std::string_view ntTarget);
// Removes the latest definition of the name, or with a target the latest one
// with that target. False when there is none.
bool RemoveDosName(std::string_view name, const char *ntTarget);
// The latest definition's NT target; false when the name is not defined.
bool LookUpDosName(std::string_view name, std::string *ntTarget);

// "\DosDevices\NAME", "\??\NAME" and "\Device\Harddisk%d\Partition0" to the
// path of the file or block device behind them.
NTSTATUS ResolveNtPath(std::string_view ntPath, std::string *hostPath);
// "\\.\NAME" likewise.
NTSTATUS ResolveWin32Path(std::string_view win32Path, std::string *hostPath);

// Disk N: entry N of MORVIKUI_HARDDISKS, or the N-th whole disk of /sys/block.
bool HostDiskPath(unsigned number, std::string *hostPath);
// The entries of a /sys/block directory that take disk numbers, in name
// order: whole disks backed by a device (no loop, ram, zram, nbd, md,
// device-mapper or other virtual disk), not hidden, not optical, and no
// eMMC boot or RPMB area.
std::vector<std::string> CountedSysBlockDisks(const std::string &sysBlock);

// The whole disk of a block device: itself, or the disk of a partition.
dev_t WholeDiskOf(dev_t device);
// The file behind a loop device (or a partition of one); false for any
// other device.
bool LoopBackingFile(dev_t device, struct stat *file);
// Whether a file or device overlaps the one opened: the same file, the
// same block device, a partition and its disk, or an image file and a loop
// device over it.
bool SameDisk(const struct stat &opened, const struct stat &other);

NTSTATUS StatusFromErrno(int error);

}  // namespace ntplatform
