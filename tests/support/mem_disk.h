// An in-memory disk behind the disk operations that the box file system needs
// (DiskRead, DiskWrite, DiskLockVolume, DiskUnlockVolume, DiskFlushVolume).
// Test executables link it instead of the raw disk layer. It counts every
// call, logs the transfers and can fail a chosen transfer or refuse the lock
// or unlock; the countdown faults fail the n-th read, write or lock once or
// from then on, and a power cut drops every write after the n-th. Its flush
// does nothing: memory is always "on the device".
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "disk/box_disk.h"

inline constexpr NTSTATUS kMemDiskIoError = NtStatus(0xC000009C);      // STATUS_DEVICE_DATA_ERROR
inline constexpr NTSTATUS kMemDiskBeyondEnd = NtStatus(0xC0000011);    // STATUS_END_OF_FILE
inline constexpr NTSTATUS kMemDiskLockRefused = NtStatus(0xC0000010);  // STATUS_INVALID_DEVICE_REQUEST

struct MemDiskTransfer {
    uint64_t offset;
    uint32_t length;
};

struct MemDiskFlush {
    size_t writesBefore;  // writes logged when it came
    int lockDepth;        // volume locks held then
};

struct MemDisk {
    std::vector<uint8_t> image;
    uint32_t bytesPerSector = 512;

    // Failure injection: a transfer for which the predicate answers true fails
    // and moves nothing. failReadAfter/failWriteAfter fail the transfer that
    // comes after that many successful ones (-1 = never); once failed, every
    // later one fails too when the failure is persistent.
    std::function<bool(uint64_t offset, uint32_t length)> failRead;
    std::function<bool(uint64_t offset, uint32_t length)> failWrite;
    int failReadAfter = -1;
    int failWriteAfter = -1;
    bool persistentFailure = false;
    bool refuseLock = false;
    bool refuseUnlock = false;
    bool failFlush = false;    // the flush reports an I/O error
    int failFlushNumber = -1;  // only the flush with this 0-based number in the log does (-1 = none)
    // The lock after that many granted ones is refused (-1 = never), once or,
    // with persistentFailure, from then on.
    int failLockAfter = -1;
    // Power cut: every write after that many is dropped: it reports success
    // and changes nothing (-1 = never).
    int dropWritesAfter = -1;
    // Transfers failed, locks refused and writes dropped by the countdowns.
    int faultsInjected = 0;

    // What happened.
    std::vector<MemDiskTransfer> reads;
    std::vector<MemDiskTransfer> writes;
    int locks = 0;
    int unlocks = 0;
    int lockDepth = 0;  // locks minus unlocks
    int maxLockDepth = 0;
    std::vector<MemDiskFlush> flushes;

    explicit MemDisk(size_t bytes = 0) : image(bytes, 0) {}

    // Arms one countdown fault at the n-th (0-based) operation of its kind
    // and disarms the others.
    enum class Fault { Read, Write, Lock, PowerCut };
    void InjectFault(Fault kind, int n, bool persistent);
    void ClearFaults();

    // A BoxDisk whose handle leads to this disk, with 512-byte sectors
    // (or bytesPerSector).
    BoxDisk Attach();
    void ClearLog();

    // Sector helpers for tests.
    uint8_t *Sector(uint32_t lba) { return image.data() + static_cast<size_t>(lba) * 512; }
    size_t ReadsOf(uint32_t lba) const;
    size_t WritesOf(uint32_t lba) const;
};
