// Process-wide state of the mounted box volume and the helpers that the
// box file system's sources share. Internal: tests read it, callers use vfs.h.
#pragma once

#include <cstdint>

#include "vfs/vfs.h"
#include "vfs/vfs_layout.h"

namespace vfs {

inline constexpr int kOpenFileSlots = 2;

extern BoxDisk *volumeDisk;                  // bound by VFS_init
extern VfsInfoSector volumeInfo;             // decoded from the info sector at mount
extern uint8_t freeBitmap[kMaxBitmapBytes];  // 1 = cluster in use
extern uint32_t freeHint;                    // start of the next created file's search; VFS_NONE = none
extern uint8_t sectorCache[kSectorSize];     // the one cached metadata sector
extern uint32_t cachedLba;                   // sector held by sectorCache; 0 = none
extern VfsFile openFiles[kOpenFileSlots];
// The last mount succeeded: volumeInfo lies within the data model. A refused
// mount leaves volumeInfo replaced but the volume unusable.
extern bool volumeMounted;
extern uint32_t volumeStart;  // LBA of the info sector: the box partition's first sector
extern uint64_t volumeEnd;    // first LBA past the box partition, the disk and 32-bit LBAs
// Clusters that a used entry's cluster bitmap claims, as the directory stood
// when claimsBuilt was set (BuildClaims).
extern uint8_t claimedClusters[kMaxBitmapBytes];
extern bool claimsBuilt;

// ------------------------------------------------------------- disk and cache

// Records the direction of a disk transfer that failed (VFS_LastDiskFault).
void NoteDiskFault(VfsDiskFault fault);

// Whole-sector transfers straight between the disk and a buffer.
// VFS_OK, or VFS_ERR_DISK when the disk refused.
[[nodiscard]] int ReadSectors(uint32_t lba, uint32_t count, void *buffer);
[[nodiscard]] int WriteSectors(uint32_t lba, uint32_t count, const void *buffer);

// Loads sector lba into sectorCache (read only when not cached, or always
// when forced). VFS_OK, or VFS_ERR_DISK with the cache naming no sector.
[[nodiscard]] int LoadSector(uint32_t lba, bool force, uint8_t **sector);
// Sector s of cluster c through the cache: VFS_OK, VFS_ERR_NOMORE when s is
// not below SectorsPerCluster, VFS_ERR_DISK when the read failed.
[[nodiscard]] int LoadClusterSector(uint32_t cluster, uint32_t sector, uint8_t **data);
// Makes the cache hold the given 512 bytes as sector lba (no read).
void FillCache(uint32_t lba, const uint8_t *bytes);
// Writes sectorCache back at cachedLba. On failure the cache names no sector.
[[nodiscard]] int WriteCachedSector();

// ------------------------------------------------------------- directory cursor

// A position in the directory that begins a cluster (cluster 0: the root
// directory): the entry's index, the sector within the cluster and the slot
// within that sector. The walk reads each sector once, through the cache,
// when the first of its entries is asked for.
struct DirCursor {
    uint32_t cluster = 0;
    uint32_t index = 0;
    uint32_t sector = 0;
    uint32_t slot = 0;
    uint32_t lba = 0;         // LBA of the loaded sector
    uint8_t *data = nullptr;  // the loaded sector (in sectorCache); null until loaded
};

// Places the cursor at an entry index; reads nothing.
void DirSeek(DirCursor *cursor, uint32_t cluster, uint32_t index);
inline void DirFirst(DirCursor *cursor, uint32_t cluster) { DirSeek(cursor, cluster, 0); }
// Moves to the next entry; reads nothing.
void DirNext(DirCursor *cursor);
// The cursor lies past the last of the volume's RootEntrys entries.
bool DirAtEnd(const DirCursor &cursor);
// The 64 bytes of the entry under the cursor, its sector loaded when the
// cursor does not hold it yet: VFS_OK, VFS_ERR_NOMORE when the sector lies
// past the cluster's end or no volume is mounted, VFS_ERR_DISK when the read
// failed.
[[nodiscard]] int DirEntryBytes(DirCursor *cursor, uint8_t **entry);

// ------------------------------------------------------------- bitmaps

// Next cluster of a file above cluster c: VFS_OK with *next, or VFS_ERR_NOMORE.
[[nodiscard]] int NextFileCluster(const uint8_t *bitmap, uint32_t bitmapBytes, uint32_t c, uint32_t *next);

// Reads what every used directory entry claims (those behind an end entry
// included: the recordings list shows them): the clusters its bitmap names
// and the sectors of its cluster bitmap, guide sector and mark list. VFS_OK,
// or VFS_ERR_DISK when the directory or a cluster bitmap could not be read.
[[nodiscard]] int BuildClaims();
// Cluster c is claimed by a used entry's bitmap or holds a used entry's records.
bool IsClaimedCluster(uint32_t c);
// First cluster claimed by a used entry's bitmap that shares a sector with
// the run, or VFS_NONE.
uint32_t ClaimedClusterUnder(SectorRun run);
// The run shares a sector with a used entry's cluster bitmap, guide sector or mark list.
bool RunOnClaimedRecord(SectorRun run);

// What an allocation step changed, so that a cluster whose first write
// failed can be given back.
struct AllocUndo {
    uint32_t cluster;
    uint32_t freeHint;
    uint32_t allocHint;
    uint32_t writeCluster;
    uint32_t lastCluster;
};
void UndoAlloc(VfsFile *file, const AllocUndo &undo);

}  // namespace vfs
