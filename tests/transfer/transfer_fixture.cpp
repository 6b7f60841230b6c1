/*
 * Test helpers for the recording transfer tests. One file-scope Qt message handler appends each
 * message to a vector shared by all capture objects, for as long as a capture is alive. Two guards
 * change process state and undo it in their destructors: one lowers the file size limit, the other
 * creates a memfd that cannot shrink. Builders make box disk images, record blocks and .rec files.
 * The fixture base mounts a built image as the only hard disk and, after each test, closes the
 * transfer handle, releases the disk and clears the environment variable.
 */
#include "tests/transfer/transfer_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <QString>
#include <QtGlobal>

#include "transfer/transfer.h"

// ---------------------------------------------------------------- QtMessageCapture

namespace {

std::vector<std::string> g_messages;
QtMessageHandler g_previousHandler = nullptr;

// Type and context are dropped and only the text is kept, so Count compares exact message text.
void CollectMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages.push_back(message.toStdString());
}

}  // namespace

QtMessageCapture::QtMessageCapture()
{
    g_messages.clear();
    // The handler in effect is saved so that the destructor can reinstall it.
    g_previousHandler = qInstallMessageHandler(CollectMessage);
}

QtMessageCapture::~QtMessageCapture() { qInstallMessageHandler(g_previousHandler); }

const std::vector<std::string> &QtMessageCapture::Messages() const { return g_messages; }

size_t QtMessageCapture::Count(const std::string &message) const
{
    size_t n = 0;
    for (const std::string &m : g_messages) {
        // This counts whole-message equality only; CountOf is the helper for counting substrings.
        n += (m == message) ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------- file faults

FileSizeLimit::FileSizeLimit(uint64_t bytes)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // A write past RLIMIT_FSIZE normally raises SIGXFSZ and kills the process. With the signal
    // ignored, the write returns EFBIG instead.
    EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction_), 0);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can raise
    // the soft limit back.
    const rlimit limit{bytes, saved_.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
}

FileSizeLimit::~FileSizeLimit()
{
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &saved_), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &savedAction_, nullptr), 0);
}

UnshrinkableFile::UnshrinkableFile()
{
    // Without close-on-exec: a child reaches it by the same path.
    fd_ = memfd_create("unshrinkable", MFD_ALLOW_SEALING);
    EXPECT_GE(fd_, 0);
    // F_SEAL_SHRINK makes truncating to a smaller size fail, while writes and growth still
    // succeed.
    EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    // A child that inherits fd_ resolves the same number under its own /proc/self/fd to the same
    // memfd.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

UnshrinkableFile::~UnshrinkableFile()
{
    if (fd_ >= 0)
        close(fd_);
}

// ---------------------------------------------------------------- files and images

size_t CountOf(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes after each match, so overlapping matches are not counted: "aa" in "aaaa"
    // gives 2.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
        ++n;
    }
    return n;
}

BoxImageParams SmallVolume()
{
    BoxImageParams p;
    p.SectorsPerCluster = 32;
    p.RootEntrys = 16;
    p.clusters = 256;
    return p;
}

BoxImageParams NonBoxDisk()
{
    BoxImageParams p = SmallVolume();
    p.boxPartitionIndex = -1;
    p.otherPartitionTypes[0] = 0x83;
    p.otherPartitionStart[0] = 2048;
    return p;
}

BoxImageParams UnreadableClaimVolume()
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Vorher", 2, 0u), Recording("Tagesthemen", 3, 2u)};
    BoxImageLayout layout;
    // The image is built once only to learn its size in sectors. Used as an LBA, that sector count
    // is the first sector past the end.
    BuildBoxImage(p, &layout);
    p.diskSectors = layout.diskBytes / kSectorSize;
    p.recordings[1].bmapLba = static_cast<uint32_t>(p.diskSectors);
    return p;
}

BoxRecording Recording(const std::string &name, uint32_t blocks, std::optional<uint32_t> dirIndex)
{
    BoxRecording desc;
    desc.name = name;
    desc.blocks = blocks;
    desc.dirIndex = dirIndex;
    // The seed comes from the name, so recordings with equal names get equal fill data.
    desc.seed = static_cast<uint32_t>(std::hash<std::string>{}(name));
    return desc;
}

BoxImageLayout BuildWithFreeClusters(BoxImageParams params, uint32_t freeClusters, const std::string &path)
{
    BoxImageLayout layout;
    // This first build only reveals which clusters the recordings own.
    BuildBoxImageFile(params, path, &layout);
    std::set<uint32_t> owned;
    for (const auto &[index, clusters] : layout.fileClusters) {
        owned.insert(clusters.begin(), clusters.end());
    }
    uint32_t keptFree = 0;
    // Unowned clusters are kept free in ascending order until freeClusters is reached, and the
    // rest are forced used. With 256 clusters, firstDataCluster 2, 10 owned and freeClusters 5,
    // that leaves 244 unowned: 5 stay free and 239 are forced used.
    for (uint32_t c = layout.firstDataCluster; c < params.clusters; ++c) {
        if (owned.count(c) != 0) {
            continue;
        }
        if (keptFree < freeClusters) {
            ++keptFree;
        } else {
            params.forceUsed.push_back(c);
        }
    }
    if (keptFree < freeClusters) {
        throw std::invalid_argument("volume too small for the free clusters asked for");
    }
    // params was taken by value, so the caller's forceUsed list is left untouched.
    BuildBoxImageFile(params, path, &layout);
    return layout;
}

std::vector<uint8_t> MakeBlock(uint32_t recNbr, uint32_t recHdTime, uint32_t seed)
{
    BoxRecording desc;
    desc.seed = seed;
    std::vector<uint8_t> block(kRecordBlockSize);
    DefaultBlockFill(desc, recNbr, block.data());
    // The trailer fields are written after the fill, so they override whatever the fill put there.
    StoreLe32(block.data() + kTrailerOffset + TRAILER_RecNbr, recNbr);
    StoreLe32(block.data() + kTrailerOffset + TRAILER_RecHdTime, recHdTime);
    // Mark bytes as a download from a box might carry them: the upload resets them.
    SetBlockMarkIndex(block.data(), 0x5A5A);
    SetBlockMarkFlag(block.data(), 0x77);
    return block;
}

std::string RecFile(const std::vector<std::vector<uint8_t>> &blocks, const std::string &guide)
{
    std::vector<uint8_t> guideSector(kGuideSectorSize, 0);
    // At most size minus one bytes are copied, so the sector's last byte stays zero. Longer guides
    // are truncated.
    std::copy_n(guide.begin(), std::min<size_t>(guide.size(), kGuideSectorSize - 1), guideSector.begin());
    std::string file(kKvFatHeadSize, '\0');
    BuildKvFatHead(reinterpret_cast<uint8_t *>(file.data()), guideSector.data());
    for (const std::vector<uint8_t> &block : blocks) {
        file.append(reinterpret_cast<const char *>(block.data()), block.size());
    }
    return file;
}

// The name field is not zero-terminated; its length comes from DirNameLength.
std::string EntryName(const VfsDirEntry &entry) { return std::string(entry.name, DirNameLength(entry)); }

std::vector<std::string> UsedNames(const ImageIo &io)
{
    std::vector<std::string> names;
    const std::optional<BoxVolumeView> view = ReadBoxVolume(io);
    // An unreadable volume yields an empty list, just as a volume with no used entries does.
    if (!view) {
        return names;
    }
    for (uint32_t i = 0; i < view->info.RootEntrys; ++i) {
        const std::optional<VfsDirEntry> e = ReadDirEntry(io, *view, i);
        // Entries that cannot be read are skipped without notice.
        if (e && e->state == kDirStateUsed) {
            names.push_back(EntryName(*e));
        }
    }
    return names;
}

void SetHarddisks(const std::vector<std::string> &paths)
{
    std::string list;
    for (size_t i = 0; i < paths.size(); ++i) {
        // An empty vector sets the variable to an empty string.
        list += (i ? ":" : "") + paths[i];
    }
    setenv("MORVIKUI_HARDDISKS", list.c_str(), 1);
}

// ---------------------------------------------------------------- TransferTest

void TransferTest::TearDown()
{
    StdoutCapture quiet;
    if (transferHandle != nullptr) {
        (void)VFS_close(transferHandle, VFS_CLOSE_NOSTORE);
    }
    EXPECT_TRUE(ReleaseBoxDisk());
    unsetenv("MORVIKUI_HARDDISKS");
}

std::string TransferTest::Image(const BoxImageParams &params, const std::string &name, BoxImageLayout *layout)
{
    const std::string path = tmp_.Path(name);
    BuildBoxImageFile(params, path, layout);
    return path;
}

void TransferTest::MountImage(const BoxImageParams &params, BoxImageLayout *layout)
{
    // The image always goes to box.img in the temporary directory, so a second call overwrites it.
    imagePath_ = Image(params, "box.img", layout);
    SetHarddisks({imagePath_});
    StdoutCapture quiet;
    // A failed ASSERT returns only from MountImage. The calling test keeps running unless it
    // checks for the fatal failure.
    ASSERT_EQ(MountBoxDisk(nullptr), 0);
}
