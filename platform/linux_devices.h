// Linux side of the NT names: the process-wide DOS device table, the disk
// numbering behind "\Device\Harddisk%d\Partition0" and errno to NTSTATUS.
// Internal to nt_platform (and its tests).
#pragma once

#include <string>
#include <string_view>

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
// Whether a /sys/block entry is a whole disk that counts (no loop, ram, zram,
// device-mapper or optical devices).
bool IsCountedDiskName(std::string_view sysBlockName);

NTSTATUS StatusFromErrno(int error);

}  // namespace ntplatform
