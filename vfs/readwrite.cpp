// Reading, appending and seeking along a file's cluster bitmap.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vfs/vfs_state.h"

using namespace vfs;

namespace {

// Byte of the last cluster just past the file's content: ls, or the whole
// cluster when ls is 0 (a full last cluster).
uint32_t ContentEnd(const VfsFile *file)
{
    const uint32_t ls = file->entry.ls;
    return (ls == 0 || ls > ClusterBytes(volumeInfo)) ? ClusterBytes(volumeInfo) : ls;
}

// Bytes of cluster c that belong to the file's content.
uint32_t ContentLimit(const VfsFile *file, uint32_t c)
{
    return c == file->lastCluster ? ContentEnd(file) : ClusterBytes(volumeInfo);
}

// The read position lies at the end of the file's content.
bool AtEndOfContent(const VfsFile *file)
{
    if (file->readCluster == 0 || file->readCluster != file->lastCluster)
        return false;
    return file->readOffset == 0 || file->readOffset >= ContentEnd(file);
}

// The file behind the handle, or null (after the message) when there is
// none or no volume is mounted behind it.
VfsFile *HandleAt(VfsFile **place)
{
    VfsFile *file = place ? *place : nullptr;
    if (file != nullptr && volumeMounted)
        return file;
    std::printf("\n sorry invalide handler for this file");
    return nullptr;
}

// Copies bytes [from, from + n) of the read cluster out of the cache.
int CopyPartialSector(const VfsFile *file, uint32_t from, uint32_t n, uint8_t *out)
{
    uint8_t *sector = nullptr;
    const int loaded = LoadClusterSector(file->readCluster, from / kSectorSize, &sector);
    if (loaded != VFS_OK)
        return loaded == VFS_ERR_NOMORE ? VFS_ERR_INVALID : loaded;
    std::memcpy(out, sector + from % kSectorSize, n);
    return VFS_OK;
}

// The rest of a sector begun by an earlier read.
int ReadPartialFirst(VfsFile *file, uint8_t *&out, uint32_t &r)
{
    const uint32_t off = file->readOffset;
    const uint32_t limit = ContentLimit(file, file->readCluster);
    if (off % kSectorSize == 0 || off >= limit || r == 0)
        return VFS_OK;
    const uint32_t n = std::min({kSectorSize - off % kSectorSize, r, limit - off});
    const int copied = CopyPartialSector(file, off, n, out);
    if (copied != VFS_OK)
        return copied;
    out += n;
    r -= n;
    file->readOffset += n;
    if (file->readOffset == ClusterBytes(volumeInfo))
        file->readOffset = 0;
    return VFS_OK;
}

// Reads up to r bytes from the read position within the read cluster,
// bounded by the end of its content.
int ReadInCluster(VfsFile *file, uint8_t *&out, uint32_t &r)
{
    const uint32_t off = file->readOffset;
    const uint32_t want = std::min(r, ContentLimit(file, file->readCluster) - off);
    const uint32_t whole = want / kSectorSize;
    const uint32_t rest = want % kSectorSize;
    if (ReadSectors(ClusterLba(volumeInfo, file->readCluster, off / kSectorSize), whole, out) != VFS_OK)
        return VFS_ERR_DISK;
    out += whole * kSectorSize;
    r -= whole * kSectorSize;
    file->readOffset += whole * kSectorSize;
    if (rest != 0) {
        const int copied = CopyPartialSector(file, file->readOffset, rest, out);
        if (copied != VFS_OK)
            return copied;
        out += rest;
        r -= rest;
        file->readOffset += rest;
    }
    if (file->readOffset == ClusterBytes(volumeInfo))
        file->readOffset = 0;
    return VFS_OK;
}

// Cluster by cluster until r is 0 or the content ends.
int ReadClusters(VfsFile *file, uint8_t *out, uint32_t &r)
{
    while (r > 0) {
        const uint32_t previous = file->readCluster;
        const uint32_t previousOffset = file->readOffset;
        bool stepped = false;
        if (file->readOffset == 0 || file->readOffset >= ClusterBytes(volumeInfo)) {
            if (VFS_NextCluster(file) != VFS_OK) {
                std::printf("\nEOF!!!!");
                return VFS_OK;
            }
            file->readOffset = 0;
            stepped = true;
        }
        if (file->readOffset >= ContentLimit(file, file->readCluster))
            return VFS_OK;
        const int result = ReadInCluster(file, out, r);
        if (result != VFS_OK) {
            // Nothing taken from the new cluster: the position stays before it.
            if (stepped && file->readOffset == 0) {
                file->readCluster = previous;
                file->readOffset = previousOffset;
            }
            return result;
        }
        if (AtEndOfContent(file))
            return VFS_OK;
    }
    return VFS_OK;
}

// Completes the partly used last sector of an append.
int WritePartialLast(VfsFile *file, const uint8_t *&in, uint32_t &r)
{
    const uint32_t ls = file->entry.ls;
    if (ls % kSectorSize == 0 || r == 0)
        return VFS_OK;
    if (file->writeCluster == 0)
        return VFS_ERR_INVALID;  // no write position: the file was not appended to
    uint8_t *sector = nullptr;
    const int loaded = LoadClusterSector(file->writeCluster, ls / kSectorSize, &sector);
    if (loaded != VFS_OK)
        return loaded == VFS_ERR_NOMORE ? VFS_ERR_INVALID : loaded;
    const uint32_t n = std::min(kSectorSize - ls % kSectorSize, r);
    std::memcpy(sector + ls % kSectorSize, in, n);
    if (WriteCachedSector() != VFS_OK)
        return VFS_ERR_DISK;
    in += n;
    r -= n;
    file->entry.ls += n;
    if (file->entry.ls % kSectorSize == 0 && ++file->writeSector == volumeInfo.SectorsPerCluster) {
        file->writeSector = 0;
        file->entry.ls = 0;
    }
    return VFS_OK;
}

// Writes the first rest bytes of in to the start of sector writeSector of
// the write cluster, through the cache.
int WriteTailSector(VfsFile *file, const uint8_t *in, uint32_t rest)
{
    uint8_t *sector = nullptr;
    const int loaded = LoadClusterSector(file->writeCluster, file->writeSector, &sector);
    if (loaded != VFS_OK)
        return loaded == VFS_ERR_NOMORE ? VFS_ERR_INVALID : loaded;
    std::memcpy(sector, in, rest);
    return WriteCachedSector();
}

// Appends up to r bytes within the write cluster from sector writeSector on.
int WriteInCluster(VfsFile *file, const uint8_t *&in, uint32_t &r)
{
    const uint32_t room = volumeInfo.SectorsPerCluster - file->writeSector;
    const uint32_t lba = ClusterLba(volumeInfo, file->writeCluster, file->writeSector);
    if (r / kSectorSize >= room) {
        if (WriteSectors(lba, room, in) != VFS_OK)
            return VFS_ERR_DISK;
        in += room * kSectorSize;
        r -= room * kSectorSize;
        file->writeSector = 0;
        file->entry.ls = 0;
        return VFS_OK;
    }
    const uint32_t whole = r / kSectorSize;
    const uint32_t rest = r % kSectorSize;
    if (WriteSectors(lba, whole, in) != VFS_OK)
        return VFS_ERR_DISK;
    in += whole * kSectorSize;
    r -= whole * kSectorSize;
    file->writeSector += whole;
    file->entry.ls = file->writeSector * kSectorSize;
    if (rest != 0) {
        const int written = WriteTailSector(file, in, rest);
        if (written != VFS_OK)
            return written;
        in += rest;
        r -= rest;
        file->entry.ls += rest;
    }
    return VFS_OK;
}

// Appends the rest, taking new clusters as the write position needs them.
int WriteClusters(VfsFile *file, const uint8_t *in, uint32_t &r)
{
    while (r > 0) {
        bool fresh = false;
        AllocUndo undo{};
        if (file->writeSector == 0) {
            undo = {0, freeHint, file->allocHint, file->writeCluster, file->lastCluster};
            if (VFS_AllocClusters(file, 1) != VFS_OK) {
                std::printf("\n HD_Space is emty");
                return VFS_ERR_NONAME_NOSPACE;
            }
            undo.cluster = file->writeCluster;
            fresh = true;
        }
        const uint32_t before = r;
        const int result = WriteInCluster(file, in, r);
        if (result != VFS_OK) {
            // A new cluster that received nothing goes back.
            if (fresh && r == before)
                UndoAlloc(file, undo);
            return result;
        }
    }
    return VFS_OK;
}

int WalkClusters(VfsFile *file, int64_t count)
{
    for (; count > 0; --count)
        if (VFS_NextCluster(file) != VFS_OK)
            return VFS_ERR_NOMORE;
    for (; count < 0; ++count)
        if (VFS_PrevCluster(file) != VFS_OK)
            return VFS_ERR_NOMORE;
    return VFS_OK;
}

}  // namespace

int32_t VFS_read(VfsFile **place, void *buffer, int32_t length, int *status)
{
    VfsFile *file = HandleAt(place);
    if (file == nullptr) {
        *status = VFS_ERR_INVALID;
        return 0;
    }
    VFS_lock();
    *status = VFS_OK;
    uint32_t r = length > 0 ? static_cast<uint32_t>(length) : 0;
    const uint32_t total = r;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    int result = ReadPartialFirst(file, out, r);
    if (result == VFS_OK && AtEndOfContent(file)) {
        if (r == total)
            *status = VFS_EOF;
    } else if (result == VFS_OK) {
        result = ReadClusters(file, out, r);
    }
    if (result != VFS_OK)
        *status = result;
    VFS_unlock();
    return static_cast<int32_t>(total - r);
}

int32_t VFS_write(VfsFile **place, const void *data, uint32_t length, int *status)
{
    VfsFile *file = HandleAt(place);
    if (file == nullptr) {
        *status = VFS_ERR_INVALID;
        return 0;
    }
    VFS_lock();
    *status = VFS_OK;
    uint32_t r = length;
    const uint8_t *in = static_cast<const uint8_t *>(data);
    int result = WritePartialLast(file, in, r);
    if (result == VFS_OK)
        result = WriteClusters(file, in, r);
    VFS_unlock();
    // A full disk reports no bytes even when part of the data went to the disk:
    // cs and ls tell how much did.
    if (result == VFS_ERR_NONAME_NOSPACE) {
        *status = result;
        return 0;
    }
    *status = result;
    return static_cast<int32_t>(length - r);
}

int VFS_NextCluster(VfsFile *file)
{
    uint32_t next = 0;
    if (file == nullptr || NextFileCluster(file->clusterBitmap, file->bitmapBytes, file->readCluster, &next) != VFS_OK)
        return VFS_ERR_NOMORE;
    file->readCluster = next;
    return VFS_OK;
}

int VFS_PrevCluster(VfsFile *file)
{
    if (file == nullptr || file->clusterBitmap == nullptr || file->readCluster <= 1)
        return VFS_ERR_NOMORE;
    const uint32_t bits = file->bitmapBytes * 8;
    uint32_t c = std::min(file->readCluster - 1, bits == 0 ? 0 : bits - 1);
    // Bit 0 is never a cluster of the file.
    for (; c >= 1 && bits != 0; --c) {
        if (BitmapTest(file->clusterBitmap, c)) {
            file->readCluster = c;
            return VFS_OK;
        }
    }
    return VFS_ERR_NOMORE;
}

int VFS_SeekClusters(VfsFile *file, int32_t count) { return WalkClusters(file, count); }

int VFS_seek(VfsFile *file, int32_t distance, uint8_t mode)
{
    if (mode == 0)
        return VFS_OK;  // mode 0 leaves the position as it is
    if (file == nullptr)
        return VFS_ERR_NOMORE;
    if (!volumeMounted)
        return VFS_ERR_INVALID;  // no cluster size to seek by
    if (file->readOffset == 0 && VFS_NextCluster(file) != VFS_OK) {
        std::printf("\nEOF!!!!");
        return VFS_ERR_NOMORE;
    }
    const int64_t b = ClusterBytes(volumeInfo);
    const int64_t p = static_cast<int64_t>(file->readOffset) + distance;
    int64_t walk = 0;
    if (p > 0) {
        const int64_t k = p / b;
        file->readOffset = static_cast<uint32_t>(p % b);
        if (file->readCluster == file->lastCluster && file->readOffset > ContentEnd(file)) {
            std::printf("\nLINODE!!!");
            return VFS_EOF;
        }
        walk = file->readOffset != 0 ? k : k - 1;
    } else {
        const int64_t a = -p;
        const int64_t k = a / b + 1;
        file->readOffset = static_cast<uint32_t>(k * b - a);
        walk = -k;
    }
    if (walk == 0)
        return VFS_OK;
    if (WalkClusters(file, walk) != VFS_OK) {
        std::printf("\nEOF!!!");
        return VFS_ERR_NOMORE;
    }
    return VFS_OK;
}
