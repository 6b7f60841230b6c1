// The order in which a store reaches the disk: the file's data first, then
// (after a flush, under the same lock) its entry and bitmaps, then a flush of
// those before the lock is released.
#include "tests/vfs/vfs_fixture.h"

namespace {

const std::vector<uint8_t> kBlock(kRecordBlockSize, 0x47);

class StoreOrderTest : public VfsTest {
protected:
    // "neu" created on the builder's default volume with the given number of
    // blocks appended.
    VfsFile *CreateWithBlocks(int blocks)
    {
        BuildAndMount(BoxImageParams{});
        int result = -1;
        VfsFile *file = OpenQuiet("neu", VFS_OPEN_CREATE, &result);
        EXPECT_EQ(result, VFS_OK);
        for (int i = 0; i < blocks && file != nullptr; ++i) {
            int status = -1;
            EXPECT_EQ(WriteQuiet(&file, kBlock.data(), kRecordBlockSize, &status),
                      static_cast<int32_t>(kRecordBlockSize));
            EXPECT_EQ(status, VFS_OK);
        }
        return file;
    }
};

TEST_F(StoreOrderTest, StoreFlushesTheDataBeforeTheEntryAndBitmaps)
{
    // The records are flushed before the close's unlock, whether the volume
    // lock was granted or refused.
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "lock refused" : "lock granted");
        VfsFile *file = CreateWithBlocks(2);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(disk.flushes.empty());  // creating and appending flush nothing
        const size_t before = disk.writes.size();
        const uint32_t entryLba = file->dirSectorLba;
        const uint32_t bitmapLba = file->entry.bmapLba;

        disk.refuseLock = refused;
        ASSERT_EQ(CloseQuiet(file, VFS_CLOSE_STORE), VFS_OK);
        disk.refuseLock = false;
        ASSERT_EQ(disk.flushes.size(), 2u);
        EXPECT_EQ(disk.flushes[0].writesBefore, before);              // after every data write
        EXPECT_EQ(disk.flushes[1].writesBefore, disk.writes.size());  // after every record
        for (const MemDiskFlush &flush : disk.flushes)
            EXPECT_EQ(flush.lockDepth, 1);  // within the close's lock
        std::vector<uint64_t> after;
        for (size_t i = before; i < disk.writes.size(); ++i)
            after.push_back(disk.writes[i].offset);
        for (const uint64_t lba : {uint64_t{entryLba}, uint64_t{bitmapLba}, uint64_t{Info().FreeBitmapLba}})
            EXPECT_NE(std::find(after.begin(), after.end(), lba * kSectorSize), after.end()) << lba;
        EXPECT_EQ(Check(), std::vector<std::string>{});
    }

    // Closing without a store, and deleting, flush nothing.
    int result = -1;
    disk.ClearLog();
    VfsFile *file = OpenQuiet("neu", VFS_OPEN_READ, &result);
    ASSERT_EQ(result, VFS_OK);
    EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_NOSTORE), VFS_OK);
    file = OpenQuiet("neu", VFS_OPEN_READ, &result);
    ASSERT_EQ(result, VFS_OK);
    EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_DELETE), VFS_OK);
    EXPECT_TRUE(disk.flushes.empty());
}

// A flush the disk refuses, before or after the records: the entry and
// bitmaps are still written and flushed (the recording is kept as far as it
// arrived), but the store reports the failure.
TEST_F(StoreOrderTest, StoreWhoseFlushFailsKeepsTheRecordsAndFails)
{
    for (const int failing : {0, 1}) {
        SCOPED_TRACE(failing == 0 ? "data flush fails" : "records flush fails");
        VfsFile *file = CreateWithBlocks(1);
        ASSERT_NE(file, nullptr);
        int result = -1;
        int status = -1;
        disk.failFlushNumber = failing;
        EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_STORE), VFS_ERR_DISK);
        disk.failFlushNumber = -1;
        ASSERT_EQ(disk.flushes.size(), 2u);
        EXPECT_EQ(disk.flushes[1].writesBefore, disk.writes.size());
        EXPECT_EQ(Check(), std::vector<std::string>{});
        file = OpenQuiet("neu", VFS_OPEN_READ, &result);
        ASSERT_EQ(result, VFS_OK);
        std::vector<uint8_t> back(kRecordBlockSize, 0);
        EXPECT_EQ(ReadQuiet(&file, back.data(), kRecordBlockSize, &status), static_cast<int32_t>(kRecordBlockSize));
        EXPECT_EQ(back, kBlock);
        EXPECT_EQ(CloseQuiet(file, VFS_CLOSE_NOSTORE), VFS_OK);
    }
}

}  // namespace
