// What the volume's recordings claim: the clusters that every used
// directory entry's cluster bitmap names, and the sectors of that entry's own
// records (its cluster bitmap, guide sector and mark list). Allocation and
// the create keep off them whatever the free-cluster bitmap says.
#include <cstring>
#include <vector>

#include "vfs/vfs_state.h"

namespace vfs {

uint8_t claimedClusters[kMaxBitmapBytes] = {};
bool claimsBuilt = false;

namespace {

// Clusters that hold a used entry's records, and the sector runs of those records.
uint8_t recordClusters[kMaxBitmapBytes] = {};
std::vector<SectorRun> claimedRecords;

void ClaimRecord(const SectorRun &run)
{
    if (run.count == 0)
        return;
    claimedRecords.push_back(run);
    uint32_t first = 0;
    uint32_t last = 0;
    if (!ClustersUnder(volumeInfo, run, &first, &last))
        return;
    for (uint32_t c = first; c <= last; ++c)
        BitmapSet(recordClusters, c);
}

// Adds what the used entry at directory index n claims.
int ClaimEntry(const VfsDirEntry &e, uint32_t n, uint8_t *bitmap)
{
    if (ReadSectors(e.bmapLba, volumeInfo.BitmapSectors, bitmap) != VFS_OK)
        return VFS_ERR_DISK;
    for (uint32_t i = 0; i < volumeInfo.BitmapbyteSize; ++i)
        claimedClusters[i] |= bitmap[i];
    ClaimRecord({e.bmapLba, volumeInfo.BitmapSectors});
    ClaimRecord(GuideSectorRun(volumeInfo, n));
    if (n <= UINT16_MAX)
        ClaimRecord(MarkListRun(volumeInfo, static_cast<uint16_t>(n)));
    return VFS_OK;
}

}  // namespace

int BuildClaims()
{
    static uint8_t bitmap[kMaxBitmapBytes];
    claimsBuilt = false;
    std::memset(claimedClusters, 0, sizeof claimedClusters);
    std::memset(recordClusters, 0, sizeof recordClusters);
    claimedRecords.clear();
    DirCursor c;
    for (DirFirst(&c, 0); !DirAtEnd(c); DirNext(&c)) {
        uint8_t *raw = nullptr;
        const int loaded = DirEntryBytes(&c, &raw);
        if (loaded != VFS_OK)
            return VFS_ERR_DISK;
        // The bitmaps go straight into their buffer: the cache keeps the sector.
        const VfsDirEntry e = DecodeDirEntry(raw);
        if (e.state == kDirStateUsed && ClaimEntry(e, c.index, bitmap) != VFS_OK)
            return VFS_ERR_DISK;
    }
    claimsBuilt = true;
    return VFS_OK;
}

bool IsClaimedCluster(uint32_t c)
{
    return c / 8 < kMaxBitmapBytes && (BitmapTest(claimedClusters, c) || BitmapTest(recordClusters, c));
}

uint32_t ClaimedClusterUnder(SectorRun run)
{
    uint32_t first = 0;
    uint32_t last = 0;
    if (!ClustersUnder(volumeInfo, run, &first, &last))
        return VFS_NONE;
    for (uint32_t c = first; c <= last; ++c)
        if (c != 0 && BitmapTest(claimedClusters, c))
            return c;
    return VFS_NONE;
}

bool RunOnClaimedRecord(SectorRun run)
{
    for (const SectorRun &claimed : claimedRecords)
        if (RunsOverlap(run, claimed))
            return true;
    return false;
}

}  // namespace vfs
