// The raw disk layer on the Linux platform: image files (sparse, beyond
// 4 GiB), DOS device names, unmount messages, presence test, volume locks
// between processes, open failures, and a loop device where one can be made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "disk/box_disk.h"
#include "platform/nt_api.h"
#include "tests/disk/lock_holder.h"
#include "tests/platform/temp_image.h"
#include "tests/support/test_support.h"

namespace {

// UseDisks maps its list in order onto these paths: the first image is Harddisk0 and the second is
// Harddisk1, as the 'a' and 'b' first bytes in the naming tests show.
const char *const kDisk0 = "\\Device\\Harddisk0\\Partition0";
const char *const kDisk1 = "\\Device\\Harddisk1\\Partition0";
constexpr uint64_t kGiB = 1ull << 30;
// Ten GiB puts the end of the image and the test offsets well above 4 GiB, so any offset cut to 32
// bits lands on the wrong bytes.
constexpr uint64_t kSparseSize = 10 * kGiB;

// The geometry is refreshed first because DiskRead needs a usable BytesPerSector. A BoxDisk
// freshly opened has zero there, and the logic tests show zero is refused with
// STATUS_INVALID_PARAMETER.
uint8_t FirstByte(BoxDisk *disk)
{
    uint8_t sector[512] = {};
    EXPECT_EQ(DiskGetGeometry(disk), STATUS_SUCCESS);
    EXPECT_EQ(DiskRead(disk, 0, sizeof sector, sector), STATUS_SUCCESS);
    return sector[0];
}

// Defines the box name for disk 0, opens it and reads its geometry.
class OpenImage : public testing::Test {
protected:
    // The order matters: make the image, register it as disk 0, define the box name, open it, then
    // read the geometry so transfers have a sector size. A failing ASSERT here returns only from
    // this helper, not from the calling test.
    void OpenDisk0(uint64_t size)
    {
        image = images.Make("box.img", size);
        ASSERT_FALSE(image.empty());
        TempImages::UseDisks({image});
        Captured([] { ASSERT_EQ(DiskDefineDosDevice(kDisk0, kBoxDosDeviceName), 0); });
        ASSERT_EQ(DiskOpen(&disk, kBoxDosDeviceName), STATUS_SUCCESS);
        ASSERT_EQ(DiskGetGeometry(&disk), STATUS_SUCCESS);
    }
    // Closes and unmounts only when a handle is set. Tests that close the disk themselves reset it
    // to BoxDisk{} so this does not close it twice.
    void TearDown() override
    {
        if (disk.handle != nullptr) {
            (void)DiskClose(&disk);
            Captured([] { (void)DiskUnmount(kBoxDosDeviceName); });
        }
    }
    TempImages images;
    std::string image;
    BoxDisk disk{};
};

TEST_F(OpenImage, SparseImageBeyond4GiB)
{
    OpenDisk0(kSparseSize);
    EXPECT_EQ(disk.geometry.BytesPerSector, 512u);
    EXPECT_EQ(disk.geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(disk.partitionInfo.PartitionLength.QuadPart, static_cast<int64_t>(kSparseSize));

    // One sector at LBA 0x1000000 lands at byte 0x200000000.
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i)
        sector[i] = static_cast<uint8_t>(i * 3 + 1);
    // LBA 0x1000000 times 512 is 0x200000000, which is 8 GiB. The byte offset needs bit 33, so a
    // 32-bit truncation would land the sector at byte 0.
    ASSERT_EQ(DiskWrite(&disk, 0x1000000ull * 512, 512, sector.data()), STATUS_SUCCESS);
    EXPECT_EQ(TempImages::ReadAt(image, 0x200000000ull, 512), sector);

    // Ten bytes across the 4 GiB mark: only they change.
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(DiskWrite(&disk, 0x100000000ull - 3, 10, ten), STATUS_SUCCESS);
    std::vector<uint8_t> around = TempImages::ReadAt(image, 0x100000000ull - 512, 1024);
    ASSERT_EQ(around.size(), 1024u);
    for (size_t i = 0; i < around.size(); ++i) {
        // The window starts 512 bytes below 4 GiB and the write starts 3 bytes below it, so the
        // ten bytes sit at indexes 509 to 518. For i below 509 the size_t subtraction wraps to a
        // huge value that fails the < 10 test, so every byte outside the ten is expected to be 0,
        // the hole of the sparse file.
        size_t inTen = i - (512 - 3);
        ASSERT_EQ(around[i], inTen < 10 ? ten[inTen] : 0) << i;
    }
    uint8_t back[10] = {};
    ASSERT_EQ(DiskRead(&disk, 0x100000000ull - 3, 10, back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(back, ten, 10), 0);

    // The last sector reads; one past the end fails and leaves the buffer.
    EXPECT_EQ(DiskRead(&disk, kSparseSize - 512, 512, sector.data()), STATUS_SUCCESS);
    std::vector<uint8_t> untouched(512, 0xA5);
    // The first read starts exactly at the end of the image; the next one starts 256 bytes before
    // the end and runs past it. Both must fail and leave the 0xA5 fill in place.
    EXPECT_LT(DiskRead(&disk, kSparseSize, 512, untouched.data()), 0);
    EXPECT_LT(DiskRead(&disk, kSparseSize - 256, 512, untouched.data()), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(512, 0xA5));
    EXPECT_LT(DiskWrite(&disk, kSparseSize - 256, 512, untouched.data()), 0);
    // The refused write must not grow the image file.
    EXPECT_EQ(GetFileSize64(image.c_str()), static_cast<int64_t>(kSparseSize));
}

// Defining a second target for the same name stacks it over the first. An unmount removes only the
// latest definition, so the earlier one shows through again.
TEST(DeviceNaming, StackedDefinitionsRemovalAndFullPaths)
{
    TempImages images;
    TempImages::UseDisks({images.Make("a.img", 4096, 'a'), images.Make("b.img", 4096, 'b')});
    const char *name = "stackname";

    // The mount message starts with a newline and has none at the end. Captured returns what was
    // printed to standard output.
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskDefineDosDevice(kDisk0, name), 0); }),
              "\n mount \\Device\\Harddisk0\\Partition0 to stackname");
    Captured([&] { EXPECT_EQ(DiskDefineDosDevice(kDisk1, name), 0); });

    BoxDisk disk{};
    ASSERT_EQ(DiskOpen(&disk, name), STATUS_SUCCESS);
    EXPECT_EQ(FirstByte(&disk), 'b');  // the latest definition
    EXPECT_EQ(DiskClose(&disk), STATUS_SUCCESS);
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskUnmount(name), 0); }), "\n umount: DosDevName: \\\\.\\stackname\n");

    disk = BoxDisk{};
    ASSERT_EQ(DiskOpen(&disk, name), STATUS_SUCCESS);
    EXPECT_EQ(FirstByte(&disk), 'a');  // the one below it
    EXPECT_EQ(DiskClose(&disk), STATUS_SUCCESS);
    // The first removal drops the last definition, so the second finds nothing and returns FALSE.
    EXPECT_NE(DiskRemoveDosDevice(name), FALSE);
    EXPECT_EQ(DiskRemoveDosDevice(name), FALSE);

    disk = BoxDisk{};
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskOpen(&disk, name), STATUS_OBJECT_NAME_NOT_FOUND); }),
              "disk: Create system service failed status = 0xc0000034\n");
    EXPECT_EQ(disk.handle, nullptr);

    // A name with a leading backslash is the device path itself.
    ASSERT_EQ(DiskOpen(&disk, kDisk1), STATUS_SUCCESS);
    EXPECT_EQ(FirstByte(&disk), 'b');
    EXPECT_EQ(DiskClose(&disk), STATUS_SUCCESS);
    // DiskClose leaves the handle value in place, which is why the test resets the disk to
    // BoxDisk{} before each reuse.
    EXPECT_NE(disk.handle, nullptr);  // close keeps the value

    // A definition that fails still prints its line.
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskDefineDosDevice(kDisk0, ""), -1); }),
              "\n mount \\Device\\Harddisk0\\Partition0 to ");
}

TEST(DeviceNaming, UnmountOfAnUndefinedName)
{
    TempImages images;
    TempImages::UseDisks({images.Make("a.img", 4096, 'a')});
    // Defined straight through the platform call, so nothing is printed. It shows that a failed
    // unmount leaves other names alone.
    ASSERT_EQ(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "other", kDisk0), TRUE);
    EXPECT_EQ(Captured([] { EXPECT_EQ(DiskUnmount("nosuch"), -1); }),
              "\n umount: DosDevName: \\\\.\\nosuch\n"
              "Unmount: open \\\\.\\nosuch error.\n");
    EXPECT_NE(DiskRemoveDosDevice("other"), FALSE);  // untouched
}

TEST(DeviceNaming, UnmountGoesOnWhenLockOrDismountFails)
{
    TempImages images;
    // Each device is held locked by a handle in this process while DiskUnmount runs. The unmount
    // still returns 0 and removes the name; each failing step only adds its line to the output.
    const struct {
        std::string device;
        const char *messages;
    } cases[] = {
        // Another handle holds the lock: the lock fails, the dismount works.
        {images.Make("a.img", 4096), "Unmount: ioctl: LockVolume \\\\.\\held error.\n"},
        // Something unsynced on a device that cannot be flushed: both fail.
        {"/dev/full",
         "Unmount: ioctl: LockVolume \\\\.\\held error.\n"
         "Unmount: ioctl: DisMount \\\\.\\held error.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        struct stat st {};
        // Skips a device that does not exist here, such as /dev/full on some systems.
        if (::stat(c.device.c_str(), &st) != 0)
            continue;
        TempImages::UseDisks({c.device});
        ASSERT_EQ(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "held", kDisk0), TRUE);
        BoxDisk holder{};
        ASSERT_EQ(DiskOpen(&holder, "held"), STATUS_SUCCESS);
        // DiskGetGeometry is not called on the holder, so the sector size is set by hand for the
        // write below.
        holder.geometry.BytesPerSector = 512;
        const uint8_t sector[512] = {};
        (void)DiskWrite(&holder, 0, sizeof sector, sector);  // /dev/full refuses it: unsynced all the same
        ASSERT_EQ(DiskLockVolume(&holder), STATUS_SUCCESS);
        EXPECT_EQ(Captured([] { EXPECT_EQ(DiskUnmount("held"), 0); }),
                  std::string("\n umount: DosDevName: \\\\.\\held\n") + c.messages);
        EXPECT_EQ(DiskRemoveDosDevice("held"), FALSE);  // removed all the same
        (void)DiskClose(&holder);
    }
}

TEST(DeviceNaming, UnmountOfADiskThatAnotherProcessHolds)
{
    TempImages images;
    TempImages::UseDisks({images.Make("a.img", 4096)});
    ASSERT_EQ(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "held", kDisk0), TRUE);
    // The lock is held by a child process. The unmount then fails at its open, returns -1 and
    // leaves the name defined, which the successful removal at the end shows.
    LockHolder holder("held");
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(Captured([] { EXPECT_EQ(DiskUnmount("held"), -1); }),
              "\n umount: DosDevName: \\\\.\\held\n"
              "Unmount: open \\\\.\\held error.\n");
    EXPECT_NE(DiskRemoveDosDevice("held"), FALSE);  // still defined
}

TEST_F(OpenImage, PresenceTestFailsOnceTheImageIsGone)
{
    const struct {
        const char *what;
        bool rename;
    } cases[] = {{"deleted", false}, {"renamed away", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenDisk0(1 << 20);
        EXPECT_EQ(DiskGetGeometry(&disk), STATUS_SUCCESS);
        // Marker values. The checks after the image is gone show that a failed geometry call
        // leaves both records as they were.
        disk.partitionInfo.PartitionNumber = 0x55;
        disk.geometry.SectorsPerTrack = 0x66;
        if (c.rename)
            ASSERT_EQ(::rename(image.c_str(), images.Path("elsewhere.img").c_str()), 0);
        else
            ASSERT_EQ(::unlink(image.c_str()), 0);
        NTSTATUS gone = DiskGetGeometry(&disk);
        EXPECT_LT(gone, 0);
        EXPECT_STREQ(NtStatusName(gone), "STATUS_NO_SUCH_DEVICE");
        EXPECT_EQ(disk.geometry.SectorsPerTrack, 0x66u);
        EXPECT_EQ(disk.partitionInfo.PartitionNumber, 0x55u);
        // The fixture is torn down and the disk reset inside the loop so that the next OpenDisk0
        // starts afresh. The final fixture TearDown then finds no handle.
        TearDown();
        disk = BoxDisk{};
    }
}

TEST_F(OpenImage, LockRefusedWhileAnotherProcessHoldsIt)
{
    OpenDisk0(1 << 20);
    {
        LockHolder holder(kBoxDosDeviceName);
        ASSERT_TRUE(holder.Holds());
        EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskLockVolume(&disk), STATUS_LOCK_NOT_GRANTED); }),
                  "disk: Error when locking volume: Status = c0000055h STATUS_LOCK_NOT_GRANTED...\n");
        // The lock is advisory: transfers go on.
        const uint8_t data[512] = {42};
        uint8_t back[512] = {};
        EXPECT_EQ(DiskWrite(&disk, 512, 512, data), STATUS_SUCCESS);
        EXPECT_EQ(DiskRead(&disk, 512, 512, back), STATUS_SUCCESS);
        EXPECT_EQ(back[0], 42);
        // This handle never got the lock, so unlocking fails with a message that carries no
        // status.
        EXPECT_EQ(Captured([&] { EXPECT_LT(DiskUnlockVolume(&disk), 0); }), "disk: Error when unlocking volume ...\n");
    }
    // Leaving the block destroys the LockHolder, whose child exits and drops the lock. Lock and
    // unlock then succeed and print nothing.
    EXPECT_EQ(Captured([&] {
                  EXPECT_EQ(DiskLockVolume(&disk), STATUS_SUCCESS);
                  EXPECT_EQ(DiskUnlockVolume(&disk), STATUS_SUCCESS);
              }),
              "");
}

TEST_F(OpenImage, SecondHandleInTheSameProcessIsRefusedTheLock)
{
    OpenDisk0(1 << 20);
    BoxDisk other{};
    ASSERT_EQ(DiskOpen(&other, kBoxDosDeviceName), STATUS_SUCCESS);
    EXPECT_EQ(DiskLockVolume(&disk), STATUS_SUCCESS);
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskLockVolume(&other), STATUS_LOCK_NOT_GRANTED); }),
              "disk: Error when locking volume: Status = c0000055h STATUS_LOCK_NOT_GRANTED...\n");
    EXPECT_EQ(DiskUnlockVolume(&disk), STATUS_SUCCESS);
    EXPECT_EQ(DiskLockVolume(&other), STATUS_SUCCESS);
    // Closing the handle ends its lock, so the first handle can take the lock again.
    EXPECT_EQ(DiskClose(&other), STATUS_SUCCESS);  // the lock ends with the handle
    EXPECT_EQ(DiskLockVolume(&disk), STATUS_SUCCESS);
    EXPECT_EQ(DiskUnlockVolume(&disk), STATUS_SUCCESS);
}

TEST(DiskOpenFailures, ServiceStatusMessages)
{
    // The layer completes every open in the service status itself, so the
    // "Create failed with status" message cannot occur here.
    TempImages images;
    std::string locked = images.Make("locked.img", 4096);
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    // Disk 0 names a file that was never made; disk 1 is a file with mode 0.
    TempImages::UseDisks({images.Path("missing.img"), locked});

    BoxDisk disk{};
    EXPECT_EQ(Captured([&] { EXPECT_EQ(DiskOpen(&disk, kDisk0), STATUS_OBJECT_NAME_NOT_FOUND); }),
              "disk: Create system service failed status = 0xc0000034\n");
    EXPECT_EQ(disk.handle, nullptr);

    // Permission: as an unprivileged child when run as root.
    const UnprivilegedRun run = RunUnprivileged([] {
        BoxDisk denied{};
        const NTSTATUS status = DiskOpen(&denied, kDisk1);
        return status == STATUS_ACCESS_DENIED && denied.handle == nullptr ? 0 : 1;
    });
    if (!run.dropped)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "disk: Create system service failed status = 0xc0000022\n");
}

// A loop device over an image: runs as root where losetup works.
TEST(LoopDevice, TransfersGeometryAndLock)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for losetup";
    TempImages images;
    std::string image = images.Make("loop.img", 8 << 20);
    // losetup -f --show attaches the image to a free loop device and prints the device path, which
    // is read back through the pipe.
    std::string command = "losetup -f --show " + image + " 2>/dev/null";
    std::FILE *pipe = ::popen(command.c_str(), "r");
    char device[64] = {};
    bool attached = pipe != nullptr && std::fgets(device, sizeof device, pipe) != nullptr;
    if (pipe != nullptr)
        ::pclose(pipe);
    // Drops the newline that fgets keeps, so the path can be passed to stat.
    device[std::strcspn(device, "\n")] = 0;
    struct stat st {};
    if (!attached || ::stat(device, &st) != 0 || !S_ISBLK(st.st_mode))
        GTEST_SKIP() << "no loop device here";

    TempImages::UseDisks({device});
    Captured([] { ASSERT_EQ(DiskDefineDosDevice(kDisk0, "loopname"), 0); });
    BoxDisk disk{};
    ASSERT_EQ(DiskOpen(&disk, "loopname"), STATUS_SUCCESS);
    ASSERT_EQ(DiskGetGeometry(&disk), STATUS_SUCCESS);
    EXPECT_EQ(disk.geometry.BytesPerSector, 512u);
    EXPECT_EQ(disk.partitionInfo.PartitionLength.QuadPart, 8 << 20);

    ASSERT_EQ(DiskLockVolume(&disk), STATUS_SUCCESS);
    BoxDisk other{};
    ASSERT_EQ(DiskOpen(&other, "loopname"), STATUS_SUCCESS);
    Captured([&] { EXPECT_EQ(DiskLockVolume(&other), STATUS_LOCK_NOT_GRANTED); });
    EXPECT_EQ(DiskClose(&other), STATUS_SUCCESS);
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ 0x5A);
    // The offset 4103 and the length 1000 are not whole sectors, so on a real block device the
    // write needs the covering sectors, which are read first.
    EXPECT_EQ(DiskWrite(&disk, 4096 + 7, 1000, data.data()), STATUS_SUCCESS);
    EXPECT_EQ(DiskFlushVolume(&disk), STATUS_SUCCESS);  // through the device into the image
    EXPECT_EQ(DiskUnlockVolume(&disk), STATUS_SUCCESS);
    std::vector<uint8_t> back(1000);
    EXPECT_EQ(DiskRead(&disk, 4096 + 7, 1000, back.data()), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
    // After the flush the bytes are in the image file behind the loop device, not only in the
    // device's cache.
    EXPECT_EQ(TempImages::ReadAt(image, 4096 + 7, 1000), back);
    EXPECT_LT(DiskRead(&disk, 8 << 20, 512, back.data()), 0);

    EXPECT_EQ(DiskClose(&disk), STATUS_SUCCESS);
    EXPECT_EQ(Captured([] { EXPECT_EQ(DiskUnmount("loopname"), 0); }), "\n umount: DosDevName: \\\\.\\loopname\n");
    // Detaches the loop device. This runs only when every assertion above passed.
    EXPECT_EQ(std::system(("losetup -d " + std::string(device)).c_str()), 0);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- the open disk as a PC file

TEST_F(OpenImage, SameDeviceIsTheImageByAnyNameAndNothingElse)
{
    OpenDisk0(1 << 20);
    const std::string symbolic = images.Path("symbolic.img");
    const std::string hard = images.Path("hard.img");
    const std::string dangling = images.Path("dangling.img");
    ASSERT_EQ(::symlink(image.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(::link(image.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(images.Path("nothing.img").c_str(), dangling.c_str()), 0);
    const struct {
        std::string path;
        bool same;
    } cases[] = {
        {image, true},
        {symbolic, true},
        {hard, true},
        {images.Path("./box.img"), true},
        {images.Make("other.img", 1 << 20), false},
        {images.Path("missing.img"), false},
        {dangling, false},
        {images.Path(""), false},
        {"/dev/null", false},
        {"", false},
    };
    // A path is the same device when it reaches the open image's file by any route: the file
    // itself, a symlink, a hard link or a path with "./". Another file, a missing path, a dangling
    // link, a directory, a character device and the empty string are not.
    for (const auto &c : cases)
        EXPECT_EQ(DiskIsSameDevice(&disk, c.path.c_str()), c.same) << c.path;
    EXPECT_FALSE(DiskIsSameDevice(&disk, nullptr));

    // A disk never opened, a null disk and a closed copy all answer false. The copy still carries
    // the old handle value, because DiskClose does not clear it.
    const BoxDisk never{};
    EXPECT_FALSE(DiskIsSameDevice(&never, image.c_str()));
    EXPECT_FALSE(DiskIsSameDevice(nullptr, image.c_str()));
    BoxDisk closed = disk;
    (void)DiskClose(&disk);
    // Reset so the fixture's TearDown does not close the handle a second time.
    disk = BoxDisk{};
    EXPECT_FALSE(DiskIsSameDevice(&closed, image.c_str()));
}

TEST(SameDevice, BlockDeviceItsPartitionsAndTheImageBehindIt)
{
    TempImages images;
    const std::string image = images.Make("parted.img", 4 << 20);
    LoopDevice loop(image, true);
    LoopDevice otherLoop(images.Make("other.img", 1 << 20));
    // An empty Path means no loop device could be made, so the test is skipped rather than failed.
    if (loop.Path().empty() || otherLoop.Path().empty())
        GTEST_SKIP() << "needs root and loop devices";
    const std::string partition = loop.AddPartition(1, 1 << 20, 1 << 20);
    ASSERT_FALSE(partition.empty()) << "no partition node for " << loop.Path();
    const std::string symbolic = images.Path("by-id");
    ASSERT_EQ(::symlink(loop.Path().c_str(), symbolic.c_str()), 0);

    const struct {
        std::string disk;
        std::string path;
        bool same;
    } cases[] = {
        {loop.Path(), loop.Path(), true},
        {loop.Path(), symbolic, true},
        {loop.Path(), partition, true},  // a partition of the disk
        {loop.Path(), image, true},      // the file behind the loop device
        {loop.Path(), otherLoop.Path(), false},
        {loop.Path(), images.Path("other.img"), false},
        {loop.Path(), "/dev/null", false},
        {partition, loop.Path(), true},  // the disk of the partition
        {image, loop.Path(), true},      // a loop device over the image
        {image, partition, true},
        {image, otherLoop.Path(), false},
    };
    // Each case registers c.disk as disk 0 and opens it by device path. Sameness holds both ways
    // between a loop device, its partition and the image behind it, but never between two
    // different loop devices or their files.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disk + " as the disk, " + c.path + " as the PC file");
        TempImages::UseDisks({c.disk});
        BoxDisk disk{};
        ASSERT_EQ(DiskOpen(&disk, kDisk0), STATUS_SUCCESS);
        EXPECT_EQ(DiskIsSameDevice(&disk, c.path.c_str()), c.same);
        (void)DiskClose(&disk);
    }
}

}  // namespace
