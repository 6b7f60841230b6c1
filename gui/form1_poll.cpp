// The main window: mounting, the disk poll, the guide text and the state
// shared by both transfers.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QtDebug>

#include "gui/form1.h"
#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

namespace {

constexpr int kPollIntervalMs = 500;
constexpr int kProgressSteps = 100;

}  // namespace

bool Form1::MountSlot()
{
    pushButton3->setEnabled(false);
    // What was written to a mounted disk is on the box only once its release
    // has put it on the device. Nothing mounted: nothing to fail.
    const bool released = ReleaseBoxDisk();
    const bool unmounted = MountBoxDisk(textBrowser2) != 0;
    if (!unmounted) {
        pushButton3->setEnabled(true);
        FillRecordingList(listView);
    }
    if (!released) {
        pollTimer->stop();  // no remount under the message
        QMessageBox::critical(this, tr("Upload error"),
                              tr("Can't write to BOX: what was last written to it may not be complete."));
        pollTimer->start(kPollIntervalMs);
    }
    return unmounted;
}

void Form1::diskPoll()
{
    if (transferTimer != nullptr) {
        return;  // never remount under a running transfer
    }
    if (!MountSlot()) {
        SetPollSlot(true);
    }
}

void Form1::diskTest()
{
    std::printf("\n T %d", static_cast<int>(TestBoxDisk()));
    if (TestBoxDisk() == 0) {
        return;
    }
    AbandonTransfer();
    ClearRecordingList(listView);
    SetPollSlot(false);
}

void Form1::errorhandler()
{
    listView->clear();
    pushButton3->setEnabled(false);
    pollTimer->start(kPollIntervalMs);
    QMessageBox::critical(this, tr("Festplatte fehler!!!"), tr("bitte Box aktivieren"));
}

void Form1::ShowEPGInfo(QTreeWidgetItem *item)
{
    if (item == nullptr || item->type() != ListViewItem::kType) {
        return;  // the list lost its current row (cleared)
    }
    const VfsDirEntry entry = static_cast<ListViewItem *>(item)->fileEntry();
    char name[kDirNameSize + 1];
    const size_t nameLength = DirNameLength(entry);
    std::memcpy(name, entry.name, nameLength);
    name[nameLength] = '\0';

    uint8_t guide[kGuideSectorSize];
    VfsFile *handle = nullptr;
    const int result = VFS_open(&handle, name, VFS_OPEN_READ);
    if (result != VFS_OK && result != VFS_ERR_ALREADY_OPEN) {
        // The row is gone once the list is cleared: run the reaction after
        // the list has finished delivering this signal.
        QTimer::singleShot(0, this, &Form1::errorhandler);
        return;
    }
    std::printf("EPG -> IDX 0x%x", static_cast<unsigned>(handle->dirIndex));
    const bool read = VFS_GetEventInfo(handle->dirIndex, guide) == 1;
    if (read && guide[0] != 0) {
        const size_t length = strnlen(reinterpret_cast<const char *>(guide), sizeof guide);
        textBrowser2->setPlainText(
            QString::fromLatin1(reinterpret_cast<const char *>(guide), static_cast<qsizetype>(length)));
    } else {
        textBrowser2->setPlainText(QString::fromLatin1(name, static_cast<qsizetype>(nameLength)));
    }
    if (result == VFS_OK) {
        (void)VFS_close(handle, VFS_CLOSE_NOSTORE);  // a read handle: its close writes nothing
    }
}

// ---------------------------------------------------------------- transfer state

bool Form1::OpenWouldBlock(const QString &path)
{
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void Form1::BeginTransfer(void (Form1::*tick)(), void (Form1::*cancel)())
{
    uploadButtonBeforeTransfer_ = pushButton3->isEnabled();
    pushButton1->setEnabled(false);
    pushButton3->setEnabled(false);

    progressDialog =
        new QProgressDialog(QStringLiteral("Lade Aufnahme..."), QStringLiteral("Cancel"), 0, kProgressSteps, nullptr);
    // Closing the main window ends the program even while the dialog shows.
    progressDialog->setAttribute(Qt::WA_QuitOnClose, false);
    progressDialog->setModal(false);
    transferTimer = new QTimer(this);
    connect(transferTimer, &QTimer::timeout, this, tick);
    connect(progressDialog, &QProgressDialog::canceled, this, cancel);
    transferTimer->start(0);
    progressDialog->show();
}

void Form1::EndTransferGuard()
{
    pushButton1->setEnabled(true);
    pushButton3->setEnabled(uploadButtonBeforeTransfer_);
}

// Stops a running transfer without its end or cancel steps: the PC file
// keeps what was written and the box file is closed without storing, so a new
// recording keeps its entry as created (Start mark, guide sector, no blocks).
void Form1::AbandonTransfer()
{
    if (transferTimer == nullptr) {
        return;
    }
    transferTimer->stop();
    pcFile->close();
    CloseBoxRecording();
    DeleteTransferObjects(false);
    EndTransferGuard();
}

void Form1::DeleteTransferObjects(bool deferDialog)
{
    if (progressDialog != nullptr) {
        if (deferDialog) {
            // Called from the dialog's own canceled(): it must outlive that signal.
            progressDialog->hide();
            progressDialog->deleteLater();
        } else {
            delete progressDialog;
        }
        progressDialog = nullptr;
    }
    delete transferTimer;
    transferTimer = nullptr;
    delete pcFile;
    pcFile = nullptr;
}

void Form1::SetTransferProgress(uint32_t value)
{
    const uint32_t scaled = value * 100u;  // unsigned 32-bit, as the trailer holds it
    const double quotient = static_cast<double>(scaled) / progressTotal;
    const double step = std::isfinite(quotient) ? quotient : 0.0;
    if (step < kProgressSteps) {
        progressDialog->setValue(static_cast<int>(step));
    }
}
