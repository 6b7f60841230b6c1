// Bench of the fault tests: a box volume on the in-memory disk, mounted by the
// box file system, and the window's transfers run through the real transfer
// steps (transfer_steps.cpp linked against the in-memory disk). Results are
// read back with the test image readers, independently of the box file system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "box_image/box_image.h"
#include "tests/support/mem_disk.h"
#include "tests/support/test_support.h"
#include "vfs/vfs.h"

struct BenchLayout {
    const char *label;
    BoxImageParams params;
};

// Three volume layouts: 16 KiB clusters; 21 KiB clusters (every block ends
// at a cluster's end) with scattered free clusters and a free entry whose old
// cluster bitmap still claims a recording's clusters; 256 KiB clusters with a
// two-sector bitmap. Each holds the recording "Bestand".
std::vector<BenchLayout> BenchLayouts();

inline constexpr char kEarlierName[] = "Bestand";

// What the support readers see of a recording.
struct RecordingView {
    uint32_t dirIndex = 0;
    VfsDirEntry entry{};
    std::vector<uint8_t> content;
    std::vector<MarkEntry> marks;
    std::vector<uint8_t> guide;
    bool operator==(const RecordingView &o) const;
};

// A problem found after a fault. `guarded` ones are mended only by the
// volume guards: a create that leaves no used entry over a cluster bitmap it
// did not write, and a store that takes no cluster that a used entry's
// bitmap claims, whatever the free bitmap says.
struct Finding {
    bool guarded = false;
    std::string what;    // the kind of problem (findings are grouped by it)
    std::string detail;  // what the checker said, where it helps
};

// How a transfer ended, as the window would see it.
struct TransferOutcome {
    bool succeeded = false;  // reported as done: upload status 6, download status 6
    int status = -1;         // the last step's status (or the create's / open's result)
    std::string boxName;     // the upload's box file name
};

class FaultBench {
public:
    explicit FaultBench(const BenchLayout &layout);
    ~FaultBench();
    FaultBench(const FaultBench &) = delete;
    FaultBench &operator=(const FaultBench &) = delete;

    MemDisk disk;

    // A fresh copy of the layout's image, bound and mounted; the log cleared.
    void Reset();
    // Forgets the process's state as the end of the program would (open
    // slots, the transfer's handle), then binds and mounts again.
    bool Remount();
    // Closes open slots without storing, as the window does after a transfer.
    void CloseOpenSlots();

    // The window's upload of a .rec file of `blocks` blocks (create with its
    // Start mark, guide sector, blocks, End mark, record info, store), or its
    // cancel after `cancelAfter` blocks when given.
    TransferOutcome Upload(const std::string &name, uint32_t blocks, std::optional<uint32_t> cancelAfter = {});
    // The window's download of the recording at a directory index: open (with
    // the guide sector), blocks until the end, close. Fills blocks and guide.
    TransferOutcome Download(uint32_t dirIndex, std::vector<std::vector<uint8_t>> *blocks, std::vector<uint8_t> *guide);

    // Reader views (nullopt when the name is not a used entry).
    std::optional<RecordingView> View(const std::string &name);
    // Every used entry that the readers can follow, by name.
    std::map<std::string, RecordingView> AllRecordings();
    // The recording an upload of `blocks` blocks under `name` should leave;
    // empty when it is right, else what is wrong.
    std::string CheckUploaded(const std::string &boxName, const std::string &pcName, uint32_t blocks);
    std::vector<std::string> CheckVolume() { return CheckBoxVolume(disk.image); }

    // After a faulted transfer (the disk healthy again): the volume mounts;
    // the earlier recording is unchanged; the checker finds no cluster owned
    // twice and none of a file shown free, except where a lost last write of
    // the free bitmap leaves it stale; a following store is correct and leaves
    // every recording that the remount shows unchanged; deleting what the
    // faulted transfer left and storing again still leaves the earlier
    // recording and the following one unchanged.
    std::vector<Finding> CheckAfterFault(const RecordingView &earlier);
    // Where an LBA lies in the volume (for messages): "directory", "guide
    // sectors", "cluster bitmaps", "free bitmap", "mark lists", "cluster N".
    std::string AreaOf(uint64_t lba) const;

    // The blocks of the .rec file uploaded under a PC name, as in the file.
    static std::vector<uint8_t> PcBlock(const std::string &pcName, uint32_t n);
    static std::string GuideText(const std::string &pcName) { return "Guide of " + pcName; }

private:
    std::string RecPath(const std::string &pcName, uint32_t blocks);

    BoxImageLayout layout_;
    std::vector<uint8_t> pristine_;
    BoxDisk box_{};
    MountState state_{};
    TempDir dir_{"fault-bench"};
};

const char *FaultName(MemDisk::Fault kind);
