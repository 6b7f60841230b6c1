// Whole recordings through the box file system as an upload and a download
// use it; the lock balance over every path.
#include "tests/vfs/vfs_fixture.h"

namespace {

// The mark is value-initialised, and then at most kMarkNameSize - 1 characters are copied, so the
// name always keeps a terminating zero.
MarkEntry NamedMark(uint32_t type, const char *name)
{
    MarkEntry m{};
    m.type = type;
    std::strncpy(m.name, name, kMarkNameSize - 1);
    return m;
}

// Records what UploadBlocks wrote so it can be compared after Download.
struct Upload {
    std::vector<std::vector<uint8_t>> blocks;  // as they went to the disk
    uint32_t endCluster = 0;                   // end position of the last whole block
    uint32_t endOffset = 0;
    // The number of blocks written in full. blocks may hold one more: the block cut off by a full
    // disk.
    uint32_t storedBlocks = 0;
    bool diskFull = false;
};

}  // namespace

// Parameterised by sectors per cluster for UploadedRecordingReadsBackIdentical. The TEST_F cases
// use the same helpers without a parameter.
class RoundTripTest : public VfsTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    // Written at the start of the 512-byte event-info buffer, and expected back from
    // VFS_GetEventInfo after the remount.
    static constexpr const char *kGuide = "Film: the whole evening";

    // Create, Start mark, guide, blocks until n or the disk is full, End mark,
    // record info of the last block, store.
    Upload UploadBlocks(uint32_t n)
    {
        Upload up;
        VfsFile *f = OpenQuiet("Upload", VFS_OPEN_CREATE);
        EXPECT_NE(f, nullptr);
        if (!f)
            return up;
        // The mark and event-info calls address the file by its directory index, not by the
        // handle.
        const uint16_t index = f->dirIndex;
        Captured([&] {
            MarkEntry start = NamedMark(kMarkTypeStart, "Start");
            EXPECT_EQ(VFS_SetMarkInfo(index, &start), VFS_OK);
            std::vector<uint8_t> guide(512, 0);
            std::strcpy(reinterpret_cast<char *>(guide.data()), kGuide);
            VFS_PutEventInfo(index, guide.data());
        });
        BoxRecording desc = Rec("Upload");
        desc.seed = 77;
        for (uint32_t b = 1; b <= n; ++b) {
            std::vector<uint8_t> block(kRecordBlockSize);
            DefaultBlockFill(desc, b, block.data());
            // Only the first block carries the mark flag when it is written. The last block gets
            // its flag after VFS_SetRecordInfo below.
            SetBlockMarkFlag(block.data(), b == 1 ? 1 : 0);
            int status = -1;
            const int32_t written = WriteQuiet(&f, block.data(), kRecordBlockSize, &status);
            // On a full disk the write returns 0 even though part of the block reached the disk.
            // The block is kept whole so the part that fitted can be compared later, and
            // storedBlocks and the end position stay at the last full block.
            if (status == VFS_ERR_NONAME_NOSPACE) {
                EXPECT_EQ(written, 0);
                up.diskFull = true;
                up.blocks.push_back(block);  // its first part is on the disk
                break;
            }
            EXPECT_EQ(status, VFS_OK);
            EXPECT_EQ(written, static_cast<int32_t>(kRecordBlockSize));
            up.blocks.push_back(block);
            up.storedBlocks = b;
            // writeSector * 512 turns whole sectors into bytes. It equals ls here, because every
            // block (294 sectors) and every cluster size is a multiple of 512.
            up.endCluster = f->writeCluster;
            up.endOffset = f->writeSector * 512;
        }
        MarkEntry end = NamedMark(kMarkTypeEnd, "End");
        end.InfoNbr = up.storedBlocks;
        end.endCluster = up.endCluster;
        end.endOffset = up.endOffset;
        // The End mark's time comes from the header of the last stored block, or is 0 when none
        // was stored. The same value becomes the entry's duration.
        end.time = up.storedBlocks ? BlockRecHdTime(up.blocks[up.storedBlocks - 1].data()) : 0;
        Captured([&] {
            // After a full disk the End mark goes through VFS_SetMarkInfo. Otherwise it is put
            // directly at index 1, behind Start at index 0, which is where the tests read it back.
            if (up.diskFull) {
                EXPECT_EQ(VFS_SetMarkInfo(index, &end), VFS_OK);
            } else {
                end.index = 1;
                EXPECT_EQ(VFS_PutMark(index, 1, &end), VFS_OK);
            }
            EXPECT_EQ(VFS_SetRecordInfo(&end, 1), VFS_OK);
        });
        // Puts into the kept copy of the last stored block the mark index and flag that Download
        // must find after VFS_SetRecordInfo, so the block comparisons hold.
        if (up.storedBlocks) {
            uint8_t *last = up.blocks[up.storedBlocks - 1].data();
            SetBlockMarkIndex(last, static_cast<uint16_t>(end.index));
            SetBlockMarkFlag(last, 1);
        }
        // Set on the handle before the close, so that VFS_CLOSE_STORE writes it into the directory
        // entry that the test reads back.
        f->entry.duration = end.time;
        EXPECT_EQ(CloseQuiet(f, VFS_CLOSE_STORE), VFS_OK);
        return up;
    }

    // Reopens after a remount and reads block by block.
    std::vector<std::vector<uint8_t>> Download(std::vector<int32_t> *counts)
    {
        // Remounts first, so the file is found and read through the freshly mounted volume.
        EXPECT_EQ(Mount(), VFS_OK);
        std::vector<std::vector<uint8_t>> blocks;
        VfsFile *f = OpenQuiet("Upload", VFS_OPEN_READ);
        EXPECT_NE(f, nullptr);
        if (!f)
            return blocks;
        for (;;) {
            std::vector<uint8_t> block(kRecordBlockSize);
            int status = -1;
            const int32_t n = ReadQuiet(&f, block.data(), kRecordBlockSize, &status);
            counts->push_back(n);
            // The buffer shrinks to the count. A final read of 0 adds no block, and a short count
            // keeps a partial block, as after a full disk.
            block.resize(n);
            if (n > 0)
                blocks.push_back(block);
            if (n < static_cast<int32_t>(kRecordBlockSize))
                break;
        }
        uint8_t guide[512];
        Captured([&] { EXPECT_EQ(VFS_GetEventInfo(f->dirIndex, guide), 1); });
        EXPECT_STREQ(reinterpret_cast<const char *>(guide), kGuide);
        CloseQuiet(f, VFS_CLOSE_NOSTORE);
        return blocks;
    }
};

TEST_P(RoundTripTest, UploadedRecordingReadsBackIdentical)
{
    BoxImageParams p;
    p.SectorsPerCluster = GetParam();
    // 1,024 sectors per cluster make 512 KiB clusters, so 12 clusters are enough. The smaller
    // sizes get 128.
    p.clusters = GetParam() >= 1024 ? 12 : 128;
    // An older two-block recording shares the volume with the upload.
    p.recordings = {Rec("Older", 2, 0)};
    BuildAndMount(p);
    const uint32_t n = 6;
    const Upload up = UploadBlocks(n);
    ASSERT_EQ(up.storedBlocks, n);
    EXPECT_TRUE(Check().empty()) << ::testing::PrintToString(Check());

    std::vector<int32_t> counts;
    const std::vector<std::vector<uint8_t>> back = Download(&counts);
    ASSERT_EQ(back.size(), n);
    for (uint32_t b = 0; b < n; ++b)
        EXPECT_TRUE(back[b] == up.blocks[b]) << "block " << b + 1;
    EXPECT_EQ(counts.back(), 0);
    EXPECT_EQ(BlockMarkFlag(back[0].data()), 1);
    EXPECT_EQ(BlockMarkIndex(back[n - 1].data()), 1);

    const BoxVolumeView v{layout.infoLba, layout.info};
    const uint32_t index = *FindDirIndex(Io(), v, "Upload");
    const VfsDirEntry e = *ReadDirEntry(Io(), v, index);
    EXPECT_EQ(e.duration, BlockRecHdTime(up.blocks[n - 1].data()));
    const std::vector<MarkEntry> marks = ReadMarkList(Io(), v, index);
    EXPECT_EQ(marks[0].type, kMarkTypeStart);
    EXPECT_EQ(marks[1].type, kMarkTypeEnd);
    EXPECT_EQ(marks[1].InfoNbr, n);
    EXPECT_EQ(marks[2].type, kMarkTypeEmpty);
    // With n = 6, bytes is 903,168. With 32 sectors (16,384-byte clusters), cs = 56 and ls =
    // 2,048. With 294 sectors a cluster is exactly one block, so cs = 6 and ls = 0. With 1,024
    // sectors, cs = 2 and ls = 378,880.
    const uint64_t bytes = uint64_t{n} * kRecordBlockSize;
    const uint64_t cluster = uint64_t{GetParam()} * 512;
    EXPECT_EQ(e.cs, (bytes + cluster - 1) / cluster);
    EXPECT_EQ(e.ls, bytes % cluster);
}

// The test names become Spc32, Spc294 and Spc1024.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, RoundTripTest, ::testing::Values(32u, 294u, 1024u),
                         [](const auto &info) { return "Spc" + std::to_string(info.param); });

TEST_F(RoundTripTest, DiskFillingUpInTheMiddleOfABlock)
{
    BoxImageParams p;
    BuildAndMount(p);
    // The first BuildAndMount only yields layout.firstDataCluster for the rebuild that follows.
    p.clusters = layout.firstDataCluster + 20;  // 2 blocks and 26,624 bytes of a third
    BuildAndMount(p);
    const Upload up = UploadBlocks(5);
    ASSERT_TRUE(up.diskFull);
    EXPECT_EQ(up.storedBlocks, 2u);
    EXPECT_TRUE(Check().empty()) << ::testing::PrintToString(Check());

    std::vector<int32_t> counts;
    const std::vector<std::vector<uint8_t>> back = Download(&counts);
    // The third count, 327,680 - 301,056 = 26,624, is the part of the third block that fitted.
    EXPECT_EQ(counts, (std::vector<int32_t>{150528, 150528, 20 * 16384 - 2 * 150528}));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_TRUE(back[0] == up.blocks[0]);
    EXPECT_TRUE(back[1] == up.blocks[1]);
    EXPECT_TRUE(std::equal(back[2].begin(), back[2].end(), up.blocks[2].begin())) << "the part that fitted";

    // The upload is cancelled after all: deleting it leaves a clean volume.
    ResetSlots();
    // Deleting the partly written recording must leave every data cluster clear in the
    // free-cluster bitmap read from the image.
    VfsFile *f = OpenQuiet("Upload", VFS_OPEN_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(CloseQuiet(f, VFS_CLOSE_DELETE), VFS_OK);
    EXPECT_TRUE(Check().empty());
    const std::vector<uint8_t> freeMap = ReadFreeBitmap(Io(), {layout.infoLba, layout.info});
    for (uint32_t c = layout.firstDataCluster; c < p.clusters; ++c)
        EXPECT_FALSE(BitmapTest(freeMap.data(), c)) << c;
}

// A number of marks per file that is not a multiple of 8: the builder lays
// the last list out to the sector of its last slot, the volume mounts, and an
// upload at the last index with a list keeps its marks beside the free-cluster
// bitmap, down to the last slot.
TEST_F(RoundTripTest, MarkListsOfOddLengthKeepOffTheFreeBitmap)
{
    for (const uint16_t marksPerFile : {uint16_t{4}, uint16_t{20}}) {
        SCOPED_TRACE(marksPerFile);
        ResetSlots();
        BoxImageParams p;
        p.MarksPerFile = marksPerFile;
        p.MarkFiles = 0;  // index 0, where the upload goes, has the only list
        // Both older recordings are read back at the end to check that the upload and the direct
        // mark put left their content intact.
        p.recordings = {Rec("Older", 2, 1), Rec("Oldest", 1, 2)};
        BuildAndMount(p);
        const BoxVolumeView v{layout.infoLba, layout.info};
        const Upload up = UploadBlocks(3);
        ASSERT_EQ(up.storedBlocks, 3u);
        // Index 0 is the only index with a mark list, so the upload must land there for that list
        // to be exercised.
        ASSERT_EQ(FindDirIndex(Io(), v, "Upload"), std::optional<uint32_t>(0));
        EXPECT_TRUE(Check().empty()) << ::testing::PrintToString(Check());

        // A mark in the last slot, behind the End mark (out of order, as only a direct put makes it).
        const std::vector<uint8_t> freeMap = ReadFreeBitmap(Io(), v);
        // Goes into slot marksPerFile - 1, which is 3 or 19 here, beyond the End mark at index 1.
        MarkEntry last = NamedMark(kMarkTypeOrdinary, "Last");
        last.index = marksPerFile - 1u;
        last.InfoNbr = 99;
        Captured([&] { EXPECT_EQ(VFS_PutMark(0, marksPerFile - 1, &last), VFS_OK); });
        EXPECT_EQ(ReadFreeBitmap(Io(), v), freeMap) << "the last slot lies before the free-cluster bitmap";

        std::vector<int32_t> counts;
        const std::vector<std::vector<uint8_t>> back = Download(&counts);
        ASSERT_EQ(back.size(), 3u);
        for (uint32_t b = 0; b < 3; ++b)
            EXPECT_TRUE(back[b] == up.blocks[b]) << "block " << b + 1;
        for (const BoxRecording &old : p.recordings)
            EXPECT_EQ(ReadFileContent(Io(), v, *ReadDirEntry(Io(), v, *old.dirIndex)), RecordingContent(old));
        const std::vector<MarkEntry> marks = ReadMarkList(Io(), v, 0);
        // The list read back has exactly marksPerFile entries: Start, End with three blocks, empty
        // slots, and Last in the final slot.
        ASSERT_EQ(marks.size(), marksPerFile);
        EXPECT_EQ(marks[0].type, kMarkTypeStart);
        EXPECT_EQ(marks[1].type, kMarkTypeEnd);
        EXPECT_EQ(marks[1].InfoNbr, 3u);
        EXPECT_EQ(marks[2].type, kMarkTypeEmpty);
        EXPECT_STREQ(marks[marksPerFile - 1].name, "Last");
    }
}

// Every operation, on its success and failure paths, leaves the lock
// balanced, whether the disk takes, refuses the lock or refuses the unlock;
// a refused lock or unlock changes no result.
TEST_F(VfsTest, EveryPathUnlocksWhatItLocked)
{
    using Step = std::function<int()>;
    // Runs the whole sequence once on a fresh image with the given refusals, collecting each
    // step's return value and the printed output. After every step, each lock must be matched by
    // an unlock and the lock depth must be back at 0.
    auto run = [this](bool refuseLock, bool refuseUnlock, std::vector<int> *results, std::string *printed) {
        ResetSlots();
        BoxImageParams p;
        p.recordings = {Rec("Old", 1, 0)};
        // Builds without mounting, because the mount is the first step and its locking must be
        // counted too.
        Build(p);
        disk.ClearLog();
        disk.lockDepth = 0;
        disk.maxLockDepth = 0;
        disk.refuseLock = refuseLock;
        disk.refuseUnlock = refuseUnlock;
        VfsFile *f = nullptr;
        VfsFile *none = nullptr;
        VfsFile info{};
        std::vector<uint8_t> data(20000, 0x11), buf(20000), guide(512, 0);
        MarkEntry mark = NamedMark(1, "");
        int status = 0;
        // The byte offset of the root directory's first sector. A later step makes reads at
        // exactly this offset fail.
        const uint64_t dir = uint64_t{layout.info.RootEntSect} * 512;
        // Read and write steps return count plus status, so one number holds both: 20,000 + 0 for
        // a full write, 0 + 7 for a failed one. The order matters, because later steps use the
        // handle that earlier opens set, and repeated calls expect different codes.
        const std::vector<Step> steps = {
            [&] {
                VFS_init(&mountState);
                return VFS_mount();
            },
            [&] { return VFS_open(&f, "Missing", VFS_OPEN_READ); },
            [&] { return VFS_open(&f, nullptr, VFS_OPEN_READ); },
            [&] { return VFS_open(&f, "New", 0x300); },
            [&] { return VFS_open(&f, "New", VFS_OPEN_CREATE); },
            [&] { return VFS_open(&f, "New", VFS_OPEN_CREATE); },
            [&] { return VFS_write(&f, data.data(), 20000, &status) + status; },
            [&] {
                // Makes the next transfer fail, so the second 20,000-byte write counts 0 with
                // VFS_ERR_DISK.
                disk.failWriteAfter = 0;
                return VFS_write(&f, data.data(), 20000, &status) + status;
            },
            [&] { return VFS_write(&none, data.data(), 1, &status) + status; },
            [&] { return VFS_SetMarkInfo(f->dirIndex, &mark); },
            [&] { return VFS_SetMarkInfo(f->dirIndex, &mark); },
            [&] { return VFS_SetMarkInfo(900, &mark); },
            [&] { return VFS_PutMark(f->dirIndex, 3, &mark); },
            [&] { return VFS_PutMark(f->dirIndex, 99, &mark); },
            [&] { return VFS_SetRecordInfo(&mark, 1); },
            [&] { return VFS_PutEventInfo(f->dirIndex, guide.data()); },
            [&] {
                disk.failReadAfter = 0;
                return VFS_GetEventInfo(f->dirIndex, guide.data());
            },
            [&] { return VFS_GetFileInfo(1, &info); },
            [&] { return VFS_GetFileInfo(16, &info); },
            [&] { return VFS_close(f, VFS_CLOSE_STORE); },
            [&] { return VFS_close(f, VFS_CLOSE_STORE); },
            [&] { return VFS_open(&f, "New", VFS_OPEN_READ); },
            [&] { return VFS_read(&f, buf.data(), 20000, &status) + status; },
            [&] { return VFS_read(&f, buf.data(), 20000, &status) + status; },
            [&] { return VFS_read(&none, buf.data(), 1, &status) + status; },
            [&] {
                // readCluster 0 puts the position before the file, so the 10-byte read needs a
                // transfer, which fails.
                disk.failReadAfter = 0;
                f->readOffset = 0;
                f->readCluster = 0;
                return VFS_read(&f, buf.data(), 10, &status) + status;
            },
            [&] { return VFS_close(f, VFS_CLOSE_NOSTORE); },
            [&] {
                // Fails only the transfer that starts at the root directory, so opening Old fails.
                // The next step removes the hook and opens it normally.
                disk.failRead = [dir](uint64_t o, uint32_t) { return o == dir; };
                return VFS_open(&f, "Old", VFS_OPEN_READ);
            },
            [&] {
                disk.failRead = nullptr;
                return VFS_open(&f, "Old", VFS_OPEN_READ);
            },
            [&] { return VFS_close(f, VFS_CLOSE_DELETE); },
        };
        *printed = Captured([&] {
            for (size_t i = 0; i < steps.size(); ++i) {
                results->push_back(steps[i]());
                EXPECT_EQ(disk.locks, disk.unlocks) << "step " << i;
                EXPECT_EQ(disk.lockDepth, 0) << "step " << i;
            }
        });
        // No path may nest the lock, so its depth never goes above 1.
        EXPECT_LE(disk.maxLockDepth, 1);
    };
    std::vector<int> plain, lockRefused, unlockRefused;
    std::string out, outLock, outUnlock;
    run(false, false, &plain, &out);
    run(true, false, &lockRefused, &outLock);
    run(false, true, &unlockRefused, &outUnlock);
    EXPECT_EQ(lockRefused, plain);
    EXPECT_EQ(unlockRefused, plain);
    // Without refusals no error notice is printed, while each kind of refusal prints its own
    // notice at least once.
    EXPECT_EQ(out.find("Error!!"), std::string::npos);
    EXPECT_NE(outLock.find("\nVolLockError!!"), std::string::npos);
    EXPECT_NE(outUnlock.find("\nVolunlockError!!"), std::string::npos);
    // Step by step: the mount gives 0. Opening a missing name, a null name and mode 0x300 gives 5,
    // 1 and 8, the first create gives 0 and the second gives 4. The writes give 20,000, 7 and 3,
    // then come the mark, event-info and file-info calls. A second store gives 1, and reading back
    // gives 20,000 then 0 + 6. The failing read, the close, the failing and plain opens of Old and
    // the delete finish the list.
    const std::vector<int> expected = {0, 5, 1, 8, 0, 4, 20000, 7,     3, 0, 3, 2, 0, 2, 8,
                                       0, 0, 0, 8, 0, 1, 0,     20000, 6, 3, 7, 0, 7, 0, 0};
    EXPECT_EQ(plain, expected);
    // The last run left refuseUnlock set, so both flags are cleared and the disk accepts locking
    // again after the test.
    disk.refuseLock = disk.refuseUnlock = false;
}
