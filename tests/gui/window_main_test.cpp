// The program without arguments: the window opens on the box disk, the
// event loop runs until the window closes, and the disk is released after
// it, also when a transfer was still running; a release whose sync fails
// ends the program with status 1.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QApplication>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "gui/window_main.h"
#include "tests/gui/gui_fixture.h"
#include "tests/platform/sync_counter.h"
#include "transfer/transfer.h"

namespace {

// What the scripted session inside the event loop saw.
struct Session {
    std::string rec;  // when set: start an upload of this file, close during it
    bool windowFound = false;
    bool visible = false;
    int rows = -1;
    bool transferRan = false;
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
        if (!g_session.rec.empty()) {
            AnswerFileDialog(QString::fromStdString(g_session.rec));
            form->ReStoreSlot();
            g_session.transferRan = form->transferTimer != nullptr;
            WaitFor([form] { return form->pcFile->pos() > kKvFatHeadSize + 2 * kRecordBlockSize; });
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

TEST_F(WindowMainTest, OpensTheWindowAndReleasesTheDiskAfterTheLoop)
{
    const struct {
        const char *image;
        bool duringUpload;
        bool syncFails;  // the first sync of the run fails: the release's, of the upload's blocks
        int result;
    } cases[] = {{"idle.img", false, false, 0}, {"upload.img", true, false, 0}, {"failed.img", true, true, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        const bool duringUpload = c.duringUpload;
        BoxImageParams p = SmallVolume();
        p.recordings = {Recording("Alt", 2), Recording("Neu", 1)};
        const std::string image = Image(p, c.image);
        SetHarddisks({image});
        g_session = Session{};
        if (duringUpload) {
            std::vector<std::vector<uint8_t>> blocks;
            for (uint32_t i = 1; i <= 12; ++i) {
                blocks.push_back(MakeBlock(i, i));
            }
            g_session.rec = tmp_.Path("Film.rec");
            WriteFileBytes(g_session.rec, RecFile(blocks));
        }

        char program[] = "morvikui";
        char *argv[] = {program, nullptr};
        QtMessageCapture debug;
        int result = -1;
        const SyncFaultScope scope;
        WatchSyncsOf(image);
        ResetSyncCalls();
        if (c.syncFails) {
            FailDataSyncAfter(0, false);
        }
        StdoutCapture out;
        {
            result = WindowMain(1, argv);
        }
        const std::string printed = out.Stop();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(CountOf(printed, "\n box write error!!!"), c.syncFails ? 1u : 0u);
        if (c.syncFails) {
            EXPECT_EQ(DataSyncs(), 1u) << "the failed sync was the release's";
        }
        EXPECT_TRUE(g_session.windowFound);
        EXPECT_TRUE(g_session.visible);
        EXPECT_EQ(g_session.rows, 2);
        EXPECT_EQ(g_session.transferRan, duringUpload);
        EXPECT_EQ(debug.Count(" Start application-->"), 1u);
        EXPECT_EQ(debug.Count("unmount 0xecbfffce"), 1u);
        EXPECT_EQ(debug.Count(" End application--<"), 1u);
        EXPECT_EQ(mountState.mounted, 0);
        EXPECT_EQ(OpenDescriptorsOf(image), 0) << "the disk is closed";
        // Closing during an upload leaves a consistent volume with the
        // earlier recordings intact.
        EXPECT_EQ(CheckBoxVolume(FileIo(image)), std::vector<std::string>{});
        const ImageIo io = FileIo(image);
        const auto view = ReadBoxVolume(io);
        const auto alt = FindDirIndex(io, *view, "Alt");
        ASSERT_TRUE(alt);
        EXPECT_EQ(ReadFileContent(io, *view, *ReadDirEntry(io, *view, *alt)), RecordingContent(p.recordings[0]));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
