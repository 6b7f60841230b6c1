// Bit scans, cluster allocation and release, free-cluster bitmap write-back.
#include <cstdio>

#include "vfs/vfs_state.h"

namespace vfs {

namespace {

constexpr uint8_t kFullByte = 0xFF;

}  // namespace

// Finds the first set bit strictly after cluster c, starting in c's own byte; for c = 10 it
// searches from byte 1 with start 2, so bit 3 of that byte gives cluster 11.
int NextFileCluster(const uint8_t *bitmap, uint32_t bitmapBytes, uint32_t c, uint32_t *next)
{
    const uint32_t byte = c / 8;
    if (bitmap == nullptr || byte >= bitmapBytes)
        return VFS_ERR_NOMORE;
    int code = VFS_OK;
    const uint32_t r = FindNextSetBit(bitmap + byte, c % 8, bitmapBytes - byte, &code);
    if (code != VFS_OK)
        return VFS_ERR_NOMORE;
    *next = byte * 8 + r;
    return VFS_OK;
}

// Reverses one AllocOne step: clears the cluster in both bitmaps, puts back the saved hints and
// cluster positions, and takes the cluster off the entry's count.
void UndoAlloc(VfsFile *file, const AllocUndo &undo)
{
    BitmapClear(freeBitmap, undo.cluster);
    BitmapClear(file->clusterBitmap, undo.cluster);
    freeHint = undo.freeHint;
    file->allocHint = undo.allocHint;
    file->writeCluster = undo.writeCluster;
    file->lastCluster = undo.lastCluster;
    --file->entry.cs;
}

}  // namespace vfs

using namespace vfs;

namespace {

// First cluster from byte h on that is free in freeBitmap, holds none of the
// volume's records and is claimed by no used entry; VFS_NONE when there is none.
uint32_t FindUsableCluster(uint32_t h)
{
    const uint32_t bytes = volumeInfo.BitmapbyteSize;
    for (uint32_t i = h; i < bytes; ++i) {
        if (freeBitmap[i] == kFullByte)
            continue;
        int code = VFS_OK;
        // The first zero bit only starts the search; a free bit may still be reserved or claimed,
        // so each later bit of the byte is tried before moving to the next byte.
        const uint32_t first = FindFreeBit(freeBitmap + i, 1, &code);
        for (uint32_t b = first; code == VFS_OK && b < 8; ++b) {
            const uint32_t c = i * 8 + b;
            if (!BitmapTest(freeBitmap, c) && !IsReservedCluster(volumeInfo, volumeEnd, c) && !IsClaimedCluster(c))
                return c;
        }
    }
    return VFS_NONE;
}

// One allocation step of VFS_AllocClusters.
int AllocOne(VfsFile *file)
{
    // The volume hint follows the file's hint, so each file's search resumes where its own last
    // allocation stopped.
    freeHint = file->allocHint;
    // The hint is a cluster number; the scan starts at its byte, e.g. allocHint 20 starts at byte
    // 2, cluster 16.
    const uint32_t h = file->allocHint / 8;
    const uint32_t c = h < volumeInfo.BitmapbyteSize ? FindUsableCluster(h) : VFS_NONE;
    if (c == VFS_NONE) {
        std::printf("\n cluster END");
        std::printf("\n allocError");
        return VFS_ERR_NOMORE;
    }
    // The cluster is taken in the volume bitmap and the file's bitmap, and both hints move to it
    // for the next step.
    BitmapSet(freeBitmap, c);
    freeHint = c;
    file->allocHint = c;
    BitmapSet(file->clusterBitmap, c);
    file->writeCluster = c;
    file->lastCluster = c;
    return VFS_OK;
}

}  // namespace

uint32_t FindFreeBit(const uint8_t *array, uint32_t length, int *code)
{
    *code = VFS_OK;
    // Returns the bit index counted from the array's start; when every byte is full or the array
    // is null, the code is set to VFS_ERR_NOMORE and VFS_NONE is returned.
    for (uint32_t i = 0; array != nullptr && i < length; ++i) {
        if (array[i] == kFullByte)
            continue;
        for (uint32_t b = 0; b < 8; ++b)
            if (((array[i] >> b) & 1u) == 0)
                return i * 8 + b;
    }
    *code = VFS_ERR_NOMORE;
    return VFS_NONE;
}

uint32_t FindNextSetBit(const uint8_t *array, uint32_t start, uint32_t length, int *code)
{
    *code = VFS_OK;
    for (uint32_t i = 0; array != nullptr && i < length; ++i) {
        if (array[i] == 0)
            continue;
        for (uint32_t b = 0; b < 8; ++b) {
            const uint32_t bit = i * 8 + b;
            // Bits are counted from the array's start, so any bit in a later byte exceeds a start
            // below 8.
            if (((array[i] >> b) & 1u) != 0 && bit > start)
                return bit;
        }
    }
    *code = VFS_ERR_NOMORE;
    return VFS_NONE;
}

int VFS_AllocClusters(VfsFile *file, uint32_t n)
{
    if (n == 0)
        return VFS_OK;
    if (!volumeMounted || file == nullptr || file->clusterBitmap == nullptr)
        return VFS_ERR_NOMORE;
    // Whatever the free-cluster bitmap says, no cluster that a recording claims is taken.
    if (!claimsBuilt && BuildClaims() != VFS_OK)
        return VFS_ERR_DISK;
    for (uint32_t i = 0; i < n; ++i)
        if (AllocOne(file) != VFS_OK)
            return VFS_ERR_NOMORE;
    file->entry.cs += n;
    return VFS_OK;
}

void VFS_FreeClusters(const uint8_t *clusterBitmap, uint32_t bitmapBytes)
{
    // Never reads past the largest bitmap the volume can have.
    const uint32_t limit = bitmapBytes < kMaxBitmapBytes ? bitmapBytes : kMaxBitmapBytes;
    uint32_t c = 0;
    // c is both the search start and the result, so each call resumes after the last cluster
    // freed.
    while (NextFileCluster(clusterBitmap, limit, c, &c) == VFS_OK) {
        BitmapClear(freeBitmap, c);
        if (c < freeHint)
            freeHint = c;
    }
}

int VFS_FlushFreeBitmap()
{
    std::printf("\nFlush FreeBitmap");
    if (!volumeMounted)
        return VFS_OK;  // nothing mounted: no bitmap to write back
    return WriteSectors(volumeInfo.FreeBitmapLba, volumeInfo.BitmapSectors, freeBitmap);
}
