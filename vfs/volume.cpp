// Volume state, binding, mount, directory printout, sector cache and lock.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "disk/box_disk.h"
#include "vfs/vfs_state.h"

namespace vfs {

BoxDisk *volumeDisk = nullptr;
VfsInfoSector volumeInfo{};
uint8_t freeBitmap[kMaxBitmapBytes] = {};
uint32_t freeHint = 0;
uint8_t sectorCache[kSectorSize] = {};
uint32_t cachedLba = 0;
VfsFile openFiles[kOpenFileSlots] = {};
bool volumeMounted = false;
uint32_t volumeStart = 0;
uint64_t volumeEnd = 0;

namespace {

VfsDiskFault lastDiskFault = VfsDiskFault::None;

uint32_t DiskSectorBytes() { return volumeDisk->geometry.BytesPerSector; }

// Every buffer of the box file system is sized for 512-byte sectors.
bool DiskInModel() { return volumeDisk != nullptr && DiskSectorBytes() == kSectorSize; }

// The sector range [first, first + count) contains lba.
bool RangeHolds(uint32_t first, uint32_t count, uint32_t lba)
{
    return lba >= first && static_cast<uint64_t>(lba) < static_cast<uint64_t>(first) + count;
}

}  // namespace

// ------------------------------------------------------------- disk and cache

void NoteDiskFault(VfsDiskFault fault) { lastDiskFault = fault; }

int ReadSectors(uint32_t lba, uint32_t count, void *buffer)
{
    if (count == 0)
        return VFS_OK;
    if (DiskInModel() && NT_SUCCESS(DiskRead(volumeDisk, LbaToOffset(lba), count * DiskSectorBytes(), buffer)))
        return VFS_OK;
    NoteDiskFault(VfsDiskFault::Read);
    return VFS_ERR_DISK;
}

int WriteSectors(uint32_t lba, uint32_t count, const void *buffer)
{
    if (count == 0)
        return VFS_OK;
    // A direct write over the cached sector leaves the cache stale.
    if (cachedLba != 0 && RangeHolds(lba, count, cachedLba))
        cachedLba = 0;
    if (DiskInModel() && NT_SUCCESS(DiskWrite(volumeDisk, LbaToOffset(lba), count * DiskSectorBytes(), buffer)))
        return VFS_OK;
    NoteDiskFault(VfsDiskFault::Write);
    return VFS_ERR_DISK;
}

int LoadSector(uint32_t lba, bool force, uint8_t **sector)
{
    if (force || lba != cachedLba || lba == 0) {
        cachedLba = lba;
        if (ReadSectors(lba, 1, sectorCache) != VFS_OK) {
            cachedLba = 0;
            return VFS_ERR_DISK;
        }
    }
    *sector = sectorCache;
    return VFS_OK;
}

int LoadClusterSector(uint32_t cluster, uint32_t sector, uint8_t **data)
{
    if (!volumeMounted || sector >= volumeInfo.SectorsPerCluster)
        return VFS_ERR_NOMORE;
    return LoadSector(ClusterLba(volumeInfo, cluster, sector), false, data);
}

void FillCache(uint32_t lba, const uint8_t *bytes)
{
    std::memcpy(sectorCache, bytes, kSectorSize);
    cachedLba = lba;
}

int WriteCachedSector()
{
    if (DiskInModel() && NT_SUCCESS(DiskWrite(volumeDisk, LbaToOffset(cachedLba), DiskSectorBytes(), sectorCache)))
        return VFS_OK;
    cachedLba = 0;
    NoteDiskFault(VfsDiskFault::Write);
    return VFS_ERR_DISK;
}

// ------------------------------------------------------------- directory cursor

void DirSeek(DirCursor *cursor, uint32_t cluster, uint32_t index)
{
    const uint32_t perSector = DirEntriesPerSector(volumeInfo);
    *cursor = DirCursor{};
    cursor->cluster = cluster;
    cursor->index = index;
    cursor->sector = perSector == 0 ? 0 : index / perSector;
    cursor->slot = perSector == 0 ? 0 : index % perSector;
}

void DirNext(DirCursor *cursor)
{
    ++cursor->index;
    if (++cursor->slot < DirEntriesPerSector(volumeInfo))
        return;
    cursor->slot = 0;
    ++cursor->sector;
    cursor->data = nullptr;
}

bool DirAtEnd(const DirCursor &cursor)
{
    return cursor.index >= volumeInfo.RootEntrys || DirEntriesPerSector(volumeInfo) == 0;
}

int DirEntryBytes(DirCursor *cursor, uint8_t **entry)
{
    // The cache may since hold another sector: then the cursor's is read again.
    if (cursor->data == nullptr || cachedLba != cursor->lba) {
        cursor->data = nullptr;
        uint8_t *sector = nullptr;
        const int loaded = LoadClusterSector(cursor->cluster, cursor->sector, &sector);
        if (loaded != VFS_OK)
            return loaded;
        cursor->data = sector;
        cursor->lba = cachedLba;
    }
    *entry = cursor->data + cursor->slot * kDirEntrySize;
    return VFS_OK;
}

}  // namespace vfs

using namespace vfs;

namespace {

constexpr uint32_t kMaxSectorsPerCluster = 0xFFFFFFFFu / kSectorSize;
constexpr uint64_t kLbaLimit = uint64_t{1} << 32;  // LBAs are 32-bit

// Zero bits of each 4-bit value.
constexpr uint8_t kZeroBitsOfNibble[16] = {4, 3, 3, 2, 3, 2, 2, 1, 3, 2, 2, 1, 2, 1, 1, 0};

uint32_t CountFreeClusters()
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < volumeInfo.BitmapbyteSize; ++i)
        count += kZeroBitsOfNibble[freeBitmap[i] & 0x0F] + kZeroBitsOfNibble[freeBitmap[i] >> 4];
    return count;
}

// Start LBA and sector count of the first partition entry of type 0xBB,
// printing each entry tested.
bool FindBoxPartition(const uint8_t *table, uint32_t *start, uint32_t *sectors)
{
    for (uint32_t i = 0; i < kPartEntryCount; ++i) {
        const uint8_t *entry = table + kPartTableOffset + i * kPartEntrySize;
        const uint8_t type = entry[kPartTypeOffset];
        std::printf("\n test P->0x%x type 0x%x", i, type);
        if (type == kBoxPartitionType) {
            *start = LoadLe32(entry + kPartStartLbaOffset);
            *sectors = LoadLe32(entry + kPartSectorCountOffset);
            return true;
        }
    }
    return false;
}

// First LBA past the box partition: its sector count where the table gives
// one, never past the disk's end (where known) or the 32-bit LBAs.
uint64_t PartitionEnd(uint32_t start, uint32_t sectors)
{
    uint64_t end = kLbaLimit;
    if (sectors != 0)
        end = std::min<uint64_t>(end, static_cast<uint64_t>(start) + sectors);
    const int64_t diskBytes = volumeDisk->partitionInfo.PartitionLength.QuadPart;
    if (diskBytes > 0)
        end = std::min<uint64_t>(end, static_cast<uint64_t>(diskBytes) / kSectorSize);
    return end;
}

enum Record { kInfoRecord, kDirectoryRecord, kFileBitmapRecord, kFreeBitmapRecord, kMarkRecord, kRecordCount };
constexpr const char *kRecordNames[kRecordCount] = {"InfoSector", "RootDir", "FileBitmaps", "FreeBitmap", "MarkList"};

// On small clusters the box's own formulas lay the guide sectors of high
// indexes over the cluster bitmaps of low ones; the create keeps those of
// used entries apart (files.cpp).
bool MayOverlap(int a, int b)
{
    return (a == kDirectoryRecord && b == kFileBitmapRecord) || (a == kFileBitmapRecord && b == kDirectoryRecord);
}

// Every record of the volume lies in the box partition and apart from the
// others, so that no write to one of them lands on another or outside.
bool RecordsInPlace()
{
    SectorRun runs[kRecordCount];
    runs[kInfoRecord] = InfoSectorRun(volumeStart);
    runs[kDirectoryRecord] = DirectoryRun(volumeInfo);
    runs[kFileBitmapRecord] = FileBitmapRun(volumeInfo);
    runs[kFreeBitmapRecord] = FreeBitmapRun(volumeInfo);
    runs[kMarkRecord] = MarkAreaRun(volumeInfo);
    for (int i = 0; i < kRecordCount; ++i) {
        const SectorRun &a = runs[i];
        if (a.count == 0)
            continue;
        if (a.first < volumeStart || a.first + a.count > volumeEnd) {
            std::printf("\n %s 0x%llx+0x%llx outside partition 0x%x..0x%llx!!!", kRecordNames[i],
                        static_cast<unsigned long long>(a.first), static_cast<unsigned long long>(a.count), volumeStart,
                        static_cast<unsigned long long>(volumeEnd));
            return false;
        }
        for (int j = 0; j < i; ++j) {
            if (!MayOverlap(i, j) && RunsOverlap(a, runs[j])) {
                std::printf("\n %s overlaps %s!!!", kRecordNames[i], kRecordNames[j]);
                return false;
            }
        }
    }
    return true;
}

void PrintVolumeInfo(const VfsInfoSector &v)
{
    std::printf("\n FreeBitmapLba ->0x%x", v.FreeBitmapLba);
    std::printf("\n BitmapbyteSize->0x%x", v.BitmapbyteSize);
    std::printf("\n RootEntrys ->0x%x", v.RootEntrys);
    std::printf("\n RootEntSect->0x%x", v.RootEntSect);
    std::printf("\n freeInodes ->0x%x", v.freeInodes);
    std::printf("\n---VFS info system------>>>");
    std::printf("\n LBA        ->0x%x", v.LBA);
    std::printf("\n Entrys     ->0x%x", v.Entrys);
    std::printf("\n LBASize    ->0x%x", v.LBASize);
}

// The volume fits the data model: 512-byte sectors, a bitmap that fits its
// buffer, 32-bit cluster sizes and a root directory inside cluster 0.
bool VolumeInModel(const VfsInfoSector &v)
{
    const uint64_t bitmapBytes = static_cast<uint64_t>(v.SectorbyteSize) * v.BitmapSectors;
    if (bitmapBytes > kMaxBitmapBytes) {
        std::printf("\n ERRORRRRRR");
        return false;
    }
    if (v.SectorbyteSize != kSectorSize) {
        std::printf("\n SectorbyteSize 0x%x not supported!!!", v.SectorbyteSize);
        return false;
    }
    if (v.BitmapbyteSize > bitmapBytes) {
        std::printf("\n BitmapbyteSize 0x%x too large!!!", v.BitmapbyteSize);
        return false;
    }
    if (v.SectorsPerCluster == 0 || v.SectorsPerCluster > kMaxSectorsPerCluster) {
        std::printf("\n SectorsPerCluster 0x%x not supported!!!", v.SectorsPerCluster);
        return false;
    }
    const uint64_t rootBytes = static_cast<uint64_t>(v.RootEntrys) * kDirEntrySize;
    if (rootBytes > static_cast<uint64_t>(v.SectorsPerCluster) * v.SectorbyteSize) {
        std::printf("\n RootEntrys 0x%x beyond cluster 0!!!", v.RootEntrys);
        return false;
    }
    return true;
}

// The mount proper, inside the lock.
int MountLocked()
{
    if (volumeDisk->geometry.BytesPerSector != kSectorSize) {
        std::printf("\n BytesPerSector 0x%x not supported!!!", volumeDisk->geometry.BytesPerSector);
        return VFS_ERR_INVALID;
    }
    uint8_t *sector = nullptr;
    if (LoadSector(0, true, &sector) != VFS_OK) {
        std::printf("\n partitiontable read ERROR!!!!");
        return VFS_ERR_INVALID;
    }
    cachedLba = 0;
    if (LoadLe16(sector + kPartSignatureOffset) != kPartSignature) {
        std::printf("\n partitiontable not aktive!!!!");
        return VFS_ERR_INVALID;
    }
    uint32_t start = 0;
    uint32_t sectors = 0;
    if (!FindBoxPartition(sector, &start, &sectors))
        return VFS_ERR_INVALID;
    std::printf("\n mount VFS lba->0x%x", start);
    volumeStart = start;
    volumeEnd = PartitionEnd(start, sectors);

    if (LoadSector(start, true, &sector) != VFS_OK) {
        std::printf("\n VFS info read ERROR!!!!");
        return VFS_ERR_INVALID;
    }
    volumeInfo = DecodeInfoSector(sector);
    PrintVolumeInfo(volumeInfo);
    if (!VolumeInModel(volumeInfo) || !RecordsInPlace())
        return VFS_ERR_INVALID;

    if (ReadSectors(volumeInfo.FreeBitmapLba, volumeInfo.BitmapSectors, freeBitmap) != VFS_OK) {
        std::printf("\n FreeBitmap read ERROR!!!!");
        return VFS_ERR_INVALID;
    }
    std::printf("\n FreeTest 0x%x", CountFreeClusters());
    int code = 0;
    freeHint = FindFreeBit(freeBitmap, volumeInfo.BitmapbyteSize, &code);
    std::printf("\n frist free 0x%x", freeHint);

    volumeMounted = true;
    (void)VFS_ListDir(0);  // only a printout: a corrupt entry it shows leaves the mount good
    return VFS_OK;
}

// One directory entry of the printout (entry n, in its sector's bytes);
// false ends the walk with *result.
bool ListEntry(const uint8_t *sector, const uint8_t *raw, uint32_t n, int *result)
{
    const VfsDirEntry e = DecodeDirEntry(raw);
    switch (e.state) {
    case kDirStateUsed:
        std::printf("\n%04d ", n);
        std::printf(" bmap lba 0x%x", e.bmapLba);
        std::printf(" %.*s", static_cast<int>(DirNameLength(e)), e.name);
        std::printf(" cs 0x%x", e.cs);
        std::printf(" ls 0x%x", e.ls);
        return true;
    case kDirStateFree:
        return true;
    case kDirStateEnd:
        std::printf("\n-- EOI --");
        *result = VFS_OK;
        return false;
    default:
        std::printf("\nInode ERROR!! 0x%x", e.state);
        DumpBytes(sector, kSectorSize);
        *result = VFS_ERR_CORRUPT;
        return false;
    }
}

}  // namespace

int VFS_init(MountState *state)
{
    std::printf("\n Init VFS support");
    volumeDisk = state ? state->disk : nullptr;
    cachedLba = 0;
    claimsBuilt = false;
    lastDiskFault = VfsDiskFault::None;
    return VFS_OK;
}

VfsDiskFault VFS_LastDiskFault() { return lastDiskFault; }

int VFS_mount()
{
    if (volumeDisk == nullptr)
        return VFS_ERR_INVALID;
    VFS_lock();
    volumeMounted = false;
    claimsBuilt = false;
    const int result = MountLocked();
    VFS_unlock();
    return result;
}

int VFS_ListDir(uint32_t cluster)
{
    if (!volumeMounted)
        return VFS_OK;  // nothing mounted, nothing to print: no failure
    std::printf("\nNo.            Filename\n");
    DirCursor c;
    for (DirFirst(&c, cluster);; DirNext(&c)) {
        // The sector is read before the end is tested: the printout reads the
        // sector after a directory that fills its last one, and fails with it.
        uint8_t *raw = nullptr;
        const int loaded = DirEntryBytes(&c, &raw);
        if (loaded != VFS_OK)
            return loaded == VFS_ERR_NOMORE ? VFS_OK : loaded;
        if (DirAtEnd(c))
            return VFS_OK;
        int result = VFS_OK;
        if (!ListEntry(c.data, raw, c.index, &result))
            return result;
    }
}

uint8_t *VFS_ReadClusterSector(uint32_t cluster, uint32_t sector)
{
    uint8_t *data = nullptr;
    return LoadClusterSector(cluster, sector, &data) == VFS_OK ? data : nullptr;
}

uint32_t VFS_SectorsPerCluster() { return volumeInfo.SectorsPerCluster; }

// A refused lock or unlock is reported and the operation goes on as if it held.
void VFS_lock()
{
    if (!NT_SUCCESS(DiskLockVolume(volumeDisk)))
        std::printf("\nVolLockError!!");
}

void VFS_unlock()
{
    if (!NT_SUCCESS(DiskUnlockVolume(volumeDisk)))
        std::printf("\nVolunlockError!!");
}
