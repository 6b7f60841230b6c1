// The program without arguments: the window opens on the box disk, the
// event loop runs until the window closes, and the disk is released after
// it. A transfer still running when the window closes is neither finished
// nor cancelled: it stops where it stands, and its progress dialog goes. A
// release whose sync fails ends the program with status 1.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "gui/window_main.h"
#include "tests/gui/gui_fixture.h"
#include "tests/platform/sync_counter.h"
#include "transfer/transfer.h"

namespace {

enum class During { Nothing, Upload, Download };

// What the scripted session inside the event loop saw.
struct Session {
    During transfer = During::Nothing;
    std::string pcPath;  // the .rec file uploaded, or the download's target
    bool windowFound = false;
    bool visible = false;
    int rows = -1;
    bool transferRan = false;
    QPointer<QProgressDialog> dialog;
    qint64 writtenAtClose = -1;  // bytes in the download's file when the window closed
};
Session g_session;

Form1 *FindWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *f = qobject_cast<Form1 *>(w); f != nullptr) {
            return f;
        }
    }
    return nullptr;
}

// Starts the session's transfer and lets it move a few blocks.
void RunTransferAWhile(Form1 *form)
{
    AnswerFileDialog(QString::fromStdString(g_session.pcPath));
    if (g_session.transfer == During::Upload) {
        form->ReStoreSlot();
    } else {
        form->StoreSlot(form->listView->topLevelItem(0));
    }
    g_session.transferRan = form->transferTimer != nullptr;
    if (!g_session.transferRan) {
        return;
    }
    g_session.dialog = form->progressDialog;
    WaitFor([form] { return form->pcFile->pos() > kKvFatHeadSize + 2 * kRecordBlockSize; });
    if (g_session.transfer == During::Download) {
        g_session.writtenAtClose = form->pcFile->pos();
    }
}

// Runs once the application object exists: drives the window, then closes it.
void Script()
{
    QTimer::singleShot(100, [] {
        Form1 *form = FindWindow();
        g_session.windowFound = form != nullptr;
        if (form == nullptr) {
            QApplication::exit(99);
            return;
        }
        g_session.visible = form->isVisible();
        g_session.rows = form->listView->topLevelItemCount();
        if (g_session.transfer != During::Nothing) {
            RunTransferAWhile(form);
        }
        form->close();  // as the title bar's close box does
    });
}
Q_COREAPP_STARTUP_FUNCTION(Script)

// Descriptors of this process that lead to path.
int OpenDescriptorsOf(const std::string &path)
{
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            ++n;
        }
    }
    return n;
}

class WindowMainTest : public TransferTest {};

constexpr char kGuideText[] = "Tatort: Der Fall";

// The upload stopped by the close: its recording keeps the entry as created
// (no cluster, the free-cluster bitmap as before), its Start mark and its
// guide sector.
void ExpectUploadLeftAsCreated(const ImageIo &io, const std::vector<uint8_t> &freeBitmapBefore)
{
    const auto view = ReadBoxVolume(io);
    ASSERT_TRUE(view);
    const auto index = FindDirIndex(io, *view, "Film.rec");
    ASSERT_TRUE(index) << "the new recording keeps its entry";
    const VfsDirEntry entry = *ReadDirEntry(io, *view, *index);
    EXPECT_EQ(entry.cs, 0u);
    EXPECT_EQ(entry.ls, 0u);
    EXPECT_TRUE(ReadFileClusters(io, *view, entry).empty());
    EXPECT_EQ(ReadFreeBitmap(io, *view), freeBitmapBefore) << "no cluster claimed";
    const std::vector<MarkEntry> marks = ReadMarkList(io, *view, *index);
    ASSERT_GE(marks.size(), 2u);
    EXPECT_EQ(marks[0].type, kMarkTypeStart);
    EXPECT_STREQ(marks[0].name, "Start");
    EXPECT_EQ(marks[1].type, kMarkTypeEmpty) << "no End mark";
    const std::vector<uint8_t> guide = ReadGuideSector(io, *view, *index);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(guide.data())), kGuideText);
}

// The download stopped by the close: its file keeps the head and the whole
// blocks written until then.
void ExpectDownloadKept(const std::string &target, qint64 writtenAtClose, const BoxRecording &recording)
{
    const std::string file = ReadFileBytes(target);
    EXPECT_EQ(static_cast<qint64>(file.size()), writtenAtClose);
    ASSERT_GT(file.size(), kKvFatHeadSize + 2 * kRecordBlockSize);
    const size_t blockBytes = file.size() - kKvFatHeadSize;
    EXPECT_EQ(blockBytes % kRecordBlockSize, 0u);
    const std::vector<uint8_t> content = RecordingContent(recording);
    ASSERT_LT(blockBytes, content.size()) << "closed before the end";
    EXPECT_EQ(file.compare(kKvFatHeadSize, blockBytes, reinterpret_cast<const char *>(content.data()), blockBytes), 0);
}

TEST_F(WindowMainTest, OpensTheWindowAndReleasesTheDiskAfterTheLoop)
{
    const struct {
        const char *label;
        During during;
        bool syncFails;  // the first sync of the run fails: the release's, of the upload's blocks
        int result;
    } cases[] = {{"idle", During::Nothing, false, 0},
                 {"upload", During::Upload, false, 0},
                 {"download", During::Download, false, 0},
                 {"failed", During::Upload, true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const During during = c.during;
        BoxImageParams p = SmallVolume();
        p.recordings = {Recording("Alt", 12), Recording("Neu", 1)};
        const std::string image = Image(p, std::string(c.label) + ".img");
        SetHarddisks({image});
        const std::string imageBefore = ReadFileBytes(image);
        const std::vector<uint8_t> freeBitmapBefore = ReadFreeBitmap(FileIo(image), *ReadBoxVolume(FileIo(image)));
        g_session = Session{};
        g_session.transfer = during;
        if (during == During::Upload) {
            std::vector<std::vector<uint8_t>> blocks;
            for (uint32_t i = 1; i <= 12; ++i) {
                blocks.push_back(MakeBlock(i, i));
            }
            g_session.pcPath = tmp_.Path("Film.rec");
            WriteFileBytes(g_session.pcPath, RecFile(blocks, kGuideText));
        } else if (during == During::Download) {
            g_session.pcPath = tmp_.Path("Alt.rec");
        }

        char program[] = "morvikui";
        char *argv[] = {program, nullptr};
        QtMessageCapture debug;
        const SyncFaultScope scope;
        WatchSyncsOf(image);
        ResetSyncCalls();
        if (c.syncFails) {
            FailDataSyncAfter(0, false);
        }
        StdoutCapture out;
        const int result = WindowMain(1, argv);
        const std::string printed = out.Stop();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(CountOf(printed, "\n box write error!!!"), c.syncFails ? 1u : 0u);
        if (c.syncFails) {
            EXPECT_EQ(DataSyncs(), 1u) << "the failed sync was the release's";
        }
        EXPECT_TRUE(g_session.windowFound);
        EXPECT_TRUE(g_session.visible);
        EXPECT_EQ(g_session.rows, 2);
        EXPECT_EQ(g_session.transferRan, during != During::Nothing);
        EXPECT_TRUE(g_session.dialog.isNull()) << "the progress dialog is freed";
        for (const char *step : {"delete upload", "delete download", "\n cancel store"}) {
            EXPECT_EQ(debug.Count(step), 0u) << "neither the end nor the cancel steps ran: " << step;
        }
        EXPECT_EQ(debug.Count(" Start application-->"), 1u);
        EXPECT_EQ(debug.Count("unmount 0xecbfffce"), 1u);
        EXPECT_EQ(debug.Count(" End application--<"), 1u);
        EXPECT_EQ(mountState.mounted, 0);
        EXPECT_EQ(OpenDescriptorsOf(image), 0) << "the disk is closed";

        const ImageIo io = FileIo(image);
        EXPECT_EQ(CheckBoxVolume(io), std::vector<std::string>{});
        const auto view = ReadBoxVolume(io);
        ASSERT_TRUE(view);
        for (const BoxRecording &recording : p.recordings) {
            const auto index = FindDirIndex(io, *view, recording.name);
            ASSERT_TRUE(index) << recording.name;
            EXPECT_EQ(ReadFileContent(io, *view, *ReadDirEntry(io, *view, *index)), RecordingContent(recording))
                << recording.name;
        }
        if (during == During::Upload) {
            ExpectUploadLeftAsCreated(io, freeBitmapBefore);
        } else {
            EXPECT_EQ(ReadFileBytes(image), imageBefore) << "the box is unchanged";
        }
        if (during == During::Download) {
            ExpectDownloadKept(g_session.pcPath, g_session.writtenAtClose, p.recordings[0]);
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
