// The disk poll (attach, unplug, "Mount Disc") and the guide text.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include "tests/gui/gui_fixture.h"
#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

namespace {

class PollTest : public WindowTest {
protected:
    // Removes the image from its path (the disk is gone) but keeps its bytes
    // reachable under another name for checking.
    void Unplug()
    {
        keptPath_ = imagePath_ + ".kept";
        // A hard link keeps the image's bytes alive under keptPath_ while the original path
        // disappears. Both names sit in the same temporary directory.
        ASSERT_EQ(link(imagePath_.c_str(), keptPath_.c_str()), 0);
        ASSERT_EQ(unlink(imagePath_.c_str()), 0);
    }
    std::vector<std::string> CheckKept() const { return CheckBoxVolume(FileIo(keptPath_)); }

    std::string keptPath_;
};

BoxImageParams OneRecording(uint32_t blocks = 6)
{
    BoxImageParams p = SmallVolume();
    // 1024 clusters give the volume room for the 40-block upload below.
    p.clusters = 1024;
    BoxRecording r = Recording("Sportschau", blocks);
    r.guide = "Sportschau\nBundesliga";
    p.recordings = {r};
    return p;
}

TEST_F(PollTest, AttachAfterStart)
{
    // Only the path is set; no file exists yet, so the window opens with no disk.
    imagePath_ = tmp_.Path("box.img");
    SetHarddisks({imagePath_});
    OpenWindow();
    EXPECT_FALSE(form_->pushButton3->isEnabled());

    BuildBoxImageFile(OneRecording(), imagePath_);
    // The poll finds the newly built file within three seconds.
    ASSERT_TRUE(WaitFor([&] { return form_->listView->topLevelItemCount() == 1; }, 3000));
    EXPECT_TRUE(form_->pushButton3->isEnabled());

    StdoutCapture out;
    ASSERT_TRUE(WaitForPollTicks(*form_, 2));
    const std::string printed = out.Stop();
    EXPECT_GE(CountOf(printed, "\n T 0"), 1u) << "the poll now watches the disk";
    EXPECT_EQ(CountOf(printed, "Disk0"), 0u);
}

TEST_F(PollTest, UnplugWhileIdle)
{
    OpenOnImage(OneRecording());
    ASSERT_EQ(form_->listView->topLevelItemCount(), 1);
    Unplug();

    ShownMessage message;
    // This answer is queued before the loss is noticed, so any message the window showed would be
    // recorded.
    CaptureNextMessage(&message);
    ASSERT_TRUE(WaitFor([&] { return form_->listView->topLevelItemCount() == 0; }, 3000));
    // The button stays until the next tick's mount attempt disables it.
    EXPECT_TRUE(form_->pushButton3->isEnabled());
    EXPECT_TRUE(WaitFor([&] { return !form_->pushButton3->isEnabled(); }, 3000));
    // This gives a late message box time to appear before the check.
    Spin(100);
    EXPECT_FALSE(message.shown) << "a lost disk shows no message";

    // Plugged in again: found by the next tick.
    ASSERT_EQ(rename(keptPath_.c_str(), imagePath_.c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return form_->listView->topLevelItemCount() == 1; }, 3000));
}

TEST_F(PollTest, UnplugDuringDownload)
{
    // With 40 blocks, the download is still running when it is held after 3.
    OpenOnImage(OneRecording(40));
    const QString target = QString::fromStdString(tmp_.Path("film.rec"));
    // The answer is queued first because StoreSlot opens the save dialog modally.
    AnswerFileDialog(target);
    form_->StoreSlot(form_->listView->topLevelItem(0));
    ASSERT_NE(form_->transferTimer, nullptr);
    // The QPointer turns null once the window deletes the dialog.
    QPointer<QProgressDialog> dialog = form_->progressDialog;
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(form_->pushButton1->isEnabled()) << "no remount while a transfer runs";

    HoldAfterBlocks(3);
    Unplug();
    ASSERT_TRUE(WaitFor([&] { return form_->transferTimer == nullptr; }, 3000));
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(form_->pcFile, nullptr);
    EXPECT_EQ(form_->listView->topLevelItemCount(), 0);
    EXPECT_FALSE(form_->pushButton3->isEnabled());
    EXPECT_TRUE(form_->pushButton1->isEnabled());
    const qint64 size = QFile(target).size();
    EXPECT_EQ((size - kKvFatHeadSize) % kRecordBlockSize, 0) << "whole blocks kept";
    // Example: a file header followed by exactly the 3 whole blocks moved before the hold.
    EXPECT_EQ(size, kKvFatHeadSize + 3 * qint64{kRecordBlockSize});
    EXPECT_EQ(transferHandle == nullptr || transferHandle->inUse == 0, true);
    // The download only read the disk, so the kept image passes the volume check.
    EXPECT_TRUE(CheckKept().empty());
}

TEST_F(PollTest, UnplugDuringUpload)
{
    OpenOnImage(OneRecording());
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 1; i <= 40; ++i) {
        // Block i is built from i and 2·i, for i from 1 to 40.
        blocks.push_back(MakeBlock(i, 2 * i));
    }
    const std::string rec = tmp_.Path("Upload.rec");
    WriteFileBytes(rec, RecFile(blocks, "guide"));

    AnswerFileDialog(QString::fromStdString(rec));
    form_->ReStoreSlot();
    ASSERT_NE(form_->transferTimer, nullptr);
    HoldAfterBlocks(3);
    Unplug();
    ASSERT_TRUE(WaitFor([&] { return form_->transferTimer == nullptr; }, 3000));
    EXPECT_EQ(form_->progressDialog, nullptr);
    EXPECT_EQ(form_->listView->topLevelItemCount(), 0);
    // This waits longer than one 500 ms poll interval, so any further tick has run before the kept
    // image is checked.
    Spin(600);
    EXPECT_EQ(CheckKept(), std::vector<std::string>{});
    // The recording that was there before is unchanged.
    const ImageIo kept = FileIo(keptPath_);
    const auto view = ReadBoxVolume(kept);
    ASSERT_TRUE(view);
    const auto index = FindDirIndex(kept, *view, "Sportschau");
    ASSERT_TRUE(index);
    // The recording that was there before must read back exactly as the builder wrote it.
    EXPECT_EQ(ReadFileContent(kept, *view, *ReadDirEntry(kept, *view, *index)),
              RecordingContent(OneRecording().recordings[0]));
}

TEST_F(PollTest, MountDiscWhilePolling)
{
    imagePath_ = tmp_.Path("box.img");
    SetHarddisks({imagePath_});
    OpenWindow();
    // The file appears only after the window opened, so the window is still polling without a
    // disk.
    BuildBoxImageFile(OneRecording(), imagePath_);

    StdoutCapture out;
    form_->pushButton1->click();
    // The press mounts at once, so the row is present without waiting.
    EXPECT_EQ(form_->listView->topLevelItemCount(), 1);
    EXPECT_TRUE(form_->pushButton3->isEnabled());
    ASSERT_TRUE(WaitForPollTicks(*form_, 2));
    const std::string printed = out.Stop();
    // The press mounted once; the next tick (still polling) mounts again,
    // then the poll watches the disk.
    EXPECT_EQ(CountOf(printed, "Disk0"), 2u) << printed;
    EXPECT_GE(CountOf(printed, "\n T 0"), 1u);
    EXPECT_EQ(form_->listView->topLevelItemCount(), 1);
}

TEST_F(PollTest, ConverterRefusedWhileTheWindowHoldsTheDisk)
{
    OpenOnImage(OneRecording());
    const std::string out = tmp_.Path("film.ts");
    // While the window holds the disk, the converter exits with 1, prints its notice and writes no
    // output.
    EXPECT_EQ(RunConverter({"copy", "0", out}, imagePath_, tmp_.Path("")), 1);
    EXPECT_NE(ReadFileBytes(tmp_.Path("converter-stdout.txt")).find("activate box at first"), std::string::npos);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
    // Once the window has let go of the disk, the converter gets it.
    form_.reset();
    // ReleaseBoxDisk must succeed after the window is gone, before a second converter run can get
    // the disk.
    EXPECT_TRUE(ReleaseBoxDisk());
    EXPECT_EQ(RunConverter({"copy", "0", out}, imagePath_, tmp_.Path("")), 0);
    // The copy yields 6 blocks × kStreamBytesPerBlock bytes.
    EXPECT_EQ(ReadFileBytes(out).size(), 6 * kStreamBytesPerBlock);
}

// True while another process holds the disk (the lock every open takes).
bool HeldElsewhere(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_OFD_GETLK leaves F_UNLCK in l_type when no lock would block a write lock. A file that
    // cannot be opened counts as not held.
    const bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

TEST_F(PollTest, PollFindsTheDiskOnceAConverterReleasesIt)
{
    imagePath_ = Image(OneRecording(), "box.img");
    // A converter holds the disk while it waits for its input (a pipe).
    const std::string fifo = tmp_.Path("input.rec");
    // The converter opens this FIFO as its input and blocks there while holding the disk.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SetHarddisks({imagePath_});
    const pid_t converter = fork();
    if (converter == 0) {
        freopen("/dev/null", "w", stdout);
        execl(MORVIKUI_EXE, MORVIKUI_EXE, "store", "0", fifo.c_str(), static_cast<char *>(nullptr));
        // _exit ends a child whose execl failed without running the parent's cleanup.
        _exit(127);
    }
    // The window opens only after the converter holds the lock, so the first mount must fail.
    ASSERT_TRUE(WaitFor([&] { return HeldElsewhere(imagePath_); }));
    OpenWindow();
    EXPECT_EQ(form_->listView->topLevelItemCount(), 0);
    EXPECT_TRUE(form_->textBrowser2->toPlainText().contains("vfs:  Volume does not exist!!!"));

    // The converter gets an empty input and ends; the next tick mounts.
    const int writer = open(fifo.c_str(), O_WRONLY);
    close(writer);
    int status = 0;
    waitpid(converter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(WaitFor([&] { return form_->listView->topLevelItemCount() == 1; }, 3000));
    EXPECT_TRUE(form_->pushButton3->isEnabled());
}

// ---------------------------------------------------------------- guide text

TEST_F(PollTest, GuideText)
{
    BoxImageParams p = SmallVolume();
    // The sector is filled to its full size with no NUL. 'A' and 'Z' mark the two ends so both are
    // checked on screen.
    std::string noNul(kGuideSectorSize, 'x');
    noNul[0] = 'A';
    noNul[kGuideSectorSize - 1] = 'Z';
    struct Case {
        std::string name;
        std::string guide;
        std::string shown;
    };
    // The browser shows guides as plain text, so markup and links appear literally. A byte above
    // 0x7F is read as Latin-1. An empty guide shows the recording's name instead.
    const std::vector<Case> cases = {
        {"Empty", "", "Empty"},
        {"Markup", "Tom & Jerry <Teil 1>", "Tom & Jerry <Teil 1>"},
        {"Html", "<b>bold</b> <a href=\"file:///etc/passwd\">x</a><img src=\"/etc/passwd\">",
         "<b>bold</b> <a href=\"file:///etc/passwd\">x</a><img src=\"/etc/passwd\">"},
        {"Latin1",
         "M\xfc"
         "nchen",
         "M\u00fcnchen"},
    };
    for (const Case &c : cases) {
        BoxRecording r = Recording(c.name, 1);
        r.guide = c.guide;
        p.recordings.push_back(r);
    }
    BoxRecording full = Recording("Full", 1);
    p.recordings.push_back(full);
    BoxImageLayout layout;
    imagePath_ = Image(p, "box.img", &layout);
    // A guide sector without any NUL: written over the builder's.
    {
        const ImageIo io = FileIo(imagePath_);
        const auto view = ReadBoxVolume(io);
        const uint32_t index = *FindDirIndex(io, *view, "Full");
        // Each recording's guide sector lies at guideLba plus its directory index; multiplying by
        // 512 gives the byte offset.
        const uint64_t lba = uint64_t{layout.guideLba} + index;
        ASSERT_TRUE(io.write(lba * 512, kGuideSectorSize, reinterpret_cast<const uint8_t *>(noNul.data())));
    }
    SetHarddisks({imagePath_});
    OpenWindow();
    // One row is expected for each case, plus one for "Full".
    ASSERT_EQ(form_->listView->topLevelItemCount(), static_cast<int>(cases.size() + 1));

    for (size_t i = 0; i < cases.size(); ++i) {
        form_->listView->setCurrentItem(form_->listView->topLevelItem(static_cast<int>(i)));
        EXPECT_EQ(form_->textBrowser2->toPlainText(), QString::fromStdString(cases[i].shown)) << cases[i].name;
    }
    form_->listView->setCurrentItem(form_->listView->topLevelItem(static_cast<int>(cases.size())));
    // The whole sector is shown, so the sector size alone bounds the text.
    EXPECT_EQ(form_->textBrowser2->toPlainText(), QString::fromStdString(noNul));
    EXPECT_EQ(transferHandle == nullptr || transferHandle->inUse == 0, true) << "the guide's file is closed again";
}

TEST_F(PollTest, GuideTextOfTheRecordingBeingDownloaded)
{
    BoxImageParams p = OneRecording(30);
    p.recordings.push_back(Recording("Other", 1));
    OpenOnImage(p);
    AnswerFileDialog(QString::fromStdString(tmp_.Path("film.mpg")));
    form_->StoreSlot(form_->listView->topLevelItem(0));
    ASSERT_NE(form_->transferTimer, nullptr);
    // Selecting the row being downloaded shows its guide while the transfer keeps its file open.
    form_->listView->setCurrentItem(form_->listView->topLevelItem(0));
    EXPECT_EQ(form_->textBrowser2->toPlainText(), "Sportschau\nBundesliga");
    ASSERT_NE(transferHandle, nullptr);
    EXPECT_EQ(transferHandle->inUse, 1) << "the download's file stays open";
    ASSERT_TRUE(WaitFor([&] { return form_->transferTimer == nullptr; }));
    // This .mpg target must hold exactly 30 × kStreamBytesPerBlock bytes, with no file header.
    EXPECT_EQ(QFile(QString::fromStdString(tmp_.Path("film.mpg"))).size(), 30 * qint64{kStreamBytesPerBlock});
}

TEST_F(PollTest, GuideTextOfARecordingThatCannotBeOpened)
{
    OpenOnImage(OneRecording());
    // This entry is marked used, but its name has no recording on disk, so opening its guide
    // fails.
    VfsDirEntry missing{};
    missing.state = kDirStateUsed;
    std::memcpy(missing.name, "Weg", 3);
    auto *row = new ListViewItem(form_->listView, nullptr, missing);
    row->setText(1, "Weg");

    ShownMessage message;
    CaptureNextMessage(&message);
    form_->listView->setCurrentItem(row);
    ASSERT_TRUE(WaitFor([&] { return message.shown; }, 3000));
    EXPECT_EQ(message.caption, "Festplatte fehler!!!");
    EXPECT_EQ(message.text, "bitte Box aktivieren");
    // The failure clears the list and disables upload.
    EXPECT_EQ(form_->listView->topLevelItemCount(), 0);
    EXPECT_FALSE(form_->pushButton3->isEnabled());
    // The disk still answers: the poll keeps watching and does not refill.
    ASSERT_TRUE(WaitForPollTicks(*form_, 2));
    EXPECT_EQ(form_->listView->topLevelItemCount(), 0);
}

}  // namespace
