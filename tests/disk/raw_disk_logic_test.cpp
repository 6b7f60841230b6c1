// The raw disk layer's own logic over scripted NT calls: whole-sector spans,
// straight and bounced transfers, pre-reads, the open path and its messages,
// close, geometry order, lock messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "disk/box_disk.h"
#include "disk/raw_disk_testing.h"
#include "tests/disk/fake_nt.h"
#include "tests/support/test_support.h"

namespace {

// Equals FakeNt's starting nextHandle, so a successful open through the fake hands out this value.
const HANDLE kOpenHandle = reinterpret_cast<HANDLE>(0x44);

struct Span {
    uint64_t offset;
    uint32_t length;
    bool operator==(const Span &) const = default;
};

// Lets gtest print Span values in failure messages.
void PrintTo(const Span &s, std::ostream *os) { *os << "{" << s.offset << ", " << s.length << "}"; }

// Collects the offset and length of each logged call of one kind, in call order.
std::vector<Span> Transfers(FakeCall call)
{
    std::vector<Span> spans;
    for (const auto &record : fakeNt.log)
        if (record.call == call)
            spans.push_back({record.offset, record.length});
    return spans;
}

class RawDiskLogic : public testing::Test {
protected:
    // Resets the shared fake, so each test starts with an empty log, no written bytes and every
    // status at success. The disk looks opened with 512-byte sectors without a call to DiskOpen.
    void SetUp() override
    {
        fakeNt = FakeNt{};
        disk = BoxDisk{};
        disk.handle = kOpenHandle;
        disk.geometry.BytesPerSector = 512;
    }
    BoxDisk disk{};
};

struct ReadCase {
    const char *what;
    uint32_t sectorSize;
    uint64_t offset;
    uint32_t length;
    Span expected;
};

TEST_F(RawDiskLogic, ReadCoversWholeSectorsAndReturnsTheAskedBytes)
{
    // The expected spans start at the sector that holds the offset. They are as long as the length
    // rounded up to whole sectors, plus one more sector when the offset is not aligned. For
    // example, 1000 and 100 give a start of 512 and a length of 512 + 512 = 1024. With 4096-byte
    // sectors, 5000 and 100 give a start of 4096 and a length of 4096 + 4096 = 8192.
    const ReadCase cases[] = {
        {"unaligned head and tail", 512, 1000, 100, {512, 1024}},
        {"head 100 + 412 bytes spans two sectors", 512, 100, 412, {0, 1024}},
        {"aligned sector", 512, 512, 512, {512, 512}},
        {"one byte past a sector", 512, 0, 513, {0, 1024}},
        {"LBA 0x1000000 keeps the upper bits", 512, 0x200000000ull, 512, {0x200000000ull, 512}},
        {"unaligned above 4 GiB", 512, 0x100000000ull - 3, 10, {0x100000000ull - 512, 1024}},
        {"4096-byte sectors", 4096, 5000, 100, {4096, 8192}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakeNt.log.clear();
        disk.geometry.BytesPerSector = c.sectorSize;
        // One extra 0xEE guard byte shows that nothing is copied past the asked length.
        std::vector<uint8_t> buffer(c.length + 1, 0xEE);
        ASSERT_EQ(DiskRead(&disk, c.offset, c.length, buffer.data()), STATUS_SUCCESS);
        EXPECT_EQ(Transfers(FakeCall::Read), std::vector<Span>{c.expected});
        EXPECT_EQ(fakeNt.Count(FakeCall::Write), 0u);
        for (uint32_t i = 0; i < c.length; ++i)
            ASSERT_EQ(buffer[i], FakeNt::Pattern(c.offset + i)) << "byte " << i;
        EXPECT_EQ(buffer[c.length], 0xEE);  // nothing past the length
    }
}

struct WriteCase {
    const char *what;
    uint64_t offset;
    uint32_t length;
    std::vector<Span> reads;
    Span write;
};

TEST_F(RawDiskLogic, WritePreReadsOnlyPartialSectors)
{
    // A pre-read happens only when the offset or the length is not whole sectors. Its span and the
    // write span follow the read rule: 100 and 412 end on a sector boundary, yet they still read
    // and write {0, 1024}.
    const WriteCase cases[] = {
        {"10 bytes at 5", 5, 10, {{0, 1024}}, {0, 1024}},
        {"whole sectors", 1024, 1024, {}, {1024, 1024}},
        {"aligned start, partial length", 512, 100, {{512, 512}}, {512, 512}},
        {"head 100 + 412 bytes", 100, 412, {{0, 1024}}, {0, 1024}},
        {"whole sector above 4 GiB", 0x200000000ull, 512, {}, {0x200000000ull, 512}},
        {"unaligned across 4 GiB",
         0x100000000ull - 3,
         10,
         {{0x100000000ull - 512, 1024}},
         {0x100000000ull - 512, 1024}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakeNt.log.clear();
        fakeNt.written.clear();
        std::vector<uint8_t> data(c.length);
        for (uint32_t i = 0; i < c.length; ++i)
            data[i] = static_cast<uint8_t>(~FakeNt::Pattern(c.offset + i));
        ASSERT_EQ(DiskWrite(&disk, c.offset, c.length, data.data()), STATUS_SUCCESS);
        EXPECT_EQ(Transfers(FakeCall::Read), c.reads);
        EXPECT_EQ(Transfers(FakeCall::Write), std::vector<Span>{c.write});
        // The span holds the new bytes and, around them, what was there.
        for (uint64_t at = c.write.offset; at < c.write.offset + c.write.length; ++at) {
            bool inside = at >= c.offset && at < c.offset + c.length;
            uint8_t expected = inside ? data[at - c.offset] : FakeNt::Pattern(at);
            ASSERT_EQ(fakeNt.ByteAt(at), expected) << "offset " << at;
        }
    }
}

// Whole sectors at a sector offset from or into a sector-aligned buffer move
// straight between the caller's buffer and the platform; any other mix goes
// through a transfer buffer of the layer's own.
struct DirectCase {
    const char *what;
    uint32_t sectorSize;
    uint64_t offset;
    uint32_t length;
    uint32_t bufferShift;  // bytes past a page boundary
    bool straight;
    bool preRead;  // a write must read the covering sectors first
};

// A transfer goes straight only when the offset, the length and the buffer address are all
// multiples of the sector size. With 4096-byte sectors, a buffer 512 bytes past a page bounces;
// with 512-byte sectors, the same shift does not.
constexpr DirectCase kDirectCases[] = {
    {"aligned range, aligned buffer", 512, 1024, 1024, 0, true, false},
    {"aligned buffer off a page", 512, 1024, 512, 512, true, false},
    {"above 4 GiB", 512, 0x200000000ull, 512, 0, true, false},
    {"4096-byte sectors, page-aligned buffer", 4096, 8192, 4096, 0, true, false},
    {"4096-byte sectors, buffer on 512 only", 4096, 8192, 4096, 512, false, false},
    {"aligned range, buffer off by 8", 512, 1024, 1024, 8, false, false},
    {"aligned offset, partial length", 512, 512, 100, 0, false, true},
    {"unaligned offset, whole-sector length", 512, 100, 512, 0, false, true},
};

// Three aligned pages leave room for the largest shift, a 4096-byte transfer and the guard byte.
struct alignas(4096) PageBuffer {
    uint8_t bytes[3 * 4096];
};

// Returns the buffer of the first logged call of this kind, or null when there is none.
const void *HandedBuffer(FakeCall call)
{
    for (const auto &record : fakeNt.log)
        if (record.call == call)
            return record.buffer;
    return nullptr;
}

TEST_F(RawDiskLogic, AlignedTransfersUseTheCallersBuffer)
{
    PageBuffer page{};
    for (const auto &c : kDirectCases) {
        SCOPED_TRACE(c.what);
        disk.geometry.BytesPerSector = c.sectorSize;
        uint8_t *buffer = page.bytes + c.bufferShift;

        fakeNt.log.clear();
        fakeNt.written.clear();
        std::fill(std::begin(page.bytes), std::end(page.bytes), 0xEE);
        ASSERT_EQ(DiskRead(&disk, c.offset, c.length, buffer), STATUS_SUCCESS);
        ASSERT_EQ(fakeNt.Count(FakeCall::Read), 1u);
        EXPECT_EQ(HandedBuffer(FakeCall::Read) == buffer, c.straight);
        for (uint32_t i = 0; i < c.length; ++i)
            ASSERT_EQ(buffer[i], FakeNt::Pattern(c.offset + i)) << "byte " << i;
        EXPECT_EQ(buffer[c.length], 0xEE);

        fakeNt.log.clear();
        for (uint32_t i = 0; i < c.length; ++i)
            buffer[i] = static_cast<uint8_t>(~FakeNt::Pattern(c.offset + i));
        ASSERT_EQ(DiskWrite(&disk, c.offset, c.length, buffer), STATUS_SUCCESS);
        EXPECT_EQ(fakeNt.Count(FakeCall::Read), c.preRead ? 1u : 0u);
        ASSERT_EQ(fakeNt.Count(FakeCall::Write), 1u);
        EXPECT_EQ(HandedBuffer(FakeCall::Write) == buffer, c.straight);
        for (uint32_t i = 0; i < c.length; ++i)
            ASSERT_EQ(fakeNt.ByteAt(c.offset + i), buffer[i]) << "byte " << i;
        // A bounced transfer's own buffer is aligned for the device.
        if (!c.straight) {
            const auto handed = reinterpret_cast<uintptr_t>(HandedBuffer(FakeCall::Write));
            EXPECT_EQ(handed % c.sectorSize, 0u);
        }
    }
}

TEST_F(RawDiskLogic, AlignedTransfersNeedNoHeapAndPassFailures)
{
    PageBuffer page{};
    // The same failure status is used for reads and writes, so both must hand it back unchanged.
    const NTSTATUS ioError = NtStatus(0xC000009C);
    // Straight transfers make no allocation, so both succeed and the hook stays armed for the
    // bounced read at the end.
    DiskFailNextAllocation();
    EXPECT_EQ(DiskRead(&disk, 512, 1024, page.bytes), STATUS_SUCCESS);
    EXPECT_EQ(DiskWrite(&disk, 512, 1024, page.bytes), STATUS_SUCCESS);
    fakeNt.readStatus = ioError;
    fakeNt.writeStatus = ioError;
    fakeNt.log.clear();
    EXPECT_EQ(DiskRead(&disk, 512, 1024, page.bytes), ioError);
    EXPECT_EQ(DiskWrite(&disk, 512, 1024, page.bytes), ioError);
    ASSERT_EQ(fakeNt.log.size(), 2u);  // one try each, nothing around it
    EXPECT_EQ(fakeNt.log[0].buffer, page.bytes);
    EXPECT_EQ(fakeNt.log[1].buffer, page.bytes);
    // The hook is still armed: only a bounced transfer allocates.
    EXPECT_EQ(DiskRead(&disk, 1000, 100, page.bytes), STATUS_INSUFFICIENT_RESOURCES);
}

// When the transfer buffer cannot be had, the call fails before any platform call and the caller's
// buffer is left as it was.
TEST_F(RawDiskLogic, NoHeapTouchesNeitherDeviceNorBuffer)
{
    std::vector<uint8_t> buffer(100, 0x5A);
    DiskFailNextAllocation();
    EXPECT_EQ(DiskRead(&disk, 1000, 100, buffer.data()), STATUS_INSUFFICIENT_RESOURCES);
    DiskFailNextAllocation();
    EXPECT_EQ(DiskWrite(&disk, 5, 10, buffer.data()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(fakeNt.log.empty());
    EXPECT_EQ(buffer, std::vector<uint8_t>(100, 0x5A));
    // The hook fails one allocation only.
    EXPECT_EQ(DiskRead(&disk, 1000, 100, buffer.data()), STATUS_SUCCESS);
}

TEST_F(RawDiskLogic, TransferFailuresPassTheStatusAndKeepState)
{
    const NTSTATUS ioError = NtStatus(0xC000009C);
    std::vector<uint8_t> buffer(512, 0x5A);

    fakeNt.readStatus = ioError;
    EXPECT_EQ(DiskRead(&disk, 1000, 100, buffer.data()), ioError);
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x5A));
    // The write at 5 needs a pre-read, and that read fails. The write returns the read's status
    // and never reaches the platform write.
    EXPECT_EQ(DiskWrite(&disk, 5, 10, buffer.data()), ioError);  // failed pre-read
    EXPECT_EQ(fakeNt.Count(FakeCall::Write), 0u);

    fakeNt.readStatus = STATUS_SUCCESS;
    fakeNt.writeStatus = ioError;
    fakeNt.log.clear();
    EXPECT_EQ(DiskWrite(&disk, 1024, 512, buffer.data()), ioError);
    EXPECT_EQ(fakeNt.Count(FakeCall::Write), 1u);  // no retry
}

TEST_F(RawDiskLogic, UnusableSectorSizeOrSpanIsRefusedUntouched)
{
    std::vector<uint8_t> buffer(16, 0x5A);
    // Each of these sector sizes is refused before any platform call.
    for (uint32_t sectorSize : {0u, 3u, 520u}) {
        disk.geometry.BytesPerSector = sectorSize;
        EXPECT_EQ(DiskRead(&disk, 0, 16, buffer.data()), STATUS_INVALID_PARAMETER) << sectorSize;
        EXPECT_EQ(DiskWrite(&disk, 0, 16, buffer.data()), STATUS_INVALID_PARAMETER) << sectorSize;
    }
    disk.geometry.BytesPerSector = 512;
    // The rounded span would not fit 32 bits.
    EXPECT_EQ(DiskRead(&disk, 1, UINT32_MAX - 600, buffer.data()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DiskWrite(&disk, 0, UINT32_MAX, buffer.data()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(fakeNt.log.empty());
    EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0x5A));
}

TEST_F(RawDiskLogic, OpenBuildsThePathAndPassesTheOpenArguments)
{
    const struct {
        const char *name;
        const char *path;
    } cases[] = {
        {"0xecbfffce", "\\DosDevices\\0xecbfffce"},
        {"\\Device\\Harddisk1\\Partition0", "\\Device\\Harddisk1\\Partition0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BoxDisk opened{};
        StdoutCapture out;
        ASSERT_EQ(DiskOpen(&opened, c.name), STATUS_SUCCESS);
        EXPECT_EQ(out.Stop(), "");
        EXPECT_EQ(opened.handle, kOpenHandle);
        const FakeCreateArgs &a = fakeNt.lastCreate;
        EXPECT_EQ(a.path, c.path);
        EXPECT_EQ(a.access, 0xC0100000u);
        EXPECT_EQ(a.objectFlags, OBJ_CASE_INSENSITIVE);
        EXPECT_EQ(a.rootDirectory, nullptr);
        EXPECT_EQ(a.securityDescriptor, nullptr);
        EXPECT_EQ(a.allocationSize, nullptr);
        EXPECT_EQ(a.fileAttributes, FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(a.shareAccess, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(a.disposition, FILE_OPEN);
        EXPECT_EQ(a.options, FILE_SYNCHRONOUS_IO_NONALERT);
        EXPECT_EQ(a.eaBuffer, nullptr);
        EXPECT_EQ(a.eaLength, 0u);
    }
}

TEST_F(RawDiskLogic, OpenFailuresPrintTheirMessageAndKeepTheHandle)
{
    const HANDLE previous = reinterpret_cast<HANDLE>(0x1234);
    const struct {
        const char *what;
        NTSTATUS service;
        NTSTATUS ioStatus;
        const char *message;
    } cases[] = {
        {"service fails", NtStatus(0xC0000034), STATUS_SUCCESS,
         "disk: Create system service failed status = 0xc0000034\n"},
        {"status block fails", STATUS_SUCCESS, NtStatus(0xC0000022), "disk: Create failed with status = 0xc0000022\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakeNt.createStatus = c.service;
        fakeNt.createIoStatus = c.ioStatus;
        // Tried with an empty handle and with one already set, to show that a failed open writes
        // neither.
        for (HANDLE before : {HANDLE{nullptr}, previous}) {
            BoxDisk opened{};
            opened.handle = before;
            StdoutCapture out;
            EXPECT_EQ(DiskOpen(&opened, kBoxDosDeviceName), c.service);
            EXPECT_EQ(out.Stop(), c.message);
            EXPECT_EQ(opened.handle, before);
        }
    }
}

TEST_F(RawDiskLogic, OpenPathLimitIs256Characters)
{
    BoxDisk opened{};
    // "\DosDevices\" is 12 characters, so 244 more make a path of exactly 256. One more character
    // is refused with STATUS_NAME_TOO_LONG and the service message, before any platform call.
    const std::string longest(256 - 12, 'n');  // with "\DosDevices\" exactly 256
    EXPECT_EQ(DiskOpen(&opened, longest.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(fakeNt.lastCreate.path.size(), 256u);

    fakeNt.log.clear();
    BoxDisk refused{};
    const std::string tooLong = longest + "n";
    StdoutCapture out;
    EXPECT_EQ(DiskOpen(&refused, tooLong.c_str()), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(out.Stop(), "disk: Create system service failed status = 0xc0000106\n");
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_TRUE(fakeNt.log.empty());
}

TEST_F(RawDiskLogic, CloseCallsThePlatformOnlyForAHandle)
{
    // The close status is set to fail, but with no handle the platform is not called and the
    // result is success.
    BoxDisk none{};
    fakeNt.closeStatus = NtStatus(0xC0000008);
    EXPECT_EQ(DiskClose(&none), STATUS_SUCCESS);
    EXPECT_TRUE(fakeNt.log.empty());

    EXPECT_EQ(DiskClose(&disk), NtStatus(0xC0000008));  // the close's own status
    ASSERT_EQ(fakeNt.log.size(), 1u);
    EXPECT_EQ(fakeNt.log[0].call, FakeCall::Close);
    EXPECT_EQ(fakeNt.log[0].handle, kOpenHandle);
    EXPECT_EQ(disk.handle, kOpenHandle);
}

TEST_F(RawDiskLogic, GeometryThenPartitionInformation)
{
    fakeNt.geometry.BytesPerSector = 512;
    fakeNt.geometry.SectorsPerTrack = 63;
    fakeNt.partition.PartitionLength.QuadPart = 1 << 20;
    fakeNt.partition.RecognizedPartition = 1;
    EXPECT_EQ(DiskGetGeometry(&disk), STATUS_SUCCESS);
    EXPECT_EQ(disk.geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(disk.partitionInfo.PartitionLength.QuadPart, 1 << 20);
    ASSERT_EQ(fakeNt.log.size(), 2u);
    // Geometry is queried first, then partition information. The output lengths of 24 and 32 bytes
    // are the sizes of DISK_GEOMETRY and PARTITION_INFORMATION.
    EXPECT_EQ(fakeNt.log[0].code, IOCTL_DISK_GET_DRIVE_GEOMETRY);
    EXPECT_EQ(fakeNt.log[0].length, 24u);
    EXPECT_EQ(fakeNt.log[1].code, IOCTL_DISK_GET_PARTITION_INFO);
    EXPECT_EQ(fakeNt.log[1].length, 32u);

    // Gone: the geometry query fails and the partition record stays.
    fakeNt.log.clear();
    // A failed geometry query ends the call there: the partition query is not sent, so the changed
    // length of 99 never reaches the disk.
    fakeNt.geometryStatus = NtStatus(0xC000000E);
    fakeNt.partition.PartitionLength.QuadPart = 99;
    EXPECT_EQ(DiskGetGeometry(&disk), NtStatus(0xC000000E));
    EXPECT_EQ(fakeNt.log.size(), 1u);
    EXPECT_EQ(disk.partitionInfo.PartitionLength.QuadPart, 1 << 20);

    // The partition query fails after the geometry was refreshed.
    fakeNt.geometryStatus = STATUS_SUCCESS;
    // Here the geometry is refreshed before the partition query fails, and the partition record
    // keeps its old value.
    fakeNt.partitionStatus = NtStatus(0xC0000010);
    fakeNt.geometry.SectorsPerTrack = 32;
    EXPECT_EQ(DiskGetGeometry(&disk), NtStatus(0xC0000010));
    EXPECT_EQ(disk.geometry.SectorsPerTrack, 32u);
    EXPECT_EQ(disk.partitionInfo.PartitionLength.QuadPart, 1 << 20);
}

TEST_F(RawDiskLogic, LockAndUnlockSendTheirControlsAndPrintFailures)
{
    StdoutCapture out;
    EXPECT_EQ(DiskLockVolume(&disk), STATUS_SUCCESS);
    EXPECT_EQ(DiskUnlockVolume(&disk), STATUS_SUCCESS);
    EXPECT_EQ(out.Stop(), "");
    ASSERT_EQ(fakeNt.log.size(), 2u);
    EXPECT_EQ(fakeNt.log[0].code, FSCTL_LOCK_VOLUME);
    EXPECT_EQ(fakeNt.log[1].code, FSCTL_UNLOCK_VOLUME);
    EXPECT_EQ(fakeNt.log[0].length, 0u);  // no buffers
    EXPECT_EQ(fakeNt.log[1].length, 0u);

    fakeNt.lockStatus = NtStatus(0xC0000010);
    fakeNt.unlockStatus = NtStatus(0xC000002A);
    StdoutCapture failures;
    EXPECT_EQ(DiskLockVolume(&disk), NtStatus(0xC0000010));
    EXPECT_EQ(DiskUnlockVolume(&disk), NtStatus(0xC000002A));
    // The lock message carries the status in hex and its name; the unlock message carries neither.
    EXPECT_EQ(failures.Stop(),
              "disk: Error when locking volume: Status = c0000010h STATUS_INVALID_DEVICE_REQUEST...\n"
              "disk: Error when unlocking volume ...\n");
}

TEST_F(RawDiskLogic, FlushIsOnePlatformFlushOfTheHandle)
{
    StdoutCapture out;
    EXPECT_EQ(DiskFlushVolume(&disk), STATUS_SUCCESS);
    // A failed flush returns the platform status and prints nothing, unlike lock and unlock.
    fakeNt.flushStatus = NtStatus(0xC0000185);
    EXPECT_EQ(DiskFlushVolume(&disk), NtStatus(0xC0000185));
    EXPECT_EQ(out.Stop(), "");
    ASSERT_EQ(fakeNt.log.size(), 2u);
    for (const FakeCallRecord &call : fakeNt.log) {
        EXPECT_EQ(call.call, FakeCall::Flush);
        EXPECT_EQ(call.handle, disk.handle);
    }
}

}  // namespace
