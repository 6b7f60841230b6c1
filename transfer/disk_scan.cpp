// The window's disk scan: tries the PC's physical disks from number 0 upward
// and mounts the first one that holds a box volume.
#include <cstdio>
#include <cstring>

#include <QString>
#include <QTextBrowser>
#include <QtDebug>

#include "transfer/transfer.h"

MountState mountState{};
BoxDisk boxDisk{};

namespace {

constexpr size_t kLogLineSize = 128;

void LogGeometry(const BoxDisk &disk, QTextBrowser *browser)
{
    char line[kLogLineSize];
    std::snprintf(line, sizeof line, "\nBytesPerSector     -> %d", static_cast<int>(disk.geometry.BytesPerSector));
    LogText(line, browser);
    std::snprintf(line, sizeof line, " SectorsPerTrack     -> %d", static_cast<int>(disk.geometry.SectorsPerTrack));
    LogText(line, browser);
    std::snprintf(line, sizeof line, " RecognizedPartition -> %d", static_cast<int>(disk.partitionInfo.RecognizedPartition));
    LogText(line, browser);
}

}  // namespace

void LogText(const char *text, QTextBrowser *browser)
{
    if (browser != nullptr) {
        browser->insertPlainText(QString::fromLatin1(text));
    } else {
        std::fputs(text, stdout);
    }
}

void ReleaseBoxDisk()
{
    if (mountState.mounted != 0) {
        qDebug("unmount %s", kBoxDosDeviceName);
        DiskClose(mountState.disk);
        DiskUnmount(kBoxDosDeviceName);
    }
    mountState.mounted = 0;
}

int MountBoxDisk(QTextBrowser *browser)
{
    ReleaseBoxDisk();
    if (browser != nullptr) {
        browser->clear();
    }

    char path[64];
    for (int n = 0; n < kWindowScanDisks; ++n) {
        std::printf("\n-------------------------------------- Disk%d---------------------------", n);
        std::memset(&boxDisk, 0, sizeof boxDisk);
        std::snprintf(path, sizeof path, kDiskDevicePathFormat, n);
        LogText("\n Test dev ->", browser);
        LogText(path, browser);

        DiskDefineDosDevice(path, kBoxDosDeviceName);   // a failed link shows as a failed open
        if (DiskOpen(&boxDisk, kBoxDosDeviceName) < 0) {
            DiskRemoveDosDevice(kBoxDosDeviceName);
            LogText("vfs:  Volume does not exist!!!", browser);
            std::printf("->>DevERROR!!!");
            return 1;
        }
        if (DiskGetGeometry(&boxDisk) < 0) {
            LogText("\nGetMedia Info ERROR!!!!", browser);
            DiskClose(&boxDisk);
            DiskRemoveDosDevice(kBoxDosDeviceName);
            continue;
        }
        LogGeometry(boxDisk, browser);

        mountState.disk = &boxDisk;
        mountState.mounted = 0;
        VFS_init(&mountState);
        if (VFS_mount() == VFS_OK) {
            LogText("\n mount OK!!!", browser);
            mountState.mounted = 1;
            return 0;
        }
        DiskClose(&boxDisk);
        DiskUnmount(kBoxDosDeviceName);
    }
    return 1;
}

NTSTATUS TestBoxDisk()
{
    return DiskGetGeometry(&boxDisk);
}
