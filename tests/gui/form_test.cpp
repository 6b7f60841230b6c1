// The window as constructed: texts, layout, object names, focus chain and
// the first mount, with and without a box disk.
#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include "tests/gui/gui_fixture.h"
#include "transfer/transfer.h"

namespace {

class FormTest : public WindowTest {};

BoxImageParams TwoRecordings()
{
    BoxImageParams p = SmallVolume();
    BoxRecording a = Recording("Tagesschau", 2);
    a.duration = 905;
    BoxRecording b = Recording("Tatort", 3, 3u);
    p.recordings = {a, b};
    return p;
}

// Row 0's time column shows "15:05" because duration is set to 905 seconds, which is 15 × 60 + 5.
TEST_F(FormTest, WithBoxDisk)
{
    OpenOnImage(TwoRecordings());
    Form1 &f = *form_;

    EXPECT_EQ(f.windowTitle(), "MorvikUI.exe");
    EXPECT_EQ(f.objectName(), "Form1");
    EXPECT_EQ(f.metaObject()->className(), QString("Form1"));
    // qobject_cast relies on Form1's meta-object, so this passes only if the class carries its own
    // meta data and the cast through a plain QObject pointer comes back to the same object.
    EXPECT_EQ(qobject_cast<Form1 *>(static_cast<QObject *>(&f)), &f);
    // Asking the meta-cast for the base class name must yield the QWidget part of the same window.
    EXPECT_EQ(f.qt_metacast("QWidget"), static_cast<QWidget *>(&f));
    EXPECT_FALSE(f.windowIcon().isNull());
    // The icon must be able to fill a full 32 × 32 pixmap, not just exist.
    EXPECT_EQ(f.windowIcon().pixmap(32, 32).size(), QSize(32, 32));

    EXPECT_EQ(f.pushButton2->text(), "close");
    EXPECT_EQ(f.pushButton1->text(), "Mount Disc");
    EXPECT_EQ(f.pushButton3->text(), "PC->Box");
    EXPECT_EQ(f.textLabel1->text(), "DiskStatus");
    const QTreeWidgetItem *header = f.listView->headerItem();
    // The header labels are compared in column order, 0 to 3.
    EXPECT_EQ(QStringList({header->text(0), header->text(1), header->text(2), header->text(3)}),
              QStringList({"Nr.", "Name", "Groesse", "Zeit m:s"}));
    const std::vector<std::pair<QObject *, const char *>> names = {
        {f.pushButton1, "pushButton1"},   {f.pushButton2, "pushButton2"}, {f.pushButton3, "pushButton3"},
        {f.textBrowser2, "textBrowser2"}, {f.textLabel1, "textLabel1"},   {f.listView, "listView"},
        {f.layout(), "Form1Layout"}};
    // Each object must carry exactly the object name listed with it, the layout included.
    for (const auto &[object, name] : names) {
        EXPECT_EQ(object->objectName(), name);
    }

    // Grid: label, mount button, browser over rows 0-2, list across row 3, buttons in row 4.
    auto *grid = qobject_cast<QGridLayout *>(f.layout());
    ASSERT_NE(grid, nullptr);
    // The four values start preset, so the vector always holds defined numbers for a widget. Each
    // returned vector reads row, column, row span, column span.
    auto cell = [grid](QWidget *w) {
        int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
        grid->getItemPosition(grid->indexOf(w), &row, &column, &rowSpan, &columnSpan);
        return std::vector<int>{row, column, rowSpan, columnSpan};
    };
    EXPECT_EQ(cell(f.textLabel1), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(cell(f.pushButton1), (std::vector<int>{1, 0, 1, 1}));
    // The browser starts at row 0, column 1 and spans 3 rows and 2 columns, so it fills columns 1
    // and 2 of rows 0 to 2.
    EXPECT_EQ(cell(f.textBrowser2), (std::vector<int>{0, 1, 3, 2}));
    // The list takes row 3 across all three columns.
    EXPECT_EQ(cell(f.listView), (std::vector<int>{3, 0, 1, 3}));
    EXPECT_EQ(cell(f.pushButton3), (std::vector<int>{4, 0, 1, 1}));
    EXPECT_EQ(cell(f.pushButton2), (std::vector<int>{4, 2, 1, 1}));

    // Size: 601 x 481 unless the minimum size hint is larger.
    const QSize hint = f.minimumSizeHint();
    // Examples: a hint of 400 × 300 expects 601 × 481, and a hint of 700 × 300 expects 700 × 481.
    EXPECT_EQ(f.size(), QSize(std::max(601, hint.width()), std::max(481, hint.height())));

    // Focus chain: close -> browser -> Mount Disc.
    auto nextFocusable = [](QWidget *w) {
        QWidget *n = w->nextInFocusChain();
        // Widgets with NoFocus, such as the label, are skipped. The loop ends if the chain comes
        // back to w, so a chain with no other focusable widget yields w itself.
        while (n != w && n->focusPolicy() == Qt::NoFocus) {
            n = n->nextInFocusChain();
        }
        return n;
    };
    EXPECT_EQ(nextFocusable(f.pushButton2), f.textBrowser2);
    EXPECT_EQ(nextFocusable(f.textBrowser2), f.pushButton1);

    // The mount: rows, upload enabled, the scan's log; the poll watches the disk.
    EXPECT_TRUE(f.pushButton3->isEnabled());
    EXPECT_TRUE(f.pushButton1->isEnabled());
    ASSERT_EQ(f.listView->topLevelItemCount(), 2);
    // The number column is right-aligned to four characters, so "1" shows as "   1".
    EXPECT_EQ(RowTexts(f, 0), QStringList({"   1", "Tagesschau", "304 Kbyte", "15:05"}));
    EXPECT_EQ(RowTexts(f, 1), QStringList({"   2", "Tatort", "448 Kbyte", "0:06"}));
    EXPECT_TRUE(f.textBrowser2->toPlainText().contains(" mount OK!!!"));
    // No transfer is running, so no transfer timer exists yet.
    EXPECT_EQ(f.transferTimer, nullptr);
    EXPECT_TRUE(f.pollTimer->isActive());
    EXPECT_EQ(f.pollTimer->interval(), 500);

    StdoutCapture out;
    ASSERT_TRUE(WaitForPollTicks(*form_, 2));
    const std::string printed = out.Stop();
    // Each tick on a mounted disk prints a line starting with " T 0", so two ticks give at least
    // two. "Disk0" appears only when a tick scans for a disk.
    EXPECT_GE(CountOf(printed, "\n T 0"), 2u) << printed;
    EXPECT_EQ(CountOf(printed, "Disk0"), 0u) << "no rescans while the disk answers";
}

TEST_F(FormTest, WithoutBoxDisk)
{
    // This image holds no box volume, so the first mount must fail.
    const std::string other = Image(NonBoxDisk(), "linux.img");
    SetHarddisks({other});
    OpenWindow();
    Form1 &f = *form_;

    EXPECT_FALSE(f.pushButton3->isEnabled());
    EXPECT_EQ(f.listView->topLevelItemCount(), 0);
    const QString log = f.textBrowser2->toPlainText();
    // The log names the device path that was tried, followed by the volume error.
    EXPECT_TRUE(log.contains("Test dev ->\\Device\\Harddisk0\\Partition0")) << log.toStdString();
    EXPECT_TRUE(log.contains("vfs:  Volume does not exist!!!")) << log.toStdString();

    StdoutCapture out;
    ASSERT_TRUE(WaitForPollTicks(*form_, 2));
    const std::string printed = out.Stop();
    // With nothing mounted, each tick scans again, so two ticks print "Disk0" at least twice.
    EXPECT_GE(CountOf(printed, "Disk0"), 2u) << "every tick scans again";
    EXPECT_EQ(CountOf(printed, "\n T "), 0u);
}

TEST_F(FormTest, NameArgumentAndTranslation)
{
    SetHarddisks({});
    // The second constructor argument becomes the window's object name.
    Form1 named(nullptr, "mainWindow");
    EXPECT_EQ(named.objectName(), "mainWindow");
    // The test main loads no translator, so tr returns the source text unchanged.
    EXPECT_EQ(Form1::tr("Mount Disc"), "Mount Disc");
}

}  // namespace
