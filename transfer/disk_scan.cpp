// The disk scans: the per-disk step and the release that the window and the
// converter share, and the window's scan, which tries the PC's physical disks
// from number 0 upward and mounts the first one that holds a box volume.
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

void LogGeometry(const BoxDisk &disk, void *context)
{
    auto *browser = static_cast<QTextBrowser *>(context);
    char line[kLogLineSize];
    std::snprintf(line, sizeof line, "\nBytesPerSector     -> %d", static_cast<int>(disk.geometry.BytesPerSector));
    LogText(line, browser);
    std::snprintf(line, sizeof line, " SectorsPerTrack     -> %d", static_cast<int>(disk.geometry.SectorsPerTrack));
    LogText(line, browser);
    std::snprintf(line, sizeof line, " RecognizedPartition -> %d",
                  static_cast<int>(disk.partitionInfo.RecognizedPartition));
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

bool ReleaseScannedDisk(BoxDisk *disk)
{
    // The disk is given up either way. The close syncs what was written
    // through the handle (and reports a sync that failed before); the
    // dismount opens the disk anew, has nothing of ours to sync and prints
    // its own failures, so a disk gone by then fails no finished write.
    const bool closed = NT_SUCCESS(DiskClose(disk));
    (void)DiskUnmount(kBoxDosDeviceName);
    return closed;
}

ScanStage ScanOneDisk(const DiskScanStep &step, BoxDisk *disk, MountState *state)
{
    std::memset(disk, 0, sizeof *disk);
    if (DiskDefineDosDevice(step.devicePath, kBoxDosDeviceName) != 0 && step.stopWhenNameUndefined) {
        return ScanStage::NameNotDefined;
    }
    // Until the mount, nothing was written through the disk: giving it up
    // again has nothing to fail.
    if (DiskOpen(disk, kBoxDosDeviceName) < 0) {
        (void)DiskRemoveDosDevice(kBoxDosDeviceName);
        return ScanStage::OpenFailed;
    }
    if (DiskGetGeometry(disk) < 0) {
        (void)DiskClose(disk);
        (void)DiskRemoveDosDevice(kBoxDosDeviceName);
        return ScanStage::GeometryFailed;
    }
    if (step.reportGeometry != nullptr) {
        step.reportGeometry(*disk, step.context);
    }
    state->disk = disk;
    state->mounted = 0;
    VFS_init(state);
    if (VFS_mount() == VFS_OK) {
        return ScanStage::Mounted;
    }
    (void)ReleaseScannedDisk(disk);  // a refused mount wrote nothing
    return ScanStage::NoVolume;
}

bool ReleaseBoxDisk()
{
    bool released = true;
    if (mountState.mounted != 0) {
        qDebug("unmount %s", kBoxDosDeviceName);
        released = ReleaseScannedDisk(mountState.disk);
    }
    mountState.mounted = 0;
    return released;
}

int MountBoxDisk(QTextBrowser *browser)
{
    (void)ReleaseBoxDisk();  // the window releases before and reports a failure itself
    if (browser != nullptr) {
        browser->clear();
    }

    char path[64];
    // A name that cannot be defined shows as a failed open.
    const DiskScanStep step{path, false, LogGeometry, browser};
    for (int n = 0; n < kWindowScanDisks; ++n) {
        std::printf("\n-------------------------------------- Disk%d---------------------------", n);
        std::snprintf(path, sizeof path, kDiskDevicePathFormat, n);
        LogText("\n Test dev ->", browser);
        LogText(path, browser);

        switch (ScanOneDisk(step, &boxDisk, &mountState)) {
        case ScanStage::Mounted:
            LogText("\n mount OK!!!", browser);
            mountState.mounted = 1;
            return 0;
        case ScanStage::NameNotDefined:
        case ScanStage::OpenFailed:
            LogText("vfs:  Volume does not exist!!!", browser);
            std::printf("->>DevERROR!!!");
            return 1;
        case ScanStage::GeometryFailed:
            LogText("\nGetMedia Info ERROR!!!!", browser);  // a drive without a medium: the next disk
            break;
        case ScanStage::NoVolume:
            break;
        }
    }
    return 1;
}

NTSTATUS TestBoxDisk() { return DiskGetGeometry(&boxDisk); }
