/*
 * Backs the disk operations with a MemDisk, whose address Attach stores as the BoxDisk handle that
 * each operation casts back. Every operation logs the call first, then applies faults, so failed
 * and dropped transfers still show in the log. Reads and writes check the caller's predicate, then
 * the countdown, then the image bounds, then copy bytes. A countdown holds how many operations of
 * its kind still succeed: -1 never fires, 0 fires, and each firing adds to faultsInjected.
 * InjectFault arms one countdown and clears the others.
 */
#include "tests/support/mem_disk.h"

#include <cstring>

namespace {

MemDisk *Target(BoxDisk *disk) { return disk ? static_cast<MemDisk *>(disk->handle) : nullptr; }

bool Countdown(int &after, bool persistent)
{
    if (after < 0)
        return false;
    // With after 2, two calls pass and the third fires; it then becomes -1 unless persistent,
    // which keeps it at 0 so every later call fires.
    if (after == 0) {
        if (!persistent)
            after = -1;
        return true;
    }
    --after;
    return false;
}

// A countdown that fires counts as an injected fault.
bool Fires(MemDisk &m, int &after, bool persistent)
{
    if (!Countdown(after, persistent))
        return false;
    ++m.faultsInjected;
    return true;
}

bool Inside(const MemDisk &m, uint64_t offset, uint32_t length)
{
    // Compares length with the room left rather than adding offset and length, so a huge offset
    // cannot wrap. With 1024 bytes, offset 1000 and length 100, 100 > 24 is outside.
    return offset <= m.image.size() && length <= m.image.size() - offset;
}

size_t CountTouching(const std::vector<MemDiskTransfer> &log, uint32_t lba)
{
    // Only a transfer covering the sector's first byte counts. For lba 2 that byte is 1024, so a
    // transfer at 512 of 1024 bytes counts.
    const uint64_t at = static_cast<uint64_t>(lba) * 512;
    size_t n = 0;
    for (const auto &t : log)
        if (t.offset <= at && at < t.offset + t.length)
            ++n;
    return n;
}

}  // namespace

BoxDisk MemDisk::Attach()
{
    BoxDisk d{};
    d.handle = this;
    d.geometry.BytesPerSector = bytesPerSector;
    d.geometry.SectorsPerTrack = 63;
    d.geometry.TracksPerCylinder = 255;
    d.geometry.MediaType = FixedMedia;
    // Whole cylinders of 512 * 63 * 255 bytes, rounded down: an 8,225,280-byte image gives 1
    // cylinder and a smaller one gives 0.
    d.geometry.Cylinders.QuadPart = static_cast<int64_t>(image.size() / (512ull * 63 * 255));
    d.partitionInfo.PartitionLength.QuadPart = static_cast<int64_t>(image.size());
    d.partitionInfo.RecognizedPartition = 1;
    return d;
}

void MemDisk::InjectFault(Fault kind, int n, bool persistent)
{
    ClearFaults();
    // Set after ClearFaults, which would otherwise reset it.
    persistentFailure = persistent;
    switch (kind) {
    case Fault::Read:
        failReadAfter = n;
        break;
    case Fault::Write:
        failWriteAfter = n;
        break;
    case Fault::Lock:
        failLockAfter = n;
        break;
    case Fault::PowerCut:
        dropWritesAfter = n;
        break;
    }
}

void MemDisk::ClearFaults()
{
    failReadAfter = failWriteAfter = failLockAfter = dropWritesAfter = -1;
    persistentFailure = false;
    faultsInjected = 0;
}

void MemDisk::ClearLog()
{
    reads.clear();
    writes.clear();
    flushes.clear();
    // The lock depth and its maximum are left as they are.
    locks = unlocks = 0;
}

size_t MemDisk::ReadsOf(uint32_t lba) const { return CountTouching(reads, lba); }
size_t MemDisk::WritesOf(uint32_t lba) const { return CountTouching(writes, lba); }

NTSTATUS DiskRead(BoxDisk *disk, uint64_t offset, uint32_t length, void *buffer)
{
    MemDisk *m = Target(disk);
    if (!m)
        return kMemDiskIoError;
    m->reads.push_back({offset, length});
    // The || short-circuit means a transfer failed by the predicate does not advance the
    // countdown.
    if ((m->failRead && m->failRead(offset, length)) || Fires(*m, m->failReadAfter, m->persistentFailure))
        return kMemDiskIoError;
    if (!Inside(*m, offset, length))
        return kMemDiskBeyondEnd;
    std::memcpy(buffer, m->image.data() + offset, length);
    return STATUS_SUCCESS;
}

NTSTATUS DiskWrite(BoxDisk *disk, uint64_t offset, uint32_t length, const void *buffer)
{
    MemDisk *m = Target(disk);
    if (!m)
        return kMemDiskIoError;
    m->writes.push_back({offset, length});
    if ((m->failWrite && m->failWrite(offset, length)) || Fires(*m, m->failWriteAfter, m->persistentFailure))
        return kMemDiskIoError;
    if (!Inside(*m, offset, length))
        return kMemDiskBeyondEnd;
    // Always persistent, so once it fires every later in-bounds write is dropped and each one adds
    // to faultsInjected.
    if (Fires(*m, m->dropWritesAfter, true))
        return STATUS_SUCCESS;  // lost on the way, as in a power cut
    std::memcpy(m->image.data() + offset, buffer, length);
    return STATUS_SUCCESS;
}

NTSTATUS DiskLockVolume(BoxDisk *disk)
{
    MemDisk *m = Target(disk);
    if (!m)
        return kMemDiskLockRefused;
    ++m->locks;
    // The depth rises even for a refused lock, and the countdown advances even when refuseLock is
    // set.
    ++m->lockDepth;
    if (m->lockDepth > m->maxLockDepth)
        m->maxLockDepth = m->lockDepth;
    const bool refused = Fires(*m, m->failLockAfter, m->persistentFailure);
    return (m->refuseLock || refused) ? kMemDiskLockRefused : STATUS_SUCCESS;
}

NTSTATUS DiskUnlockVolume(BoxDisk *disk)
{
    MemDisk *m = Target(disk);
    if (!m)
        return kMemDiskLockRefused;
    ++m->unlocks;
    --m->lockDepth;
    return m->refuseUnlock ? kMemDiskLockRefused : STATUS_SUCCESS;
}

NTSTATUS DiskFlushVolume(BoxDisk *disk)
{
    MemDisk *m = Target(disk);
    if (!m)
        return kMemDiskIoError;
    // Taken before the push, so it compares this flush's 0-based position.
    const bool numbered = static_cast<int>(m->flushes.size()) == m->failFlushNumber;
    m->flushes.push_back({m->writes.size(), m->lockDepth});
    return m->failFlush || numbered ? kMemDiskIoError : STATUS_SUCCESS;
}
