// Disk faults under the console converter, end to end: a preloaded shim
// fails the n-th write or sync (store) or the n-th read (copy) on the box
// image, once or from then on, for every n. The converter reports every failure in its
// exit status: a run that ends with 0 did all of its work. Afterwards the
// recordings stored before are unchanged and the volume checker finds no
// cluster owned twice (a file's clusters shown free only where the free
// bitmap's write was the one lost).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/transfer/converter_child.h"
#include "tests/transfer/transfer_fixture.h"
#include "transfer/transfer.h"

namespace {

constexpr uint32_t kStoredBlocks = 3;
constexpr int kExitFailed = 1;

class ConverterFaultTest : public TransferTest {
protected:
    // The box image with one recording, a .rec file to store and a copy of
    // the image as it was.
    void SetUp() override
    {
        // The images live in memory where the system has it: every volume
        // unlock of a store syncs the image, some thousand times here.
        if (access("/dev/shm", W_OK) == 0)
            shm_.emplace("converter-faults", "/dev/shm");
        imageDir_ = shm_ ? shm_->Dir() : tmp_.Path("images");
        std::filesystem::create_directories(imageDir_);
        BoxImageParams p = SmallVolume();
        earlier_ = Recording("Vorher", 2, 0u);
        p.recordings = {earlier_};
        AddDeletedRecordingMarks(p, 1);  // the store takes index 1: its create must clear the marks
        pristine_ = imageDir_ + "/pristine.img";
        BuildBoxImageFile(p, pristine_);
        rec_ = tmp_.Path("aufnahme.rec");
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t n = 1; n <= kStoredBlocks; ++n)
            blocks.push_back(MakeBlock(n, 7 * n, n));
        blocks_ = blocks;
        WriteFileBytes(rec_, RecFile(blocks));
    }

    // Runs the converter on a fresh copy of the image with the shim failing
    // transfer `after` of `kind` (none when after < 0); gives the number of
    // such transfers that the run made.
    Child Run(const std::vector<std::string> &words, const char *kind, long after, bool persistent, long *count)
    {
        image_ = imageDir_ + "/box.img";
        std::filesystem::copy_file(pristine_, image_, std::filesystem::copy_options::overwrite_existing);
        const std::string countFile = tmp_.Path("count.txt");
        std::filesystem::remove(countFile);
        std::vector<std::string> env = {
            std::string("LD_PRELOAD=") + IO_FAULT_SHIM,
            "IO_FAULT_FILE=" + image_,
            std::string("IO_FAULT_KIND=") + kind,
            "IO_FAULT_AFTER=" + std::to_string(after),
            std::string("IO_FAULT_PERSISTENT=") + (persistent ? "1" : "0"),
            "IO_FAULT_COUNT_FILE=" + countFile,
            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1",
        };
        ConverterChild child(tmp_.Path(""), words, image_, std::nullopt, env);
        const Child r = child.Wait();
        *count = std::stol("0" + ReadFileBytes(countFile));
        return r;
    }

    // What is wrong with the volume after a run; empty when nothing is.
    std::string VolumeProblems(bool failed)
    {
        const ImageIo io = FileIo(image_);
        const BoxVolumeView v = *ReadBoxVolume(io);
        const std::optional<uint32_t> index = FindDirIndex(io, v, earlier_.name);
        if (!index || ReadFileContent(io, v, *ReadDirEntry(io, v, *index)) != RecordingContent(earlier_))
            return "the earlier recording changed";
        // After a failed run the stored file may lack what was not written
        // (its clusters shown free, its cs above its bitmap's count); after
        // a run that reported success nothing may be amiss.
        for (const std::string &line : CheckBoxVolume(io))
            if (!failed || line.find("is also owned by") != std::string::npos)
                return line;
        return {};
    }

    // The recording that the run stored is complete (a run that ended with
    // 0): the box file that the converter created last, by the name it printed.
    std::string StoredProblems(const std::string &printed)
    {
        const std::string created = "\n create_file -> ";
        const size_t ok = printed.find("\n VFS_open file -> OK!!!!");
        const size_t at = printed.rfind(created, ok);
        if (ok == std::string::npos || at == std::string::npos)
            return "no box file created";
        const size_t from = at + created.size();
        const std::string name = printed.substr(from, printed.find('\n', from) - from);
        const ImageIo io = FileIo(image_);
        const BoxVolumeView v = *ReadBoxVolume(io);
        const std::optional<uint32_t> index = FindDirIndex(io, v, name);
        if (!index)
            return "no stored recording";
        const VfsDirEntry e = *ReadDirEntry(io, v, *index);
        const std::vector<uint8_t> content = ReadFileContent(io, v, e);
        if (content.size() != kStoredBlocks * kRecordBlockSize)
            return "stored " + std::to_string(content.size()) + " bytes";
        for (uint32_t i = 0; i < kStoredBlocks; ++i) {
            const uint8_t *block = content.data() + i * kRecordBlockSize;
            if (std::memcmp(block, blocks_[i].data(), kTrailerOffset + TRAILER_markIndex) != 0)
                return "block " + std::to_string(i + 1) + " differs";
            const bool last = i + 1 == kStoredBlocks;
            if (BlockMarkIndex(block) != (last ? 1 : 0) || BlockMarkFlag(block) != ((last || i == 0) ? 1 : 0))
                return "block " + std::to_string(i + 1) + " has the wrong mark bytes";
        }
        const std::vector<MarkEntry> marks = ReadMarkList(io, v, *index);
        if (marks.size() < 2 || marks[0].type != kMarkTypeStart || marks[1].type != kMarkTypeEnd ||
            marks[1].InfoNbr != kStoredBlocks)
            return "Start and End marks missing";
        return {};
    }

    // Runs the words once for every transfer of kind that the clean run made,
    // with that transfer failing once and from then on, and checks each run.
    void ForEveryFault(const std::vector<std::string> &words, const char *kind, long total,
                       const std::function<void(const Child &, const std::string &)> &check)
    {
        for (const bool persistent : {false, true}) {
            for (long n = 0; n < total; ++n) {
                long count = 0;
                const Child r = Run(words, kind, n, persistent, &count);
                check(r,
                      std::string(persistent ? "persistent" : "transient") + " fault at " + kind + " " +
                          std::to_string(n) + " of " + std::to_string(total));
            }
        }
    }

    BoxRecording earlier_;
    std::vector<std::vector<uint8_t>> blocks_;
    std::optional<TempDir> shm_;
    std::string imageDir_;
    std::string pristine_;
    std::string image_;
    std::string rec_;
};

TEST_F(ConverterFaultTest, EveryFailedWriteOfAStoreFailsIt)
{
    long writes = 0;
    const Child clean = Run({"store", "0", rec_}, "write", -1, false, &writes);
    ASSERT_EQ(clean.status, 0) << clean.out;
    ASSERT_EQ(StoredProblems(clean.out), "");
    ASSERT_GT(writes, 0);
    ForEveryFault({"store", "0", rec_}, "write", writes, [&](const Child &r, const std::string &where) {
        EXPECT_TRUE(r.status == 0 || r.status == kExitFailed) << where << r.out;
        if (r.status == 0) {
            EXPECT_EQ(StoredProblems(r.out), "") << where << ": reported as done";
        } else {
            // A failed write is told apart from a full volume and from a failed read.
            EXPECT_NE(r.out.find("\n box write error!!!"), std::string::npos) << where << r.out;
            EXPECT_EQ(r.out.find("disc full"), std::string::npos) << where << r.out;
            EXPECT_EQ(r.out.find("box read error"), std::string::npos) << where << r.out;
        }
        EXPECT_EQ(VolumeProblems(r.status != 0), "") << where;
    });
}

// A failed sync may have lost any write before it, and the kernel reports it
// to that one sync only: whichever sync of a store fails, the store fails
// with one "box write error".
TEST_F(ConverterFaultTest, EveryFailedSyncOfAStoreFailsIt)
{
    long syncs = 0;
    const Child clean = Run({"store", "0", rec_}, "sync", -1, false, &syncs);
    ASSERT_EQ(clean.status, 0) << clean.out;
    ASSERT_EQ(StoredProblems(clean.out), "");
    ASSERT_GT(syncs, 0);
    ForEveryFault({"store", "0", rec_}, "sync", syncs, [&](const Child &r, const std::string &where) {
        EXPECT_EQ(r.status, kExitFailed) << where << r.out;
        EXPECT_EQ(CountOf(r.out, "\n box write error!!!"), 1u) << where << r.out;
        EXPECT_EQ(VolumeProblems(true), "") << where;
    });
}

TEST_F(ConverterFaultTest, EveryFailedReadOfACopyFailsIt)
{
    const std::string out = tmp_.Path("copy.rec");
    long reads = 0;
    const Child clean = Run({"copy", "0", out, "rec"}, "read", -1, false, &reads);
    ASSERT_EQ(clean.status, 0) << clean.out;
    const std::string expected = ReadFileBytes(out);
    ASSERT_EQ(expected.size(), kKvFatHeadSize + 2 * kRecordBlockSize);
    ASSERT_GT(reads, 0);
    std::filesystem::remove(out);
    ForEveryFault({"copy", "0", out, "rec"}, "read", reads, [&](const Child &r, const std::string &where) {
        EXPECT_TRUE(r.status == 0 || r.status == kExitFailed) << where << r.out;
        if (r.status == 0) {
            EXPECT_TRUE(ReadFileBytes(out) == expected) << where << ": reported as done";
        }
        EXPECT_TRUE(ReadFileBytes(image_) == ReadFileBytes(pristine_)) << where << ": copy changed the box";
        std::filesystem::remove(out);  // the next run starts without it
    });
}

}  // namespace
