// Fault injection over whole transfers: the in-memory disk fails the n-th
// read or the n-th write, or refuses the n-th volume lock, once or from then
// on, for every n over the window's upload and over its download, on each
// bench layout. A transfer reported as done must be right; after any fault
// the volume stays safe for the recordings on it (FaultBench::CheckAfterFault).
#include <gtest/gtest.h>

#include "tests/faults/fault_bench.h"
#include "tests/faults/fault_findings.h"
#include "transfer/transfer.h"

namespace {

constexpr uint32_t kUploadBlocks = 3;
constexpr char kUploadName[] = "Upload";

enum class Transfer { Upload, Download };

struct Run {
    TransferOutcome outcome;
    std::string wrong;  // what a transfer reported as done got wrong; empty when right
};

Run RunTransfer(FaultBench &bench, Transfer transfer, const RecordingView &earlier)
{
    Run run;
    if (transfer == Transfer::Upload) {
        run.outcome = bench.Upload(kUploadName, kUploadBlocks);
        if (run.outcome.succeeded)
            run.wrong = bench.CheckUploaded(run.outcome.boxName, kUploadName, kUploadBlocks);
        return run;
    }
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<uint8_t> guide;
    run.outcome = bench.Download(earlier.dirIndex, &blocks, &guide);
    if (!run.outcome.succeeded)
        return run;
    std::vector<uint8_t> content;
    for (const std::vector<uint8_t> &b : blocks)
        content.insert(content.end(), b.begin(), b.end());
    if (content != earlier.content)
        run.wrong = "downloaded " + std::to_string(blocks.size()) + " blocks that differ from the recording";
    else if (guide != earlier.guide)
        run.wrong = "the downloaded guide sector differs";
    return run;
}

// The operation that the fault met, for the messages.
std::string Target(FaultBench &bench, MemDisk::Fault kind, int n)
{
    const std::vector<MemDiskTransfer> &log = kind == MemDisk::Fault::Read ? bench.disk.reads : bench.disk.writes;
    if (kind == MemDisk::Fault::Lock || n >= static_cast<int>(log.size()))
        return "";
    return " (" + bench.AreaOf(log[static_cast<size_t>(n)].offset / kSectorSize) + ")";
}

void FaultEveryOperation(Transfer transfer)
{
    FindingLog log;
    for (const BenchLayout &layout : BenchLayouts()) {
        FaultBench bench(layout);
        bench.Reset();
        const RecordingView earlier = *bench.View(kEarlierName);
        RunTransfer(bench, transfer, earlier);
        const std::vector<std::pair<MemDisk::Fault, size_t>> counts = {
            {MemDisk::Fault::Read, bench.disk.reads.size()},
            {MemDisk::Fault::Write, bench.disk.writes.size()},
            {MemDisk::Fault::Lock, static_cast<size_t>(bench.disk.locks)},
        };
        ASSERT_GT(counts[0].second, 0u) << layout.label;
        ASSERT_GT(counts[2].second, 0u) << layout.label;
        for (const auto &[kind, count] : counts) {
            for (const bool persistent : {false, true}) {
                for (int n = 0; n < static_cast<int>(count); ++n) {
                    bench.Reset();
                    bench.disk.InjectFault(kind, n, persistent);
                    const Run run = RunTransfer(bench, transfer, earlier);
                    const int injected = bench.disk.faultsInjected;
                    bench.disk.ClearFaults();
                    const std::string where = std::string(layout.label) + ", " +
                        (persistent ? "persistent " : "transient ") + FaultName(kind) + " fault at operation " +
                        std::to_string(n) + Target(bench, kind, n);
                    ASSERT_GT(injected, 0) << where;
                    if (!run.wrong.empty())
                        log.Add(where, {false, "reported as done but " + run.wrong, ""});
                    if (kind == MemDisk::Fault::Write && run.outcome.status == VFS_ERR_DISK)
                        log.Add(where, {false, "a failed write reported as a failed read", ""});
                    // A refused volume lock is only printed: the transfer goes on.
                    if (kind == MemDisk::Fault::Lock && !run.outcome.succeeded)
                        log.Add(
                            where,
                            {false,
                             "a refused lock failed the transfer (status " + std::to_string(run.outcome.status) + ")",
                             ""});
                    for (const Finding &f : bench.CheckAfterFault(earlier))
                        log.Add(where, f);
                }
            }
        }
    }
    log.Report();
}

TEST(FaultInjection, EveryReadWriteAndLockOfAnUpload) { FaultEveryOperation(Transfer::Upload); }

TEST(FaultInjection, EveryReadWriteAndLockOfADownload) { FaultEveryOperation(Transfer::Download); }

}  // namespace
