// Where a box volume keeps its records: the volume's table of areas as
// formulas over the fields of its info sector (vfs_format.h).
//
//   area                    first LBA                                          sectors
//   info sector             first sector of the box partition                  1
//   root directory          RootEntSect (sector 0 of cluster 0)                ceil(RootEntrys x 64 / SectorbyteSize)
//   guide sector of n       RootEntSect + root directory sectors + n           1
//   free-cluster bitmap     FreeBitmapLba                                      BitmapSectors
//   cluster bitmap of n     RootEntSect + SectorsPerCluster + n x BitmapSectors  BitmapSectors
//                           (where a create puts it; an entry's own bmapLba says where it is)
//   mark list of f          LBA + f x (MarksPerFile / 8), f = 0 .. MarkFiles   ceil(MarksPerFile / 8) hold slots
//                           (written only for directory indexes: f below RootEntrys and 65,536)
//   cluster c               RootEntSect + c x SectorsPerCluster                SectorsPerCluster
//
// The format forms LBAs in 32 bits (the *Lba functions give those); the runs
// are formed in 64 bits so that no field values wrap.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vfs/vfs_format.h"

namespace vfs {

// A run of sectors [first, first + count).
struct SectorRun {
    uint64_t first;
    uint64_t count;
};

inline bool RunsOverlap(const SectorRun &a, const SectorRun &b)
{
    return a.count != 0 && b.count != 0 && a.first < b.first + b.count && b.first < a.first + a.count;
}

// The low 32 bits of a sector number, as the format's own arithmetic forms it.
inline uint32_t Lba32(uint64_t lba) { return static_cast<uint32_t>(lba); }

// The info sector: the first sector of the box partition.
inline SectorRun InfoSectorRun(uint32_t partitionStart) { return {partitionStart, 1}; }

// ------------------------------------------------------------- clusters

// Bytes of one cluster (fits 32 bits on every mounted volume).
inline uint32_t ClusterBytes(const VfsInfoSector &v) { return v.SectorsPerCluster * kSectorSize; }

inline SectorRun ClusterRun(const VfsInfoSector &v, uint32_t cluster)
{
    return {v.RootEntSect + static_cast<uint64_t>(cluster) * v.SectorsPerCluster, v.SectorsPerCluster};
}

// LBA of sector s of cluster c.
inline uint32_t ClusterLba(const VfsInfoSector &v, uint32_t cluster, uint32_t sector)
{
    return Lba32(ClusterRun(v, cluster).first + sector);
}

// Clusters that share a sector with the run, within the bitmap's bits:
// [*first, *last]. False when the run lies before cluster 0 or has no sector.
inline bool ClustersUnder(const VfsInfoSector &v, const SectorRun &run, uint32_t *first, uint32_t *last)
{
    const uint64_t root = v.RootEntSect;
    const uint64_t spc = v.SectorsPerCluster;
    const uint64_t bits = static_cast<uint64_t>(v.BitmapbyteSize) * 8;
    if (run.count == 0 || spc == 0 || bits == 0 || run.first + run.count <= root)
        return false;
    const uint64_t from = run.first < root ? 0 : (run.first - root) / spc;
    const uint64_t lastSector = (run.first + run.count - 1 - root) / spc;
    const uint64_t to = lastSector < bits - 1 ? lastSector : bits - 1;
    if (from > to)
        return false;
    *first = static_cast<uint32_t>(from);
    *last = static_cast<uint32_t>(to);
    return true;
}

// ------------------------------------------------------------- root directory and guide sectors

inline uint32_t DirEntriesPerSector(const VfsInfoSector &v) { return v.SectorbyteSize / kDirEntrySize; }

// ceil(RootEntrys * 64 / SectorbyteSize); 0 without a sector size.
inline uint32_t RootDirSectors(const VfsInfoSector &v)
{
    if (v.SectorbyteSize == 0)
        return 0;
    const uint64_t bytes = static_cast<uint64_t>(v.RootEntrys) * kDirEntrySize;
    uint64_t q = bytes / v.SectorbyteSize;
    if (bytes % v.SectorbyteSize != 0)
        ++q;
    return static_cast<uint32_t>(q);
}

// The guide sector of directory index n.
inline SectorRun GuideSectorRun(const VfsInfoSector &v, uint32_t dirIndex)
{
    return {static_cast<uint64_t>(v.RootEntSect) + RootDirSectors(v) + dirIndex, 1};
}

inline uint32_t GuideSectorLba(const VfsInfoSector &v, uint16_t dirIndex)
{
    return Lba32(GuideSectorRun(v, dirIndex).first);
}

// Root directory and the guide sectors that follow it.
inline SectorRun DirectoryRun(const VfsInfoSector &v)
{
    return {v.RootEntSect, static_cast<uint64_t>(RootDirSectors(v)) + v.RootEntrys};
}

// ------------------------------------------------------------- bitmaps

// Bytes of a cluster-bitmap buffer.
inline uint32_t BitmapBufferBytes(const VfsInfoSector &v) { return v.BitmapSectors * v.SectorbyteSize; }

inline SectorRun FreeBitmapRun(const VfsInfoSector &v) { return {v.FreeBitmapLba, v.BitmapSectors}; }

// Where a create places the cluster bitmap of directory index n (an
// existing entry's bitmap is wherever its bmapLba says).
inline SectorRun FileBitmapRun(const VfsInfoSector &v, uint32_t dirIndex)
{
    return {static_cast<uint64_t>(v.RootEntSect) + v.SectorsPerCluster +
                static_cast<uint64_t>(dirIndex) * v.BitmapSectors,
            v.BitmapSectors};
}

inline uint32_t FileBitmapLba(const VfsInfoSector &v, uint32_t dirIndex)
{
    return Lba32(FileBitmapRun(v, dirIndex).first);
}

// The cluster bitmaps of every directory index, from cluster 1 on.
inline SectorRun FileBitmapRun(const VfsInfoSector &v)
{
    return {FileBitmapRun(v, 0).first, static_cast<uint64_t>(v.RootEntrys) * v.BitmapSectors};
}

// ------------------------------------------------------------- mark lists

// Sectors from one file's list to the next: MarksPerFile / 8, rounded down.
inline uint64_t MarkListStep(const VfsInfoSector &v) { return v.MarksPerFile / kMarksPerSector; }

// Sectors that the slots of one list lie in: slot m is in sector m / 8.
inline uint64_t MarkListSectors(const VfsInfoSector &v)
{
    return (v.MarksPerFile + kMarksPerSector - 1) / kMarksPerSector;
}

// Directory index f has a mark list that writes may reach: one of 0 ..
// MarkFiles that is also an index of the directory.
inline bool HasMarkList(const VfsInfoSector &v, uint32_t fileIndex)
{
    return v.LBA != 0 && fileIndex <= v.MarkFiles && fileIndex < v.RootEntrys;
}

// The highest index with such a list; false when none has one.
inline bool LastMarkedIndex(const VfsInfoSector &v, uint16_t *last)
{
    if (!HasMarkList(v, 0))
        return false;
    uint32_t highest = v.MarkFiles < v.RootEntrys - 1 ? v.MarkFiles : v.RootEntrys - 1;
    if (highest > UINT16_MAX)
        highest = UINT16_MAX;  // indexes are 16-bit wherever marks are written
    *last = static_cast<uint16_t>(highest);
    return true;
}

// First LBA of the mark list of directory index f.
inline uint32_t MarkListLba(const VfsInfoSector &v, uint16_t fileIndex)
{
    return Lba32(v.LBA + fileIndex * MarkListStep(v));
}

inline uint32_t MarkSlotLba(const VfsInfoSector &v, uint16_t fileIndex, uint32_t slot)
{
    return MarkListLba(v, fileIndex) + slot / kMarksPerSector;
}

// Byte of slot m within its sector.
inline uint32_t MarkSlotByte(uint32_t slot) { return (slot % kMarksPerSector) * kMarkEntrySize; }

// The sectors that mark writes can reach: the lists of every index that has
// one, the last with every sector its slots lie in (its reset covers fewer);
// count 0 when no index has a list.
inline SectorRun MarkAreaRun(const VfsInfoSector &v)
{
    uint16_t last = 0;
    if (!LastMarkedIndex(v, &last))
        return {v.LBA, 0};
    return {v.LBA, last * MarkListStep(v) + MarkListSectors(v)};
}

// The sectors of one file's mark list; count 0 when the file has none.
inline SectorRun MarkListRun(const VfsInfoSector &v, uint16_t fileIndex)
{
    if (!HasMarkList(v, fileIndex))
        return {v.LBA, 0};
    return {v.LBA + fileIndex * MarkListStep(v), MarkListSectors(v)};
}

// ------------------------------------------------------------- reserved clusters and record blocks

// Cluster c holds no file data: it is cluster 0, shares a sector with the
// directory, a bitmap or the mark area, or runs past volumeEnd.
inline bool IsReservedCluster(const VfsInfoSector &v, uint64_t volumeEnd, uint32_t c)
{
    if (c == 0)
        return true;
    const SectorRun cluster = ClusterRun(v, c);
    if (cluster.first + cluster.count > volumeEnd)
        return true;
    for (const SectorRun &run : {DirectoryRun(v), FreeBitmapRun(v), FileBitmapRun(v), MarkAreaRun(v)})
        if (RunsOverlap(cluster, run))
            return true;
    return false;
}

// Byte within its end cluster where the trailer of a block begins, the block
// ending at endOffset (0: at the cluster's end).
inline uint32_t TrailerByte(const VfsInfoSector &v, uint32_t endOffset)
{
    return (endOffset == 0 ? ClusterBytes(v) : endOffset) - kBlockTrailerSize;
}

}  // namespace vfs
