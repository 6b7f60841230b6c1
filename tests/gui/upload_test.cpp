// Upload with "PC->Box": progress, the head check, full disk, box write and
// sync failures, cancel, names, one transfer at a time, and a round trip
// through download and upload.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QFile>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTreeWidget>

#include "tests/gui/gui_fixture.h"
#include "tests/gui/write_fault.h"
#include "tests/platform/sync_counter.h"
#include "tests/support/test_support.h"
#include "transfer/transfer.h"

namespace {

// Fixture helpers that write .rec files into the temp directory, start an upload by answering the
// open dialog and calling ReStoreSlot, wait for the transfer to end, and read an entry back from
// the image file.
class UploadTest : public WindowTest {
protected:
    // The blocks are numbered 1 to blocks, and the second MakeBlock argument grows by three per
    // block. With four blocks the last one carries 12, the duration
    // ProgressFromBlockNumbersAndTheNewRow expects. The name may hold a subdirectory, which the
    // caller must create first.
    std::string RecOf(uint32_t blocks, const std::string &name = "Film.rec", const std::string &guide = "")
    {
        std::vector<std::vector<uint8_t>> data;
        // The loop starts at 1, so blocks = 0 writes a file with the head only, as HeadOnlyFile
        // uses.
        for (uint32_t i = 1; i <= blocks; ++i) {
            data.push_back(MakeBlock(i, 3 * i, i));
        }
        const std::string path = tmp_.Path(name);
        WriteFileBytes(path, RecFile(data, guide));
        return path;
    }
    // Starts an upload of path (the open dialog answered).
    void Start(const std::string &path)
    {
        // The answer is queued before the slot runs, because the slot opens the file dialog itself
        // and waits in it.
        AnswerFileDialog(QString::fromStdString(path));
        form_->ReStoreSlot();
    }
    void RunToEnd()
    {
        // The form sets transferTimer back to null when a transfer ends, whether it finished,
        // failed or was cancelled. A null timer is the only end signal checked here.
        ASSERT_TRUE(WaitFor([&] { return form_->transferTimer == nullptr; }));
    }
    std::optional<VfsDirEntry> Entry(const std::string &name) const
    {
        // The volume is read anew from the image on each call, so it shows what the form has
        // written so far. It is nullopt when no directory index has the name.
        const ImageIo io = Io();
        const auto view = ReadBoxVolume(io);
        const auto index = FindDirIndex(io, *view, name);
        return index ? ReadDirEntry(io, *view, *index) : std::nullopt;
    }
};

// Most tests start from this volume. Its one recording, Alt, is expected to stay first in the
// list, and OddBlockNumbers checks that its content is unchanged.
BoxImageParams Existing()
{
    BoxImageParams p = SmallVolume();
    p.clusters = 512;
    p.recordings = {Recording("Alt", 2)};
    return p;
}

TEST_F(UploadTest, ProgressFromBlockNumbersAndTheNewRow)
{
    OpenOnImage(Existing());
    const std::string rec = RecOf(4, "Film.rec", "Krimi");
    Start(rec);
    ASSERT_NE(form_->transferTimer, nullptr);
    // progressTotal is the number of blocks in the file. Each block moves the bar by 100 / 4 = 25,
    // which gives the four values checked below.
    EXPECT_DOUBLE_EQ(form_->progressTotal, 4.0);
    EXPECT_TRUE(form_->progressDialog->isVisible());
    std::vector<int> values;
    RecordProgress(*form_, &values);
    RunToEnd();
    EXPECT_EQ(values, (std::vector<int>{25, 50, 75, 100}));
    EXPECT_EQ(RowNames(*form_), QStringList({"Alt", "Film.rec"}));
    // Both buttons are disabled while a transfer runs (see SecondTransferRefused) and must come
    // back once it ends.
    EXPECT_TRUE(form_->pushButton3->isEnabled());
    EXPECT_TRUE(form_->pushButton1->isEnabled());
    // An empty list from Check() means the volume has no consistency complaints.
    EXPECT_EQ(Check(), std::vector<std::string>{});
    const auto entry = Entry("Film.rec");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->duration, 12u) << "the last block's time, unhalved";
}

TEST_F(UploadTest, HeadOnlyFile)
{
    OpenOnImage(Existing());
    Start(RecOf(0, "Leer.rec"));
    std::vector<int> values;
    RecordProgress(*form_, &values);
    RunToEnd();
    // With no blocks to count, the bar is set once, straight to 100.
    EXPECT_EQ(values, std::vector<int>{100});
    EXPECT_EQ(RowNames(*form_), QStringList({"Alt", "Leer.rec"}));
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(UploadTest, NotARecFile)
{
    OpenOnImage(Existing());
    const std::string before = ReadFileBytes(imagePath_);
    // The head has the full head size and is zero-filled, so in each case only the leading text
    // differs from a valid head.
    std::string head(kKvFatHeadSize, '\0');
    auto withText = [&head](const std::string &text) {
        std::string h = head;
        std::copy(text.begin(), text.end(), h.begin());
        return h;
    };
    // Each case fails the head check in a different way. short.rec has the right text, including
    // its terminating NUL, but is far shorter than a head. empty.rec has no bytes. The next two
    // change the version or the letter case. nonul.rec replaces the byte after the text with 'x',
    // so the text is not NUL-terminated.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"short.rec", std::string(kKvFatText, sizeof kKvFatText) + std::string(100, '\0')},
        {"empty.rec", ""},
        {"version.rec", withText("Kavex TransportStream v.002")},
        {"case.rec", withText("kavex transportstream v.001")},
        {"nonul.rec", withText(std::string(kKvFatText) + "x")},
    };
    for (const auto &[name, bytes] : cases) {
        const std::string path = tmp_.Path(name);
        WriteFileBytes(path, bytes);
        ShownMessage message;
        AnswerFileDialog(QString::fromStdString(path));
        // The capture is armed after the dialog answer and before the slot, so it catches the
        // refusal that the slot shows.
        CaptureNextMessage(&message);
        form_->ReStoreSlot();
        ASSERT_TRUE(WaitFor([&] { return message.shown; })) << name;
        EXPECT_EQ(message.caption, "Upload error");
        EXPECT_EQ(message.text, QString("'%1' ist kein KvFAT-File").arg(QString::fromStdString(path))) << name;
        // A refused file leaves no timer and no open PC file behind, so another upload can start
        // at once.
        EXPECT_EQ(form_->transferTimer, nullptr);
        EXPECT_EQ(form_->pcFile, nullptr);
    }
    // Byte-for-byte comparison: the head check must reject the file before anything is written to
    // the image.
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before) << "the box is not touched";
}

TEST_F(UploadTest, UnreadableFile)
{
    OpenOnImage(Existing());
    const std::string before = ReadFileBytes(imagePath_);
    const std::string path = RecOf(1, "locked.rec");
    // Mode 0 removes every permission. That is enough for an unprivileged run, but root still
    // reads the file, hence the user switch below.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Root reads any file: the open runs under another user (the dialog
    // needs to see the file, so the directory may be searched). The dialog
    // runs in this process, so only the effective user changes, and back.
    const std::optional<uid_t> user = UnprivilegedUser();
    // root is true exactly when UnprivilegedUser yields a user. Only then does the effective user
    // change.
    const bool root = user.has_value();
    ASSERT_EQ(chmod(tmp_.Path("").c_str(), 0711), 0);
    ShownMessage message;
    // The two handlers are matched by predicate. The file dialog comes first, then the error box,
    // and the user switch spans exactly the time between them.
    OnNextModal(
        [&](QWidget *dialog) {
            if (root) {
                // The switch happens before the accept, so the form's open of the chosen file runs
                // as the unprivileged user.
                ASSERT_EQ(seteuid(*user), 0);
            }
            AcceptFileDialog(dialog, QString::fromStdString(path));
        },
        IsFileDialog);
    OnNextModal(
        [&](QWidget *box) {
            if (root) {
                // Root comes back as the first step in the message box, so everything after the
                // failed open, including the rest of the test, runs as root again.
                ASSERT_EQ(seteuid(0), 0);
            }
            message.shown = true;
            message.caption = box->windowTitle();
            message.text = qobject_cast<QMessageBox *>(box)->text();
            qobject_cast<QMessageBox *>(box)->accept();
        },
        IsMessageBox);
    form_->ReStoreSlot();
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    // When the user was switched, this confirms that the effective user is root again after the
    // run.
    EXPECT_EQ(geteuid(), root ? 0u : geteuid());
    EXPECT_EQ(message.caption, "Upload error");
    EXPECT_EQ(message.text, QString("Can't open file '%1' for reading.").arg(QString::fromStdString(path)));
    EXPECT_EQ(form_->transferTimer, nullptr);
    EXPECT_EQ(form_->pcFile, nullptr);
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before);
}

TEST_F(UploadTest, PipeIsRefusedWithoutWaiting)
{
    OpenOnImage(Existing());
    const std::string fifo = tmp_.Path("pipe.rec");
    // A FIFO with no writer. An ordinary blocking open for reading would wait forever, so the
    // expected message shows that the upload refuses it without waiting.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ShownMessage message;
    AnswerFileDialog(QString::fromStdString(fifo));
    CaptureNextMessage(&message);
    form_->ReStoreSlot();  // would block in its open without a writer
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.text, QString("Can't open file '%1' for reading.").arg(QString::fromStdString(fifo)));
    EXPECT_EQ(form_->transferTimer, nullptr);
}

// Odd block numbering in a .rec file: stored as it comes, the volume stays
// consistent and the earlier recording intact.
TEST_F(UploadTest, OddBlockNumbers)
{
    // tailBytes are extra bytes appended after the last whole block, which makes a partial block
    // at the end of the file.
    struct Case {
        const char *name;
        std::vector<uint32_t> numbers;
        uint32_t tailBytes;
    };
    const std::vector<Case> cases = {
        {"order.rec", {3, 1, 2}, 0},     {"repeat.rec", {1, 1, 1}, 0},  {"zero.rec", {0, 0}, 0},
        {"max.rec", {0xFFFFFFFF, 1}, 0}, {"partial.rec", {1, 2}, 1000},
    };
    // The image is opened once, so the five uploads pile up on one volume beside Alt.
    OpenOnImage(Existing());
    for (const Case &c : cases) {
        std::vector<std::vector<uint8_t>> blocks;
        for (uint32_t n : c.numbers) {
            blocks.push_back(MakeBlock(n, 7, n));
        }
        std::string bytes = RecFile(blocks);
        bytes.append(c.tailBytes, '\x47');
        const std::string path = tmp_.Path(c.name);
        WriteFileBytes(path, bytes);
        Start(path);
        ASSERT_NE(form_->transferTimer, nullptr) << c.name;
        RunToEnd();
        const auto entry = Entry(c.name);
        ASSERT_TRUE(entry) << c.name;
        const ImageIo io = Io();
        const auto view = ReadBoxVolume(io);
        const std::vector<uint8_t> content = ReadFileContent(io, *view, *entry);
        // Only whole blocks are stored. For partial.rec, two blocks plus 1000 tail bytes give
        // exactly 2 * kRecordBlockSize bytes, and the tail is dropped.
        ASSERT_EQ(content.size(), c.numbers.size() * kRecordBlockSize) << c.name << ": whole blocks only";
        for (size_t i = 0; i < c.numbers.size(); ++i) {
            // The record number in each stored block's trailer equals the number in the file,
            // 0xFFFFFFFF included. Blocks are neither renumbered nor reordered nor merged.
            EXPECT_EQ(LoadLe32(content.data() + i * kRecordBlockSize + kTrailerOffset + TRAILER_RecNbr), c.numbers[i]);
            // Only the stream part of each block is compared with the source. The trailer was
            // checked just above.
            EXPECT_TRUE(std::equal(blocks[i].begin(), blocks[i].begin() + kStreamBytesPerBlock,
                                   content.begin() + static_cast<std::ptrdiff_t>(i * kRecordBlockSize)))
                << c.name << " block " << i;
        }
        EXPECT_EQ(Check(), std::vector<std::string>{}) << c.name;
    }
    const ImageIo io = Io();
    const auto view = ReadBoxVolume(io);
    // After every odd upload, the earlier recording still reads back exactly as it was built.
    EXPECT_EQ(ReadFileContent(io, *view, *Entry("Alt")), RecordingContent(Existing().recordings[0]));
}

TEST_F(UploadTest, FullDiskReportedOverTheRefilledList)
{
    BoxImageParams p = Existing();
    imagePath_ = tmp_.Path("box.img");
    // Room for about two and a half blocks.
    BuildWithFreeClusters(p, 24, imagePath_);
    SetHarddisks({imagePath_});
    OpenWindow();
    ShownMessage message;
    CaptureNextMessage(&message, form_.get());
    Start(RecOf(6));
    RunToEnd();
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.caption, "Upload error");
    EXPECT_EQ(message.text, "Festplatte voll!!!");
    // The partial recording keeps its row, and the list was filled again before the message
    // appeared.
    EXPECT_EQ(message.rowsWhenShown, QStringList({"Alt", "Film.rec"}));
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(UploadTest, BoxWriteErrorIsNoFullDisk)
{
    BoxImageLayout layout;
    BoxImageParams p = Existing();
    OpenOnImage(p, &layout);
    Start(RecOf(6));
    // Holding after one block lets the image be cut while the volume stays mounted. start(0) below
    // resumes the transfer.
    ASSERT_NE(form_->transferTimer, nullptr);
    // After the first block the disk loses its end under the mounted volume.
    HoldAfterBlocks(1);
    // used is the cluster after Alt's last cluster. firstBlock is the number of clusters one block
    // needs, rounded up: a block one byte longer than two clusters gives 3.
    const uint32_t used = layout.fileClusters.at(0).back() + 1;
    const uint32_t firstBlock = (kRecordBlockSize + p.SectorsPerCluster * 512 - 1) / (p.SectorsPerCluster * 512);
    // The image is cut to end at the start of cluster used + firstBlock + 1. The first block's
    // clusters and one more cluster survive, and the later blocks have nowhere to go.
    std::filesystem::resize_file(imagePath_, ClusterLba(layout.info, used + firstBlock + 1) * 512);
    ShownMessage message;
    CaptureNextMessage(&message, form_.get());
    form_->transferTimer->start(0);
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.caption, "Upload error");
    EXPECT_EQ(
        message.text,
        QString("Can't write to BOX: '%1' is stored incomplete.").arg(QString::fromStdString(tmp_.Path("Film.rec"))));
    EXPECT_EQ(form_->transferTimer, nullptr);
    // The volume still passes the check after the failed write.
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

// A failed sync may have lost any write before it, and the kernel reports it
// to that one sync only: whichever sync of an upload fails, from its start to
// the end of its remount, the upload ends with the box write error.
TEST_F(UploadTest, EveryFailedSyncIsABoxWriteError)
{
    OpenOnImage(Existing());
    const std::string rec = RecOf(2);
    const SyncFaultScope scope;
    WatchSyncsOf(imagePath_);
    ResetSyncCalls();
    Start(rec);
    RunToEnd();
    // The syncs of a clean upload are counted. Each of those positions is then made to fail in
    // turn.
    const size_t syncs = DataSyncs();
    ASSERT_GT(syncs, 0u);
    ASSERT_EQ(RowNames(*form_), QStringList({"Alt", "Film.rec"}));
    const QString expected = QString("Can't write to BOX: '%1' is stored incomplete.").arg(QString::fromStdString(rec));
    // Each sync position is failed twice: once in a transient pass, then in a persistent pass.
    for (const bool persistent : {false, true}) {
        for (size_t n = 0; n < syncs; ++n) {
            const std::string where = std::string(persistent ? "persistent" : "transient") + " fault at sync " +
                std::to_string(n) + " of " + std::to_string(syncs);
            ShownMessage message;
            CaptureNextMessage(&message, form_.get());
            FailDataSyncAfter(n, persistent);
            Start(rec);
            ASSERT_NE(form_->transferTimer, nullptr) << where;
            RunToEnd();
            // The fault is cleared right after the run, so the next position starts from clean
            // syncs.
            StopFailingDataSyncs();
            ASSERT_TRUE(WaitFor([&] { return message.shown; })) << where;
            EXPECT_EQ(message.caption, "Upload error") << where;
            EXPECT_EQ(message.text, expected) << where;
            // Every failed upload keeps its row. The count is the two rows of the clean run, plus
            // one per earlier failure, plus the current one. Example: persistent pass, n = 1,
            // syncs = 4 gives 3 + 4 + 1 = 8.
            EXPECT_EQ(static_cast<size_t>(message.rowsWhenShown.size()), 3 + (persistent ? syncs : 0) + n)
                << where << ": remounted before the message";
        }
    }
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(UploadTest, CancelAfterThreeBlocksLeavesTheVolumeAsBefore)
{
    OpenOnImage(Existing());
    const ImageIo io = Io();
    const auto view = ReadBoxVolume(io);
    // The free-cluster bitmap is saved before the upload. The cancel must restore it exactly.
    const std::vector<uint8_t> freeBefore = ReadFreeBitmap(io, *view);
    Start(RecOf(10));
    std::vector<int> values;
    RecordProgress(*form_, &values);
    HoldAfterBlocks(3);
    // The progress dialog's button is the cancel. The checks after it run without waiting, so the
    // cancel has finished by the time click() returns.
    form_->progressDialog->findChild<QPushButton *>()->click();
    EXPECT_EQ(form_->transferTimer, nullptr);
    EXPECT_EQ(RowNames(*form_), QStringList({"Alt"}));
    EXPECT_TRUE(form_->pushButton3->isEnabled());
    EXPECT_TRUE(form_->pushButton1->isEnabled());
    // The partial recording's entry is gone, and its name no longer counts as used.
    EXPECT_FALSE(Entry("Film.rec"));
    EXPECT_EQ(UsedNames(io), std::vector<std::string>{"Alt"});
    EXPECT_EQ(ReadFreeBitmap(io, *view), freeBefore);
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

// The deletion of a cancelled upload is on the box only once the disk's
// release has synced it: a deletion that the box does not take, or a sync
// after it that fails, is reported.
TEST_F(UploadTest, CancelThatTheBoxDoesNotTakeIsReported)
{
    struct Case {
        const char *name;
        // Case selector: whether the cancel's deletion reaches the image.
        bool deleteWritten;  // else every write fails from the cancel on
    };
    const std::vector<Case> cases = {{"delete not written", false}, {"delete not synced", true}};
    OpenOnImage(Existing());
    const std::string rec = RecOf(10);
    const QString expected = QString("Can't write to BOX: the partial recording of '%1' could not be removed.")
                                 .arg(QString::fromStdString(rec));
    for (const Case &c : cases) {
        // Both fault scopes are declared inside the loop, so each case ends with writes and syncs
        // working again.
        const SyncFaultScope syncs;
        const WriteFaultScope writes;
        Start(rec);
        ASSERT_NE(form_->transferTimer, nullptr) << c.name;
        HoldAfterBlocks(3);
        if (c.deleteWritten) {
            WatchSyncsOf(imagePath_);
            // Writes stay intact here, and the first sync after the cancel fails.
            FailDataSyncAfter(0, false);
        } else {
            // Every write from the first one on fails, so the deletion never reaches the image.
            ASSERT_TRUE(FailWritesTo(imagePath_, 0));
        }
        ShownMessage message;
        CaptureNextMessage(&message);
        form_->progressDialog->findChild<QPushButton *>()->click();
        ASSERT_TRUE(WaitFor([&] { return message.shown; })) << c.name;
        EXPECT_EQ(message.caption, "Upload error") << c.name;
        EXPECT_EQ(message.text, expected) << c.name;
        EXPECT_EQ(form_->transferTimer, nullptr) << c.name;
        // Mount Disc stays enabled after the report, so the disk can be released again.
        EXPECT_TRUE(form_->pushButton1->isEnabled()) << c.name;
    }
}

// A create that failed half-way has written to the box: "Mount Disc" lets the
// disk go, and a sync that fails then is reported.
TEST_F(UploadTest, MountDiscReportsAFailedRelease)
{
    OpenOnImage(Existing());
    const SyncFaultScope syncs;
    {
        const WriteFaultScope writes;
        // The new entry's cluster bitmap goes in, the entry does not.
        ASSERT_TRUE(FailWritesTo(imagePath_, 1));
        ShownMessage created;
        CaptureNextMessage(&created);
        Start(RecOf(1));
        ASSERT_TRUE(WaitFor([&] { return created.shown; }));
        ASSERT_EQ(created.text, "Can't write to BOX: 'Film.rec' was not created.");
    }
    WatchSyncsOf(imagePath_);
    FailDataSyncAfter(0, false);
    ShownMessage message;
    CaptureNextMessage(&message);
    // pushButton1 is "Mount Disc". Its release syncs the half-written create, and that sync is the
    // one made to fail.
    form_->pushButton1->click();
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.caption, "Upload error");
    EXPECT_EQ(message.text, "Can't write to BOX: what was last written to it may not be complete.");
    // After the remount the list shows the box as read back, with no Film.rec row.
    EXPECT_EQ(RowNames(*form_), QStringList({"Alt"}));
    EXPECT_TRUE(form_->pushButton3->isEnabled());
}

TEST_F(UploadTest, BaseNameAfterTheLastSlash)
{
    BoxImageParams p = SmallVolume();
    // Four root entries with three recordings leave one free slot. The first upload takes it, and
    // the second finds the directory full.
    p.RootEntrys = 4;
    p.recordings = {Recording("A", 0), Recording("B", 0), Recording("C", 0)};
    OpenOnImage(p);
    mkdir(tmp_.Path("records").c_str(), 0700);
    const std::string rec = RecOf(1, "records/Film.rec");
    Start(rec);
    RunToEnd();
    // The row shows only the part after the last slash of "records/Film.rec".
    EXPECT_EQ(RowNames(*form_), QStringList({"A", "B", "C", "Film.rec"}));

    // The directory is full now: the message names the base name.
    ShownMessage message;
    CaptureNextMessage(&message);
    Start(rec);
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    // Even for the full-directory refusal, the message uses the base name, not the PC path.
    EXPECT_EQ(message.text, "'Film.rec' kann nicht geoeffnet werden");
    EXPECT_EQ(form_->transferTimer, nullptr);
}

// A box disk that cannot be read refuses the upload with its own message,
// not as if every name were taken, and creates nothing.
TEST_F(UploadTest, UnreadableBoxIsNotTakenForTakenNames)
{
    OpenOnImage(UnreadableClaimVolume());
    const QStringList rows = RowNames(*form_);
    const std::string before = ReadFileBytes(imagePath_);
    mkdir(tmp_.Path("records").c_str(), 0700);
    ShownMessage message;
    CaptureNextMessage(&message);
    Start(RecOf(1, "records/Film.rec"));
    ASSERT_TRUE(WaitFor([&] { return message.shown; }));
    EXPECT_EQ(message.caption, "Upload error");
    EXPECT_EQ(message.text, "Can't read BOX: 'Film.rec' was not created.");
    EXPECT_EQ(form_->transferTimer, nullptr);
    EXPECT_EQ(form_->pcFile, nullptr);
    // A refused upload leaves both the list and the image untouched.
    EXPECT_EQ(RowNames(*form_), rows);
    EXPECT_TRUE(ReadFileBytes(imagePath_) == before) << "nothing is created on the box";
}

// A box disk that takes no more writes refuses the upload as a box that
// cannot be written, whichever write of the create fails.
TEST_F(UploadTest, UnwritableBoxRefusesTheCreateWithAWriteMessage)
{
    for (const size_t skip : {0u, 1u, 2u}) {  // the cluster bitmap, the entry, the mark list
        SCOPED_TRACE(skip);
        // Each skip value opens a fresh image, so a failed create never carries over into the next
        // case.
        OpenOnImage(Existing());
        const QStringList rows = RowNames(*form_);
        ShownMessage message;
        {
            const WriteFaultScope writes;
            ASSERT_TRUE(FailWritesTo(imagePath_, skip));
            CaptureNextMessage(&message);
            Start(RecOf(1));
            // The fault scope ends once the message is up, so the checks below see writes working
            // again.
            ASSERT_TRUE(WaitFor([&] { return message.shown; }));
        }
        EXPECT_EQ(message.caption, "Upload error");
        EXPECT_EQ(message.text, "Can't write to BOX: 'Film.rec' was not created.");
        EXPECT_EQ(form_->transferTimer, nullptr);
        EXPECT_EQ(form_->pcFile, nullptr);
        // Whichever create write fails, the list is left as it was before the upload.
        EXPECT_EQ(RowNames(*form_), rows);
    }
}

TEST_F(UploadTest, SecondTransferRefused)
{
    OpenOnImage(Existing());
    // Thirty blocks keep the upload running while the other actions are tried.
    Start(RecOf(30));
    ASSERT_NE(form_->transferTimer, nullptr);
    QTimer *running = form_->transferTimer;
    EXPECT_FALSE(form_->pushButton3->isEnabled());
    EXPECT_FALSE(form_->pushButton1->isEnabled());
    // A download slot and both button clicks during the upload. None of them may open a dialog or
    // replace the running timer.
    form_->StoreSlot(form_->listView->topLevelItem(0));
    form_->pushButton3->click();
    form_->pushButton1->click();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(form_->transferTimer, running);
    RunToEnd();
    EXPECT_EQ(RowNames(*form_), QStringList({"Alt", "Film.rec"}));
    EXPECT_EQ(Check(), std::vector<std::string>{});
}

TEST_F(UploadTest, RoundTrip)
{
    OpenOnImage(Existing());
    // A recording as the box keeps it: made by an upload.
    Start(RecOf(5, "Original.rec", "Tatort\nDer Fall"));
    RunToEnd();
    ASSERT_EQ(RowNames(*form_), QStringList({"Alt", "Original.rec"}));

    const std::string download = tmp_.Path("download.rec");
    AnswerFileDialog(QString::fromStdString(download));
    {
        // Row 1 is the recording just uploaded. The download goes to the path answered above.
        form_->StoreSlot(form_->listView->topLevelItem(1));
    }
    RunToEnd();
    // The downloaded file is one head plus five whole blocks.
    ASSERT_EQ(ReadFileBytes(download).size(), kKvFatHeadSize + 5 * kRecordBlockSize);

    Start(download);
    RunToEnd();
    ASSERT_EQ(RowNames(*form_), QStringList({"Alt", "Original.rec", "download.rec"}));
    EXPECT_EQ(Check(), std::vector<std::string>{});

    const ImageIo io = Io();
    const auto view = ReadBoxVolume(io);
    const uint32_t a = *FindDirIndex(io, *view, "Original.rec");
    const uint32_t b = *FindDirIndex(io, *view, "download.rec");
    const VfsDirEntry ea = *ReadDirEntry(io, *view, a);
    const VfsDirEntry eb = *ReadDirEntry(io, *view, b);
    EXPECT_EQ(ReadFileContent(io, *view, ea), ReadFileContent(io, *view, eb));
    EXPECT_EQ(ReadGuideSector(io, *view, a), ReadGuideSector(io, *view, b));
    EXPECT_EQ(ea.duration, eb.duration);
    EXPECT_EQ(ea.cs, eb.cs);
    EXPECT_EQ(ea.ls, eb.ls);
    const std::vector<MarkEntry> ma = ReadMarkList(io, *view, a);
    const std::vector<MarkEntry> mb = ReadMarkList(io, *view, b);
    ASSERT_EQ(ma.size(), mb.size());
    const std::vector<uint32_t> ca = ReadFileClusters(io, *view, ea);
    const std::vector<uint32_t> cb = ReadFileClusters(io, *view, eb);
    // Each copy uses different cluster numbers, so an end cluster is compared by its position in
    // that copy's own chain. Cluster 0 maps to -1.
    auto position = [](const std::vector<uint32_t> &clusters, uint32_t c) {
        return c == 0 ? -1 : static_cast<int>(std::find(clusters.begin(), clusters.end(), c) - clusters.begin());
    };
    for (size_t i = 0; i < ma.size(); ++i) {
        EXPECT_EQ(ma[i].index, mb[i].index) << i;
        EXPECT_EQ(ma[i].type, mb[i].type) << i;
        EXPECT_EQ(std::string(ma[i].name, sizeof ma[i].name), std::string(mb[i].name, sizeof mb[i].name)) << i;
        EXPECT_EQ(ma[i].InfoNbr, mb[i].InfoNbr) << i;
        EXPECT_EQ(ma[i].time, mb[i].time) << i;
        EXPECT_EQ(ma[i].endOffset, mb[i].endOffset) << i;
        EXPECT_EQ(position(ca, ma[i].endCluster), position(cb, mb[i].endCluster)) << i;
    }
    EXPECT_EQ(ma[0].type, kMarkTypeStart);
    EXPECT_EQ(ma[1].type, kMarkTypeEnd);
    // InfoNbr is 5. For blocks numbered 1 to 5, that is both the block count and the last block
    // number.
    EXPECT_EQ(ma[1].InfoNbr, 5u);
}

}  // namespace
