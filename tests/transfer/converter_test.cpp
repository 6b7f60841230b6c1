// The console converter end to end: build/morvikui run as a child process
// on image files named by MORVIKUI_HARDDISKS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/platform/temp_image.h"
#include "tests/transfer/transfer_fixture.h"
#include "transfer/transfer.h"

// posix_spawn passes environ, so the child gets the test's environment as Start has just changed
// it.
extern char **environ;

namespace {

// status is -1 when the child never started, otherwise the exit status or 128 plus the signal.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Every run prints kBanner first; help prints it followed by kUsage, as do runs with too few
// words.
const std::string kBanner = "\n***********************************************\n"
                            "**  Selvatrune v2.0                          **\n"
                            "***********************************************\n";
const std::string kUsage = "Parameters Missing !\nFORMAT: command FileIDX {OutputFileName/InputFileName} {outformat}\n";

class ConverterTest : public TransferTest {
protected:
    // A converter run started in the background.
    struct Started {
        pid_t pid = -1;
        std::string outPath;
        std::string errPath;
    };

    // Starts morvikui with the words after the program name; disks become
    // MORVIKUI_HARDDISKS of the child. tag names its output files.
    Started Start(const std::vector<std::string> &words, const std::vector<std::string> &disks,
                  const char *program = MORVIKUI_EXE, const std::string &tag = "")
    {
        // The disk list and the offscreen platform go into the test's own environment, which the
        // spawned child inherits.
        SetHarddisks(disks);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // tag keeps the files of two children apart when they run at once, as with
        // StartHoldingStore's "first".
        Started started{-1, tmp_.Path("stdout" + tag + ".txt"), tmp_.Path("stderr" + tag + ".txt")};
        std::vector<std::string> argvStrings = {program};
        argvStrings.insert(argvStrings.end(), words.begin(), words.end());
        std::vector<char *> argv;
        // argv points into argvStrings, so argvStrings must stay alive until posix_spawn has
        // returned.
        for (std::string &s : argvStrings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens its stdout and stderr files itself, truncating any left by an earlier
        // run with the same tag.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // posix_spawn returns an error number rather than -1, so only 0 means the child exists.
        const int spawned = posix_spawn(&started.pid, program, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Cleared before the result is checked, so a failed start also leaves no disk list for the
        // next run.
        unsetenv("MORVIKUI_HARDDISKS");
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << program;
            started.pid = -1;
        }
        return started;
    }

    // A Started with pid -1 yields status -1 and empty output; Start has already recorded that
    // failure.
    RunResult Finish(const Started &started)
    {
        RunResult r;
        if (started.pid < 0) {
            return r;
        }
        int wstatus = 0;
        // Waits without a time limit, so a hanging converter hangs the test.
        waitpid(started.pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = ReadFileBytes(started.outPath);
        r.err = ReadFileBytes(started.errPath);
        // Under the sanitizers a finding in the child must not pass for a failure status.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        return r;
    }

    // Runs morvikui to its end.
    RunResult Run(const std::vector<std::string> &words, const std::vector<std::string> &disks,
                  const char *program = MORVIKUI_EXE)
    {
        return Finish(Start(words, disks, program));
    }

    // A box volume with free entries before the recording at index 2.
    std::string CopySource(const std::string &name = "box.img", BoxImageLayout *layout = nullptr)
    {
        // "Vorher" sits at index 0 and source_ at index 2, which leaves entry 1 free.
        // CopyIndexWords and CopyRefusesTheBoxDiskAsItsOutput rely on that.
        BoxImageParams p = SmallVolume();
        source_ = Recording("Tagesthemen", 3, 2u);
        source_.guide = "Tagesthemen\n22:15";
        p.recordings = {Recording("Vorher", 1, 0u), source_};
        return Image(p, name, layout);
    }

    // Gives the bytes a copy of source_ should write: blocks 1 to n as DefaultBlockFill makes
    // them. With whole, each is a full record block (the .rec form); without it, only the first
    // kStreamBytesPerBlock bytes of each. For example, Stream(3, false) has 3 *
    // kStreamBytesPerBlock bytes.
    std::string Stream(uint32_t blocks, bool whole)
    {
        std::string bytes;
        std::vector<uint8_t> block(kRecordBlockSize);
        for (uint32_t n = 1; n <= blocks; ++n) {
            DefaultBlockFill(source_, n, block.data());
            bytes.append(reinterpret_cast<const char *>(block.data()), whole ? kRecordBlockSize : kStreamBytesPerBlock);
        }
        return bytes;
    }

    static std::vector<std::string> Problems(const std::string &image) { return CheckBoxVolume(FileIo(image)); }

    BoxRecording source_;
};

// ---------------------------------------------------------------- help and words

TEST_F(ConverterTest, HelpPrintsTheFormatAndTouchesNoDisk)
{
    // The output is exactly banner and usage, with no mount line, which shows the disk was never
    // scanned.
    const RunResult r = Run({"help"}, {CopySource()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + kUsage);
}

TEST_F(ConverterTest, TooFewWordsFailWithoutTouchingADisk)
{
    const std::string box = CopySource();
    // copy and store each need an index and a name: each of these lists lacks at least one of
    // them.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"copy"}, {"copy", "2"}, {"store", "x.rec"}, {"store"}}) {
        const RunResult r = Run(words, {box});
        EXPECT_EQ(r.status, 1) << words[0] << " " << words.size();
        EXPECT_EQ(r.out, kBanner + kUsage);
    }
}

TEST_F(ConverterTest, UnknownWordScansReleasesAndFails)
{
    // The uppercase word is unknown. The converter still scans and mounts the box, which is second
    // in the list and so Harddisk1, then unmounts it and fails.
    const RunResult r = Run({"HELP"}, {Image(NonBoxDisk(), "linux.img"), CopySource()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n mount \\Device\\Harddisk1\\Partition0 to 0xecbfffce"), std::string::npos);
    // The unmount is the last thing printed, so the box is released before the failure exit.
    EXPECT_TRUE(r.out.ends_with("\n umount: DosDevName: \\\\.\\0xecbfffce\n")) << r.out;
}

// ---------------------------------------------------------------- no box

TEST_F(ConverterTest, NoBoxFound)
{
    const std::string linux = Image(NonBoxDisk(), "linux.img");
    struct Case {
        const char *label;
        std::vector<std::string> disks;
        const char *stopMessage;
    };
    // In the first case the only disk holds no box. In the second, /dev/null fails the geometry
    // query and the scan stops before the box in third place. In the third, nine non-box disks
    // come before the box, and the scan never reaches Harddisk9.
    const std::vector<Case> cases = {
        {"one disk, no box", {linux}, "vfs:  Volume does not exist!!!"},
        {"geometry fails", {linux, "/dev/null", CopySource()}, "\nGetMedia Info ERROR!!!!"},
        {"box as disk 9", std::vector<std::string>(9, linux), nullptr},
    };
    for (const Case &c : cases) {
        std::vector<std::string> disks = c.disks;
        // A null stopMessage marks the case that appends the box as the tenth disk.
        if (c.stopMessage == nullptr) {
            disks.push_back(CopySource("box9.img"));
        }
        const std::string out = tmp_.Path("never.ts");
        const RunResult r = Run({"copy", "2", out}, disks);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_TRUE(r.out.ends_with("\n activate box at first !!!!!!!!")) << c.label << r.out;
        if (c.stopMessage != nullptr) {
            EXPECT_NE(r.out.find(c.stopMessage), std::string::npos) << c.label;
        } else {
            EXPECT_EQ(r.out.find("Harddisk9"), std::string::npos) << c.label;
        }
        // No output file may appear, since the run stops before the copy opens it.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.label;
    }
}

// ---------------------------------------------------------------- copy

TEST_F(ConverterTest, CopyInAllThreeWordCounts)
{
    const std::string box = CopySource();
    struct Case {
        std::vector<std::string> words;
        bool recForm;
    };
    // Three words give the bare stream; a fourth word of any value gives the .rec form; a fifth
    // word brings back the bare stream.
    const std::vector<Case> cases = {
        {{"copy", "2", tmp_.Path("a.ts")}, false},
        {{"copy", "2", tmp_.Path("b.rec"), "x"}, true},
        {{"copy", "2", tmp_.Path("c.rec"), "x", "y"}, false},
    };
    for (const Case &c : cases) {
        const RunResult r = Run(c.words, {box});
        EXPECT_EQ(r.status, 0) << c.words[2];
        EXPECT_NE(r.out.find("\n VfsIdx 2 -> " + c.words[2]), std::string::npos);
        EXPECT_NE(r.out.find("\n open file: Tagesthemen"), std::string::npos);
        // The progress line for the third block shows that all three blocks were read.
        EXPECT_NE(r.out.find("\r Rec -> 3 "), std::string::npos);
        EXPECT_EQ(r.out.find("read error"), std::string::npos);
        const std::string written = ReadFileBytes(c.words[2]);
        if (c.recForm) {
            EXPECT_NE(r.out.find("\nuse ts + KvFATHead"), std::string::npos);
            EXPECT_NE(r.out.find("\n write the Header to output -> Kavex TransportStream v.001 \n"), std::string::npos);
            // The expected head is the 27-byte text followed by zeros up to kKvFatHeadSize,
            // because source_'s guide sector is empty in this form.
            std::string head(kKvFatHeadSize, '\0');
            std::memcpy(head.data(), "Kavex TransportStream v.001", 27);
            EXPECT_EQ(written.size(), kKvFatHeadSize + 3 * kRecordBlockSize);
            EXPECT_TRUE(written.substr(0, kKvFatHeadSize) == head);  // zero guide sector
            EXPECT_TRUE(written.substr(kKvFatHeadSize) == Stream(3, true));
        } else {
            EXPECT_EQ(written.size(), 3 * kStreamBytesPerBlock);
            EXPECT_TRUE(written == Stream(3, false));
        }
    }
    // Copies only read the box, so the checker finds nothing afterwards.
    EXPECT_EQ(Problems(box), std::vector<std::string>{});
}

TEST_F(ConverterTest, CopyIndexWords)
{
    const std::string box = CopySource();
    struct Case {
        std::vector<std::string> words;
        int status;
        const char *printed;
    };
    const std::string out = tmp_.Path("idx.ts");
    // "-1" is printed as 65535 and fails. "16" lies beyond the sixteen directory entries. "abc"
    // parses as index 0 and copies "Vorher". "1" is the free entry and fails at opening it.
    const std::vector<Case> cases = {
        {{"copy", "-1", out}, 1, "\n VfsIdx 65535 -> "},
        {{"copy", "16", out}, 1, "\n ERROR get file Info!!!!"},
        {{"copy", "abc", out}, 0, "\n open file: Vorher"},  // no number: index 0
        {{"copy", "1", out}, 1, "\nERROR open VfsFile"},    // a free entry
    };
    for (const Case &c : cases) {
        const RunResult r = Run(c.words, {box});
        EXPECT_EQ(r.status, c.status) << c.words[1];
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.words[1] << r.out;
    }
}

TEST_F(ConverterTest, CopyNameWords)
{
    const std::string box = CopySource();
    // The printed name stops at the blank, yet the file is written under the whole name with all
    // three blocks.
    const std::string blank = tmp_.Path("mit blank.ts");
    RunResult r = Run({"copy", "2", blank}, {box});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\n VfsIdx 2 -> " + tmp_.Path("mit") + "\n"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(blank).size(), 3 * kStreamBytesPerBlock);

    // An empty name is printed as default.trp, and the run still fails with status 1.
    r = Run({"copy", "2", ""}, {box});
    EXPECT_EQ(r.status, 1);  // an empty name cannot be created
    EXPECT_NE(r.out.find("\n VfsIdx 2 -> default.trp"), std::string::npos);
}

TEST_F(ConverterTest, CopyFailures)
{
    const std::string box = CopySource();
    // Every write to /dev/full fails. The run stops after the first block's progress line and does
    // not try to cut the device.
    RunResult r = Run({"copy", "2", "/dev/full"}, {box});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("/dev/full"), std::string::npos);
    EXPECT_EQ(CountOf(r.out, "\r Rec -> "), 1u);  // stops at the first lost block
    EXPECT_EQ(r.out.find("cut of output file"), std::string::npos) << "a device is not cut";

    // A path in a directory that does not exist cannot be created, and the message names it.
    r = Run({"copy", "2", tmp_.Path("no/such/dir.ts")}, {box});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(tmp_.Path("no/such/dir.ts")), std::string::npos);

    // The recording's last cluster is cut off the image: the box read fails.
    BoxImageParams p = SmallVolume();
    source_ = Recording("Abgeschnitten", 3);
    p.recordings = {source_};
    BoxImageLayout layout;
    const std::string cut = Image(p, "cut.img", &layout);
    // The image is cut where the recording's last cluster begins. Its LBA is RootEntSect plus the
    // cluster number times SectorsPerCluster, so the first two blocks are copied before the third
    // read fails.
    const uint32_t lastCluster = layout.fileClusters.at(0).back();
    std::filesystem::resize_file(cut, LbaToOffset(layout.info.RootEntSect + lastCluster * p.SectorsPerCluster));
    const std::string out = tmp_.Path("cut.ts");
    r = Run({"copy", "0", out}, {cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nread error!!!"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(out).size(), 2 * kStreamBytesPerBlock);
}

// An output that can grow no further cuts a write short: the file keeps
// the whole blocks written so far (a .rec file its head and whole record
// blocks; nothing where the head is not whole), else the failed cut is told.
TEST_F(ConverterTest, CopyOntoATooSmallOutputKeepsItsWholeBlocks)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Lang", 10)};  // more than the 1 MiB output buffer holds
    const std::string box = Image(p, "long.img");
    const std::string bare = tmp_.Path("whole.ts");
    const std::string rec = tmp_.Path("whole.rec");
    // Runs with no limit give the whole outputs that each cut-short output must be a prefix of.
    ASSERT_EQ(Run({"copy", "0", bare}, {box}).status, 0);
    ASSERT_EQ(Run({"copy", "0", rec, "rec"}, {box}).status, 0);
    // Indexed by recForm: whole[false] is the bare stream and whole[true] the .rec file.
    const std::string whole[] = {ReadFileBytes(bare), ReadFileBytes(rec)};

    const UnshrinkableFile unshrinkable;
    constexpr uint64_t kStream = kStreamBytesPerBlock;
    constexpr uint64_t kHead = kKvFatHeadSize;
    constexpr uint64_t kBlock = kRecordBlockSize;
    struct Case {
        const char *label;
        bool recForm;
        std::string output;
        uint64_t limit;  // the file's length when the write failed
        uint64_t kept;
        bool cutFails;
    };
    // Worked cases: a limit of 3 * kStream + 1000 leaves 3 * kStream, because the partial fourth
    // block is cut off. kHead / 2 leaves 0, because the head itself is not whole. For the file
    // that cannot be cut, all kStream + 1000 bytes stay and the failed cut is reported.
    const std::vector<Case> cases = {
        {"bare, at a buffer flush", false, tmp_.Path("a.ts"), 3 * kStream + 1000, 3 * kStream, false},
        {"bare, at the close", false, tmp_.Path("b.ts"), 8 * kStream + 1000, 8 * kStream, false},
        {".rec, at a buffer flush", true, tmp_.Path("c.rec"), kHead + 2 * kBlock + 1000, kHead + 2 * kBlock, false},
        {".rec, within the head", true, tmp_.Path("d.rec"), kHead / 2, 0, false},
        {"file that cannot be cut", false, unshrinkable.Path(), kStream + 1000, kStream + 1000, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"copy", "0", c.output};
        if (c.recForm) {
            words.push_back("rec");
        }
        Started started;
        {
            // The limit is held only while the child is spawned, so the child runs under it and
            // the test's own later reads and writes do not.
            const FileSizeLimit limit(c.limit);
            started = Start(words, {box});
        }
        const RunResult r = Finish(started);
        EXPECT_EQ(r.status, 1) << c.label;
        EXPECT_NE(r.out.find("\n write error on output file " + c.output + "!!!"), std::string::npos)
            << c.label << r.out;
        const bool cutFailedTold = r.out.find("\n cut of output file " + c.output + " failed!!!") != std::string::npos;
        EXPECT_EQ(cutFailedTold, c.cutFails) << c.label << r.out;
        const std::string got = ReadFileBytes(c.output);
        EXPECT_EQ(got.size(), c.kept) << c.label;
        // The kept bytes must equal the start of the unlimited output of the same form.
        EXPECT_TRUE(got == whole[c.recForm].substr(0, c.kept)) << c.label;
    }
}

TEST_F(ConverterTest, CopyRefusesTheBoxDiskAsItsOutput)
{
    const std::string box = CopySource();
    const std::string before = ReadFileBytes(box);
    const std::string symbolic = tmp_.Path("symbolic.img");
    const std::string hard = tmp_.Path("hard.img");
    // The box is reached by its own name, a symbolic link and a hard link. In the fourth case the
    // disk itself is given through the link and the output by the real path.
    ASSERT_EQ(symlink(box.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(link(box.c_str(), hard.c_str()), 0);
    struct Case {
        std::vector<std::string> words;
        std::string disk;
    };
    const std::vector<Case> cases = {
        {{"copy", "2", box}, box},   {{"copy", "2", symbolic, "rec"}, box},
        {{"copy", "2", hard}, box},  {{"copy", "2", box}, symbolic},
        {{"copy", "1", box}, box},    // a free entry: the PC file was opened before the box file failed
        {{"copy", "16", hard}, box},  // an index beyond the directory
    };
    // In every case, even index 1 and index 16 where the box file cannot be opened, the refusal
    // comes before "open file:" is printed.
    for (const Case &c : cases) {
        const RunResult r = Run(c.words, {c.disk});
        EXPECT_EQ(r.status, 1) << c.words[1] << " " << c.words[2];
        EXPECT_NE(r.out.find("\n output is the box disk!!! " + c.words[2]), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\n open file:"), std::string::npos);
        // The image must be byte for byte as before, so the output open did not truncate the box.
        EXPECT_TRUE(ReadFileBytes(box) == before) << c.words[1] << " " << c.words[2];
    }
}

TEST_F(ConverterTest, CopyRefusesTheBoxDiskAsItsOutputOnABlockDevice)
{
    BoxImageLayout layout;
    const std::string box = CopySource("box.img", &layout);
    LoopDevice loop(box, true);
    // Without a loop device the test is skipped rather than failed.
    if (loop.Path().empty()) {
        GTEST_SKIP() << "needs root and a loop device";
    }
    // The partition device starts at the box's info sector and runs to the disk's end. Both it and
    // the whole loop device must be refused as output.
    const uint64_t partitionStart = LbaToOffset(layout.infoLba);
    const std::string partition = loop.AddPartition(1, partitionStart, layout.diskBytes - partitionStart);
    ASSERT_FALSE(partition.empty());
    const std::string before = ReadFileBytes(box);
    for (const std::string &output : {loop.Path(), partition}) {
        const RunResult r = Run({"copy", "2", output}, {loop.Path()});
        EXPECT_EQ(r.status, 1) << output;
        EXPECT_NE(r.out.find("\n output is the box disk!!! " + output), std::string::npos) << r.out;
        EXPECT_TRUE(ReadFileBytes(box) == before) << output;
    }
}

// ---------------------------------------------------------------- demo image

// A transport stream of the given packets on PID 0x100, each carrying a PCR
// every pcrEvery packets that advances by 0.1 s, starting 3 s before the
// PCR wraps; payload bytes tell the packets apart.
std::string PcrStream(uint32_t packets, uint32_t pcrEvery, uint8_t tag)
{
    // kWrap is 2^33 * 300, the range of a 27 MHz PCR. The first PCR is kWrap minus 81,000,000
    // ticks, and each later one adds 2,700,000, so the 31st PCR wraps to 0 through the modulo.
    constexpr uint64_t kTicksPerSecond = 27000000;
    constexpr uint64_t kWrap = (uint64_t{1} << 33) * 300;
    std::string bytes(uint64_t{packets} * kTsPacketSize, '\0');
    for (uint32_t k = 0; k < packets; ++k) {
        uint8_t *p = reinterpret_cast<uint8_t *>(bytes.data()) + uint64_t{k} * kTsPacketSize;
        // Sync byte 0x47 and PID 0x100 in bytes 1 and 2. Byte 3 holds the continuity counter k &
        // 0x0F, with 0x10 for payload only.
        p[0] = 0x47;
        p[1] = 0x01;
        p[2] = 0x00;
        p[3] = static_cast<uint8_t>(0x10 | (k & 0x0F));
        // The fill byte is tag + k, so it wraps every 256 packets.
        std::memset(p + 4, static_cast<uint8_t>(tag + k), kTsPacketSize - 4);
        if (k % pcrEvery == 0) {
            const uint64_t pcr = (kWrap - 3 * kTicksPerSecond + k / pcrEvery * kTicksPerSecond / 10) % kWrap;
            const uint64_t base = pcr / 300;
            const uint64_t extension = pcr % 300;
            // 0x30 adds an adaptation field. It has length 7 and the PCR flag 0x10, then the
            // 33-bit base over bytes 6 to 10, six reserved one bits, and the 9-bit extension.
            p[3] = static_cast<uint8_t>(0x30 | (k & 0x0F));
            p[4] = 7;
            p[5] = 0x10;
            p[6] = static_cast<uint8_t>(base >> 25);
            p[7] = static_cast<uint8_t>(base >> 17);
            p[8] = static_cast<uint8_t>(base >> 9);
            p[9] = static_cast<uint8_t>(base >> 1);
            p[10] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
            p[11] = static_cast<uint8_t>(extension);
        }
    }
    return bytes;
}

TEST_F(ConverterTest, DemoImageCutsStreamsIntoRecordBlocks)
{
    // 2,000 packets: two whole blocks and one padded with null packets; PCRs
    // every 10 packets up to 19.9 s. 1,600 packets: exactly two blocks, PCRs
    // every 100 packets up to 1.5 s.
    struct Case {
        std::string name;
        std::string stream;
        std::vector<uint32_t> blockSeconds;
    };
    // A block holds 800 packets, since 1,600 fill exactly two. Block 1 of Nachrichten ends at
    // packet 799, with its last PCR at packet 790, 7.9 s after the first, and 8 is expected; 15.9
    // s gives 16 and 19.9 s gives 20. Der stille Hafen's blocks end at PCRs 0.7 s and 1.5 s,
    // expected as 1 and 2. Nachrichten's PCR wraps within its first block.
    const std::vector<Case> cases = {
        {"Nachrichten", PcrStream(2000, 10, 1), {8, 16, 20}},
        {"Der stille Hafen", PcrStream(1600, 100, 2), {1, 2}},
    };
    // The demo tool takes the image path first, then one stream file per recording, in order.
    std::vector<std::string> args = {tmp_.Path("demo.img")};
    for (size_t i = 0; i < cases.size(); ++i) {
        args.push_back(tmp_.Path(std::to_string(i) + ".ts"));
        WriteFileBytes(args.back(), cases[i].stream);
    }
    // No disks are given: the demo tool writes the image named in its arguments.
    ASSERT_EQ(Run(args, {}, MAKE_DEMO_IMAGE_EXE).status, 0);
    const std::string &demo = args[0];
    EXPECT_EQ(Problems(demo), std::vector<std::string>{});
    const ImageIo io = FileIo(demo);
    EXPECT_EQ(UsedNames(io), (std::vector<std::string>{"Nachrichten", "Der stille Hafen"}));
    const BoxVolumeView view = *ReadBoxVolume(io);

    for (uint32_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const Case &c = cases[i];
        const uint32_t blocks = static_cast<uint32_t>(c.blockSeconds.size());
        const VfsDirEntry entry = *ReadDirEntry(io, view, i);
        // A recording's duration and its End mark time are the last block's seconds, and the End
        // mark's InfoNbr is its block count.
        EXPECT_EQ(entry.duration, c.blockSeconds.back());
        const std::vector<MarkEntry> marks = ReadMarkList(io, view, i);
        EXPECT_EQ(marks[0].type, kMarkTypeStart);
        EXPECT_EQ(marks[1].type, kMarkTypeEnd);
        EXPECT_EQ(marks[1].InfoNbr, blocks);
        EXPECT_EQ(marks[1].time, c.blockSeconds.back());

        const std::vector<uint8_t> content = ReadFileContent(io, view, entry);
        ASSERT_EQ(content.size(), uint64_t{blocks} * kRecordBlockSize);
        std::string packets;
        for (uint32_t n = 1; n <= blocks; ++n) {
            const uint8_t *block = content.data() + uint64_t{n - 1} * kRecordBlockSize;
            EXPECT_EQ(BlockRecNbr(block), n);
            EXPECT_EQ(BlockRecHdTime(block), c.blockSeconds[n - 1]) << "block " << n;
            // Only the first and last blocks carry the mark flag; a one-block recording has it on
            // its only block.
            EXPECT_EQ(BlockMarkFlag(block), n == 1 || n == blocks ? 1 : 0) << "block " << n;
            packets.append(reinterpret_cast<const char *>(block), kStreamBytesPerBlock);
        }
        // The stream's packets in order, then null packets to the block's end.
        ASSERT_EQ(packets.compare(0, c.stream.size(), c.stream), 0);
        // Everything after the stream up to the end of the last block must be packets with sync
        // 0x47 and PID 0x1FFF.
        for (size_t at = c.stream.size(); at < packets.size(); at += kTsPacketSize) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(packets.data()) + at;
            ASSERT_EQ(p[0], 0x47) << at;
            ASSERT_EQ(((p[1] & 0x1F) << 8) | p[2], 0x1FFF) << at;
        }

        // The converter's bare stream is the same packets.
        const std::string out = tmp_.Path("out.ts");
        // A bare copy drops each block's bytes after kStreamBytesPerBlock, so it must equal the
        // packets gathered above.
        EXPECT_EQ(Run({"copy", std::to_string(i), out}, {demo}).status, 0);
        EXPECT_TRUE(ReadFileBytes(out) == packets);
    }
}

TEST_F(ConverterTest, DemoImageRefusesWhatIsNoTransportStream)
{
    // Packet 5's sync byte is zeroed; the other cases keep 9 packets plus 100 bytes, or drop
    // packet 0, the only one of ten with a PCR when they come every 11.
    std::string noSync = PcrStream(10, 5, 0);
    noSync[5 * kTsPacketSize] = 0x00;
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"a cut packet", PcrStream(10, 5, 0).substr(0, 9 * kTsPacketSize + 100)},
        {"a lost sync byte", noSync},
        {"no PCR", PcrStream(10, 11, 0).substr(kTsPacketSize)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ts = tmp_.Path("bad.ts");
        WriteFileBytes(ts, c.bytes);
        const RunResult r = Run({tmp_.Path("bad.img"), ts}, {}, MAKE_DEMO_IMAGE_EXE);
        EXPECT_EQ(r.status, 1);
        // A refused stream exits with 1 and names its file on stderr.
        EXPECT_NE(r.err.find(ts), std::string::npos) << r.err;
    }
    EXPECT_EQ(Run({tmp_.Path("bad.img"), tmp_.Path("missing.ts")}, {}, MAKE_DEMO_IMAGE_EXE).status, 1);

    // No stream, or more streams than the set has recordings.
    const std::string ts = tmp_.Path("good.ts");
    WriteFileBytes(ts, PcrStream(10, 5, 0));
    // Status 2 marks wrong arguments: no stream, six streams, or the --recording-mb option with 1.
    EXPECT_EQ(Run({tmp_.Path("x.img")}, {}, MAKE_DEMO_IMAGE_EXE).status, 2);
    EXPECT_EQ(Run({tmp_.Path("x.img"), ts, ts, ts, ts, ts, ts}, {}, MAKE_DEMO_IMAGE_EXE).status, 2);
    EXPECT_EQ(Run({tmp_.Path("x.img"), ts, "--recording-mb", "1"}, {}, MAKE_DEMO_IMAGE_EXE).status, 2);
}

// ---------------------------------------------------------------- store

// Opens a named pipe for writing once the process at pid reads it; -1 when
// that process ends first or does not open it within ten seconds.
int OpenPipeOfReader(const std::string &path, pid_t pid)
{
    // 1,000 tries 10 ms apart make the ten seconds.
    constexpr int kTries = 1000;
    for (int i = 0; i < kTries; ++i) {
        // A non-blocking open for writing fails on a fifo until a reader has it open, so the wait
        // never blocks. The flag is then cleared so that writes block as usual.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        siginfo_t info{};
        // WNOWAIT leaves an ended child unreaped, so Finish can still collect its status and
        // output.
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return -1;
        }
        usleep(10000);
    }
    return -1;
}

class StoreTest : public ConverterTest {
protected:
    struct Stored {
        VfsDirEntry entry{};
        std::vector<MarkEntry> marks;
        std::vector<uint8_t> content;
        std::vector<uint8_t> guide;
    };

    // With the name missing, the failure is recorded and an empty Stored is returned. Otherwise
    // the checker must also find nothing on the volume.
    Stored Find(const std::string &image, const std::string &name)
    {
        Stored s;
        const ImageIo io = FileIo(image);
        const BoxVolumeView view = *ReadBoxVolume(io);
        const std::optional<uint32_t> index = FindDirIndex(io, view, name);
        EXPECT_TRUE(index.has_value()) << name;
        if (index) {
            s.entry = *ReadDirEntry(io, view, *index);
            s.marks = ReadMarkList(io, view, *index);
            s.content = ReadFileContent(io, view, s.entry);
            s.guide = ReadGuideSector(io, view, *index);
            EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
        }
        return s;
    }

    // Starts a store that reads its .rec file from a fifo at pipePath, so that
    // it holds the disk until the test feeds or closes the fifo. -1 (the store
    // killed, a failure recorded) when it never opened its input.
    int StartHoldingStore(const std::string &disk, const std::string &pipePath, Started *first)
    {
        EXPECT_EQ(mkfifo(pipePath.c_str(), 0600), 0);
        *first = Start({"store", "0", pipePath}, {disk}, MORVIKUI_EXE, "first");
        const int feed = OpenPipeOfReader(pipePath, first->pid);  // the store has mounted the disk
        if (feed < 0) {
            kill(first->pid, SIGKILL);
            // Finish reaps the killed store and puts its output in the failure message.
            ADD_FAILURE() << "the first store did not open its input: " << Finish(*first).out;
        }
        return feed;
    }

    // While another program holds the disk, a store and a copy through
    // diskName are refused and the copy makes no file.
    void ExpectRefusedWhileHeld(const std::string &diskName, const std::string &storeInput)
    {
        const std::string copied = tmp_.Path("during.ts");
        // Both programs get the same disk name, and each must fail with the same create failure,
        // then the no-box message.
        const RunResult store = Run({"store", "0", storeInput}, {diskName});
        const RunResult copy = Run({"copy", "0", copied}, {diskName});
        for (const RunResult *r : {&store, &copy}) {
            EXPECT_EQ(r->status, 1);
            EXPECT_NE(r->out.find("disk: Create system service failed status = 0xc0000043\n"), std::string::npos)
                << r->out;
            EXPECT_TRUE(r->out.ends_with("\n activate box at first !!!!!!!!")) << r->out;
        }
        EXPECT_FALSE(std::filesystem::exists(copied));
    }

    // Every call writes the same path, so a later call replaces the earlier file. The guide text
    // is in the .rec file but is not stored on the box.
    std::string RecPath(const std::vector<std::vector<uint8_t>> &blocks, const std::string &tail = "")
    {
        const std::string path = tmp_.Path("aufnahme.rec");
        WriteFileBytes(path, RecFile(blocks, "Guide that store does not move") + tail);
        return path;
    }

    // Block i gets header time 1001 + 10 * (i - 1), so Blocks(3) has times 1001, 1011 and 1021.
    static std::vector<std::vector<uint8_t>> Blocks(uint32_t n)
    {
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t i = 1; i <= n; ++i) {
            blocks.push_back(MakeBlock(i, 1001 + 10 * (i - 1), i));
        }
        return blocks;
    }

    // The box name of a stored file: the path's first 28 characters.
    static std::string BoxName(const std::string &path) { return path.substr(0, 28); }
};

TEST_F(StoreTest, StoresBlocksWithMarksTrailersAndHalvedDuration)
{
    struct Case {
        const char *label;
        uint32_t blocks;
        std::string tail;
    };
    // The half block of 0x21 bytes after two blocks is not stored. A file of only the head stores
    // no block, still exits with 0, and gets an End mark with endCluster 0 and a failed seek
    // message.
    const std::vector<Case> cases = {
        {"ten blocks", 10, ""},
        {"two and a half blocks", 2, std::string(kRecordBlockSize / 2, '\x21')},
        {"head only", 0, ""},
    };
    for (const Case &c : cases) {
        BoxImageParams p = SmallVolume();
        p.guides[0] = "Old guide text of index 0";
        const std::string box = Image(p, "store.img");
        const std::vector<std::vector<uint8_t>> blocks = Blocks(c.blocks);
        const std::string rec = RecPath(blocks, c.tail);

        const RunResult r = Run({"store", "0", rec}, {box});
        EXPECT_EQ(r.status, 0) << c.label;
        EXPECT_NE(r.out.find("\n input -> OK!!!"), std::string::npos);
        const size_t copying = r.out.find("\n copy file to box ->");
        ASSERT_NE(copying, std::string::npos) << c.label;
        // One star per block plus one more, so ten blocks print 11.
        EXPECT_EQ(CountOf(r.out.substr(copying), "*"), c.blocks + 1) << c.label;
        EXPECT_NE(r.out.find("\n VFS_EOF!!!-> set end"), std::string::npos);

        const Stored s = Find(box, BoxName(rec));
        ASSERT_EQ(s.content.size(), c.blocks * kRecordBlockSize) << c.label;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.guide.data())), "Old guide text of index 0");
        ASSERT_GE(s.marks.size(), 3u);
        EXPECT_EQ(s.marks[0].type, kMarkTypeStart);
        EXPECT_EQ(s.marks[1].type, kMarkTypeEnd);
        EXPECT_EQ(s.marks[1].index, 1u);
        EXPECT_STREQ(s.marks[1].name, "End");
        EXPECT_EQ(s.marks[1].InfoNbr, c.blocks);
        EXPECT_EQ(s.marks[2].type, kMarkTypeEmpty);
        if (c.blocks == 0) {
            EXPECT_EQ(s.marks[1].endCluster, 0u);
            EXPECT_EQ(s.entry.duration, 0u);
            EXPECT_NE(r.out.find("\nSet RecordMark SeekERROR!!!"), std::string::npos);
            continue;
        }
        // Duration and End time are half the last block's header time; for ten blocks, 1091 / 2 =
        // 545.
        const uint32_t lastTime = BlockRecHdTime(blocks.back().data());
        EXPECT_EQ(s.entry.duration, lastTime / 2) << c.label;
        EXPECT_EQ(s.marks[1].time, lastTime / 2);
        for (uint32_t i = 0; i < c.blocks; ++i) {
            const uint8_t *stored = s.content.data() + i * kRecordBlockSize;
            const bool last = i + 1 == c.blocks;
            // Only the last block carries mark index 1, and only the first and last carry the mark
            // flag.
            EXPECT_EQ(BlockMarkIndex(stored), last ? 1 : 0) << i;
            EXPECT_EQ(BlockMarkFlag(stored), (last || i == 0) ? 1 : 0) << i;
            // Bytes up to the trailer's mark index field are stored as they came from the .rec
            // file.
            EXPECT_EQ(std::memcmp(stored, blocks[i].data(), kTrailerOffset + TRAILER_markIndex), 0) << i;
        }
    }
}

TEST_F(StoreTest, HalvesOddTimes)
{
    const std::string box = Image(SmallVolume(), "odd.img");
    const std::string rec = RecPath({MakeBlock(1, 1001)});
    ASSERT_EQ(Run({"store", "0", rec}, {box}).status, 0);
    const Stored s = Find(box, BoxName(rec));
    // Halving truncates: 1001 / 2 = 500.
    EXPECT_EQ(s.entry.duration, 500u);
    EXPECT_EQ(s.marks.at(1).time, 500u);
}

TEST_F(StoreTest, DiskFullStoresWhatFittedAndFails)
{
    struct Case {
        uint32_t freeClusters;
        uint32_t fullAtBlock;  // the block that did not fit (from 1)
    };
    // 25 free clusters take two blocks, and the third does not fit. With 5, not even the first
    // fits. Either way the file ends up owning every free cluster.
    for (const Case &c : {Case{25, 3}, Case{5, 1}}) {
        const std::string box = tmp_.Path("full.img");
        BuildWithFreeClusters(SmallVolume(), c.freeClusters, box);
        const std::vector<std::vector<uint8_t>> blocks = Blocks(4);
        const std::string rec = RecPath(blocks);

        const RunResult r = Run({"store", "0", rec}, {box});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\n disc full !!!!"), std::string::npos);
        const Stored s = Find(box, BoxName(rec));
        EXPECT_EQ(s.entry.cs, c.freeClusters);
        // The duration comes from the block that did not fit, while the End mark below takes the
        // last whole block's time.
        EXPECT_EQ(s.entry.duration, BlockRecHdTime(blocks[c.fullAtBlock - 1].data()) / 2);
        if (c.fullAtBlock == 1) {
            EXPECT_NE(r.out.find("\n do not set Mark in same Block !!!"), std::string::npos);
            // With no whole block stored there is no End mark: entry 1 of the mark list stays
            // empty.
            EXPECT_EQ(s.marks.at(1).type, kMarkTypeEmpty);  // only the Start mark
            continue;
        }
        const MarkEntry &end = s.marks.at(1);
        EXPECT_EQ(end.type, kMarkTypeEnd);
        EXPECT_EQ(end.InfoNbr, c.fullAtBlock - 1);
        EXPECT_EQ(end.time, BlockRecHdTime(blocks[c.fullAtBlock - 2].data()) / 2);
        const uint8_t *lastWhole = s.content.data() + (c.fullAtBlock - 2) * kRecordBlockSize;
        // The last whole block carries the End mark's index and the mark flag.
        EXPECT_EQ(BlockMarkIndex(lastWhole), end.index);
        EXPECT_EQ(BlockMarkFlag(lastWhole), 1);
    }
}

// Repeats short writes until all bytes are gone; an error or a zero-byte write gives false.
bool WriteAllTo(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The first store reads its .rec file from a pipe that the test feeds, so it
// holds the box disk for as long as the test wants.
TEST_F(StoreTest, SecondProgramIsRefusedTheDiskWhileAStoreRuns)
{
    const std::string box = Image(SmallVolume(), "busy.img");
    const std::string pipePath = tmp_.Path("slow.rec");
    const std::vector<std::vector<uint8_t>> blocks = Blocks(2);
    const std::string rec = RecFile(blocks);
    // The head and first block are fed at once. The store then waits on the fifo for the second
    // block while it holds the disk.
    const size_t firstPart = kKvFatHeadSize + kRecordBlockSize;

    Started first;
    const int feed = StartHoldingStore(box, pipePath, &first);
    if (feed < 0)
        return;
    EXPECT_TRUE(WriteAllTo(feed, rec.substr(0, firstPart)));

    const std::string other = RecPath(Blocks(1));
    ExpectRefusedWhileHeld(box, other);

    // The rest is written only after the refusals; closing the fifo gives the store its end of
    // file.
    EXPECT_TRUE(WriteAllTo(feed, rec.substr(firstPart)));
    close(feed);
    const RunResult firstRun = Finish(first);
    EXPECT_EQ(firstRun.status, 0) << firstRun.out;
    // The refused store left no file, so only the first store's name is in use.
    EXPECT_EQ(UsedNames(FileIo(box)), std::vector<std::string>{BoxName(pipePath)});
    const Stored s = Find(box, BoxName(pipePath));
    ASSERT_EQ(s.content.size(), 2 * kRecordBlockSize);
    EXPECT_EQ(std::memcmp(s.content.data() + kRecordBlockSize, blocks[1].data(), kTrailerOffset), 0);

    // Once the first program has ended, the disk is free again.
    EXPECT_EQ(Run({"store", "0", other}, {box}).status, 0);
    EXPECT_EQ(UsedNames(FileIo(box)).size(), 2u);
}

// A loop device over the image is the same box disk: while a store holds the
// image, a store or a copy through the loop device is refused.
TEST_F(StoreTest, SecondProgramIsRefusedTheDiskThroughALoopDeviceOverTheImage)
{
    const std::string box = Image(SmallVolume(), "busy.img");
    // The loop device is attached before the store starts, so the store holds the image while the
    // refused programs go through the loop device.
    LoopDevice loop(box);
    if (loop.Path().empty()) {
        GTEST_SKIP() << "needs root and a loop device";
    }
    Started first;
    const int feed = StartHoldingStore(box, tmp_.Path("slow.rec"), &first);
    if (feed < 0)
        return;
    const std::string before = ReadFileBytes(box);

    ExpectRefusedWhileHeld(loop.Path(), RecPath(Blocks(1)));
    EXPECT_TRUE(ReadFileBytes(box) == before);

    close(feed);  // the first store reads no .rec head and ends
    // The store got no .rec head, so it fails.
    EXPECT_EQ(Finish(first).status, 1);
}

TEST_F(StoreTest, RefusesWhatIsNotARecFile)
{
    // Each case changes the valid head by one byte: the version digit at 26, the first letter's
    // case, or the NUL at 27 set to a blank. The other two cut the head one byte short or leave
    // the file empty.
    std::string head(kKvFatHeadSize, '\0');
    std::memcpy(head.data(), "Kavex TransportStream v.001", 27);
    std::string otherVersion = head;
    otherVersion[26] = '2';
    std::string otherCase = head;
    otherCase[0] = 'k';
    std::string blankForNul = head;
    blankForNul[27] = ' ';
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"other version", otherVersion},
        {"other case", otherCase},
        {"blank for NUL", blankForNul},
        {"shorter than the head", head.substr(0, kKvFatHeadSize - 1)},
        {"empty", ""},
    };
    const std::string box = Image(SmallVolume(), "refuse.img");
    for (const auto &[label, bytes] : cases) {
        const std::string rec = tmp_.Path("bad.rec");
        WriteFileBytes(rec, bytes);
        const RunResult r = Run({"store", "0", rec}, {box});
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_NE(r.out.find("\n wrong type!!!"), std::string::npos) << label;
        EXPECT_TRUE(UsedNames(FileIo(box)).empty()) << label;
    }
    // Other bytes after the text's NUL do not matter.
    std::string extra = head;
    // A byte after the NUL that ends the text is changed, and the store still accepts the file.
    extra[100] = 'x';
    const std::string rec = tmp_.Path("extra.rec");
    WriteFileBytes(rec, extra);
    EXPECT_EQ(Run({"store", "0", rec}, {box}).status, 0);
    EXPECT_EQ(UsedNames(FileIo(box)).size(), 1u);
    EXPECT_EQ(Problems(box), std::vector<std::string>{});
}

TEST_F(StoreTest, InputOrBoxFileMissing)
{
    const std::string box = Image(SmallVolume(), "box.img");
    RunResult r = Run({"store", "0", tmp_.Path("missing.rec")}, {box});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n open input error!!!"), std::string::npos);

    BoxImageParams p = SmallVolume();
    // Sixteen recordings take every directory entry, so the store cannot create its box file.
    for (int i = 0; i < 16; ++i) {
        p.recordings.push_back(Recording("R" + std::to_string(i), 0));
    }
    const std::string full = Image(p, "fulldir.img");
    r = Run({"store", "0", RecPath(Blocks(1))}, {full});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n open VFS error!!!"), std::string::npos);
    // The disk is still unmounted after the failed open.
    EXPECT_TRUE(r.out.ends_with("\n umount: DosDevName: \\\\.\\0xecbfffce\n"));
    EXPECT_EQ(Problems(full), std::vector<std::string>{});
}

// A box disk that cannot be read is not a box full of taken names: the
// store stops at the first name, says so and leaves the box untouched.
TEST_F(StoreTest, UnreadableBoxStopsAtTheFirstName)
{
    const std::string box = Image(UnreadableClaimVolume(), "unreadable.img");
    const std::string before = ReadFileBytes(box);
    const RunResult r = Run({"store", "0", RecPath(Blocks(1))}, {box});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\n box read error!!!"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n open VFS error!!!"), std::string::npos);
    // A single create attempt shows the store did not go on trying further names after the read
    // error.
    EXPECT_EQ(CountOf(r.out, "\n create_file -> "), 1u);
    EXPECT_TRUE(ReadFileBytes(box) == before) << "the box image is unchanged";
}

TEST_F(StoreTest, StoreThenCopyBackRoundTrip)
{
    const std::string box = Image(SmallVolume(), "trip.img");
    const std::vector<std::vector<uint8_t>> blocks = Blocks(3);
    const std::string rec = RecPath(blocks);
    ASSERT_EQ(Run({"store", "0", rec}, {box}).status, 0);
    // Storing the same .rec file twice gives the second box file the first's name with " 0"
    // appended.
    ASSERT_EQ(Run({"store", "0", rec}, {box}).status, 0);  // the second one gets " 0"
    EXPECT_EQ(UsedNames(FileIo(box)), (std::vector<std::string>{BoxName(rec), BoxName(rec) + " 0"}));

    const std::string back = tmp_.Path("back.rec");
    // Index 1 is the second store's file; it is copied back in the .rec form.
    ASSERT_EQ(Run({"copy", "1", back, "rec"}, {box}).status, 0);
    const std::string copied = ReadFileBytes(back);
    ASSERT_EQ(copied.size(), kKvFatHeadSize + 3 * kRecordBlockSize);
    for (uint32_t i = 0; i < 3; ++i) {
        const char *block = copied.data() + kKvFatHeadSize + i * kRecordBlockSize;
        EXPECT_EQ(std::memcmp(block, blocks[i].data(), kTrailerOffset + TRAILER_markIndex), 0);
    }
    EXPECT_EQ(Problems(box), std::vector<std::string>{});
}

}  // namespace
