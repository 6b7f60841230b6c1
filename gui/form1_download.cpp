// The main window's download: a recording from the box to a PC file, one
// record block per tick of the transfer timer.
#include <cstdio>
#include <memory>
#include <vector>

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QtDebug>

#include "gui/form1.h"
#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

namespace {

constexpr char kProposedSuffix[] = ".mpg";
constexpr char kRecMarker[] = ".rec";
// Characters a PC file name cannot hold; each becomes a blank.
constexpr char kForbiddenNameChars[] = {'"', '/', '\\', ':', '*', '<', '>', '?'};

QString ProposedFileName(const QTreeWidgetItem *item)
{
    QString name = item->text(1) + QLatin1String(kProposedSuffix);
    for (const char c : kForbiddenNameChars) {
        name.replace(QLatin1Char(c), QLatin1Char(' '));
    }
    return name;
}

// After a failed write: cuts the PC file back to its whole blocks and gives
// the message that says what it holds.
QString CutAfterFailedWrite(QFile *file, bool recForm)
{
    if (CutToWholeBlocks(file->handle(), recForm)) {
        return Form1::tr("Can't write file '%1'.").arg(file->fileName());
    }
    return Form1::tr("Can't write file '%1'; it could not be cut back to its whole blocks.").arg(file->fileName());
}

}  // namespace

void Form1::StoreSlot(QTreeWidgetItem *item)
{
    if (transferTimer != nullptr || item == nullptr || item->type() != ListViewItem::kType) {
        return;  // one transfer at a time
    }
    // Everything needed of the row is taken now: the poll may delete it
    // while the dialog is open.
    const QString proposed = ProposedFileName(item);
    ListViewItem recording(nullptr, nullptr, static_cast<ListViewItem *>(item)->fileEntry());

    const QString chosen =
        QFileDialog::getSaveFileName(this, tr("Speichere Aufnahme als"), proposed, QStringLiteral("*.mpg *.trp *.rec"));
    if (chosen.isNull()) {
        std::printf("\n file NULLLLLL!!!!!");
        return;
    }
    if (transferTimer != nullptr) {
        return;  // a transfer began while the dialog was open
    }
    pushButton3->setEnabled(false);

    if (mountState.mounted != 0 && DiskIsSameDevice(mountState.disk, QFile::encodeName(chosen).constData())) {
        // Writing the stream there would destroy the box's recordings.
        QMessageBox::critical(this, tr("Download error"), tr("Can't write file '%1': it is the BOX disk.").arg(chosen));
        pushButton3->setEnabled(true);
        return;
    }
    pcFile = new QFile(chosen);
    if (OpenWouldBlock(chosen) || !pcFile->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        QMessageBox::critical(this, tr("Download error"), tr("Can't open file '%1' for writing.").arg(chosen));
        delete pcFile;
        pcFile = nullptr;
        pushButton3->setEnabled(true);
        return;
    }

    char guide[kGuideSectorSize] = {};
    const bool diskThere = mountState.mounted != 0 && TestBoxDisk() == 0;
    if (!diskThere || OpenBoxRecording(&recording, &progressTotal, guide) != 0) {
        QMessageBox::critical(this, tr("Download error"), tr("Can't open BOX "));
        delete pcFile;
        pcFile = nullptr;
        pushButton3->setEnabled(true);
        return;
    }

    writeRecFormat = chosen.contains(QLatin1String(kRecMarker));
    BeginTransfer(&Form1::downloadFile, &Form1::FdCancel);
    if (writeRecFormat) {
        std::vector<uint8_t> head(kKvFatHeadSize);
        BuildKvFatHead(head.data(), reinterpret_cast<const uint8_t *>(guide));
        std::printf(" -> %s \n", reinterpret_cast<const char *>(head.data()));
        if (pcFile->write(reinterpret_cast<const char *>(head.data()), kKvFatHeadSize) != kKvFatHeadSize) {
            DownloadFailed(CutAfterFailedWrite(pcFile, writeRecFormat));
        }
    }
}

void Form1::downloadFile()
{
    int status = 0;
    const uint8_t *block = ReadRecordBlock(&status);
    if (status == kTransferEnd) {
        FinishDownload(true);
        return;
    }
    if (block == nullptr) {
        DownloadFailed(tr("Can't read BOX recording; '%1' is incomplete.").arg(pcFile->fileName()));
        return;
    }
    std::printf("\nRec -> %d t-> %d ", static_cast<int>(BlockRecNbr(block)), static_cast<int>(BlockRecHdTime(block)));
    const qint64 length = writeRecFormat ? kRecordBlockSize : kStreamBytesPerBlock;
    if (pcFile->write(reinterpret_cast<const char *>(block), length) != length) {
        DownloadFailed(CutAfterFailedWrite(pcFile, writeRecFormat));
        return;
    }
    SetTransferProgress(BlockRecHdTime(block));
}

void Form1::FinishDownload(bool complete)
{
    qDebug("delete download");
    if (complete) {
        progressDialog->setValue(100);
    }
    transferTimer->stop();
    pcFile->close();
    CloseBoxRecording();
    DeleteTransferObjects(false);
    EndTransferGuard();
    pushButton3->setEnabled(true);
}

// Stops a download that cannot go on, keeps what the PC file holds and says so.
void Form1::DownloadFailed(const QString &text)
{
    FinishDownload(false);
    QMessageBox::critical(this, tr("Download error"), text);
}

void Form1::FdCancel()
{
    qDebug("\n cancel store");
    transferTimer->stop();
    pcFile->close();
    CloseBoxRecording();
    DeleteTransferObjects(true);
    EndTransferGuard();
    pushButton3->setEnabled(true);
}
