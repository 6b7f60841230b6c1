// Crash consistency: the in-memory disk drops every write after the n-th, as
// a pulled cable or a power cut would, for every n over an upload that is
// stored and over an upload that is cancelled (its delete). After a remount
// the recording stored before stays unchanged and a following store is right
// and leaves the recordings unchanged (FaultBench::CheckAfterFault).
#include <gtest/gtest.h>

#include "tests/faults/fault_bench.h"
#include "tests/faults/fault_findings.h"

namespace {

constexpr uint32_t kUploadBlocks = 3;
constexpr uint32_t kCancelAfterBlocks = 2;
constexpr char kUploadName[] = "Upload";

// The areas of the writes that the fault-free run made, in order.
std::string WriteOrder(FaultBench &bench, const std::string &label)
{
    std::string text = label + ", writes in order:";
    std::string last;
    int repeated = 0;
    for (size_t i = 0; i <= bench.disk.writes.size(); ++i) {
        const std::string area =
            i < bench.disk.writes.size() ? bench.AreaOf(bench.disk.writes[i].offset / kSectorSize) : "";
        const bool data = area.rfind("cluster ", 0) == 0 && area.find("bitmap") == std::string::npos;
        const std::string kind = data ? "data" : area;
        if (kind == last && i < bench.disk.writes.size()) {
            ++repeated;
            continue;
        }
        if (!last.empty())
            text += " " + std::to_string(i - 1 - repeated) + (repeated ? "-" + std::to_string(i - 1) : "") + ":" + last;
        last = kind;
        repeated = 0;
    }
    return text;
}

void CutPowerAtEveryWrite(std::optional<uint32_t> cancelAfter)
{
    FindingLog log;
    for (const BenchLayout &layout : BenchLayouts()) {
        FaultBench bench(layout);
        bench.Reset();
        const RecordingView earlier = *bench.View(kEarlierName);
        bench.Upload(kUploadName, kUploadBlocks, cancelAfter);
        const size_t writes = bench.disk.writes.size();
        ASSERT_GT(writes, 0u) << layout.label;
        log.AddContext(WriteOrder(bench, layout.label));
        for (int n = 0; n < static_cast<int>(writes); ++n) {
            bench.Reset();
            bench.disk.InjectFault(MemDisk::Fault::PowerCut, n, true);
            bench.Upload(kUploadName, kUploadBlocks, cancelAfter);
            const int dropped = bench.disk.faultsInjected;
            bench.disk.ClearFaults();
            const std::string where = std::string(layout.label) + ", power cut before write " + std::to_string(n) +
                " (" + bench.AreaOf(bench.disk.writes[static_cast<size_t>(n)].offset / kSectorSize) + ")";
            ASSERT_GT(dropped, 0) << where;
            for (const Finding &f : bench.CheckAfterFault(earlier))
                log.Add(where, f);
        }
    }
    log.Report();
}

TEST(CrashConsistency, PowerCutAtEveryWriteOfAStoredUpload) { CutPowerAtEveryWrite(std::nullopt); }

TEST(CrashConsistency, PowerCutAtEveryWriteOfACancelledUpload) { CutPowerAtEveryWrite(kCancelAfterBlocks); }

}  // namespace
