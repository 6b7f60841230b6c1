// Every box file system operation that writes reports a write that the disk
// refused with 7, so that a transfer can tell it: marks, record info, the
// create, the store, the delete and the free bitmap's write-back. The guide
// sector's write keeps the result 0 that its operation always gives.
#include <functional>

#include <gtest/gtest.h>

#include "tests/faults/fault_bench.h"
#include "vfs/vfs_state.h"

namespace {

MarkEntry Mark(uint32_t type, uint32_t infoNbr)
{
    MarkEntry m{};
    m.type = type;
    m.InfoNbr = infoNbr;
    return m;
}

TEST(WriteFailures, AreReportedByEveryWritingOperation)
{
    FaultBench bench(BenchLayouts().front());
    std::vector<uint8_t> block = FaultBench::PcBlock("W", 1);
    SetBlockMarkIndex(block.data(), 0);
    struct Case {
        const char *label;
        std::function<int(VfsFile *f)> op;  // runs on a freshly created file holding one block
        int expected;
    };
    const std::vector<Case> cases = {
        {"VFS_PutMark",
         [](VfsFile *f) {
             MarkEntry m = Mark(kMarkTypeEnd, 1);
             return VFS_PutMark(f->dirIndex, 1, &m);
         },
         VFS_ERR_DISK},
        {"VFS_SetMarkInfo at the end of the list",
         [](VfsFile *f) {
             MarkEntry m = Mark(kMarkTypeOrdinary, 1);
             return VFS_SetMarkInfo(f->dirIndex, &m);
         },
         VFS_ERR_DISK},
        {"VFS_SetRecordInfo",
         [](VfsFile *f) {
             MarkEntry m = Mark(kMarkTypeEnd, 1);
             m.endCluster = f->writeCluster;
             m.endOffset = f->writeSector * kSectorSize;
             return VFS_SetRecordInfo(&m, 1);
         },
         VFS_ERR_DISK},
        {"VFS_close storing", [](VfsFile *f) { return VFS_close(f, VFS_CLOSE_STORE); }, VFS_ERR_DISK},
        {"VFS_close deleting", [](VfsFile *f) { return VFS_close(f, VFS_CLOSE_DELETE); }, VFS_ERR_DISK},
        {"VFS_FlushFreeBitmap", [](VfsFile *) { return VFS_FlushFreeBitmap(); }, VFS_ERR_DISK},
        {"VFS_open creating another file",
         [](VfsFile *) {
             VfsFile *g = nullptr;
             return VFS_open(&g, "Zweite", VFS_OPEN_CREATE);
         },
         VFS_ERR_DISK},
        {"VFS_PutEventInfo", [&](VfsFile *f) { return VFS_PutEventInfo(f->dirIndex, block.data()); }, VFS_OK},
    };
    for (const Case &c : cases) {
        bench.Reset();
        VfsFile *f = nullptr;
        int created = -1;
        int32_t written = 0;
        int result = -1;
        int injected = 0;
        {
            QuietStdout quiet;
            created = VFS_open(&f, "Neu", VFS_OPEN_CREATE);
            int status = -1;
            written = created == VFS_OK ? VFS_write(&f, block.data(), kRecordBlockSize, &status) : 0;
            bench.disk.InjectFault(MemDisk::Fault::Write, 0, true);
            result = created == VFS_OK ? c.op(f) : -1;
            injected = bench.disk.faultsInjected;
            bench.disk.ClearFaults();
        }
        ASSERT_EQ(created, VFS_OK) << c.label;
        ASSERT_EQ(written, static_cast<int32_t>(kRecordBlockSize)) << c.label;
        EXPECT_GT(injected, 0) << c.label;
        EXPECT_EQ(result, c.expected) << c.label;
        bench.CloseOpenSlots();
    }
}

}  // namespace
