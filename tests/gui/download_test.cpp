// Download by double-click: proposed name, the two file forms, progress,
// cancel and every way it can fail.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QTreeWidget>

#include "tests/gui/gui_fixture.h"
#include "transfer/transfer.h"

namespace {

// Fixture for the download tests. Start queues the answer to the save dialog and then
// double-clicks a row through StoreSlot, which opens that dialog. RunToEnd waits until
// transferTimer is null again. The tests below expect transferTimer to be null after a finished,
// cancelled or failed transfer alike.
class DownloadTest : public WindowTest {
protected:
    // Starts a download of row `row` into path (the save dialog answered).
    void Start(int row, const std::string &path)
    {
        // The answer has to be queued before StoreSlot, because StoreSlot opens the modal file
        // dialog and only returns once the dialog has been answered.
        AnswerFileDialog(QString::fromStdString(path));
        form_->StoreSlot(form_->listView->topLevelItem(row));
    }
    void RunToEnd()
    {
        // A non-null transferTimer marks a running transfer, so this wait ends only when the
        // transfer is over.
        ASSERT_TRUE(WaitFor([&] { return form_->transferTimer == nullptr; }));
    }
};

// Builds a small volume holding one recording named "Film" with the given block count. The
// optional guide text lets a .rec head be checked for it.
BoxImageParams Blocks(uint32_t blocks, const std::string &guide = "")
{
    BoxImageParams p = SmallVolume();
    BoxRecording r = Recording("Film", blocks);
    r.guide = guide;
    p.recordings = {r};
    return p;
}

TEST_F(DownloadTest, ProposedName)
{
    BoxImageParams p = SmallVolume();
    // Each recording name is paired with the file name the dialog proposes. Going by these cases,
    // / : ? " * < > and backslash each become a space, | is kept, and ".mpg" is appended. For
    // example, "a/b:c?d" becomes "a b c d.mpg".
    const std::vector<std::pair<std::string, QString>> cases = {
        {"a/b:c?d", "a b c d.mpg"},
        {"x\"\"y**", "x  y  .mpg"},
        {"<in>\\back|bar", " in  back|bar.mpg"},
    };
    for (const auto &[name, proposal] : cases) {
        p.recordings.push_back(Recording(name, 1));
    }
    OpenOnImage(p);
    for (size_t i = 0; i < cases.size(); ++i) {
        QString proposed;
        // The handler reads the name preselected in the save dialog, then rejects the dialog, so
        // the download is cancelled at the dialog.
        OnNextModal(
            [&proposed](QWidget *dialog) {
                auto *files = qobject_cast<QFileDialog *>(dialog);
                ASSERT_NE(files, nullptr);
                EXPECT_EQ(files->windowTitle(), "Speichere Aufnahme als");
                EXPECT_EQ(files->nameFilters(), QStringList({"*.mpg *.trp *.rec"}));
                proposed = QFileInfo(files->selectedFiles().value(0)).fileName();
                files->reject();
            },
            IsFileDialog);
        StdoutCapture out;
        // Records the upload button's state first, so the check below shows that a rejected dialog
        // leaves it unchanged.
        const bool enabledBefore = form_->pushButton3->isEnabled();
        form_->StoreSlot(form_->listView->topLevelItem(static_cast<int>(i)));
        EXPECT_EQ(proposed, cases[i].second) << cases[i].first;
        // A cancelled dialog starts nothing.
        // (The poll may print its ticks while the dialog is open.)
        EXPECT_EQ(CountOf(out.Stop(), "\n file NULLLLLL!!!!!"), 1u);
        EXPECT_EQ(form_->transferTimer, nullptr);
        EXPECT_EQ(form_->pushButton3->isEnabled(), enabledBefore);
    }
}

TEST_F(DownloadTest, TheTwoFormsMatchTheConverter)
{
    constexpr uint32_t kBlocks = 3;
    imagePath_ = Image(Blocks(kBlocks), "box.img");
    // The converter's output first: it needs the disk for itself.
    const std::string bare = tmp_.Path("converter.ts");
    const std::string rec = tmp_.Path("converter.rec");
    ASSERT_EQ(RunConverter({"copy", "0", bare}, imagePath_, tmp_.Path("")), 0);
    ASSERT_EQ(RunConverter({"copy", "0", rec, "rec"}, imagePath_, tmp_.Path("")), 0);
    // The bare form holds kStreamBytesPerBlock bytes per block. The .rec form holds a
    // kKvFatHeadSize head plus kRecordBlockSize per block, here the head plus 3 record blocks.
    ASSERT_EQ(ReadFileBytes(bare).size(), kBlocks * kStreamBytesPerBlock);
    ASSERT_EQ(ReadFileBytes(rec).size(), kKvFatHeadSize + kBlocks * kRecordBlockSize);

    // The window opens only now, after the converter has finished with the image.
    SetHarddisks({imagePath_});
    OpenWindow();
    // A directory named dir.rec, so that the last case can write into it.
    mkdir(tmp_.Path("dir.rec").c_str(), 0700);
    // The expected writeRecFormat values show that the .rec form is chosen whenever ".rec" appears
    // anywhere in the path, case-sensitively. "film.rec.mpg", "film.record" and "dir.rec/film.mpg"
    // take it, while "film.REC" does not.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"film.mpg", false},    {"film.trp", false},   {"film.REC", false},        {"film.rec", true},
        {"film.rec.mpg", true}, {"film.record", true}, {"dir.rec/film.mpg", true},
    };
    for (const auto &[name, recForm] : cases) {
        const std::string target = tmp_.Path(name);
        Start(0, target);
        ASSERT_NE(form_->transferTimer, nullptr) << name;
        EXPECT_EQ(form_->writeRecFormat, recForm) << name;
        EXPECT_FALSE(form_->pushButton3->isEnabled());
        RunToEnd();
        const std::string got = ReadFileBytes(target);
        // Each download must match the converter's output byte for byte in its form. Comparing the
        // sizes first gives a clearer failure than the byte comparison alone.
        EXPECT_EQ(got.size(), ReadFileBytes(recForm ? rec : bare).size()) << name;
        EXPECT_TRUE(got == ReadFileBytes(recForm ? rec : bare)) << name;
        EXPECT_TRUE(form_->pushButton3->isEnabled());
        EXPECT_TRUE(form_->pushButton1->isEnabled());
    }
    // After seven downloads, Check must still find nothing wrong with the box image.
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(DownloadTest, GuideTextInTheHead)
{
    OpenOnImage(Blocks(1, "Tatort: Der Fall"));
    const std::string target = tmp_.Path("film.rec");
    Start(0, target);
    RunToEnd();
    const std::string bytes = ReadFileBytes(target);
    ASSERT_EQ(bytes.size(), kKvFatHeadSize + kRecordBlockSize);
    EXPECT_EQ(bytes.substr(0, sizeof kKvFatText), std::string(kKvFatText, sizeof kKvFatText));
    // Building a std::string from c_str stops at the first zero byte, so the guide text must end
    // with a NUL inside the head.
    EXPECT_EQ(std::string(bytes.c_str() + kKvFatGuideOffset), "Tatort: Der Fall");
}

TEST_F(DownloadTest, Progress)
{
    BoxImageParams p = SmallVolume();
    BoxRecording r = Recording("Film", 5);
    r.duration = 600;
    // Block n gets the trailer time (n - 1) * 150. With a duration of 600, blocks 1 to 5 give 0,
    // 150, 300, 450 and 600, which is 0, 25, 50, 75 and 100 percent.
    r.fill = [r](uint32_t blockNo, uint8_t *block) {
        DefaultBlockFill(r, blockNo, block);
        StoreLe32(block + kTrailerOffset + TRAILER_RecHdTime, (blockNo - 1) * 150);
    };
    // A recording of zero duration must not divide by zero. Its progress goes straight from 0 to
    // 100.
    BoxRecording zero = Recording("Zero", 3);
    zero.duration = 0;
    p.recordings = {r, zero};
    OpenOnImage(p);

    const std::vector<std::vector<int>> expected = {{0, 25, 50, 75, 100}, {0, 100}};
    for (int row = 0; row < 2; ++row) {
        Start(row, tmp_.Path("film" + std::to_string(row) + ".mpg"));
        ASSERT_NE(form_->progressDialog, nullptr);
        EXPECT_TRUE(form_->progressDialog->isVisible()) << "shown at once";
        EXPECT_EQ(form_->progressDialog->labelText(), "Lade Aufnahme...");
        std::vector<int> values;
        // Values are recorded only after Start returns, since the dialog is already visible by
        // then.
        RecordProgress(*form_, &values);
        RunToEnd();
        EXPECT_EQ(values, expected[row]) << row;
    }
}

TEST_F(DownloadTest, CancelAfterThreeBlocks)
{
    OpenOnImage(Blocks(10));
    const std::string before = ReadFileBytes(imagePath_);
    const std::string target = tmp_.Path("film.rec");
    Start(0, target);
    std::vector<int> values;
    RecordProgress(*form_, &values);
    // Hold the transfer after its third block, then press Cancel.
    HoldAfterBlocks(3);
    QPointer<QProgressDialog> dialog = form_->progressDialog;
    QtMessageCapture debug;
    // The progress dialog's only push button is its Cancel button.
    dialog->findChild<QPushButton *>()->click();
    EXPECT_EQ(form_->transferTimer, nullptr);
    EXPECT_EQ(debug.Count("\n cancel store"), 1u);
    // The dialog goes away only later, so the QPointer is polled for up to 2000 ms.
    WaitFor([&] { return dialog.isNull(); }, 2000);
    EXPECT_TRUE(dialog.isNull());
    // No value follows the third one. In particular, a cancel must not report completion.
    EXPECT_EQ(values.back(), values[2]) << "a cancel does not show 100";
    // Cancelling keeps what has already been written: the head and the three blocks.
    EXPECT_EQ(QFile(QString::fromStdString(target)).size(), kKvFatHeadSize + 3 * qint64{kRecordBlockSize});
    EXPECT_TRUE(form_->pushButton3->isEnabled());
    EXPECT_TRUE(form_->pushButton1->isEnabled());
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before) << "a download changes nothing on the box";
}

TEST_F(DownloadTest, Failures)
{
    OpenOnImage(Blocks(3));
    struct Case {
        const char *label;
        std::string target;
        QString text;
    };
    // A directory where no file can be created, even by root.
    const std::string missing = "/proc/self/film.mpg";
    const std::string fifo = tmp_.Path("pipe.mpg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The cases fail at two stages. A FIFO with no reader and a file under /proc/self cannot be
    // opened. /dev/full opens, but any write to it fails because the device is full.
    const std::vector<Case> cases = {
        {"pipe without reader", fifo, QString("Can't open file '%1' for writing.").arg(QString::fromStdString(fifo))},
        {"not writable", missing, QString("Can't open file '%1' for writing.").arg(QString::fromStdString(missing))},
        {"disk full", "/dev/full", "Can't write file '/dev/full'."},
    };
    for (const Case &c : cases) {
        ShownMessage message;
        AnswerFileDialog(QString::fromStdString(c.target));
        CaptureNextMessage(&message);
        form_->StoreSlot(form_->listView->topLevelItem(0));
        ASSERT_TRUE(WaitFor([&] { return message.shown; })) << c.label;
        EXPECT_EQ(message.caption, "Download error") << c.label;
        EXPECT_EQ(message.text, c.text) << c.label;
        EXPECT_EQ(form_->transferTimer, nullptr) << c.label;
        EXPECT_EQ(form_->progressDialog, nullptr) << c.label;
        // After a failure the PC file is closed, and the buttons are usable again.
        EXPECT_EQ(form_->pcFile, nullptr) << c.label;
        EXPECT_TRUE(form_->pushButton3->isEnabled()) << c.label;
        EXPECT_TRUE(form_->pushButton1->isEnabled()) << c.label;
    }
}

// A PC file that can grow no further cuts a write short: the download
// stops with "Download error" and the file keeps the whole blocks written so
// far (a .rec file its head and whole record blocks; nothing where the head
// is not whole), else the message says that it could not be cut back.
TEST_F(DownloadTest, FailedWriteKeepsTheWholeBlocks)
{
    OpenOnImage(Blocks(5));
    const std::string bare = tmp_.Path("whole.mpg");
    const std::string rec = tmp_.Path("whole.rec");
    // Full downloads in both forms give the reference bytes that each cut-back file must be a
    // prefix of.
    for (const std::string &target : {bare, rec}) {
        Start(0, target);
        RunToEnd();
    }
    const std::string whole[] = {ReadFileBytes(bare), ReadFileBytes(rec)};

    const UnshrinkableFile unshrinkable;
    constexpr qint64 kStream = kStreamBytesPerBlock;
    constexpr qint64 kHead = kKvFatHeadSize;
    constexpr qint64 kBlock = kRecordBlockSize;
    const QString writeFailed = "Can't write file '%1'.";
    const QString notCut = "Can't write file '%1'; it could not be cut back to its whole blocks.";
    struct Case {
        const char *label;
        bool recForm;
        std::string target;
        qint64 limit;  // the file's length when the write failed
        qint64 kept;
        QString text;
    };
    // With the bare form cut at 2 blocks plus 1000 bytes, 2 blocks are kept. A .rec cut inside its
    // head keeps 0 bytes. The unshrinkable file keeps all of its limit and reports that it could
    // not be cut back.
    const std::vector<Case> cases = {
        {"bare, mid-block", false, tmp_.Path("a.mpg"), 2 * kStream + 1000, 2 * kStream, writeFailed},
        {".rec, mid-block", true, tmp_.Path("b.rec"), kHead + kBlock + 1000, kHead + kBlock, writeFailed},
        {".rec, within the head", true, tmp_.Path("c.rec"), 1000, 0, writeFailed},
        {"file that cannot be cut", false, unshrinkable.Path(), kStream + 1000, kStream + 1000, notCut},
    };
    for (const Case &c : cases) {
        ShownMessage message;
        {
            // The limit lives only inside these braces, so it is gone before the file is read back
            // below.
            const FileSizeLimit limit(static_cast<uint64_t>(c.limit));
            AnswerFileDialog(QString::fromStdString(c.target));
            CaptureNextMessage(&message);  // a failed head write shows it before the transfer starts
            form_->StoreSlot(form_->listView->topLevelItem(0));
            ASSERT_TRUE(WaitFor([&] { return message.shown; })) << c.label;
        }
        EXPECT_EQ(message.caption, "Download error") << c.label;
        EXPECT_EQ(message.text.toStdString(), c.text.arg(QString::fromStdString(c.target)).toStdString()) << c.label;
        EXPECT_EQ(form_->transferTimer, nullptr) << c.label;
        const std::string got = ReadFileBytes(c.target);
        EXPECT_EQ(static_cast<qint64>(got.size()), c.kept) << c.label;
        // whole is indexed by the bool recForm: 0 is the bare form, 1 the .rec form.
        EXPECT_TRUE(got == whole[c.recForm].substr(0, static_cast<size_t>(c.kept))) << c.label;
    }
}

TEST_F(DownloadTest, TheBoxDiskItselfIsRefused)
{
    OpenOnImage(Blocks(3));
    const std::string before = ReadFileBytes(imagePath_);
    const std::string link = tmp_.Path("link.mpg");
    // A symlink to the image is refused as well. The refusal goes by the file, not by the path
    // string.
    ASSERT_EQ(symlink(imagePath_.c_str(), link.c_str()), 0);
    for (const std::string &target : {imagePath_, link}) {
        ShownMessage message;
        AnswerFileDialog(QString::fromStdString(target));
        CaptureNextMessage(&message);
        form_->StoreSlot(form_->listView->topLevelItem(0));
        ASSERT_TRUE(WaitFor([&] { return message.shown; })) << target;
        EXPECT_EQ(message.caption, "Download error");
        EXPECT_EQ(message.text,
                  QString("Can't write file '%1': it is the BOX disk.").arg(QString::fromStdString(target)));
        EXPECT_EQ(form_->transferTimer, nullptr);
        EXPECT_TRUE(form_->pushButton3->isEnabled());
    }
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before) << "nothing on the box disk changed";
}

TEST_F(DownloadTest, BoxGoneWhileTheDialogIsOpen)
{
    // The first pass deletes the image and accepts the dialog at once. The second pass first waits
    // for the poll to remove the row being downloaded.
    for (const bool waitForThePoll : {false, true}) {
        OpenOnImage(Blocks(3));
        const std::string target = tmp_.Path(waitForThePoll ? "late.mpg" : "early.mpg");
        ShownMessage message;
        OnNextModal(
            [&](QWidget *dialog) {
                unlink(imagePath_.c_str());
                if (waitForThePoll) {
                    // The poll finds the disk gone and deletes the row being downloaded.
                    WaitFor([&] { return form_->listView->topLevelItemCount() == 0; }, 3000);
                }
                // The message is captured with the window as its parent, since it is shown after
                // the dialog has closed.
                CaptureNextMessage(&message, form_.get());
                AcceptFileDialog(dialog, QString::fromStdString(target));
            },
            IsFileDialog);
        form_->StoreSlot(form_->listView->topLevelItem(0));
        ASSERT_TRUE(WaitFor([&] { return message.shown; }));
        EXPECT_EQ(message.caption, "Download error");
        EXPECT_EQ(message.text, "Can't open BOX ");
        EXPECT_EQ(form_->transferTimer, nullptr);
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(target)));
        // The target file has already been created, and left empty, by the time opening the box
        // fails.
        EXPECT_EQ(QFileInfo(QString::fromStdString(target)).size(), 0);
        EXPECT_TRUE(form_->pushButton3->isEnabled());
        // Destroying the window and releasing the box disk lets the next pass open a fresh image.
        form_.reset();
        EXPECT_TRUE(ReleaseBoxDisk());
    }
}

TEST_F(DownloadTest, BoxReadRefusedMidway)
{
    BoxImageLayout layout;
    OpenOnImage(Blocks(20), &layout);
    const std::vector<uint32_t> &clusters = layout.fileClusters.at(0);
    // The image is cut at the first byte of the recording's cluster at index 100 (its LBA times
    // 512). Reads from there on fail, while earlier blocks can still be read.
    const uint64_t cut = ClusterLba(layout.info, clusters.at(100)) * 512;
    const std::string target = tmp_.Path("film.rec");
    Start(0, target);
    ASSERT_EQ(truncate(imagePath_.c_str(), static_cast<off_t>(cut)), 0);
    ShownMessage message;
    CaptureNextMessage(&message);
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.caption, "Download error");
    EXPECT_EQ(message.text,
              QString("Can't read BOX recording; '%1' is incomplete.").arg(QString::fromStdString(target)));
    EXPECT_EQ(form_->transferTimer, nullptr);
    const qint64 size = QFile(QString::fromStdString(target)).size();
    // Even after a failed read, the .rec file holds its head and whole record blocks only, and
    // fewer than all 20 blocks.
    EXPECT_EQ((size - kKvFatHeadSize) % kRecordBlockSize, 0);
    EXPECT_LT(size, kKvFatHeadSize + 20 * qint64{kRecordBlockSize});
    EXPECT_TRUE(form_->pushButton3->isEnabled());
}

TEST_F(DownloadTest, OneTransferAtATime)
{
    BoxImageParams p = Blocks(40);
    // The volume gets 1024 clusters to hold the 40-block recording and a second one. The long
    // transfer is still running when the second double-click arrives.
    p.clusters = 1024;
    p.recordings.push_back(Recording("Second", 1));
    OpenOnImage(p);
    Start(0, tmp_.Path("film.mpg"));
    ASSERT_NE(form_->transferTimer, nullptr);
    QTimer *running = form_->transferTimer;
    EXPECT_FALSE(form_->pushButton1->isEnabled());
    EXPECT_FALSE(form_->pushButton3->isEnabled());
    // A second double-click, or an upload, starts nothing (no dialog opens).
    form_->StoreSlot(form_->listView->topLevelItem(1));
    form_->ReStoreSlot();
    // No modal widget means the second double-click and the upload opened no dialog at all.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(form_->transferTimer, running);
    RunToEnd();
    // Only the first download was written, at its full bare size of 40 blocks.
    EXPECT_EQ(QFile(QString::fromStdString(tmp_.Path("film.mpg"))).size(), 40 * qint64{kStreamBytesPerBlock});
}

}  // namespace
