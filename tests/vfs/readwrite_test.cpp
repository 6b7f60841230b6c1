// Reading, appending and seeking.
#include <algorithm>
#include <numeric>

#include "tests/vfs/vfs_fixture.h"

namespace {

// Three record blocks over 28 clusters of 16 KiB in descending disk order.
BoxRecording ThreeBlocksFragmented()
{
    // Rec supplies three record blocks, and the loop lists cluster numbers 100, 97, 94 and so on
    // down to 19. Three blocks of 150,528 bytes fill 27 clusters and 9,216 bytes of the 28th.
    BoxRecording r = Rec("Frag", 3, 0);
    for (uint32_t i = 0; i < 28; ++i)
        r.clusters.push_back(100 - 3 * i);
    return r;
}

// Bytes step by 7, and the added i >> 9 raises each 512-byte sector by one more. Because 7 * 512 =
// 3,584 is a multiple of 256, every sector would otherwise repeat the same bytes. For example, i =
// 0 gives seed and i = 512 gives seed + 1.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return v;
}

}  // namespace

// Reads through one handle on a built and mounted image. Each test opens a recording, reads it
// with ReadAll or with single ReadQuiet calls, and checks the counts, the statuses and the
// handle's position fields.
class ReadTest : public VfsTest {
protected:
    VfsFile *file = nullptr;

    // Builds and mounts the image, opens the named recording for reading, and clears the disk's
    // transfer log so that disk.reads later holds only the test's own transfers. A failing ASSERT
    // ends only this helper and leaves file null.
    void OpenRecording(const BoxImageParams &p, const char *name)
    {
        BuildAndMount(p);
        file = OpenQuiet(name, VFS_OPEN_READ);
        ASSERT_NE(file, nullptr);
        disk.ClearLog();
    }

    // Reads in chunks of the given size until a call returns less; checks
    // that nothing is written past each call's length.
    std::vector<uint8_t> ReadAll(uint32_t chunk, std::vector<int32_t> *counts, int *lastStatus)
    {
        std::vector<uint8_t> all;
        // Adds 64 guard bytes after the chunk. Before each call the whole buffer is set to 0xCC,
        // so any byte written past the returned count shows up as a changed value.
        std::vector<uint8_t> buf(chunk + 64);
        for (;;) {
            std::fill(buf.begin(), buf.end(), 0xCC);
            int status = -1;
            const int32_t n = ReadQuiet(&file, buf.data(), static_cast<int32_t>(chunk), &status);
            counts->push_back(n);
            *lastStatus = status;
            EXPECT_TRUE(std::all_of(buf.begin() + n, buf.end(), [](uint8_t b) { return b == 0xCC; }))
                << "bytes beyond the count";
            all.insert(all.end(), buf.begin(), buf.begin() + n);
            // A short count ends the loop, and so does a status other than VFS_OK. A full count
            // with VFS_OK goes on to the next chunk.
            if (n < static_cast<int32_t>(chunk) || status != VFS_OK)
                return all;
        }
    }
};

// The block ends at 150,528 and 301,056 fall 3,072 and 6,144 bytes into the 10th and 19th clusters
// read. Each of those two clusters is therefore read in two transfers, which gives 28 + 2 = 30
// transfers. The fourth ReadAll call returns 0 with VFS_EOF.
TEST_F(ReadTest, FragmentedRecordingReadsBlockByBlock)
{
    BoxImageParams p;
    p.recordings = {ThreeBlocksFragmented()};
    OpenRecording(p, "Frag");
    std::vector<int32_t> counts;
    int status = -1;
    const std::vector<uint8_t> data = ReadAll(kRecordBlockSize, &counts, &status);
    EXPECT_EQ(counts, (std::vector<int32_t>{150528, 150528, 150528, 0}));
    EXPECT_EQ(status, VFS_EOF);
    EXPECT_TRUE(data == RecordingContent(p.recordings[0]));
    // One transfer per run of whole sectors inside a cluster, no cache traffic.
    EXPECT_EQ(disk.reads.size(), 30u) << "28 clusters, two of them split by a block boundary";
}

TEST_F(ReadTest, OddLengthsDeliverExactlyTheContent)
{
    BoxImageParams p;
    BoxRecording r = ThreeBlocksFragmented();
    r.blocks = 0;
    r.tailBytes = 5 * 16384 + 777;  // last cluster holds 777 bytes
    r.clusters = {30, 12, 55, 13, 40, 21};
    p.recordings = {r};
    // The content is 5 * 16,384 + 777 = 82,697 bytes, which is not a multiple of any of these
    // chunk sizes (for example, 161 * 513 + 104). Every run therefore ends on a short count and
    // takes the else branch. With 16,384-byte chunks the short read is exactly the 777 bytes of
    // the last cluster.
    for (const uint32_t chunk : {1000u, 511u, 513u, 16384u, 70000u}) {
        SCOPED_TRACE(chunk);
        ResetSlots();
        OpenRecording(p, "Frag");
        std::vector<int32_t> counts;
        int status = -1;
        const std::vector<uint8_t> data = ReadAll(chunk, &counts, &status);
        EXPECT_TRUE(data == RecordingContent(r)) << data.size();
        if (counts.back() == 0) {
            EXPECT_EQ(status, VFS_EOF);
        } else {  // the call that reached the end returned fewer bytes; the next gives 0 and 6
            int next = -1;
            uint8_t b[16];
            EXPECT_EQ(ReadQuiet(&file, b, 16, &next), 0);
            EXPECT_EQ(next, VFS_EOF);
        }
    }
}

// 1,000 = 512 + 488, so the position ends inside the second sector. readOffset counts bytes within
// the cluster, and readCluster holds the cluster number: 19, the last one pushed in the descending
// list.
TEST_F(ReadTest, ReadOfLengthNotMultipleOf512LeavesOffsetOnNextByte)
{
    BoxImageParams p;
    p.recordings = {ThreeBlocksFragmented()};
    OpenRecording(p, "Frag");
    std::vector<uint8_t> buf(1000);
    int status = -1;
    EXPECT_EQ(ReadQuiet(&file, buf.data(), 1000, &status), 1000);
    EXPECT_EQ(file->readOffset, 1000u);
    EXPECT_EQ(file->readCluster, 19u) << "the lowest cluster comes first";
}

// For a recording without clusters, the read returns 0 with VFS_OK rather than VFS_EOF and prints
// a notice. This differs from a read past the content of a non-empty file in the next test.
TEST_F(ReadTest, FileWithoutClustersGivesEof)
{
    BoxImageParams p;
    p.recordings = {Rec("Empty", 0, 0)};
    OpenRecording(p, "Empty");
    uint8_t buf[512];
    int status = -1;
    int32_t n = -1;
    const std::string out = Captured([&] { n = VFS_read(&file, buf, 512, &status); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, VFS_OK);
    EXPECT_EQ(out, "\nEOF!!!!");
}

// 16,384 + 1,000 bytes make two clusters, and the last one holds 1,000 bytes. Offset 1,024 of the
// last cluster lies past those bytes, so the read gives 0 and VFS_EOF and prints nothing.
TEST_F(ReadTest, ReadStartingBeyondLsGives6Silently)
{
    BoxImageParams p;
    BoxRecording r = Rec("Part", 0, 0);
    r.tailBytes = 16384 + 1000;
    p.recordings = {r};
    OpenRecording(p, "Part");
    file->readCluster = file->lastCluster;
    file->readOffset = 1024;
    uint8_t buf[512];
    int status = -1;
    int32_t n = -1;
    const std::string out = Captured([&] { n = VFS_read(&file, buf, 512, &status); });
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, VFS_EOF);
    EXPECT_EQ(out, "");
}

// Clusters of 1024 sectors (512 KiB) hold more than three blocks: the read
// stops at the end of the content, whether the last cluster is full or not.
TEST_F(ReadTest, EndOfContentInBigClusters)
{
    // counts lists every return that ReadAll should see. ls is the expected byte count of the last
    // cluster, and 0 means that cluster is full.
    struct Case {
        const char *what;
        uint32_t blocks;
        uint32_t tail;
        uint32_t ls;
        std::vector<int32_t> counts;
    };
    // With 524,288-byte clusters there are three cases. Five blocks make 752,640 bytes, so ls =
    // 752,640 - 524,288 = 228,352 and the sixth read returns 0. Four blocks plus 70,000 bytes make
    // 672,112, so the fifth read is short at 70,000. Six blocks plus 145,408 bytes make exactly
    // 1,048,576, two full clusters, so ls is 0 and the last read returns 145,408.
    const Case cases[] = {
        {"last cluster in part", 5, 0, 752640 - 524288, {150528, 150528, 150528, 150528, 150528, 0}},
        {"content ends inside a block", 4, 70000, 4 * 150528 + 70000 - 524288, {150528, 150528, 150528, 150528, 70000}},
        {"last cluster full (ls 0)",
         6,
         1048576 - 6 * 150528,
         0,
         {150528, 150528, 150528, 150528, 150528, 150528, 145408}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetSlots();
        BoxImageParams p;
        p.SectorsPerCluster = 1024;
        p.clusters = 8;
        BoxRecording r = Rec("Big", c.blocks, 0);
        r.tailBytes = c.tail;
        // Bytes after the content in the last cluster must never be delivered.
        p.recordings = {r};
        OpenRecording(p, "Big");
        ASSERT_EQ(file->entry.ls, c.ls);
        const uint32_t last = file->lastCluster;
        // Overwrites the bytes from ls to the end of the last cluster with 0xEE, so any delivery
        // past the content breaks the comparison with RecordingContent. When ls is 0 the cluster
        // is all content and the length is 0.
        std::memset(disk.Sector(ClusterLba(last)) + c.ls, 0xEE, c.ls ? ClusterBytes() - c.ls : 0);
        std::vector<int32_t> counts;
        int status = -1;
        const std::vector<uint8_t> data = ReadAll(kRecordBlockSize, &counts, &status);
        EXPECT_EQ(counts, c.counts);
        EXPECT_TRUE(data == RecordingContent(r));
        int next = -1;
        uint8_t b[512];
        EXPECT_EQ(ReadQuiet(&file, b, 512, &next), 0);
        EXPECT_EQ(next, VFS_EOF);
    }
}

TEST_F(ReadTest, FailedReadGives7AndCountsWhatCame)
{
    BoxImageParams p;
    p.recordings = {ThreeBlocksFragmented()};
    OpenRecording(p, "Frag");
    disk.failReadAfter = 2;  // the third cluster's transfer fails
    std::vector<uint8_t> buf(kRecordBlockSize);
    int status = -1;
    // Two whole clusters are transferred before the third transfer fails. Their 32,768 bytes are
    // counted even though the status is VFS_ERR_DISK.
    EXPECT_EQ(ReadQuiet(&file, buf.data(), kRecordBlockSize, &status), 2 * 16384);
    EXPECT_EQ(status, VFS_ERR_DISK);
    // The position stays before what failed: the rest comes on the next call.
    std::vector<uint8_t> rest(kRecordBlockSize);
    // The second call asks for the rest, 150,528 - 32,768 = 117,760 bytes, and resumes at the
    // cluster that failed. Joined together, the two pieces must equal the first block of the
    // content.
    EXPECT_EQ(ReadQuiet(&file, rest.data(), kRecordBlockSize - 2 * 16384, &status),
              static_cast<int32_t>(kRecordBlockSize - 2 * 16384));
    EXPECT_EQ(status, VFS_OK);
    std::copy(rest.begin(), rest.begin() + (kRecordBlockSize - 2 * 16384), buf.begin() + 2 * 16384);
    const std::vector<uint8_t> content = RecordingContent(p.recordings[0]);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), content.begin()));

    // A partial sector that cannot be read is not delivered either.
    file->readOffset = 100;
    // Clearing vfs::cachedLba and making the very next transfer fail leaves no way to get the
    // sector that holds offset 100. None of the 50 bytes in it are counted, and readOffset stays
    // at 100.
    vfs::cachedLba = 0;
    disk.failReadAfter = 0;
    EXPECT_EQ(ReadQuiet(&file, buf.data(), 50, &status), 0);
    EXPECT_EQ(status, VFS_ERR_DISK);
    EXPECT_EQ(file->readOffset, 100u);
}

// Both read and write reject a null handle with VFS_ERR_INVALID and a notice. disk.locks stays 0,
// so the handle is checked before any lock is taken.
TEST_F(VfsTest, NullHandleGives3WithoutLock)
{
    BuildAndMount(BoxImageParams{});
    VfsFile *none = nullptr;
    uint8_t buf[16];
    int status = -1;
    std::string out = Captured([&] { EXPECT_EQ(VFS_read(&none, buf, 16, &status), 0); });
    EXPECT_EQ(status, VFS_ERR_INVALID);
    EXPECT_EQ(out, "\n sorry invalide handler for this file");
    status = -1;
    out = Captured([&] { EXPECT_EQ(VFS_write(&none, buf, 16, &status), 0); });
    EXPECT_EQ(status, VFS_ERR_INVALID);
    EXPECT_EQ(out, "\n sorry invalide handler for this file");
    EXPECT_EQ(disk.locks, 0);
}

// Appends through a handle opened with VFS_OPEN_CREATE on a freshly built image. StoredContent
// then reads the result back independently of the handle.
class AppendTest : public VfsTest {
protected:
    VfsFile *file = nullptr;

    void CreateFile(const BoxImageParams &p = BoxImageParams{})
    {
        BuildAndMount(p);
        file = OpenQuiet("Append", VFS_OPEN_CREATE);
        ASSERT_NE(file, nullptr);
        disk.ClearLog();
    }

    int32_t Append(const std::vector<uint8_t> &data, int *status)
    {
        return WriteQuiet(&file, data.data(), static_cast<uint32_t>(data.size()), status);
    }

    // Closes with VFS_CLOSE_STORE, so the handle must not be used after this call. It then reads
    // directory entry 0, where the created file is expected, and its content through the fixture's
    // own readers on Io().
    std::vector<uint8_t> StoredContent()
    {
        EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_STORE), VFS_OK);
        const BoxVolumeView v{layout.infoLba, layout.info};
        return ReadFileContent(Io(), v, *ReadDirEntry(Io(), v, 0));
    }
};

TEST_F(AppendTest, FirstAppendTakesTheFirstCluster)
{
    CreateFile();
    // freeHint is read before the first append, because the file's first cluster must be exactly
    // that one.
    const uint32_t hint = vfs::freeHint;
    int status = -1;
    EXPECT_EQ(Append(Pattern(1000, 1), &status), 1000);
    EXPECT_EQ(status, VFS_OK);
    EXPECT_EQ(file->entry.cs, 1u);
    EXPECT_EQ(file->writeCluster, hint);
    EXPECT_EQ(file->lastCluster, hint);
    // 1,000 bytes fill one whole sector and 488 bytes of the next. writeSector counts the whole
    // sectors (1), and ls counts the bytes in the last cluster (1,000).
    EXPECT_EQ(file->writeSector, 1u);
    EXPECT_EQ(file->entry.ls, 1000u);
}

TEST_F(AppendTest, PartialSectorsAreCompletedAndLsStaysExact)
{
    CreateFile();
    // Old bytes of the data area must survive behind the last byte written.
    for (uint32_t c = layout.firstDataCluster; c < layout.firstDataCluster + 4; ++c)
        std::memset(disk.Sector(ClusterLba(c)), 0xEE, ClusterBytes());
    // Holds the expected state after each append. ls is the number of bytes in the last cluster
    // and is 0 when that cluster is exactly full. writeSector equals ls / 512, and cs is the
    // number of clusters in use.
    struct Step {
        uint32_t length;
        uint32_t ls;
        uint32_t writeSector;
        uint32_t cs;
    };
    // The running totals are 1,000, 1,300, 21,300, 32,768 and 32,769. At 21,300, 4,916 bytes spill
    // into a second cluster (sector 9). Adding 11,468 fills that cluster exactly, so ls and
    // writeSector drop to 0 while cs stays 2. Only the next single byte takes a third cluster.
    const Step steps[] = {
        {1000, 1000, 1, 1}, {300, 1300, 2, 1}, {20000, 4916, 9, 2}, {16384 - 4916, 0, 0, 2}, {1, 1, 0, 3}};
    std::vector<uint8_t> all;
    uint8_t seed = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.length);
        const std::vector<uint8_t> data = Pattern(s.length, ++seed);
        all.insert(all.end(), data.begin(), data.end());
        int status = -1;
        EXPECT_EQ(Append(data, &status), static_cast<int32_t>(s.length));
        EXPECT_EQ(status, VFS_OK);
        EXPECT_EQ(file->entry.ls, s.ls);
        EXPECT_EQ(file->writeSector, s.writeSector);
        EXPECT_EQ(file->entry.cs, s.cs);
        // When the last sector is partial, the bytes after ls in it must still hold the 0xEE
        // filler. Completing a partial sector therefore keeps the old bytes behind the data.
        if (s.ls % 512 != 0) {
            const uint8_t *sector = disk.Sector(ClusterLba(file->writeCluster, s.ls / 512));
            EXPECT_TRUE(std::all_of(sector + s.ls % 512, sector + 512, [](uint8_t b) { return b == 0xEE; }));
        }
    }
    EXPECT_TRUE(StoredContent() == all);
    EXPECT_TRUE(Check().empty());
}

TEST_F(AppendTest, DiskFullGivesStatus1AndKeepsWhatWasWritten)
{
    BoxImageParams p;
    p.clusters = 8;  // leaves three data clusters after the volume's records
    CreateFile(p);
    // Eight clusters leave a data area of 3 * 16,384 = 49,152 bytes. That is less than one
    // 150,528-byte block, which the assertion checks.
    const uint32_t dataClusters = p.clusters - layout.firstDataCluster;
    ASSERT_LT(dataClusters * ClusterBytes(), kRecordBlockSize);
    const std::vector<uint8_t> block = Pattern(kRecordBlockSize, 9);
    int status = -1;
    int32_t n = -1;
    const std::string out = Captured([&] { n = VFS_write(&file, block.data(), kRecordBlockSize, &status); });
    // The call returns 0 even though every free cluster received data. cs covers the whole data
    // area, ls 0 marks the last cluster as full, and the stored file holds exactly the first
    // 49,152 bytes of the block.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(status, VFS_ERR_NONAME_NOSPACE);
    EXPECT_EQ(out, "\n cluster END\n allocError\n HD_Space is emty");
    EXPECT_EQ(file->entry.cs, dataClusters);
    EXPECT_EQ(file->entry.ls, 0u);
    EXPECT_EQ(file->writeSector, 0u);
    const std::vector<uint8_t> stored = StoredContent();
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), block.begin()));
    EXPECT_EQ(stored.size(), dataClusters * ClusterBytes());
    EXPECT_TRUE(Check().empty());
}

TEST_F(AppendTest, FailedWriteGives7AndGivesBackTheUnwrittenCluster)
{
    CreateFile();
    disk.failWriteAfter = 1;  // the second cluster's transfer fails
    const std::vector<uint8_t> data = Pattern(40000, 3);
    int status = -1;
    // 40,000 bytes span three clusters. The first transfer succeeds and the second fails, so
    // 16,384 bytes are counted with VFS_ERR_DISK.
    EXPECT_EQ(Append(data, &status), 16384);
    EXPECT_EQ(status, VFS_ERR_DISK);
    EXPECT_EQ(file->entry.cs, 1u) << "the cluster that received nothing is given back";
    EXPECT_EQ(file->entry.ls, 0u);
    EXPECT_EQ(file->writeCluster, file->lastCluster);
    // The cluster after the last one written must be clear both in the volume's free-cluster
    // bitmap and in the file's own cluster bitmap.
    EXPECT_FALSE(BitmapTest(vfs::freeBitmap, file->writeCluster + 1));
    EXPECT_FALSE(BitmapTest(file->clusterBitmap, file->writeCluster + 1));

    // A failed partial sector: nothing of it is counted.
    disk.failWriteAfter = 0;
    // The file ends on a cluster boundary with ls 0, so these 100 bytes need another cluster. The
    // failing transfer leaves 0 counted, and cs staying at 1 shows that this cluster is given back
    // too.
    EXPECT_EQ(Append(Pattern(100, 4), &status), 0);
    EXPECT_EQ(status, VFS_ERR_DISK);
    EXPECT_EQ(file->entry.cs, 1u);

    const std::vector<uint8_t> stored = StoredContent();
    EXPECT_EQ(stored.size(), 16384u);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin()));
    EXPECT_TRUE(Check().empty());
}

// A full cluster leaves ls and writeSector at 0 with cs at 1, so no cluster is taken ahead of
// need. The next 512 bytes take a second cluster numbered above the first.
TEST_F(AppendTest, AppendOfARestOfClusterTakesNoNewCluster)
{
    CreateFile();
    int status = -1;
    EXPECT_EQ(Append(Pattern(16384, 1), &status), 16384);
    EXPECT_EQ(file->entry.cs, 1u);
    EXPECT_EQ(file->writeSector, 0u);
    EXPECT_EQ(file->entry.ls, 0u);
    const uint32_t full = file->writeCluster;
    EXPECT_EQ(Append(Pattern(512, 2), &status), 512);
    EXPECT_EQ(file->entry.cs, 2u);
    EXPECT_GT(file->writeCluster, full);
}

// Seeking with B = 65,536 over a file of clusters 5, 6 and 9 (9 holds 1,000 bytes).
TEST_F(VfsTest, SeekExamples)
{
    BoxImageParams p;
    p.SectorsPerCluster = 128;
    p.clusters = 16;
    BoxRecording r = Rec("Seek", 0, 0);
    r.tailBytes = 2 * 65536 + 1000;
    r.clusters = {5, 6, 9};
    p.recordings = {r};
    BuildAndMount(p);
    // Each case sets the read position, seeks distance bytes in the given mode, and expects a
    // result code, a new cluster and offset, and the printed text.
    struct Case {
        const char *what;
        uint32_t cluster, offset;
        int32_t distance;
        uint8_t mode;
        int result;
        uint32_t toCluster, toOffset;
        std::string printed;
    };
    const int32_t b = 65536;
    // A position is a cluster number plus a byte offset within it. Going back, 512 - 128 = 384.
    // Offset 128 of cluster 6 goes back to offset 65,536 of cluster 5, which is its end. Offset 0
    // acts as the cluster's end, so 65,536 - 128 = 65,408. Going 200 back from offset 100 of the
    // first cluster fails and leaves offset 65,436.
    const Case cases[] = {
        {"back within a cluster", 5, 512, -128, 1, VFS_OK, 5, 384, ""},
        {"back into the previous cluster's end", 6, 128, -128, 1, VFS_OK, 5, 65536, ""},
        {"from a cluster's end: into the next and back", 5, 0, -128, 1, VFS_OK, 5, 65408, ""},
        {"back before the first cluster", 5, 100, -200, 1, VFS_ERR_NOMORE, 5, 65436, "\nEOF!!!"},
        {"two clusters forward", 5, 100, 2 * b, 1, VFS_OK, 9, 100, ""},
        {"forward to the end of the next cluster", 5, 100, 2 * b - 100, 1, VFS_OK, 6, 0, ""},
        {"from before the file", 0, 0, 100, 1, VFS_OK, 5, 100, ""},
        {"mode 0 moves nothing", 6, 300, 5000, 0, VFS_OK, 6, 300, ""},
        {"past ls in the last cluster", 9, 512, 1000, 1, VFS_EOF, 9, 1512, "\nLINODE!!!"},
        {"end of the last cluster", 9, 0, 10, 1, VFS_ERR_NOMORE, 9, 0, "\nEOF!!!!"},
        {"walk runs out of clusters", 6, 100, 3 * b, 1, VFS_ERR_NOMORE, 9, 100, "\nEOF!!!"},
    };
    VfsFile *f = OpenQuiet("Seek", VFS_OPEN_READ);
    ASSERT_NE(f, nullptr);
    // Going forward, 2 * 65,536 from offset 100 of cluster 5 lands at offset 100 of cluster 9,
    // skipping numbers 7 and 8. Stopping exactly on a boundary gives cluster 6 at offset 0.
    // Cluster 0 stands for before the file. In cluster 9, offset 512 + 1,000 = 1,512 passes ls, so
    // the offset moves but VFS_EOF is returned.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        f->readCluster = c.cluster;
        f->readOffset = c.offset;
        int result = -1;
        const std::string out = Captured([&] { result = VFS_seek(f, c.distance, c.mode); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f->readCluster, c.toCluster);
        EXPECT_EQ(f->readOffset, c.toOffset);
        EXPECT_EQ(out, c.printed);
    }

    // SeekClusters steps through the file's clusters. Five steps from cluster 5 find only 6 and 9,
    // so it returns VFS_ERR_NOMORE at 9. Two steps back reach 5 again. PrevCluster from the first
    // cluster fails without moving.
    f->readCluster = 5;
    EXPECT_EQ(VFS_SeekClusters(f, 5), VFS_ERR_NOMORE);
    EXPECT_EQ(f->readCluster, 9u) << "the walk stops where it got to";
    EXPECT_EQ(VFS_SeekClusters(f, -2), VFS_OK);
    EXPECT_EQ(f->readCluster, 5u);
    EXPECT_EQ(VFS_PrevCluster(f), VFS_ERR_NOMORE);
    EXPECT_EQ(f->readCluster, 5u);

    // A seek into the last cluster, then reads: only the content up to ls.
    f->readCluster = 6;
    // The 24 bytes before the end of cluster 6 plus the 1,000 content bytes of cluster 9 make
    // 1,024, the first call's count. This short count still comes with VFS_OK, and only the next
    // call reports VFS_EOF.
    f->readOffset = 65536 - 24;
    uint8_t buf[2048];
    int status = -1;
    EXPECT_EQ(ReadQuiet(&f, buf, 2048, &status), 24 + 1000);
    EXPECT_EQ(status, VFS_OK);
    EXPECT_EQ(ReadQuiet(&f, buf, 2048, &status), 0);
    EXPECT_EQ(status, VFS_EOF);
}
