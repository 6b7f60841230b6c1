// Bit scans, cluster allocation and release, free-cluster bitmap write-back.
#include <set>

#include "tests/vfs/vfs_fixture.h"

// FindFreeBit returns the lowest clear bit in length bytes, with bit 0 the low bit of byte 0.
// FindNextSetBit returns the lowest set bit strictly above start in length bytes. Either gives
// VFS_NONE with VFS_ERR_NOMORE when no bit qualifies, and that includes a length of 0.
TEST(BitScans, FindFreeBitAndFindNextSetBit)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool nextSet;  // FindNextSetBit instead of FindFreeBit
        uint32_t start;
        uint32_t length;
        uint32_t result;
    };
    // Two worked cases: in {0xFF, 0xFB} only bit 2 of byte 1 is clear, so the result is 8 + 2 =
    // 10; in {0x01, 0x00, 0x80} the first set bit above 0 is the high bit of byte 2, 2 * 8 + 7 =
    // 23.
    const Case cases[] = {
        {{0xFF, 0xFB}, false, 0, 2, 10},
        {{0x00}, false, 0, 1, 0},
        {{0xFF, 0xFF, 0xFF}, false, 0, 3, VFS_NONE},
        {{0x00}, false, 0, 0, VFS_NONE},
        {{0x01}, true, 0, 1, VFS_NONE},  // bit 0 alone never counts with start 0
        {{0x19}, true, 3, 1, 4},         // bits 0, 3, 4: the first above 3
        {{0x01, 0x00, 0x80}, true, 0, 3, 23},
        {{0xFF, 0x02}, true, 8, 2, 9},
        {{0xFF}, true, 7, 1, VFS_NONE},
        {{0xFF}, true, 0, 0, VFS_NONE},
    };
    for (const Case &c : cases) {
        // The code starts at -1 so that the check below also shows the callee wrote it.
        int code = -1;
        const uint32_t r = c.nextSet ? FindNextSetBit(c.bytes.data(), c.start, c.length, &code)
                                     : FindFreeBit(c.bytes.data(), c.length, &code);
        EXPECT_EQ(r, c.result) << "case with first byte " << int(c.bytes[0]) << " start " << c.start;
        EXPECT_EQ(code, c.result == VFS_NONE ? VFS_ERR_NOMORE : VFS_OK);
    }
    int code = -1;
    // A null buffer yields no bit and NOMORE instead of being read.
    EXPECT_EQ(FindNextSetBit(nullptr, 0, 4, &code), VFS_NONE);
    EXPECT_EQ(code, VFS_ERR_NOMORE);
}

// Fixture for VFS_AllocClusters on a file created in the first open slot of a freshly mounted
// volume.
class AllocTest : public VfsTest {
protected:
    VfsFile *file = nullptr;

    // A mounted default volume with a new file open for appending.
    void SetUpFile(const BoxImageParams &p = BoxImageParams{})
    {
        BuildAndMount(p);
        int r = -1;
        file = OpenQuiet("new", VFS_OPEN_CREATE, &r);
        ASSERT_EQ(r, VFS_OK);
        // The create's own writes are dropped from the log, so disk.writes later holds only what
        // the test step wrote.
        disk.ClearLog();
    }

    int Alloc(uint32_t n)
    {
        int r = -1;
        // Captured swallows the allocator's printout; a test that checks the printout calls
        // Captured itself.
        Captured([&] { r = VFS_AllocClusters(file, n); });
        return r;
    }
};

TEST_F(AllocTest, TakesFreeClusterBelowTheHintInTheHintsByte)
{
    SetUpFile();
    // Byte 1 covers clusters 8..15 and also holds hint 13, so a search starting at the hint's byte
    // finds 9 even though it lies below the hint.
    vfs::freeBitmap[1] = 0xFD;  // only cluster 9 free in byte 1
    file->allocHint = 13;
    ASSERT_EQ(Alloc(1), VFS_OK);
    // The taken cluster becomes both the volume's freeHint and the file's allocHint, and it is
    // marked in both bitmaps.
    EXPECT_EQ(vfs::freeHint, 9u);
    EXPECT_EQ(file->allocHint, 9u);
    EXPECT_EQ(file->writeCluster, 9u);
    EXPECT_EQ(file->lastCluster, 9u);
    EXPECT_EQ(file->entry.cs, 1u);
    EXPECT_TRUE(BitmapTest(vfs::freeBitmap, 9));
    EXPECT_TRUE(BitmapTest(file->clusterBitmap, 9));
    EXPECT_TRUE(disk.writes.empty()) << "allocation changes memory only";
}

TEST_F(AllocTest, TwoAllocationsTakeAscendingClusters)
{
    SetUpFile();
    // A create copies the volume's freeHint into the file's allocHint, so the first allocation
    // takes exactly that cluster.
    const uint32_t hint = vfs::freeHint;
    ASSERT_EQ(file->allocHint, hint);
    ASSERT_EQ(Alloc(1), VFS_OK);
    const uint32_t first = file->writeCluster;
    ASSERT_EQ(Alloc(1), VFS_OK);
    EXPECT_EQ(first, hint);
    EXPECT_GT(file->writeCluster, first);
    EXPECT_EQ(file->entry.cs, 2u);
    // Asking for zero clusters succeeds and changes nothing.
    EXPECT_EQ(Alloc(0), VFS_OK);
    EXPECT_EQ(file->entry.cs, 2u);
}

TEST_F(AllocTest, FullFromTheHintsByteOnFailsAndKeepsEverything)
{
    SetUpFile();
    // Hint 100 lies in byte 12 (100 / 8), the first byte filled here; byte 11 is left free to show
    // the search never goes back before the hint's byte.
    file->allocHint = 100;
    std::memset(vfs::freeBitmap + 12, 0xFF, Info().BitmapbyteSize - 12);
    vfs::freeBitmap[11] = 0x00;  // free clusters below the hint's byte are not considered
    // Snapshot used to prove that a failed allocation marks no cluster.
    const std::vector<uint8_t> before(vfs::freeBitmap, vfs::freeBitmap + Info().BitmapbyteSize);
    int r = -1;
    const std::string out = Captured([&] { r = VFS_AllocClusters(file, 1); });
    EXPECT_EQ(r, VFS_ERR_NOMORE);
    EXPECT_EQ(out, "\n cluster END\n allocError");
    EXPECT_EQ(vfs::freeHint, 100u);
    EXPECT_EQ(file->entry.cs, 0u);
    EXPECT_EQ(file->writeCluster, 0u);
    EXPECT_EQ(std::vector<uint8_t>(vfs::freeBitmap, vfs::freeBitmap + Info().BitmapbyteSize), before);

    file->allocHint = VFS_NONE;  // the mount found no free cluster
    EXPECT_EQ(Alloc(1), VFS_ERR_NOMORE);
}

TEST_F(AllocTest, ReleaseClearsFileClustersAndLowersTheHint)
{
    SetUpFile();
    // The file's bitmap names clusters 0, 5 and 9; the release clears 5 and 9 in the free bitmap,
    // but cluster 0 stays taken.
    std::vector<uint8_t> bitmap(Info().BitmapbyteSize, 0);
    BitmapSet(bitmap.data(), 0);
    BitmapSet(bitmap.data(), 5);
    BitmapSet(bitmap.data(), 9);
    std::memset(vfs::freeBitmap, 0xFF, 2);
    // With freeHint at 7, freeing cluster 5 lowers the hint to 5, while 9 lies above it and leaves
    // it alone.
    vfs::freeHint = 7;
    VFS_FreeClusters(bitmap.data(), static_cast<uint32_t>(bitmap.size()));
    EXPECT_EQ(vfs::freeBitmap[0], 0xDF) << "bit 0 stays, bit 5 cleared";
    EXPECT_EQ(vfs::freeBitmap[1], 0xFD) << "bit 9 cleared";
    EXPECT_EQ(vfs::freeHint, 5u);
    EXPECT_TRUE(disk.writes.empty());
}

TEST_F(AllocTest, FlushWritesTheSectorsTheMountLoaded)
{
    BoxImageParams p;
    p.BitmapSectors = 4;
    // 4 sectors of 512 bytes make 2048 bytes; byte 2047 is the last byte of the fourth sector,
    // FreeBitmapLba + 3, at offset 511.
    p.BitmapbyteSize = 2048;
    p.clusters = 2048;
    p.SectorsPerCluster = 8;
    BuildAndMount(p);
    vfs::freeBitmap[2047] = 0xA5;
    std::string out;
    out = Captured([] { EXPECT_EQ(VFS_FlushFreeBitmap(), VFS_OK); });
    EXPECT_EQ(out, "\nFlush FreeBitmap");
    // The whole bitmap goes out as a single write covering all its sectors.
    ASSERT_EQ(disk.writes.size(), 1u);
    EXPECT_EQ(disk.writes[0].offset, uint64_t{Info().FreeBitmapLba} * 512);
    EXPECT_EQ(disk.writes[0].length, 2048u);
    EXPECT_EQ(disk.Sector(Info().FreeBitmapLba + 3)[511], 0xA5);
}

// A damaged free-cluster bitmap that shows every cluster free: the volume's
// own records are never handed out, whatever kind they are.
TEST_F(AllocTest, ReservedClustersAreNeverHandedOut)
{
    struct Layout {
        const char *what;
        BoxImageParams params;
    };
    std::vector<Layout> layouts(3);
    layouts[0].what = "computed layout";
    layouts[1].what = "guide sectors beyond cluster 0; free bitmap and mark lists amid the data";
    layouts[1].params.SectorsPerCluster = 4;
    layouts[1].params.RootEntrys = 8;  // directory 1 sector + 8 guide sectors: clusters 0..2
    layouts[1].params.clusters = 512;
    layouts[1].params.FreeBitmapLba = 64 + 4 * 100 + 1;  // RootEntSect 64: inside cluster 100
    layouts[1].params.markLba = 64 + 4 * 200 + 3;        // 8 lists of 2 sectors: clusters 200..204
    layouts[2].what = "big bitmaps";
    layouts[2].params.BitmapSectors = 8;
    layouts[2].params.clusters = 4096;
    layouts[2].params.SectorsPerCluster = 2;
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        ResetSlots();
        Build(l.params);
        // Zeroing the on-disk free bitmap before the mount shows every cluster free, reserved ones
        // included.
        std::memset(disk.Sector(Info().FreeBitmapLba), 0, Info().BitmapbyteSize);
        ASSERT_EQ(Mount(), VFS_OK);
        EXPECT_EQ(vfs::freeHint, 0u) << "the bitmap shows cluster 0 free";
        ResetSlots();
        file = OpenQuiet("fresh", VFS_OPEN_CREATE);
        ASSERT_NE(file, nullptr);
        // layout is the fixture's record of the volume just built, not the loop's l.
        const std::set<uint32_t> reserved(layout.reservedClusters.begin(), layout.reservedClusters.end());
        ASSERT_TRUE(reserved.count(0));
        std::set<uint32_t> taken;
        // Allocate until NOMORE; no cluster handed out may be in the reserved set.
        while (Alloc(1) == VFS_OK) {
            EXPECT_EQ(reserved.count(file->writeCluster), 0u) << "cluster " << file->writeCluster;
            taken.insert(file->writeCluster);
        }
        // Only clusters that both exist and have a bit can be handed out, so reserved clusters
        // beyond that bound are not subtracted.
        const uint32_t clusters = std::min<uint32_t>(l.params.clusters, Info().BitmapbyteSize * 8);
        uint32_t reservedInRange = 0;
        for (uint32_t c : reserved)
            reservedInRange += c < clusters;
        EXPECT_EQ(taken.size(), clusters - reservedInRange) << "every other cluster is handed out";
    }
}
