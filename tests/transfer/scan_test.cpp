// The window's disk scan through the real disk layer on image files.
#include <cstdio>
#include <filesystem>

#include <QTextBrowser>
#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"
#include "transfer/transfer.h"

namespace {

// Browser text logged when the scan reaches disk number n, naming its device path.
std::string TestDevLines(int n) { return "\n Test dev ->\\Device\\Harddisk" + std::to_string(n) + "\\Partition0"; }

// Browser text added for a disk whose geometry could be read.
const std::string kGeometryLines = "\nBytesPerSector     -> 512 SectorsPerTrack     -> 63 RecognizedPartition -> 0";

// Line printed to standard output as the scan starts on disk n; its absence shows that number was
// never tried.
std::string Separator(int n)
{
    return "\n-------------------------------------- Disk" + std::to_string(n) + "---------------------------";
}

class ScanTest : public TransferTest {
protected:
    // The name of the recording at index 0 of the mounted volume.
    std::string MountedName()
    {
        StdoutCapture quiet;
        VfsFile record{};
        // Reads entry 0 through the disk layer; an empty name means no volume answered.
        if (VFS_GetFileInfo(0, &record) != VFS_OK) {
            return {};
        }
        return EntryName(record.entry);
    }

    // Writes a small box volume holding one recording of the given name to file and returns its
    // path.
    std::string BoxImage(const std::string &file, const std::string &recordingName)
    {
        BoxImageParams p = SmallVolume();
        p.recordings.push_back(Recording(recordingName, 1));
        return Image(p, file);
    }

    QTextBrowser browser_;
};

TEST_F(ScanTest, NoDiskZeroEndsAfterOneAttempt)
{
    // Disk 0 is a path with no file behind it.
    SetHarddisks({tmp_.Path("missing.img")});
    StdoutCapture out;
    // 1 tells that nothing was mounted.
    EXPECT_EQ(MountBoxDisk(&browser_), 1);
    const std::string printed = out.Stop();

    EXPECT_EQ(browser_.toPlainText().toStdString(), TestDevLines(0) + "vfs:  Volume does not exist!!!");
    EXPECT_NE(printed.find(Separator(0)), std::string::npos);
    EXPECT_NE(printed.find("->>DevERROR!!!"), std::string::npos);
    // No separator for disk 1: the scan ends at the first number it cannot open.
    EXPECT_EQ(printed.find(Separator(1)), std::string::npos);
    EXPECT_EQ(mountState.mounted, 0);
}

TEST_F(ScanTest, BoxDiskBehindNonBoxDisks)
{
    BoxImageParams swapped = SmallVolume();
    swapped.swappedSignature = true;
    BoxImageParams unsigned_ = SmallVolume();
    unsigned_.signature = false;
    // Disks 0 to 2 are refused (not a box disk, swapped signature, no signature), disk 3 mounts
    // and disk 4 is never reached.
    SetHarddisks({Image(NonBoxDisk(), "linux.img"), Image(swapped, "swapped.img"), Image(unsigned_, "blank.img"),
                  BoxImage("box.img", "Abendfilm"), BoxImage("box2.img", "NotThisOne")});

    StdoutCapture out;
    EXPECT_EQ(MountBoxDisk(&browser_), 0);
    const std::string printed = out.Stop();

    std::string expectedLog;
    // Each of the four disks tried logs its device and its geometry; only the mount of disk 3 adds
    // the success line.
    for (int n = 0; n < 4; ++n) {
        expectedLog += TestDevLines(n) + kGeometryLines;
    }
    expectedLog += "\n mount OK!!!";
    EXPECT_EQ(browser_.toPlainText().toStdString(), expectedLog);

    for (int n = 0; n < 4; ++n) {
        EXPECT_NE(printed.find(Separator(n)), std::string::npos) << n;
        // Every disk tried is first mounted under the same DOS name before its volume is checked.
        EXPECT_NE(printed.find("\n mount \\Device\\Harddisk" + std::to_string(n) + "\\Partition0 to 0xecbfffce"),
                  std::string::npos)
            << n;
    }
    EXPECT_EQ(printed.find(Separator(4)), std::string::npos);
    // Each refused disk gives that name back; the mounted disk keeps it.
    EXPECT_EQ(CountOf(printed, "\n umount: DosDevName: \\\\.\\0xecbfffce\n"), 3u);  // the three refused disks
    EXPECT_EQ(mountState.mounted, 1);
    // The global mount state points at the scanned disk object.
    EXPECT_EQ(mountState.disk, &boxDisk);
    EXPECT_EQ(MountedName(), "Abendfilm");
}

TEST_F(ScanTest, FirstNumberThatCannotBeOpenedEndsTheScan)
{
    // Disk 1 is missing, so the box image at disk 2 is never looked at.
    SetHarddisks({Image(NonBoxDisk(), "linux.img"), tmp_.Path("gone.img"), BoxImage("box.img", "Spaet")});
    StdoutCapture out;
    EXPECT_EQ(MountBoxDisk(&browser_), 1);
    const std::string printed = out.Stop();

    EXPECT_EQ(browser_.toPlainText().toStdString(),
              TestDevLines(0) + kGeometryLines + TestDevLines(1) + "vfs:  Volume does not exist!!!");
    EXPECT_EQ(printed.find(Separator(2)), std::string::npos);
    EXPECT_EQ(mountState.mounted, 0);
}

// /dev/null opens read/write but has no disk geometry.
TEST_F(ScanTest, GeometryFailureIsLoggedAndSkipped)
{
    // /dev/null as disk 1 fails only the geometry step; the scan goes on and mounts disk 2.
    SetHarddisks({Image(NonBoxDisk(), "linux.img"), "/dev/null", BoxImage("box.img", "Morgenmagazin")});
    StdoutCapture out;
    EXPECT_EQ(MountBoxDisk(&browser_), 0);
    const std::string printed = out.Stop();

    EXPECT_EQ(browser_.toPlainText().toStdString(),
              TestDevLines(0) + kGeometryLines + TestDevLines(1) + "\nGetMedia Info ERROR!!!!" + TestDevLines(2) +
                  kGeometryLines + "\n mount OK!!!");
    EXPECT_NE(printed.find(Separator(2)), std::string::npos);
    EXPECT_EQ(MountedName(), "Morgenmagazin");
}

// The per-disk step on its own: each stage it stops at, and the DOS name
// given back at every stage but a mount (and by the release after one).
TEST_F(ScanTest, StepStopsAtEachStageAndGivesBackTheName)
{
    // Numbers 0 to 2 of the disk list; number 3 has no entry.
    SetHarddisks({"/dev/null", Image(NonBoxDisk(), "linux.img"), BoxImage("box.img", "Spaet")});
    // Each case: the device path handed in, whether an empty path stops before any open, and the
    // stage and counts expected.
    const struct {
        const char *path;
        bool stopWhenNameUndefined;
        ScanStage stage;
        int reports;       // geometry reports before the mount
        bool openMessage;  // the disk layer's failed-open message
    } cases[] = {
        {"", true, ScanStage::NameNotDefined, 0, false},
        {"", false, ScanStage::OpenFailed, 0, true},
        {"\\Device\\Harddisk3\\Partition0", true, ScanStage::OpenFailed, 0, true},
        {"\\Device\\Harddisk0\\Partition0", true, ScanStage::GeometryFailed, 0, false},
        {"\\Device\\Harddisk1\\Partition0", true, ScanStage::NoVolume, 1, false},
        {"\\Device\\Harddisk2\\Partition0", false, ScanStage::Mounted, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        int reports = 0;
        // The callback counts geometry reports through the context pointer it is handed back; only
        // a disk whose geometry could be read reports one.
        const DiskScanStep step{c.path, c.stopWhenNameUndefined,
                                [](const BoxDisk &, void *count) { ++*static_cast<int *>(count); }, &reports};
        BoxDisk disk{};
        MountState state{};
        StdoutCapture out;
        const ScanStage stage = ScanOneDisk(step, &disk, &state);
        const std::string printed = out.Stop();
        EXPECT_EQ(stage, c.stage);
        EXPECT_EQ(reports, c.reports);
        // The disk layer's open message shows an open was tried, also for an empty path when it
        // does not stop early.
        EXPECT_EQ(printed.find("disk: Create") != std::string::npos, c.openMessage);
        if (stage == ScanStage::Mounted) {
            EXPECT_EQ(state.disk, &disk);
            EXPECT_EQ(MountedName(), "Spaet");
        }
        if (stage == ScanStage::Mounted) {
            StdoutCapture quiet;
            // A mounted disk is released first, so that every case ends with the DOS name
            // undefined.
            EXPECT_TRUE(ReleaseScannedDisk(&disk));
        }
        // Removing the name again fails when no definition of it is left.
        EXPECT_FALSE(DiskRemoveDosDevice(kBoxDosDeviceName));  // no definition left behind
    }
}

TEST_F(ScanTest, TwoBoxDisksTheLowerNumberWins)
{
    SetHarddisks({Image(NonBoxDisk(), "linux.img"), BoxImage("a.img", "Erste"), BoxImage("b.img", "Zweite")});
    StdoutCapture out;
    EXPECT_EQ(MountBoxDisk(&browser_), 0);
    const std::string printed = out.Stop();
    // Disk 2 is never tried once disk 1 mounts.
    EXPECT_EQ(printed.find(Separator(2)), std::string::npos);
    EXPECT_EQ(MountedName(), "Erste");
}

TEST_F(ScanTest, ScanWhileMountedReleasesFirstAndStartsAtZero)
{
    const std::string box = BoxImage("box.img", "Wiederholung");
    SetHarddisks({box});
    {
        StdoutCapture quiet;
        ASSERT_EQ(MountBoxDisk(&browser_), 0);
    }

    QtMessageCapture debug;
    StdoutCapture out;
    // Scanning again while mounted releases the mounted disk before disk 0 is tried, then mounts
    // it anew.
    EXPECT_EQ(MountBoxDisk(&browser_), 0);  // the same disk again
    const std::string printed = out.Stop();

    EXPECT_EQ(debug.Count("unmount 0xecbfffce"), 1u);
    const size_t release = printed.find("\n umount: DosDevName: \\\\.\\0xecbfffce\n");
    ASSERT_NE(release, std::string::npos);
    // The release output comes before the first separator.
    EXPECT_LT(release, printed.find(Separator(0)));
    EXPECT_EQ(browser_.toPlainText().toStdString(), TestDevLines(0) + kGeometryLines + "\n mount OK!!!");
    EXPECT_EQ(MountedName(), "Wiederholung");

    // The released disk is gone from the list: the next scan finds nothing
    // and still releases the mounted one first.
    SetHarddisks({tmp_.Path("nothing.img")});
    QtMessageCapture debug2;
    StdoutCapture out2;
    // A disk list with nothing to open gives 1, yet the mounted disk is still released first.
    EXPECT_EQ(MountBoxDisk(&browser_), 1);
    out2.Stop();
    EXPECT_EQ(debug2.Count("unmount 0xecbfffce"), 1u);
    EXPECT_EQ(mountState.mounted, 0);
}

TEST_F(ScanTest, PresenceTestFollowsTheImage)
{
    const std::string box = BoxImage("box.img", "Live");
    SetHarddisks({box});
    {
        StdoutCapture quiet;
        ASSERT_EQ(MountBoxDisk(&browser_), 0);
    }
    // 0 while the image file is there, negative once it is renamed away, 0 again when it is back.
    EXPECT_EQ(TestBoxDisk(), 0);
    std::filesystem::rename(box, tmp_.Path("unplugged.img"));
    EXPECT_LT(TestBoxDisk(), 0);
    std::filesystem::rename(tmp_.Path("unplugged.img"), box);
    EXPECT_EQ(TestBoxDisk(), 0);
}

// A disk that is gone by the release (its dismount cannot open it) had
// nothing of a finished write left to sync: the release is not a failure.
TEST_F(ScanTest, ReleaseOfADiskGoneAfterItsWritesSucceeds)
{
    const std::string box = BoxImage("box.img", "Live");
    SetHarddisks({box});
    StdoutCapture out;
    ASSERT_EQ(MountBoxDisk(&browser_), 0);
    std::filesystem::rename(box, tmp_.Path("unplugged.img"));
    // The release returns true although its dismount could not open the disk.
    EXPECT_TRUE(ReleaseBoxDisk());
    const std::string printed = out.Stop();
    EXPECT_NE(printed.find("Unmount: open"), std::string::npos) << "the dismount found no disk";
    EXPECT_EQ(mountState.mounted, 0);
    EXPECT_TRUE(ReleaseBoxDisk()) << "nothing mounted";
}

TEST(LogTextTest, WithoutBrowserGoesToStandardOutput)
{
    StdoutCapture out;
    LogText("\n Test dev ->", nullptr);
    // Without a browser the bytes go to standard output as given, the Latin-1 byte unchanged.
    LogText("x\xE4y", nullptr);
    EXPECT_EQ(out.Stop(), "\n Test dev ->x\xE4y");

    QTextBrowser browser;
    LogText("a\xE4", &browser);
    LogText("\nb", &browser);
    // In the browser the same byte is read as Latin-1 and appears as its character, here compared
    // in UTF-8.
    EXPECT_EQ(browser.toPlainText(), QString::fromUtf8("a\xC3\xA4\nb"));
}

}  // namespace
