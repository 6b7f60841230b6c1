// Linux side of the NT names: the process-wide DOS device table, the disk
// numbering behind "\Device\Harddisk%d\Partition0", what a block device is
// in sysfs, and errno to NTSTATUS. Internal to nt_platform (and its tests).
#pragma once

#include <cstdint>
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
[[nodiscard]] NTSTATUS ResolveNtPath(std::string_view ntPath, std::string *hostPath);
// "\\.\NAME" likewise.
[[nodiscard]] NTSTATUS ResolveWin32Path(std::string_view win32Path, std::string *hostPath);

// Disk N: entry N of MORVIKUI_HARDDISKS, or the N-th whole disk of /sys/block.
bool HostDiskPath(unsigned number, std::string *hostPath);
// The entries of a /sys/block directory that take disk numbers, in name
// order: whole disks backed by a device (no loop, ram, zram, nbd, md,
// device-mapper or other virtual disk), not hidden, not optical, and no
// eMMC boot or RPMB area.
std::vector<std::string> CountedSysBlockDisks(const std::string &sysBlock);

// The whole disk of a block device: itself, or the disk of a partition.
dev_t WholeDiskOf(dev_t device);

// One identity per disk, whatever name leads to it (its root): a regular
// file is itself; a block device is its whole disk, and a whole disk that is
// a loop device over a file stands for that file.
struct DiskRoot {
    enum class Kind : uint8_t { File, WholeDisk };
    Kind kind = Kind::File;
    dev_t dev = 0;  // File: the file's device; WholeDisk: the disk's device number
    ino_t ino = 0;  // File: the file's inode
    bool operator==(const DiskRoot &) const = default;
};

// The root of what fd has open (st is its fstat); a loop device's backing
// file as the kernel knows it. Anything that is neither a regular file nor a
// block device is its own root.
DiskRoot DiskRootOf(int fd, const struct stat &st);
// A new open file description of the root of what fd has open, for the
// disk's lock (open flags; opened without waiting): the file; a loop
// device's backing file while its sysfs path leads to that file; the /dev
// node of the whole disk. Where the root cannot be opened: the loop device's
// node, else what fd has open. -1 with errno on failure.
int OpenDiskRoot(int fd, const struct stat &st, const DiskRoot &root, int flags);
// Whether the file or device at path overlaps what fd has open: one disk by
// the two names (not two partitions of it). False when the path does not
// exist or is neither a regular file nor a block device.
bool SameDisk(int fd, const char *path);

NTSTATUS StatusFromErrno(int error);

}  // namespace ntplatform
