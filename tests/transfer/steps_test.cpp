// Download and upload steps and the naming of new recordings, through the
// real disk layer on image files.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <QFile>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"
#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

namespace {

// ---------------------------------------------------------------- download

struct DownloadCase {
    const char *label;
    uint32_t sectorsPerCluster;
    // Whole record blocks of the recording.
    uint32_t blocks;
    // A partial piece stored after the whole blocks.
    uint32_t tailBytes;
};

// Prints only the label, so a failing instance is named by it.
void PrintTo(const DownloadCase &c, std::ostream *os) { *os << c.label; }

class DownloadTest : public TransferTest, public ::testing::WithParamInterface<DownloadCase> {
protected:
    // Fills the list and opens the row of the only recording.
    int OpenOnlyRecording(double *total, char *guide)
    {
        StdoutCapture quiet;
        FillRecordingList(&list_);
        // -1 when the list does not hold exactly one recording; otherwise the open's own result.
        if (list_.topLevelItemCount() != 1) {
            return -1;
        }
        return OpenBoxRecording(static_cast<ListViewItem *>(list_.topLevelItem(0)), total, guide);
    }
    QTreeWidget list_;
};

TEST_P(DownloadTest, WholeBlocksThenTheEnd)
{
    const DownloadCase &c = GetParam();
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = c.sectorsPerCluster;
    // Enough clusters for one block beyond the whole ones, so the tail fits, plus 24 more; the
    // integer division rounds down.
    p.clusters = static_cast<uint32_t>((uint64_t{c.blocks + 1} * kRecordBlockSize) / (c.sectorsPerCluster * 512) + 24);
    BoxRecording desc = Recording("Sportschau", c.blocks);
    desc.tailBytes = c.tailBytes;
    desc.guide = "Sportschau\nBundesliga, 18. Spieltag";
    p.recordings = {desc};
    MountImage(p);

    double total = -1;
    char guide[kGuideSectorSize];
    // Filled with 0x55 so a guide that is not written, or written without its NUL, fails the
    // string compare.
    std::memset(guide, 0x55, sizeof guide);
    ASSERT_EQ(OpenOnlyRecording(&total, guide), 0);
    // The total is the whole blocks times the recording's seconds per block; the tail adds
    // nothing.
    EXPECT_EQ(total, static_cast<double>(c.blocks * desc.secondsPerBlock));
    EXPECT_STREQ(guide, desc.guide.c_str());

    std::vector<uint8_t> expected(kRecordBlockSize);
    StdoutCapture out;
    for (uint32_t n = 1; n <= c.blocks; ++n) {
        int status = -1;
        // Whole blocks come back in file order with status 0, block n matching the default fill
        // for n, counted from 1.
        const uint8_t *block = ReadRecordBlock(&status);
        ASSERT_NE(block, nullptr) << "block " << n;
        EXPECT_EQ(status, 0);
        DefaultBlockFill(desc, n, expected.data());
        EXPECT_EQ(std::memcmp(block, expected.data(), kRecordBlockSize), 0) << "block " << n;
    }
    int status = -1;
    // After the last whole block the next read ends the transfer: no block and kTransferEnd, even
    // when tail bytes follow.
    EXPECT_EQ(ReadRecordBlock(&status), nullptr);
    EXPECT_EQ(status, kTransferEnd);
    const std::string printed = out.Stop();
    // The end prints EOF last; on failure the last 40 characters of the output are shown.
    EXPECT_TRUE(printed.ends_with("\nEOF")) << printed.substr(printed.size() > 40 ? printed.size() - 40 : 0);
    EXPECT_EQ(CloseBoxRecording(), 0);
}

// 32 sectors give 16 KiB clusters that one block spans several of, 2048 give 1 MiB clusters
// holding several blocks, and kRecordBlockSectors gives one block per cluster.
INSTANTIATE_TEST_SUITE_P(Recordings, DownloadTest,
                         ::testing::Values(DownloadCase{"BlocksCrossSmallClusters", 32, 3, 0},
                                           DownloadCase{"LastBigClusterInPart", 2048, 3, 0},
                                           DownloadCase{"EndsAtAClusterEnd", kRecordBlockSectors, 2, 0},
                                           DownloadCase{"PartialLastBlockNeverReturned", 32, 2, 1000},
                                           DownloadCase{"PartialBlockOnlyInBigCluster", 2048, 0, 70000},
                                           DownloadCase{"NoBlocks", 32, 0, 0}),
                         [](const ::testing::TestParamInfo<DownloadCase> &info) {
                             // Each case's label becomes its instance name.
                             return std::string(info.param.label);
                         });

TEST_F(DownloadTest, EndPrintsEofAndAFailedReadIsToldApart)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Bergdoktor", 3)};
    BoxImageLayout layout;
    // layout receives where the image builder put each file's clusters.
    MountImage(p, &layout);
    double total = 0;
    ASSERT_EQ(OpenOnlyRecording(&total, nullptr), 0);

    int status = -1;
    {
        StdoutCapture quiet;
        // Block 1 still reads before the image is cut.
        ASSERT_NE(ReadRecordBlock(&status), nullptr);
    }
    // Cut the image where block 2 begins: its sectors are no longer there.
    const std::vector<uint32_t> &clusters = layout.fileClusters.at(0);
    const uint64_t clusterBytes = uint64_t{p.SectorsPerCluster} * kSectorSize;
    // Block 2 starts kRecordBlockSize bytes into the file, so it begins in the chain's cluster at
    // that byte divided by the cluster size.
    const uint32_t blockTwoCluster = clusters.at(kRecordBlockSize / clusterBytes);
    std::filesystem::resize_file(imagePath_,
                                 LbaToOffset(layout.info.RootEntSect + blockTwoCluster * p.SectorsPerCluster));

    StdoutCapture out;
    EXPECT_EQ(ReadRecordBlock(&status), nullptr);
    // A read that fails returns VFS_ERR_DISK, not the end status, and prints a read error instead
    // of EOF.
    EXPECT_EQ(status, VFS_ERR_DISK);
    const std::string printed = out.Stop();
    EXPECT_NE(printed.find("\nread error!!!"), std::string::npos);
    EXPECT_EQ(printed.find("\nEOF"), std::string::npos);
}

TEST_F(DownloadTest, NoOpenRecordingIsTheEnd)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Zu", 2)};
    MountImage(p);
    double total = 0;
    ASSERT_EQ(OpenOnlyRecording(&total, nullptr), 0);
    {
        StdoutCapture quiet;
        CloseBoxRecording();
    }
    // With the closed handle still set, and then with no handle at all, a read reports the end and
    // prints EOF rather than an error.
    for (const bool everOpened : {true, false}) {
        if (!everOpened) {
            transferHandle = nullptr;
        }
        StdoutCapture out;
        int status = -1;
        EXPECT_EQ(ReadRecordBlock(&status), nullptr) << everOpened;
        EXPECT_EQ(status, kTransferEnd) << everOpened;
        const std::string printed = out.Stop();
        EXPECT_TRUE(printed.ends_with("\nEOF")) << printed;
        EXPECT_EQ(printed.find("read error"), std::string::npos) << printed;
    }
}

TEST_F(DownloadTest, OpenOfAMissingNameLeavesTheGuideBuffer)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Gone", 1)};
    MountImage(p);
    {
        StdoutCapture quiet;
        FillRecordingList(&list_);
    }
    ASSERT_EQ(list_.topLevelItemCount(), 1);
    VfsDirEntry other{};
    other.state = kDirStateUsed;
    std::strcpy(other.name, "Nicht da");
    other.duration = 77;
    // A row in no list whose entry names a recording the volume does not have.
    ListViewItem row(nullptr, nullptr, other);
    char guide[kGuideSectorSize];
    std::memset(guide, 0x55, sizeof guide);
    double total = 0;
    StdoutCapture quiet;
    // The open fails with not found, yet total already holds the row's duration, 77, and the guide
    // buffer keeps its 0x55 fill at both ends.
    EXPECT_EQ(OpenBoxRecording(&row, &total, guide), VFS_ERR_EXISTS_NOTFOUND);
    EXPECT_EQ(total, 77.0);
    EXPECT_EQ(static_cast<uint8_t>(guide[0]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(guide[511]), 0x55);
}

// ---------------------------------------------------------------- upload

struct UploadRun {
    std::vector<int> statuses;  // one per step, the last one ends the upload
    // Everything printed during the upload.
    std::string printed;
};

class UploadTest : public TransferTest {
protected:
    // Creates the box file, writes its guide sector and moves the .rec file
    // at recPath block by block (cancelAfter: cancel after that many blocks).
    UploadRun Upload(const std::string &recPath, const char *name, const std::string &guide, int cancelAfter = -1)
    {
        UploadRun run;
        StdoutCapture out;
        // The creation must succeed before any block can be written.
        EXPECT_EQ(CreateBoxRecording(name), 0);
        std::vector<char> guideSector(kGuideSectorSize, 0);
        std::copy(guide.begin(), guide.end(), guideSector.begin());
        // The guide sector is written once, before the first block.
        PutRecordingEventInfo(guideSector.data());
        QFile file(QString::fromStdString(recPath));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // Skips the KvFAT head so the first read starts at the first record block.
        file.seek(kKvFatHeadSize);
        // 10,000 steps bound the loop should the upload never end.
        for (int step = 0; step < 10000; ++step) {
            int status = -1;
            // A null file at step cancelAfter cancels the upload; each step's status is recorded,
            // the ending one included.
            const uint8_t *block = WriteRecordBlock(step == cancelAfter ? nullptr : &file, &status);
            run.statuses.push_back(status);
            if (block == nullptr) {
                break;
            }
        }
        run.printed = out.Stop();
        // ReadStored then reads the image file directly with its own reader, not through the disk
        // layer.
        EXPECT_TRUE(ReleaseBoxDisk());
        return run;
    }

    // A stored recording as read from the image file: its entry, mark list, content, cluster chain
    // and guide sector.
    struct Stored {
        VfsDirEntry entry{};
        std::vector<MarkEntry> marks;
        std::vector<uint8_t> content;
        std::vector<uint32_t> clusters;
        std::vector<uint8_t> guide;
    };

    // Looks the name up in the directory and reads everything about it; a missing volume or name
    // records a failure and returns what was read so far.
    Stored ReadStored(const std::string &name)
    {
        Stored s;
        const ImageIo io = FileIo(imagePath_);
        const std::optional<BoxVolumeView> view = ReadBoxVolume(io);
        EXPECT_TRUE(view.has_value());
        if (!view) {
            return s;
        }
        const std::optional<uint32_t> index = FindDirIndex(io, *view, name);
        EXPECT_TRUE(index.has_value()) << name;
        if (!index) {
            return s;
        }
        s.entry = *ReadDirEntry(io, *view, *index);
        s.marks = ReadMarkList(io, *view, *index);
        s.content = ReadFileContent(io, *view, s.entry);
        s.clusters = ReadFileClusters(io, *view, s.entry);
        s.guide = ReadGuideSector(io, *view, *index);
        // An empty list from the volume check means it found nothing to report.
        EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
        return s;
    }

    // Where the n-th block (from 1) ends: cluster and offset within it.
    static std::pair<uint32_t, uint32_t> BlockEnd(const Stored &s, uint32_t n, uint32_t sectorsPerCluster)
    {
        const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * kSectorSize;
        const uint64_t end = uint64_t{n} * kRecordBlockSize;
        // The cluster holding the block's last byte and the offset just past that byte; a block
        // ending exactly at a cluster end gives offset 0, e.g. an end at byte 32,768 in 16 KiB
        // clusters gives the chain's cluster 1 and offset 0.
        return {s.clusters.at((end - 1) / clusterBytes), static_cast<uint32_t>(end % clusterBytes)};
    }
};

struct UploadCase {
    const char *label;
    std::vector<uint32_t> recNbrs;  // blocks of the .rec file, in file order
    uint32_t tailBytes;             // a short piece after them
    int endBlock;                   // block (0-based) whose time and position the End mark takes; -1 none
    bool lastPatched;               // the End mark's record info reaches the last block
};

void PrintTo(const UploadCase &c, std::ostream *os) { *os << c.label; }

class UploadCaseTest : public UploadTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadCaseTest, MarksTrailersAndDuration)
{
    const UploadCase &c = GetParam();
    BoxImageParams p = SmallVolume();
    MountImage(p);

    std::vector<std::vector<uint8_t>> blocks;
    for (size_t i = 0; i < c.recNbrs.size(); ++i) {
        // Block i gets record number recNbrs[i] and time 100 + 7i, so 100, 107, 114 for three
        // blocks.
        blocks.push_back(MakeBlock(c.recNbrs[i], 100 + 7 * static_cast<uint32_t>(i), static_cast<uint32_t>(i)));
    }
    std::string rec = RecFile(blocks, "Heute-Journal");
    // Tail bytes after the blocks, too few for a block, are not stored.
    rec.append(c.tailBytes, '\x33');
    const std::string recPath = tmp_.Path("in.rec");
    WriteFileBytes(recPath, rec);

    const UploadRun run = Upload(recPath, "journal.rec", "Heute-Journal\nmit Wetter");
    // One status per block plus the final one that ends the upload.
    ASSERT_EQ(run.statuses.size(), blocks.size() + 1);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(run.statuses[i], 0) << i;
    }
    EXPECT_EQ(run.statuses.back(), kTransferEnd);
    EXPECT_NE(run.printed.find("\n VFS_EOF!!!-> set end"), std::string::npos);

    const Stored s = ReadStored("journal.rec");
    // Only whole blocks are stored, so a tail adds nothing.
    ASSERT_EQ(s.content.size(), blocks.size() * kRecordBlockSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.guide.data())), "Heute-Journal\nmit Wetter");

    // The mark list holds Start at index 0, End at index 1, then an empty slot.
    ASSERT_GE(s.marks.size(), 3u);
    EXPECT_EQ(s.marks[0].type, kMarkTypeStart);
    EXPECT_STREQ(s.marks[0].name, "Start");
    EXPECT_EQ(s.marks[0].index, 0u);
    EXPECT_EQ(s.marks[0].InfoNbr, 0u);
    EXPECT_EQ(s.marks[0].endCluster, 0u);
    const MarkEntry &end = s.marks[1];
    EXPECT_EQ(end.type, kMarkTypeEnd);
    EXPECT_STREQ(end.name, "End");
    EXPECT_EQ(end.index, 1u);
    // The End mark takes the record number of the last block, even after a numbering break.
    EXPECT_EQ(end.InfoNbr, c.recNbrs.empty() ? 0u : c.recNbrs.back());
    EXPECT_EQ(s.marks[2].type, kMarkTypeEmpty);
    if (c.endBlock < 0) {
        EXPECT_EQ(end.endCluster, 0u);
        EXPECT_EQ(end.time, 0u);
        EXPECT_EQ(s.entry.duration, 0u);
    } else {
        // endBlock counts from 0 and BlockEnd from 1.
        const auto [cluster, offset] = BlockEnd(s, static_cast<uint32_t>(c.endBlock) + 1, p.SectorsPerCluster);
        EXPECT_EQ(end.endCluster, cluster);
        EXPECT_EQ(end.endOffset, offset);
        EXPECT_EQ(end.time, BlockRecHdTime(blocks[c.endBlock].data()));
        EXPECT_EQ(s.entry.duration, end.time);  // taken unchanged
    }

    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint8_t *stored = s.content.data() + i * kRecordBlockSize;
        const bool last = i + 1 == blocks.size();
        // The last block's trailer gets mark index 1 and flag 1 when the End mark reaches it, a
        // block numbered 1 keeps flag 1 as the start, and every other byte equals the .rec block.
        const uint16_t index = (last && c.lastPatched) ? 1 : 0;
        const uint8_t flag = ((last && c.lastPatched) || c.recNbrs[i] == 1) ? 1 : 0;
        EXPECT_EQ(BlockMarkIndex(stored), index) << "block " << i;
        EXPECT_EQ(BlockMarkFlag(stored), flag) << "block " << i;
        std::vector<uint8_t> expected = blocks[i];
        SetBlockMarkIndex(expected.data(), index);
        SetBlockMarkFlag(expected.data(), flag);
        EXPECT_EQ(std::memcmp(stored, expected.data(), kRecordBlockSize), 0) << "block " << i;
    }
}

// NumberingBreak ends at the block before the jump from 3 to 5, so its last block is not patched;
// HeadOnly has no block and no End position.
INSTANTIATE_TEST_SUITE_P(RecFiles, UploadCaseTest,
                         ::testing::Values(UploadCase{"ThreeBlocks", {1, 2, 3}, 0, 2, true},
                                           UploadCase{"OneBlock", {1}, 0, 0, true},
                                           UploadCase{"HeadOnly", {}, 0, -1, false},
                                           UploadCase{"TruncatedLastPiece", {1, 2}, 150527, 1, true},
                                           UploadCase{"NumberingBreak", {1, 2, 3, 5}, 0, 2, false}),
                         [](const ::testing::TestParamInfo<UploadCase> &info) {
                             return std::string(info.param.label);
                         });

TEST_F(UploadTest, FullDiskInTheMiddleOfABlock)
{
    const std::string path = tmp_.Path("box.img");
    BoxImageParams p = SmallVolume();
    BuildWithFreeClusters(p, 15, path);  // block 1 takes 10 clusters of 16 KiB, block 2 does not fit
    // ReadStored reads the image at imagePath_.
    imagePath_ = path;
    SetHarddisks({path});
    {
        StdoutCapture quiet;
        // Without a browser the scan logs to standard output only.
        ASSERT_EQ(MountBoxDisk(nullptr), 0);
    }
    const std::vector<std::vector<uint8_t>> blocks = {MakeBlock(1, 40), MakeBlock(2, 80), MakeBlock(3, 120)};
    const std::string recPath = tmp_.Path("in.rec");
    WriteFileBytes(recPath, RecFile(blocks));

    const UploadRun run = Upload(recPath, "voll", "");
    // Block 1 is written; block 2 runs out of clusters and ends the upload with kTransferDiskFull.
    EXPECT_EQ(run.statuses, (std::vector<int>{0, kTransferDiskFull}));
    EXPECT_NE(run.printed.find("\n PutByte ERROR"), std::string::npos);
    EXPECT_NE(run.printed.find("\n disc full !!!!"), std::string::npos);

    const Stored s = ReadStored("voll");
    // All 15 free clusters went to the file.
    EXPECT_EQ(s.entry.cs, 15u);
    ASSERT_EQ(s.content.size(), 15u * 16384u);  // block 1 and what fitted of block 2
    // The part of block 2 that fitted is stored as it was sent.
    EXPECT_EQ(std::memcmp(s.content.data() + kRecordBlockSize, blocks[1].data(), s.content.size() - kRecordBlockSize),
              0);
    ASSERT_GE(s.marks.size(), 2u);
    // The End mark lies at block 1, the last whole block, its time 40 becomes the duration and
    // block 1's trailer is patched.
    EXPECT_EQ(s.marks[1].InfoNbr, 1u);
    const auto [cluster, offset] = BlockEnd(s, 1, p.SectorsPerCluster);
    EXPECT_EQ(s.marks[1].endCluster, cluster);
    EXPECT_EQ(s.marks[1].endOffset, offset);
    EXPECT_EQ(s.entry.duration, 40u);
    EXPECT_EQ(BlockMarkIndex(s.content.data()), 1);
    EXPECT_EQ(BlockMarkFlag(s.content.data()), 1);
}

TEST_F(UploadTest, BoxWriteErrorIsToldApartFromAFullDisk)
{
    BoxImageLayout layout;
    const BoxImageParams p = SmallVolume();
    imagePath_ = Image(p, "short.img", &layout);
    SetHarddisks({imagePath_});
    {
        StdoutCapture quiet;
        ASSERT_EQ(MountBoxDisk(nullptr), 0);
    }
    // The disk loses its end under the mounted volume, where the second
    // block needs a new cluster: the write fails, the volume is not full.
    const uint32_t clusterBytes = p.SectorsPerCluster * kSectorSize;
    // Clusters block one needs, rounded up.
    const uint32_t blockOneClusters = (kRecordBlockSize + clusterBytes - 1) / clusterBytes;
    std::filesystem::resize_file(imagePath_,
                                 LbaToOffset(ClusterLba(layout.info, layout.firstDataCluster + blockOneClusters)));
    const std::vector<std::vector<uint8_t>> blocks = {MakeBlock(1, 40), MakeBlock(2, 80), MakeBlock(3, 120)};
    const std::string recPath = tmp_.Path("in.rec");
    WriteFileBytes(recPath, RecFile(blocks));

    const UploadRun run = Upload(recPath, "kaputt", "");
    // The second block's write fails on the cut image and is reported as a box write error, not as
    // a full disk.
    EXPECT_EQ(run.statuses, (std::vector<int>{0, kTransferBoxWriteError}));
    EXPECT_NE(run.printed.find("\n box write error!!!"), std::string::npos);
    EXPECT_EQ(run.printed.find("disc full"), std::string::npos);

    const Stored s = ReadStored("kaputt");
    // The file keeps just the clusters of block one.
    EXPECT_EQ(s.entry.cs, blockOneClusters);
    ASSERT_GE(s.marks.size(), 2u);
    EXPECT_EQ(s.marks[1].type, kMarkTypeEnd);
    EXPECT_EQ(s.marks[1].InfoNbr, 1u);
    // As with a full disk, the End mark and the duration stop at block 1.
    EXPECT_EQ(s.entry.duration, 40u);
    ASSERT_GE(s.content.size(), kRecordBlockSize);
    EXPECT_EQ(BlockMarkIndex(s.content.data()), 1);
    EXPECT_EQ(BlockMarkFlag(s.content.data()), 1);
}

TEST_F(UploadTest, CancelDeletesTheFileAndFreesItsClusters)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Bleibt", 1)};
    MountImage(p);
    // The free-cluster bitmap before the upload, compared after the cancel.
    const std::vector<uint8_t> freeBefore = ReadFreeBitmap(FileIo(imagePath_), *ReadBoxVolume(FileIo(imagePath_)));
    const std::string recPath = tmp_.Path("in.rec");
    WriteFileBytes(recPath, RecFile({MakeBlock(1, 2), MakeBlock(2, 4), MakeBlock(3, 6), MakeBlock(4, 8)}));

    // Steps 0 to 2 write blocks; step 3 gets no file and cancels.
    const UploadRun run = Upload(recPath, "abgebrochen", "", 3);
    // The cancelling step also reports 0.
    EXPECT_EQ(run.statuses, (std::vector<int>{0, 0, 0, 0}));

    const ImageIo io = FileIo(imagePath_);
    const BoxVolumeView view = *ReadBoxVolume(io);
    EXPECT_FALSE(FindDirIndex(io, view, "abgebrochen").has_value());
    EXPECT_EQ(UsedNames(io), std::vector<std::string>{"Bleibt"});
    // The cancel freed every cluster the file had taken.
    EXPECT_EQ(ReadFreeBitmap(io, view), freeBefore);
    EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
}

// A directory opened as the PC file: every read of it fails.
TEST_F(UploadTest, PcFileReadErrorHasItsOwnStatusAndTheFileIsStored)
{
    MountImage(SmallVolume());
    StdoutCapture out;
    ASSERT_EQ(CreateBoxRecording("unlesbar"), 0);
    const char guide[kGuideSectorSize] = {};
    PutRecordingEventInfo(guide);
    const int fd = open(tmp_.Path("").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    QFile file;
    ASSERT_TRUE(file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
    int status = -1;
    // The first read of the PC file fails: no block, kTransferPcReadError, and the End mark is
    // still set.
    EXPECT_EQ(WriteRecordBlock(&file, &status), nullptr);
    EXPECT_EQ(status, kTransferPcReadError);
    const std::string printed = out.Stop();
    EXPECT_NE(printed.find("\n VFS_EOF!!!-> set end"), std::string::npos);
    EXPECT_TRUE(ReleaseBoxDisk());

    const Stored s = ReadStored("unlesbar");
    EXPECT_EQ(s.entry.state, kDirStateUsed);
    // The file is kept as a used entry with no clusters.
    EXPECT_EQ(s.entry.cs, 0u);
    ASSERT_GE(s.marks.size(), 2u);
    EXPECT_EQ(s.marks[1].type, kMarkTypeEnd);
}

// ---------------------------------------------------------------- names of new recordings

struct NameCase {
    const char *label;
    std::vector<std::string> existing;
    std::string requested;
    std::string created;
    size_t attempts;
};

const std::string kName40 = "Die lange Nacht der Wissenschaften 2026";  // 39 characters
// The first 28 characters of kName40.
const std::string kBase28 = kName40.substr(0, 28);

// The base name followed by the base with suffixes " 0" to " last": last + 2 names, e.g. 101 for
// last 99.
std::vector<std::string> BaseAndSuffixes(const std::string &base, int last)
{
    std::vector<std::string> names = {base};
    for (int n = 0; n <= last; ++n) {
        names.push_back(base + " " + std::to_string(n));
    }
    return names;
}

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class CreateNameTest : public TransferTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CreateNameTest, MakesTheFirstFreeCandidate)
{
    const NameCase &c = GetParam();
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = 256;  // 128 entries and their guide sectors in cluster 0
    p.RootEntrys = 128;
    for (const std::string &name : c.existing) {
        p.recordings.push_back(Recording(name, 0));
    }
    MountImage(p);

    StdoutCapture out;
    ASSERT_EQ(CreateBoxRecording(c.requested.c_str()), 0);
    // The new entry's directory index, kept to read it back after the close.
    const uint16_t dirIndex = transferHandle->dirIndex;
    EXPECT_EQ(VFS_close(transferHandle, VFS_CLOSE_STORE), VFS_OK);
    const std::string printed = out.Stop();
    // Each candidate tried prints one create_file line.
    EXPECT_EQ(CountOf(printed, "\n create_file -> "), c.attempts);
    EXPECT_NE(printed.find("\n VFS_open file -> OK!!!!"), std::string::npos);
    EXPECT_TRUE(ReleaseBoxDisk());

    const ImageIo io = FileIo(imagePath_);
    const BoxVolumeView view = *ReadBoxVolume(io);
    const std::optional<VfsDirEntry> entry = ReadDirEntry(io, view, dirIndex);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(EntryName(*entry), c.created);
    // No created name is longer than 31 characters.
    EXPECT_LE(c.created.size(), 31u);
    // The new file's mark list holds Start, then an empty slot.
    const std::vector<MarkEntry> marks = ReadMarkList(io, view, dirIndex);
    EXPECT_EQ(marks.at(0).type, kMarkTypeStart);
    EXPECT_STREQ(marks.at(0).name, "Start");
    EXPECT_EQ(marks.at(1).type, kMarkTypeEmpty);
    EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
}

// CutTo28 shortens the request to 28 characters, CutThenSuffix adds " 0" for 30, and
// ThreeDigitsCutTheBase finds the base and " 0" to " 99" taken (101 attempts), then creates the
// 102nd with the base cut to 27: 27 + 4 = 31 characters.
INSTANTIATE_TEST_SUITE_P(Candidates, CreateNameTest,
                         ::testing::Values(NameCase{"FreeName", {"other"}, "news.rec", "news.rec", 1},
                                           NameCase{
                                               "Suffixes", {"news.rec", "news.rec 0"}, "news.rec", "news.rec 1", 3},
                                           NameCase{"CutTo28", {}, kName40, kBase28, 1},
                                           NameCase{"CutThenSuffix", {kBase28}, kName40, kBase28 + " 0", 2},
                                           NameCase{"ThreeDigitsCutTheBase", BaseAndSuffixes(kBase28, 99), kName40,
                                                    kBase28.substr(0, 27) + " 100", 102}),
                         [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

TEST_F(TransferTest, CreateInAFullDirectoryStopsAfterTheFirstCandidate)
{
    BoxImageParams p = SmallVolume();
    // 16 recordings fill the directory.
    for (int i = 0; i < 16; ++i) {
        p.recordings.push_back(Recording("R" + std::to_string(i), 0));
    }
    MountImage(p);
    StdoutCapture out;
    // A full directory ends the search at the first candidate with VFS_ERR_NOMORE; no suffix is
    // tried.
    EXPECT_EQ(CreateBoxRecording("neu"), VFS_ERR_NOMORE);
    EXPECT_EQ(CountOf(out.Stop(), "\n create_file -> "), 1u);
}

// A recording's cluster bitmap that cannot be read fails every create
// alike: the first one ends the search and nothing is written.
TEST_F(TransferTest, CreateStopsAtTheFirstBoxReadError)
{
    MountImage(UnreadableClaimVolume());
    // The image bytes before, to show that the failed create writes nothing.
    const std::string before = ReadFileBytes(imagePath_);
    StdoutCapture out;
    // The read error ends the search at once, with no search for a new name.
    EXPECT_EQ(CreateBoxRecording("neu"), VFS_ERR_DISK);
    const std::string printed = out.Stop();
    EXPECT_EQ(CountOf(printed, "\n create_file -> "), 1u) << printed;
    EXPECT_EQ(printed.find("try to find a new name"), std::string::npos);
    EXPECT_TRUE(transferHandle == nullptr || transferHandle->inUse == 0) << "no box file is open";
    EXPECT_TRUE(ReleaseBoxDisk());
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before) << "nothing is written";
}

TEST_F(TransferTest, CreateWhenEveryCandidateIsTakenReturnsTheLastResult)
{
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = 2048;
    p.RootEntrys = 1000;
    p.clusters = 16;
    p.withMarks = false;
    // 999 names, voll and voll 0 to voll 997, in a 1,000-entry directory.
    for (const std::string &name : BaseAndSuffixes("voll", 997)) {
        p.recordings.push_back(Recording(name, 0));
    }
    MountImage(p);
    StdoutCapture out;
    // All 999 candidates are taken; the last one's not-found result is returned and no entry is
    // added.
    EXPECT_EQ(CreateBoxRecording("voll"), VFS_ERR_EXISTS_NOTFOUND);
    EXPECT_EQ(CountOf(out.Stop(), "\n create_file -> "), 999u);
    EXPECT_TRUE(ReleaseBoxDisk());
    EXPECT_EQ(UsedNames(FileIo(imagePath_)).size(), 999u);
}

}  // namespace
