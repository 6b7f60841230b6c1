// Hostile inputs to the console converter, end to end: build/morvikui as a
// child process on a small box image, given .rec files, special files and
// arguments that a careless or hostile user might pass. Each run ends within
// a bounded time with the result the program defines or a clear error, never
// a crash, and the box volume stays consistent with its earlier recordings
// unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <QFile>
#include <gtest/gtest.h>

#include "tests/transfer/converter_child.h"
#include "tests/transfer/transfer_fixture.h"
#include "transfer/transfer.h"

namespace {

using namespace std::chrono_literals;

// Whether another user may run the program at all: every directory on its
// path searchable and the file executable by others (a checkout in a private
// temporary directory is not).
bool OthersCanRunTheProgram()
{
    std::filesystem::path p = std::filesystem::absolute(MORVIKUI_EXE);
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        return false;
    for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    return true;
}
constexpr int kExitFailed = 1;

class HostileInputTest : public TransferTest {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);  // a feeder whose reader is gone gets EPIPE instead
        // Readable for the unprivileged runs.
        chmod(tmp_.Path("").c_str(), 0755);
    }

    // A small box volume with recordings at indexes 0 and 2.
    std::string Box(const std::string &name = "box.img", uint32_t clusters = 256)
    {
        BoxImageParams p = SmallVolume();
        p.clusters = clusters;
        p.recordings = {Recording("Vorher", 2, 0u), Recording("Tagesthemen", 3, 2u)};
        const std::string path = Image(p, name);
        earlier_ = Recordings(path);
        return path;
    }

    std::map<std::string, std::vector<uint8_t>> Recordings(const std::string &image)
    {
        std::map<std::string, std::vector<uint8_t>> all;
        const ImageIo io = FileIo(image);
        const std::optional<BoxVolumeView> v = ReadBoxVolume(io);
        for (uint32_t i = 0; v && i < v->info.RootEntrys; ++i) {
            const std::optional<VfsDirEntry> e = ReadDirEntry(io, *v, i);
            if (e && e->state == kDirStateUsed)
                all[EntryName(*e)] = ReadFileContent(io, *v, *e);
        }
        return all;
    }

    // The volume is consistent and holds its earlier recordings unchanged.
    void ExpectVolumeIntact(const std::string &image, const std::string &label)
    {
        EXPECT_EQ(CheckBoxVolume(FileIo(image)), std::vector<std::string>{}) << label;
        const std::map<std::string, std::vector<uint8_t>> now = Recordings(image);
        for (const auto &[name, content] : earlier_) {
            const auto it = now.find(name);
            EXPECT_TRUE(it != now.end() && it->second == content) << label << ": " << name << " changed";
        }
    }

    // The recordings that a run added to the volume.
    std::map<std::string, std::vector<uint8_t>> Added(const std::string &image)
    {
        std::map<std::string, std::vector<uint8_t>> added = Recordings(image);
        for (const auto &[name, content] : earlier_)
            added.erase(name);
        return added;
    }

    static std::vector<std::vector<uint8_t>> Blocks(const std::vector<uint32_t> &recNbrs)
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (size_t i = 0; i < recNbrs.size(); ++i)
            blocks.push_back(MakeBlock(recNbrs[i], static_cast<uint32_t>(10 * (i + 1)), static_cast<uint32_t>(i + 1)));
        return blocks;
    }

    // The stream bytes of the stored blocks equal those of the given ones.
    static bool SameBlocks(const std::vector<uint8_t> &stored, const std::vector<std::vector<uint8_t>> &blocks)
    {
        if (stored.size() != blocks.size() * kRecordBlockSize)
            return false;
        for (size_t i = 0; i < blocks.size(); ++i)
            if (std::memcmp(stored.data() + i * kRecordBlockSize, blocks[i].data(),
                            kTrailerOffset + TRAILER_markIndex) != 0)
                return false;
        return true;
    }

    std::map<std::string, std::vector<uint8_t>> earlier_;
};

// ---------------------------------------------------------------- .rec inputs

TEST_F(HostileInputTest, RecFilesAndSpecialFiles)
{
    const std::string head = RecFile({});
    std::string wrongHead = head;
    wrongHead[0] = 'X';
    struct Case {
        const char *label;
        std::function<std::string(const std::string &dir)> input;  // makes the input, returns its path
        int status;
        const char *message;
        std::optional<std::vector<uint32_t>> stored;  // RecNbrs of the blocks stored
    };
    auto file = [](std::string bytes) {
        return [bytes](const std::string &dir) {
            const std::string path = dir + "/input.rec";
            WriteFileBytes(path, bytes);
            return path;
        };
    };
    auto recOf = [&](const std::vector<uint32_t> &recNbrs, const std::string &tail = "") {
        return file(RecFile(Blocks(recNbrs)) + tail);
    };
    const std::vector<Case> cases = {
        {"empty", file(""), kExitFailed, "\n wrong type!!!", std::nullopt},
        {"shorter than the head", file(head.substr(0, 1000)), kExitFailed, "\n wrong type!!!", std::nullopt},
        {"wrong head", file(wrongHead + RecFile(Blocks({1})).substr(kKvFatHeadSize)), kExitFailed, "\n wrong type!!!",
         std::nullopt},
        {"partial last block", recOf({1, 2}, std::string(kRecordBlockSize - 1, '\x47')), 0, "\n VFS_EOF!!!-> set end",
         std::vector<uint32_t>{1, 2}},
        {"block numbers out of order", recOf({1, 3, 2}), 0, "\n VFS_EOF!!!-> set end", std::vector<uint32_t>{1, 3, 2}},
        {"block numbers repeated", recOf({1, 1, 1}), 0, "\n VFS_EOF!!!-> set end", std::vector<uint32_t>{1, 1, 1}},
        {"block numbers 0", recOf({0, 0}), 0, "\n VFS_EOF!!!-> set end", std::vector<uint32_t>{0, 0}},
        {"RecNbr 0xFFFFFFFF", recOf({0xFFFFFFFF}), 0, "\n VFS_EOF!!!-> set end", std::vector<uint32_t>{0xFFFFFFFF}},
        {"a directory", [](const std::string &dir) { return dir; }, kExitFailed, "\n wrong type!!!", std::nullopt},
        {"/dev/zero", [](const std::string &) { return std::string("/dev/zero"); }, kExitFailed, "\n wrong type!!!",
         std::nullopt},
        {"/dev/null", [](const std::string &) { return std::string("/dev/null"); }, kExitFailed, "\n wrong type!!!",
         std::nullopt},
    };
    std::filesystem::create_directories(tmp_.Path("in"));
    for (const Case &c : cases) {
        const std::string box = Box();
        const std::string input = c.input(tmp_.Path("in"));
        ConverterChild child(tmp_.Path(""), {"store", "0", input}, box);
        const Child r = child.Wait();
        EXPECT_EQ(r.status, c.status) << c.label << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.label << r.out;
        ExpectVolumeIntact(box, c.label);
        const auto added = Added(box);
        if (!c.stored) {
            EXPECT_TRUE(added.empty()) << c.label;
            continue;
        }
        ASSERT_EQ(added.size(), 1u) << c.label;
        EXPECT_TRUE(SameBlocks(added.begin()->second, Blocks(*c.stored))) << c.label;
    }
}

// The window's upload steps on the same hostile block numbers: every block
// goes in, the End mark keeps the mark list in order, the volume stays clean.
TEST_F(HostileInputTest, WindowUploadOfHostileBlockNumbers)
{
    const std::vector<std::vector<uint32_t>> cases = {{1, 3, 2}, {1, 1, 1}, {0, 0}, {1, 2, 0}, {0xFFFFFFFF}, {7}};
    for (const std::vector<uint32_t> &numbers : cases) {
        BoxImageParams p = SmallVolume();
        p.recordings = {Recording("Vorher", 2, 0u)};
        MountImage(p);
        earlier_ = Recordings(imagePath_);
        const std::string rec = tmp_.Path("upload.rec");
        WriteFileBytes(rec, RecFile(Blocks(numbers)));
        QFile file(QString::fromStdString(rec));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        file.seek(kKvFatHeadSize);
        int status = -1;
        {
            StdoutCapture quiet;
            ASSERT_EQ(CreateBoxRecording("Upload"), 0);
            std::vector<char> guide(kGuideSectorSize, 0);
            PutRecordingEventInfo(guide.data());
            for (uint32_t step = 0; step <= numbers.size(); ++step)
                if (WriteRecordBlock(&file, &status) == nullptr)
                    break;
            EXPECT_TRUE(ReleaseBoxDisk());
        }
        const std::string label = "blocks numbered " + std::to_string(numbers.front()) + "...";
        EXPECT_EQ(status, kTransferEnd) << label;
        ExpectVolumeIntact(imagePath_, label);
        const auto added = Added(imagePath_);
        ASSERT_EQ(added.size(), 1u) << label;
        EXPECT_TRUE(SameBlocks(added.begin()->second, Blocks(numbers))) << label;
    }
}

// A FIFO without a writer: the converter waits for one, as any reader of a
// pipe does, with nothing written to the box; an interrupt then ends it and
// leaves the image as it was; a writer that comes gets its stream stored.
TEST_F(HostileInputTest, FifoWaitsForItsWriter)
{
    const std::string fifo = tmp_.Path("pipe.rec");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    std::string box = Box();
    const std::string before = ReadFileBytes(box);
    {
        ConverterChild child(tmp_.Path(""), {"store", "0", fifo}, box);
        EXPECT_TRUE(child.RunsAfter(1000ms)) << "no writer: the converter waits";
        kill(child.Pid(), SIGINT);
        const Child r = child.Wait();
        EXPECT_EQ(r.status, kSignalStatusBase + SIGINT);
        EXPECT_TRUE(ReadFileBytes(box) == before) << "an interrupted wait leaves the image as it was";
    }
    {
        ConverterChild child(tmp_.Path(""), {"store", "0", fifo}, box);
        ASSERT_TRUE(child.RunsAfter(300ms));
        const std::string stream = RecFile(Blocks({1, 2}));
        std::ofstream(fifo, std::ios::binary).write(stream.data(), static_cast<std::streamsize>(stream.size()));
        const Child r = child.Wait();
        EXPECT_EQ(r.status, 0) << r.out;
        ExpectVolumeIntact(box, "fifo");
        const auto added = Added(box);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_TRUE(SameBlocks(added.begin()->second, Blocks({1, 2})));
    }
    {
        box = Box("box2.img");
        ConverterChild child(tmp_.Path(""), {"store", "0", fifo}, box);
        ASSERT_TRUE(child.RunsAfter(300ms));
        close(open(fifo.c_str(), O_WRONLY));  // a writer that closes at once
        const Child r = child.Wait();
        EXPECT_EQ(r.status, kExitFailed);
        EXPECT_NE(r.out.find("\n wrong type!!!"), std::string::npos);
        EXPECT_TRUE(Added(box).empty());
    }
}

// A head followed by an endless stream of zero blocks (as `cat head /dev/zero`
// would give): the store ends when the box volume is full.
TEST_F(HostileInputTest, EndlessInputEndsWhenTheBoxIsFull)
{
    const std::string fifo = tmp_.Path("endless.rec");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string box = Box("small.img", 64);
    ConverterChild child(tmp_.Path(""), {"store", "0", fifo}, box);
    std::atomic<uint64_t> fed{0};
    std::thread feeder([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        const std::string head = RecFile({});
        const std::vector<char> zeros(kRecordBlockSize, 0);
        bool ok = write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        while (ok) {
            ok = write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
            fed += ok ? 1 : 0;
        }
        close(fd);  // EPIPE: the converter closed its end
    });
    const Child r = child.Wait();
    feeder.join();
    EXPECT_EQ(r.status, kExitFailed) << r.out;
    EXPECT_NE(r.out.find("\n disc full !!!!"), std::string::npos);
    ExpectVolumeIntact(box, "endless input");
    const auto added = Added(box);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_GT(added.begin()->second.size(), 0u);
    EXPECT_LT(added.begin()->second.size() / kRecordBlockSize, fed.load());
}

// The input shrinks while the converter stores it: it stores the whole
// blocks that it read before, as at a normal end of its input.
TEST_F(HostileInputTest, InputTruncatedWhileStored)
{
    constexpr uint32_t kBlocks = 200;
    constexpr uint32_t kReadBeforeCut = 3;
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = 64;
    p.clusters = 1200;
    p.recordings = {Recording("Vorher", 2, 0u)};
    const std::string box = Image(p, "big.img");
    earlier_ = Recordings(box);
    std::vector<uint32_t> numbers(kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i)
        numbers[i] = i + 1;
    const std::vector<std::vector<uint8_t>> blocks = Blocks(numbers);
    const std::string input = tmp_.Path("shrinking.rec");
    WriteFileBytes(input, RecFile(blocks));

    ConverterChild child(tmp_.Path(""), {"store", "0", input}, box);
    // Cut the file to half a block behind the converter's read position once
    // it has read a few blocks.
    const auto until = std::chrono::steady_clock::now() + kConverterRunLimit;
    uint64_t cutAt = 0;
    while (cutAt == 0 && std::chrono::steady_clock::now() < until && child.RunsAfter(0ms)) {
        for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(child.Pid()) + "/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec) != input)
                continue;
            std::ifstream info("/proc/" + std::to_string(child.Pid()) + "/fdinfo/" + fd.path().filename().string());
            std::string key;
            uint64_t pos = 0;
            info >> key >> pos;
            if (pos >= kKvFatHeadSize + uint64_t{kReadBeforeCut} * kRecordBlockSize) {
                cutAt = pos + kRecordBlockSize / 2;
                std::filesystem::resize_file(input, cutAt);
            }
        }
    }
    const Child r = child.Wait();
    ASSERT_NE(cutAt, 0u) << "the converter ended before the cut";
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n VFS_EOF!!!-> set end"), std::string::npos);
    ExpectVolumeIntact(box, "truncated input");
    const auto added = Added(box);
    ASSERT_EQ(added.size(), 1u);
    const size_t stored = added.begin()->second.size() / kRecordBlockSize;
    EXPECT_GE(stored, kReadBeforeCut);
    EXPECT_LT(stored, kBlocks);
    EXPECT_TRUE(
        SameBlocks(added.begin()->second, std::vector<std::vector<uint8_t>>(blocks.begin(), blocks.begin() + stored)));
}

// ---------------------------------------------------------------- arguments

TEST_F(HostileInputTest, IndexesPathsAndOutputPlaces)
{
    const std::string longName(255, 'n');
    const std::string tooLong = tmp_.Path(std::string(300, 'x') + "/" + std::string(5000, 'y'));
    std::filesystem::create_directories(tmp_.Path("readonly"));
    chmod(tmp_.Path("readonly").c_str(), 0555);
    std::filesystem::create_directories(tmp_.Path("a-directory"));
    struct Case {
        const char *label;
        std::vector<std::string> words;
        int status;
        const char *message;
        std::optional<uid_t> user;
        std::optional<uint64_t> outputBytes;  // size of the output file; none: no file is made
    };
    constexpr uint64_t kCopied = 3 * kStreamBytesPerBlock;  // the recording at index 2, bare stream
    const std::vector<Case> cases = {
        {"huge index",
         {"copy", "99999999999999999999", tmp_.Path("o1.ts")},
         kExitFailed,
         "\n VfsIdx 65535 -> ",
         {},
         {}},
        {"index beyond 32 bits, taken modulo 65536",
         {"copy", "4294967298", tmp_.Path("o2.ts")},
         0,
         "\n open file: Tagesthemen",
         {},
         kCopied},
        {"negative index", {"copy", "-70000", tmp_.Path("o3.ts")}, kExitFailed, "\n ERROR get file Info!!!!", {}, {}},
        {"number and letters", {"copy", "2abc", tmp_.Path("o4.ts")}, 0, "\n open file: Tagesthemen", {}, kCopied},
        {"a free entry: the output stays empty",
         {"copy", "1", tmp_.Path("o5.ts")},
         kExitFailed,
         "\nERROR open VfsFile",
         {},
         0},
        {"output name of 255 bytes", {"copy", "2", tmp_.Path(longName)}, 0, "\r Rec -> 3 ", {}, kCopied},
        {"output path beyond the system's limit",
         {"copy", "2", tooLong},
         kExitFailed,
         "\n open output error!!!",
         {},
         {}},
        {"output in a missing directory",
         {"copy", "2", tmp_.Path("missing/o.ts")},
         kExitFailed,
         "\n open output error!!!",
         {},
         {}},
        {"output in a read-only directory",
         {"copy", "2", tmp_.Path("readonly/o.ts")},
         kExitFailed,
         "\n open output error!!!",
         UnprivilegedUser(),
         {}},
        {"output is a directory",
         {"copy", "2", tmp_.Path("a-directory")},
         kExitFailed,
         "\n open output error!!!",
         {},
         {}},
        {"output on a full disk", {"copy", "2", "/dev/full"}, kExitFailed, "\n write error on output file", {}, {}},
        {"input path beyond the system's limit",
         {"store", "0", tooLong},
         kExitFailed,
         "\n open input error!!!",
         {},
         {}},
        {"input name beyond the system's limit for a name",
         {"store", "0", tmp_.Path(longName + ".rec")},
         kExitFailed,
         "\n open input error!!!",
         {},
         {}},
    };
    for (const Case &c : cases) {
        if (c.user && !OthersCanRunTheProgram())
            continue;  // the program lies where only root reaches it
        const std::string box = Box();
        chmod(box.c_str(), 0666);
        ConverterChild child(tmp_.Path(""), c.words, box, c.user);
        const Child r = child.Wait();
        EXPECT_EQ(r.status, c.status) << c.label << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.label << r.out;
        ExpectVolumeIntact(box, c.label);
        EXPECT_TRUE(Added(box).empty()) << c.label;
        if (c.words[0] != "copy" || c.words[2] == "/dev/full" || c.words[2] == tmp_.Path("a-directory"))
            continue;
        std::error_code ec;
        if (c.outputBytes)
            EXPECT_EQ(std::filesystem::file_size(c.words[2], ec), *c.outputBytes) << c.label;
        else
            EXPECT_FALSE(std::filesystem::exists(c.words[2], ec)) << c.label;
    }
}

// A box image that the user may not write: the scan cannot open it, so no
// command runs.
TEST_F(HostileInputTest, ReadOnlyBoxImage)
{
    if (UnprivilegedUser() && !OthersCanRunTheProgram())
        GTEST_SKIP() << "the program lies where only root reaches it";
    const std::string box = Box();
    chmod(box.c_str(), 0444);
    const std::string rec = tmp_.Path("one.rec");
    WriteFileBytes(rec, RecFile(Blocks({1})));
    chmod(rec.c_str(), 0644);
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"store", "0", rec}, {"copy", "2", tmp_.Path("out.ts")}}) {
        ConverterChild child(tmp_.Path(""), words, box, UnprivilegedUser());
        const Child r = child.Wait();
        EXPECT_EQ(r.status, kExitFailed) << words[0] << r.out;
        EXPECT_TRUE(r.out.ends_with("\n activate box at first !!!!!!!!")) << words[0] << r.out;
    }
    ExpectVolumeIntact(box, "read-only image");
    EXPECT_TRUE(Added(box).empty());
}

}  // namespace
