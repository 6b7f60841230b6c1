// Stores on damaged volumes and stores that fail half-way: no recording that
// was readable before is written over, and no entry is left claiming
// clusters that it does not own.
#include "tests/vfs/vfs_fixture.h"

#include <algorithm>
#include <set>

namespace {

bool HasLineWith(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

BoxRecording OldRecording(uint32_t dirIndex, std::vector<uint32_t> clusters = {})
{
    BoxRecording r = Rec("Old", 0, dirIndex);
    r.tailBytes = 1000;
    r.clusters = std::move(clusters);
    return r;
}

}  // namespace

class SafetyTest : public VfsTest {
protected:
    // Creates "New", appends whole blocks and stores it; the store's result.
    int StoreNew(uint32_t blocks)
    {
        int r = -1;
        VfsFile *f = OpenQuiet("New", VFS_OPEN_CREATE, &r);
        EXPECT_EQ(r, VFS_OK);
        if (f == nullptr)
            return r;
        BoxRecording desc = Rec("New");
        desc.seed = 9;
        for (uint32_t b = 1; b <= blocks; ++b) {
            std::vector<uint8_t> block(kRecordBlockSize);
            DefaultBlockFill(desc, b, block.data());
            int status = -1;
            EXPECT_EQ(WriteQuiet(&f, block.data(), kRecordBlockSize, &status), static_cast<int32_t>(kRecordBlockSize));
            EXPECT_EQ(status, VFS_OK);
        }
        return CloseQuiet(f, VFS_CLOSE_STORE);
    }

    std::vector<uint32_t> ClustersAt(uint32_t dirIndex)
    {
        const BoxVolumeView v{layout.infoLba, layout.info};
        return ReadFileClusters(Io(), v, *ReadDirEntry(Io(), v, dirIndex));
    }

    std::vector<uint8_t> ContentAt(uint32_t dirIndex)
    {
        const BoxVolumeView v{layout.infoLba, layout.info};
        return ReadFileContent(Io(), v, *ReadDirEntry(Io(), v, dirIndex));
    }
};

// The free-cluster bitmap shows a recording's clusters free: the allocator
// still keeps off them, also for a recording behind the end entry (the
// recordings list shows it).
TEST_F(SafetyTest, StoreTakesNoClusterThatARecordingClaims)
{
    struct Case {
        const char *what;
        uint32_t oldIndex;
        std::map<uint32_t, uint8_t> states;
    };
    for (const Case &c : {Case{"free bitmap shows the recording free", 0, {}},
                          Case{"recording behind the end entry", 2, {{1, kDirStateEnd}}}}) {
        SCOPED_TRACE(c.what);
        ResetSlots();
        BoxImageParams p;
        BoxRecording old = Rec("Old", 2, c.oldIndex);
        p.recordings = {old};
        p.rawStates = c.states;
        Build(p);
        p.forceFree = layout.fileClusters.at(c.oldIndex);
        BuildAndMount(p);
        ASSERT_EQ(vfs::freeHint, p.forceFree.front()) << "the damaged bitmap offers the recording first";

        EXPECT_EQ(StoreNew(2), VFS_OK);
        const auto fresh = FindDirIndex(Io(), {layout.infoLba, layout.info}, "New");
        ASSERT_TRUE(fresh.has_value());
        const std::vector<uint32_t> oldClusters = ClustersAt(c.oldIndex);
        for (uint32_t n : ClustersAt(*fresh))
            EXPECT_EQ(std::count(oldClusters.begin(), oldClusters.end(), n), 0) << "cluster " << n;
        EXPECT_EQ(ContentAt(c.oldIndex), RecordingContent(old));
        const std::vector<std::string> lines = Check();
        EXPECT_FALSE(HasLineWith(lines, "also owned")) << Joined(lines);
    }
}

// The partition ends before the clusters that the bitmap covers, and the
// bitmap shows every cluster free: no cluster past the partition is handed out.
TEST_F(SafetyTest, NoClusterPastThePartitionIsHandedOut)
{
    BoxImageParams p;                   // 256 clusters of 32 sectors from LBA 64
    p.partitionSectors = 1 + 32 * 100;  // from the info sector at 63 to the end of cluster 99
    Build(p);
    std::memset(disk.Sector(Info().FreeBitmapLba), 0, Info().BitmapbyteSize);
    ASSERT_EQ(Mount(), VFS_OK);
    VfsFile *f = OpenQuiet("New", VFS_OPEN_CREATE);
    ASSERT_NE(f, nullptr);
    std::set<uint32_t> taken;
    int r = VFS_OK;
    while (r == VFS_OK) {
        Captured([&] { r = VFS_AllocClusters(f, 1); });
        if (r == VFS_OK)
            taken.insert(f->writeCluster);
    }
    EXPECT_EQ(r, VFS_ERR_NOMORE);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(*taken.rbegin(), 99u);
    EXPECT_EQ(taken.size(), 100u - layout.firstDataCluster);
}

struct CreateHazard {
    const char *what;
    std::function<void(BoxImageParams &)> params;
    std::string printed;  // how the create says no
};

void PrintTo(const CreateHazard &c, std::ostream *os) { *os << c.what; }

class CreateHazardTest : public SafetyTest, public ::testing::WithParamInterface<CreateHazard> {};

// Default layout: the cluster bitmaps lie in cluster 1, the mark lists in
// cluster 2, the free-cluster bitmap in cluster 3. The create is refused,
// writes nothing, and the recording still reads.
TEST_P(CreateHazardTest, RefusedWritingNothing)
{
    const CreateHazard &c = GetParam();
    BoxImageParams p;
    c.params(p);
    BuildAndMount(p);

    int r = -1;
    VfsFile *f = nullptr;
    const std::string out = Captured([&] { r = VFS_open(&f, "New", VFS_OPEN_CREATE); });
    EXPECT_EQ(r, VFS_ERR_NOMORE);
    EXPECT_EQ(f, nullptr);
    EXPECT_TRUE(out.ends_with(c.printed)) << out;
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(vfs::openFiles[0].inUse + vfs::openFiles[1].inUse, 0);
    EXPECT_EQ(vfs::openFiles[0].clusterBitmap, nullptr);

    VfsFile *old = OpenQuiet("Old", VFS_OPEN_READ, &r);
    ASSERT_EQ(r, VFS_OK);
    std::vector<uint8_t> buffer(kRecordBlockSize);
    int status = -1;
    EXPECT_EQ(ReadQuiet(&old, buffer.data(), kRecordBlockSize, &status), 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateHazardTest,
    ::testing::Values(CreateHazard{"RecordingUnderTheNewClusterBitmap",
                                   [](BoxImageParams &p) { p.recordings = {OldRecording(0, {1})}; },
                                   "\n cluster 0x1 in use, create refused!!!"},
                      CreateHazard{"RecordingUnderTheNewMarkList",
                                   [](BoxImageParams &p) { p.recordings = {OldRecording(0, {2})}; },
                                   "\n cluster 0x2 in use, create refused!!!"},
                      CreateHazard{"RecordingUnderTheFreeBitmap",
                                   [](BoxImageParams &p) { p.recordings = {OldRecording(0, {3})}; },
                                   "\n cluster 0x3 in use, create refused!!!"},
                      CreateHazard{"ClusterBitmapOfAnotherEntryWhereTheNewOneGoes",
                                   [](BoxImageParams &p) {
                                       BoxRecording old = OldRecording(0);
                                       old.bmapLba = 64 + 32 + 1;  // the place of index 1's bitmap
                                       p.recordings = {old};
                                   },
                                   "\n sector 0x61 in use, create refused!!!"},
                      CreateHazard{"NewGuideSectorOnTheClusterBitmapOfIndex0",
                                   [](BoxImageParams &p) {
                                       // 8-sector clusters: the guide of index 6 is the first
                                       // sector of cluster 1, where index 0's bitmap lies.
                                       p.SectorsPerCluster = 8;
                                       p.clusters = 1024;
                                       p.recordings = {OldRecording(0)};
                                       for (uint32_t i = 1; i < 6; ++i)
                                           p.recordings.push_back(Rec("R" + std::to_string(i), 0, i));
                                   },
                                   "\n sector 0x48 in use, create refused!!!"}),
    [](const auto &info) { return std::string(info.param.what); });

// A store whose fresh read of its directory sector fails writes nothing: not
// even the free-cluster bitmap, which would leave the appended clusters in
// use with no owner on the disk.
TEST_F(SafetyTest, StoreThatCannotReadItsEntryWritesNothing)
{
    BuildAndMount(BoxImageParams{});
    VfsFile *f = OpenQuiet("New", VFS_OPEN_CREATE);
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> data(3 * ClusterBytes(), 0x5A);
    int status = -1;
    ASSERT_EQ(WriteQuiet(&f, data.data(), static_cast<uint32_t>(data.size()), &status),
              static_cast<int32_t>(data.size()));
    const std::vector<uint8_t> before = disk.image;
    const uint64_t dir = uint64_t{Info().RootEntSect} * 512;
    disk.failRead = [dir](uint64_t off, uint32_t) { return off == dir; };
    disk.ClearLog();
    EXPECT_EQ(CloseQuiet(f, VFS_CLOSE_STORE), VFS_ERR_DISK);
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_TRUE(disk.image == before);
    EXPECT_EQ(f->inUse, 0) << "the slot is released";
}

// A create that fails at its first or second write leaves no used entry over
// the stale bits that an earlier file left at its cluster bitmap's place.
TEST_F(SafetyTest, FailedCreateLeavesNoEntryOverStaleBits)
{
    struct Case {
        const char *what;
        bool failBitmap;  // else the directory sector's write fails
    };
    for (const Case &c : {Case{"bitmap write fails", true}, Case{"directory write fails", false}}) {
        SCOPED_TRACE(c.what);
        ResetSlots();
        BoxImageParams p;
        p.recordings = {Rec("Old", 1, 0)};
        BuildAndMount(p);
        const uint32_t staleLba = Info().RootEntSect + Info().SectorsPerCluster + 1 * Info().BitmapSectors;
        std::memcpy(disk.Sector(staleLba), disk.Sector(staleLba - 1), 512);  // index 1 over Old's clusters
        const uint64_t at = uint64_t{c.failBitmap ? staleLba : Info().RootEntSect} * 512;
        disk.failWrite = [at](uint64_t off, uint32_t) { return off == at; };

        int r = -1;
        EXPECT_EQ(OpenQuiet("New", VFS_OPEN_CREATE, &r), nullptr);
        EXPECT_EQ(r, VFS_ERR_DISK);
        EXPECT_EQ(vfs::openFiles[0].inUse, 0);
        EXPECT_EQ(ReadDirEntry(Io(), {layout.infoLba, layout.info}, 1)->state, kDirStateFree);
        EXPECT_EQ(Joined(Check()), "");

        disk.failWrite = nullptr;
        VfsFile *f = OpenQuiet("New", VFS_OPEN_CREATE, &r);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dirIndex, 1);
        EXPECT_EQ(Joined(Check()), "") << "the entry is written over a zero bitmap";
    }
}

// A remount that the disk refuses leaves open slots without a volume: they
// are refused without touching the disk, and a seek does not divide by the
// refused volume's cluster size.
TEST_F(SafetyTest, HandlesAfterARefusedRemountAreRefused)
{
    BoxImageParams p;
    p.recordings = {Rec("Old", 1, 0)};
    BuildAndMount(p);
    VfsFile *old = OpenQuiet("Old", VFS_OPEN_READ);
    VfsFile *fresh = OpenQuiet("New", VFS_OPEN_CREATE);
    ASSERT_NE(old, nullptr);
    ASSERT_NE(fresh, nullptr);
    PatchInfo(INFO_SectorsPerCluster, 0);
    ASSERT_EQ(Mount(), VFS_ERR_INVALID);
    disk.ClearLog();

    EXPECT_EQ(VFS_seek(old, 100, 1), VFS_ERR_INVALID);
    EXPECT_EQ(old->readCluster + old->readOffset, 0u) << "the position stays";
    std::vector<uint8_t> buffer(kRecordBlockSize, 0x11);
    int status = -1;
    int32_t n = -1;
    std::string out = Captured([&] { n = VFS_read(&old, buffer.data(), kRecordBlockSize, &status); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, VFS_ERR_INVALID);
    EXPECT_EQ(out, "\n sorry invalide handler for this file");
    out = Captured([&] { n = VFS_write(&fresh, buffer.data(), kRecordBlockSize, &status); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, VFS_ERR_INVALID);
    EXPECT_EQ(out, "\n sorry invalide handler for this file");
    EXPECT_EQ(fresh->entry.cs, 0u);
    EXPECT_TRUE(disk.reads.empty());
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(disk.locks, 0);
}
