// The open raw disk and the operations on it: the one boundary between the
// box file system (and the disk scan) and the platform.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

struct BoxDisk {
    HANDLE handle;                        // open device; 0 = none
    DISK_GEOMETRY geometry;               // BytesPerSector is the transfer unit
    PARTITION_INFORMATION partitionInfo;  // the opened device's partition record
};

// The fixed DOS device name under which every candidate disk is opened.
inline constexpr const char *kBoxDosDeviceName = "0xecbfffce";

// Operations on an open disk; NTSTATUS results, negative on failure.
// Transfers cover whole sectors: whole sectors from or into a buffer aligned
// to the sector size move straight, anything else through a buffer of the
// layer's own. A failed read leaves nothing in the buffer to be trusted.
[[nodiscard]] NTSTATUS DiskOpen(BoxDisk *disk, const char *name);
[[nodiscard]] NTSTATUS DiskGetGeometry(BoxDisk *disk);
[[nodiscard]] NTSTATUS DiskRead(BoxDisk *disk, uint64_t offset, uint32_t length, void *buffer);
[[nodiscard]] NTSTATUS DiskWrite(BoxDisk *disk, uint64_t offset, uint32_t length, const void *buffer);
[[nodiscard]] NTSTATUS DiskLockVolume(BoxDisk *disk);
[[nodiscard]] NTSTATUS DiskUnlockVolume(BoxDisk *disk);
// Puts everything written so far on the device. Called under the volume
// lock it also marks the lock's last writes: what is written after it is
// on the device when the unlock returns. Once a flush has failed, every later
// flush, unlock of such a lock, dismount and close fails the same way, until
// the process's last handle to the disk is closed.
[[nodiscard]] NTSTATUS DiskFlushVolume(BoxDisk *disk);
// Closes the handle; what was written through it is on the device first
// (a failure when it cannot be, or when an earlier flush of the disk failed).
[[nodiscard]] NTSTATUS DiskClose(BoxDisk *disk);

// True when the PC file path (links followed; false when it does not exist)
// is the disk that disk has open: the same image file, the same block
// device, or a partition of it.
[[nodiscard]] bool DiskIsSameDevice(const BoxDisk *disk, const char *path);

// Operations on DOS device names.
[[nodiscard]] int DiskDefineDosDevice(const char *devicePath, const char *dosName);  // 0 or -1
[[nodiscard]] BOOL DiskRemoveDosDevice(const char *dosName);                         // non-zero = removed
[[nodiscard]] int DiskUnmount(const char *dosName);                                  // 0 or -1

// Diagnostics and PC file size (no platform state).
const char *NtStatusName(NTSTATUS status);
void DumpBytes(const unsigned char *data, uint32_t length);
[[nodiscard]] int64_t GetFileSize64(const char *path);
