// Shared helpers of the recording transfer tests: temporary images reached
// through MORVIKUI_HARDDISKS, capture of the Qt debug channel, the converter
// run as a child process.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "box_image/box_image.h"
#include "tests/support/test_support.h"

// Collects the messages of the Qt debug channel while alive.
class QtMessageCapture {
public:
    QtMessageCapture();
    ~QtMessageCapture();
    QtMessageCapture(const QtMessageCapture &) = delete;
    QtMessageCapture &operator=(const QtMessageCapture &) = delete;
    const std::vector<std::string> &Messages() const;
    size_t Count(const std::string &message) const;
};

size_t CountOf(const std::string &text, const std::string &what);

// A small box volume: 16 KiB clusters, 16 root entries, 256 clusters.
BoxImageParams SmallVolume();
// A disk image with a partition table but no box partition.
BoxImageParams NonBoxDisk();
// SmallVolume with recordings at indexes 0 and 2, the second naming a
// cluster bitmap at the first sector past the disk's end: it cannot be read.
BoxImageParams UnreadableClaimVolume();
// A recording of the default fill.
BoxRecording Recording(const std::string &name, uint32_t blocks, std::optional<uint32_t> dirIndex = {});

// Builds params into path so that exactly freeClusters clusters are free
// (the rest marked used), returns the layout.
BoxImageLayout BuildWithFreeClusters(BoxImageParams params, uint32_t freeClusters, const std::string &path);

// The .rec file of the given blocks (full blocks of 150,528 bytes each)
// behind a KvFATHead holding guide.
std::string RecFile(const std::vector<std::vector<uint8_t>> &blocks, const std::string &guide = "");
// A block of the default fill, with its trailer's RecNbr and RecHdTime set.
std::vector<uint8_t> MakeBlock(uint32_t recNbr, uint32_t recHdTime, uint32_t seed = 5);

std::string EntryName(const VfsDirEntry &entry);
std::vector<std::string> UsedNames(const ImageIo &io);

// Sets MORVIKUI_HARDDISKS to the paths, colon-separated.
void SetHarddisks(const std::vector<std::string> &paths);

// While alive, no file that this process writes, nor one written by a child
// started meanwhile, grows beyond `bytes`: a write past it writes what fits,
// then fails with EFBIG (SIGXFSZ is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
};

// An unnamed regular file that cannot be made shorter (a sealed memfd),
// reached by its path in /proc/self/fd here and in child processes.
class UnshrinkableFile {
public:
    UnshrinkableFile();
    ~UnshrinkableFile();
    UnshrinkableFile(const UnshrinkableFile &) = delete;
    UnshrinkableFile &operator=(const UnshrinkableFile &) = delete;
    const std::string &Path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// Base fixture: a temporary directory; releases the disk and closes the
// transfer's box file after each test.
class TransferTest : public ::testing::Test {
protected:
    void TearDown() override;
    std::string Image(const BoxImageParams &params, const std::string &name, BoxImageLayout *layout = nullptr);
    // Builds the image as disk 0 and mounts it through the window's scan.
    void MountImage(const BoxImageParams &params, BoxImageLayout *layout = nullptr);

    TempDir tmp_{"transfer-test"};
    std::string imagePath_;
};
