// Whether a PC path leads to the disk behind an open handle, so that callers
// can refuse to write a PC file over the disk they have open.
#pragma once

#include "platform/nt_types.h"

// True when path (links followed) is the same image file, the same block
// device, a partition of it or the disk of which it is a partition, or the
// image file behind a loop device (either way round). False when the path
// does not exist or the handle is not open.
bool PlatformPathIsOpenDevice(HANDLE handle, const char *path);
