// The box file system's main road on an image file through the real raw disk
// layer: mount, read a recording, create, append, store, remount and read
// back; when a store waits for the device; and the same while another
// process holds the volume lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "box_image/box_image.h"
#include "disk/box_disk.h"
#include "tests/disk/lock_holder.h"
#include "tests/platform/sync_counter.h"
#include "tests/platform/temp_image.h"
#include "tests/support/test_support.h"
#include "vfs/vfs.h"

namespace {

const char *const kDisk0 = "\\Device\\Harddisk0\\Partition0";

std::vector<uint8_t> Block(uint32_t blockNo)
{
    std::vector<uint8_t> block(kRecordBlockSize);
    for (size_t i = 0; i < kStreamBytesPerBlock; ++i)
        block[i] = static_cast<uint8_t>(i * 13 + blockNo * 101);
    StoreLe32(block.data() + kTrailerOffset + TRAILER_RecNbr, blockNo);
    StoreLe32(block.data() + kTrailerOffset + TRAILER_RecHdTime, blockNo * 2);
    return block;
}

class VfsOnDisk : public testing::Test {
protected:
    void SetUp() override
    {
        existing.name = "existing";
        existing.blocks = 2;
        BoxImageParams params;
        params.clusters = 512;
        params.recordings = {existing};
        image = images.Path("box.img");
        BuildBoxImageFile(params, image);
        TempImages::UseDisks({image});
    }
    void TearDown() override { Release(); }

    // The disk scan's steps for disk 0, up to the mount.
    int Attach()
    {
        disk = BoxDisk{};
        state = MountState{0, &disk};
        int result = -1;
        Captured([&] {
            if (DiskDefineDosDevice(kDisk0, kBoxDosDeviceName) != 0 || DiskOpen(&disk, kBoxDosDeviceName) < 0 ||
                DiskGetGeometry(&disk) != 0)
                return;
            VFS_init(&state);
            result = VFS_mount();
        });
        return result;
    }
    void Release()
    {
        if (disk.handle == nullptr)
            return;
        Captured([&] {
            (void)DiskClose(&disk);
            (void)DiskUnmount(kBoxDosDeviceName);
        });
        disk = BoxDisk{};
    }

    std::vector<uint8_t> ReadAll(const char *name)
    {
        VfsFile *file = nullptr;
        std::vector<uint8_t> content;
        Captured([&] {
            if (VFS_open(&file, name, VFS_OPEN_READ) != VFS_OK)
                return;
            std::vector<uint8_t> block(kRecordBlockSize);
            int status = VFS_OK;
            while (status == VFS_OK) {
                int32_t got = VFS_read(&file, block.data(), kRecordBlockSize, &status);
                content.insert(content.end(), block.begin(), block.begin() + std::max(got, 0));
            }
            (void)VFS_close(file, VFS_CLOSE_NOSTORE);
        });
        return content;
    }

    // Creates a recording of n blocks and stores it; the file system's codes.
    std::vector<int> Store(const char *name, uint32_t n)
    {
        std::vector<int> codes;
        VfsFile *file = nullptr;
        codes.push_back(VFS_open(&file, name, VFS_OPEN_CREATE));
        for (uint32_t b = 1; b <= n && codes.back() == VFS_OK; ++b) {
            std::vector<uint8_t> block = Block(b);
            int status = -1;
            int32_t written = VFS_write(&file, block.data(), kRecordBlockSize, &status);
            codes.push_back(written == static_cast<int32_t>(kRecordBlockSize) ? status : -1);
        }
        codes.push_back(VFS_close(file, VFS_CLOSE_STORE));
        return codes;
    }

    std::vector<uint8_t> Expected(uint32_t n)
    {
        std::vector<uint8_t> all;
        for (uint32_t b = 1; b <= n; ++b) {
            std::vector<uint8_t> block = Block(b);
            all.insert(all.end(), block.begin(), block.end());
        }
        return all;
    }

    TempImages images;
    std::string image;
    BoxRecording existing;
    BoxDisk disk{};
    MountState state{};
};

TEST_F(VfsOnDisk, MountCreateAppendStoreRemountAndReadBack)
{
    ASSERT_EQ(Attach(), VFS_OK);
    EXPECT_EQ(ReadAll("existing"), RecordingContent(existing));

    std::vector<int> codes;
    std::string printed = Captured([&] { codes = Store("road", 3); });
    EXPECT_EQ(codes, std::vector<int>(5, VFS_OK)) << printed;
    EXPECT_EQ(printed.find("disk:"), std::string::npos) << printed;
    Release();

    // What the layer wrote is in the image file: check it independently.
    ImageIo io = FileIo(image);
    EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
    auto volume = ReadBoxVolume(io);
    ASSERT_TRUE(volume.has_value());
    auto index = FindDirIndex(io, *volume, "road");
    ASSERT_TRUE(index.has_value());
    auto entry = ReadDirEntry(io, *volume, *index);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(ReadFileContent(io, *volume, *entry), Expected(3));

    // A fresh open of the disk sees the stored file.
    ASSERT_EQ(Attach(), VFS_OK);
    EXPECT_EQ(ReadAll("road"), Expected(3));
    EXPECT_EQ(ReadAll("existing"), RecordingContent(existing));
}

// A store waits for the device twice: its data before its entry and bitmaps
// are written, and those before the close returns. Appending and releasing
// the disk wait for nothing more; reading never does.
TEST_F(VfsOnDisk, StoreWaitsForTheDeviceBeforeAndAfterItsLastWrites)
{
    ASSERT_EQ(Attach(), VFS_OK);
    ResetSyncCalls();
    std::vector<int> codes;
    Captured([&] { codes = Store("durable", 3); });
    EXPECT_EQ(codes, std::vector<int>(5, VFS_OK));
    EXPECT_EQ(DataSyncs(), 2u);
    EXPECT_FALSE(SyncCalls().back().writeBackOnly);  // the last one ends the store
    EXPECT_GE(WriteBackStarts(), 3u);                // the appended blocks are on their way

    ResetSyncCalls();
    EXPECT_EQ(ReadAll("durable"), Expected(3));
    Release();
    EXPECT_TRUE(SyncCalls().empty());
    EXPECT_EQ(CheckBoxVolume(FileIo(image)), std::vector<std::string>{});
}

TEST_F(VfsOnDisk, GoesOnWhileAnotherProcessHoldsTheLock)
{
    ASSERT_EQ(Attach(), VFS_OK);
    LockHolder holder(kBoxDosDeviceName);
    ASSERT_TRUE(holder.Holds());

    std::vector<int> codes;
    std::string printed = Captured([&] { codes = Store("locked out", 2); });
    EXPECT_EQ(codes, std::vector<int>(4, VFS_OK));
    EXPECT_NE(printed.find("disk: Error when locking volume: Status = c0000055h "
                           "STATUS_LOCK_NOT_GRANTED...\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("VolLockError!!"), std::string::npos) << printed;
    EXPECT_EQ(ReadAll("locked out"), Expected(2));
    holder.Release();

    Release();
    EXPECT_EQ(CheckBoxVolume(FileIo(image)), std::vector<std::string>{});
}

}  // namespace

// The largest directory of the format, 1,000 entries with 16,384-byte cluster
// bitmaps, through the real disk layer: a create reads every used entry's
// bitmap, and the store keeps off the clusters of the last recording although
// the free-cluster bitmap shows them free. The time of the create, page cache
// warm and dropped, goes to the test's properties (claims_create_ms_*).
TEST(VfsOnLargestDirectory, CreateReadsEveryClaim)
{
    constexpr uint32_t kEntries = 1000;
    BoxImageParams params;
    params.SectorsPerCluster = 2048;
    params.RootEntrys = kEntries;
    params.BitmapSectors = 32;
    params.clusters = 131072;  // every bit of the largest bitmap
    for (uint32_t i = 0; i + 1 < kEntries; ++i) {
        BoxRecording r;
        r.name = "rec " + std::to_string(i);
        r.tailBytes = 512;
        params.recordings.push_back(r);
    }
    TempImages images;
    const std::string image = images.Path("largest.img");
    BoxImageLayout layout;
    BuildBoxImageFile(params, image, &layout);
    const uint32_t victim = layout.fileClusters.at(kEntries - 2).front();  // the last recording's cluster
    params.forceFree = {victim};
    BuildBoxImageFile(params, image, &layout);
    TempImages::UseDisks({image});

    BoxDisk disk{};
    MountState state{0, &disk};
    int mounted = -1;
    Captured([&] {
        if (DiskDefineDosDevice(kDisk0, kBoxDosDeviceName) == 0 && DiskOpen(&disk, kBoxDosDeviceName) >= 0 &&
            DiskGetGeometry(&disk) == 0) {
            VFS_init(&state);
            mounted = VFS_mount();
        }
    });
    ASSERT_EQ(mounted, VFS_OK);

    for (const bool dropCache : {false, true}) {
        if (dropCache) {
            const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        VfsFile *file = nullptr;
        int created = -1;
        const auto start = std::chrono::steady_clock::now();
        Captured([&] { created = VFS_open(&file, "fresh", VFS_OPEN_CREATE); });
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(created, VFS_OK);
        EXPECT_EQ(file->dirIndex, kEntries - 1);
        testing::Test::RecordProperty(dropCache ? "claims_create_ms_cold" : "claims_create_ms_warm",
                                      std::to_string(ms));
        std::printf("create on %u entries (%s cache): %.1f ms\n", kEntries, dropCache ? "dropped" : "warm", ms);

        std::vector<uint8_t> block = Block(1);
        int status = -1;
        Captured([&] { (void)VFS_write(&file, block.data(), kRecordBlockSize, &status); });
        EXPECT_EQ(status, VFS_OK);
        EXPECT_NE(file->writeCluster, victim);
        Captured([&] { (void)VFS_close(file, dropCache ? VFS_CLOSE_STORE : VFS_CLOSE_DELETE); });
    }
    Captured([&] {
        (void)DiskClose(&disk);
        (void)DiskUnmount(kBoxDosDeviceName);
    });

    ImageIo io = FileIo(image);
    const std::vector<std::string> problems = CheckBoxVolume(io);
    for (const std::string &line : problems)
        EXPECT_EQ(line.find("also owned"), std::string::npos) << line;
}
