// The main window's upload: a .rec file from the PC onto the box as a new
// recording, one record block per tick of the transfer timer.
#include <cstdio>
#include <vector>

#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QtDebug>

#include "gui/form1.h"
#include "transfer/transfer.h"

void Form1::ReStoreSlot()
{
    if (transferTimer != nullptr) {
        return;  // one transfer at a time
    }
    qDebug("StartRestore");
    const QString chosen =
        QFileDialog::getOpenFileName(this, QStringLiteral("Waehle ein File"), QString(), QStringLiteral("*.rec"));
    if (chosen.isNull() || transferTimer != nullptr) {
        return;
    }
    const QByteArray localPath = QFile::encodeName(chosen);
    const int64_t size = GetFileSize64(localPath.constData());
    progressTotal = static_cast<double>(size / static_cast<int64_t>(kRecordBlockSize));

    pcFile = new QFile(chosen);
    std::printf("file size %d!!!!!!!!!!!!!!!!!", static_cast<int>(static_cast<uint32_t>(size / 1024)));
    if (OpenWouldBlock(chosen) || !pcFile->open(QIODevice::ReadOnly)) {
        QMessageBox::critical(this, tr("Upload error"), tr("Can't open file '%1' for reading.").arg(chosen));
        delete pcFile;
        pcFile = nullptr;
        return;
    }

    std::vector<uint8_t> head(kKvFatHeadSize, 0);
    const qint64 got = pcFile->read(reinterpret_cast<char *>(head.data()), kKvFatHeadSize);
    std::printf("\n SI-EPGData-> %.*s", static_cast<int>(kGuideSectorSize),
                reinterpret_cast<const char *>(head.data() + kKvFatGuideOffset));
    if (!IsKvFatHead(head.data(), got > 0 ? static_cast<uint64_t>(got) : 0)) {
        QMessageBox::critical(this, tr("Upload error"), tr("'%1' ist kein KvFAT-File").arg(chosen));
        pcFile->close();
        delete pcFile;
        pcFile = nullptr;
        return;
    }

    std::printf(" erzeuge %s", localPath.constData());
    const qsizetype slash = chosen.lastIndexOf(QLatin1Char('/'));
    std::printf(" i-> %d", static_cast<int>(slash));
    const QByteArray baseName = chosen.mid(slash + 1).toLatin1();
    const int created = CreateBoxRecording(baseName.constData());
    if (created != 0) {
        const QString base = QString::fromLatin1(baseName);
        QMessageBox::critical(this, tr("Upload error"),
                              created == kTransferBoxWriteError
                                  ? tr("Can't write to BOX: '%1' was not created.").arg(base)
                                  : created == VFS_ERR_DISK ? tr("Can't read BOX: '%1' was not created.").arg(base)
                                                            : tr("'%1' kann nicht geoeffnet werden").arg(base));
        pcFile->close();
        delete pcFile;
        pcFile = nullptr;
        return;
    }
    PutRecordingEventInfo(reinterpret_cast<const char *>(head.data() + kKvFatGuideOffset));
    BeginTransfer(&Form1::uploadFile, &Form1::uploadCancel);
}

void Form1::uploadFile()
{
    transferTimer->stop();
    int status = 0;
    const uint8_t *block = WriteRecordBlock(pcFile, &status);
    if (status == 0) {
        SetTransferProgress(BlockRecNbr(block));
        transferTimer->start(0);
        return;
    }

    const QString fileName = pcFile->fileName();
    qDebug("delete upload");
    progressDialog->setValue(100);
    pcFile->close();
    // The recording is on the box only once the disk's release has put
    // everything on the device; the remount then finds nothing mounted.
    if (!ReleaseBoxDisk()) {
        status = kTransferBoxWriteError;
    }
    MountSlot();
    DeleteTransferObjects(false);
    pushButton1->setEnabled(true);  // "PC->Box" is as the remount left it
    if (status == kTransferDiskFull) {
        QMessageBox::critical(this, tr("Upload error"), tr("Festplatte voll!!!"));
    } else if (status == kTransferBoxWriteError) {
        QMessageBox::critical(this, tr("Upload error"),
                              tr("Can't write to BOX: '%1' is stored incomplete.").arg(fileName));
    } else if (status == kTransferPcReadError) {
        QMessageBox::critical(this, tr("Upload error"), tr("Can't read file '%1'.").arg(fileName));
    }
}

void Form1::uploadCancel()
{
    qDebug("delete upload");
    transferTimer->stop();
    const QString fileName = pcFile->fileName();
    pcFile->close();
    int status = 0;
    WriteRecordBlock(nullptr, &status);  // deletes the partial box file
    // The deletion is on the box only once the disk's release has put it on
    // the device; the remount then finds nothing mounted.
    const bool released = ReleaseBoxDisk();
    MountSlot();
    DeleteTransferObjects(true);
    pushButton1->setEnabled(true);  // "PC->Box" is as the remount left it
    if (status == kTransferBoxWriteError || !released) {
        QMessageBox::critical(
            this, tr("Upload error"),
            tr("Can't write to BOX: the partial recording of '%1' could not be removed.").arg(fileName));
    }
}
