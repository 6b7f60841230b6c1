// The recordings list: rows, column texts, the 1,000-index limit, refills.
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "tests/transfer/transfer_fixture.h"
#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

namespace {

// One row's four column texts in column order: number, name, size and playing time.
struct RowTexts {
    std::string number, name, size, time;
};

// Copies the column texts of every top-level row, top to bottom, so a whole list can be compared
// at once; an empty list gives an empty vector.
std::vector<RowTexts> Rows(const QTreeWidget &list)
{
    std::vector<RowTexts> rows;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = list.topLevelItem(i);
        rows.push_back({item->text(0).toStdString(), item->text(1).toStdString(), item->text(2).toStdString(),
                        item->text(3).toStdString()});
    }
    return rows;
}

class ListTest : public TransferTest {
protected:
    // Refills list_ from the mounted volume; the capture keeps what the listing prints out of the
    // test log.
    void Fill()
    {
        StdoutCapture quiet;
        FillRecordingList(&list_);
    }
    QTreeWidget list_;
};

TEST_F(ListTest, RowsInDirectoryOrderWithTheirColumnTexts)
{
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = 16;
    BoxRecording a = Recording("Tatort am Sonntag", 1, 0u);
    a.cs = 1000;  // shown size only: 16 sectors x 1,000 clusters / 2
    // 3,725 seconds are 62 minutes and 5 seconds, shown as "62:05": minutes are not folded into
    // hours.
    a.duration = 3725;
    BoxRecording b = Recording("Bl\xE4ttchen \xFC"
                               "ber alles",
                               0, 5u);  // Latin-1 name
    b.duration = 59;
    BoxRecording c = Recording(std::string(32, 'N'), 2, 7u);  // name field without its NUL
    c.duration = 0;
    p.recordings = {a, b, c};
    p.rawStates[3] = kDirStateEnd;  // an entry behind the end mark still gets a row
    p.rawStates[4] = 0x07;          // a corrupt entry gets none
    MountImage(p);

    QtMessageCapture debug;
    Fill();
    const std::vector<RowTexts> rows = Rows(list_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].number, "   1");
    EXPECT_EQ(rows[0].name, "Tatort am Sonntag");
    // 1,000 clusters of 16 sectors of 512 bytes are 8,000 KiB; the shown size comes from cs alone,
    // whatever the recording holds.
    EXPECT_EQ(rows[0].size, "8000 Kbyte");
    EXPECT_EQ(rows[0].time, "62:05");
    EXPECT_EQ(rows[1].number, "   2");
    // The Latin-1 name comes back as the same text in UTF-8.
    EXPECT_EQ(rows[1].name,
              "Bl\xC3\xA4ttchen \xC3\xBC"
              "ber alles");
    EXPECT_EQ(rows[1].size, "0 Kbyte");
    EXPECT_EQ(rows[1].time, "0:59");
    EXPECT_EQ(rows[2].number, "   3");
    // All 32 name bytes are kept although no NUL ends them.
    EXPECT_EQ(rows[2].name, std::string(32, 'N'));
    EXPECT_EQ(rows[2].size, "296 Kbyte");  // two blocks take 37 clusters of 8 KiB
    EXPECT_EQ(rows[2].time, "0:00");

    // Each row carries its entry; the indexes past the 16-entry directory are refused.
    auto *row = static_cast<ListViewItem *>(list_.topLevelItem(2));
    // Checks that the row really is a ListViewItem before its entry is read through the cast made
    // above.
    ASSERT_EQ(row->type(), ListViewItem::kType);
    const VfsDirEntry entry = row->fileEntry();
    EXPECT_EQ(entry.state, kDirStateUsed);
    EXPECT_EQ(EntryName(entry), std::string(32, 'N'));
    EXPECT_EQ(entry.cs, 37u);
    // Listing tries indexes 0 to 999, and each index past the 16-entry directory logs one read
    // error: 1,000 - 16 = 984.
    EXPECT_EQ(debug.Count("VFSListReadERROR"), 1000u - 16u);
}

TEST_F(ListTest, EmptyVolumeLeavesTheListEmpty)
{
    MountImage(SmallVolume());
    Fill();
    // A volume without recordings gives no rows.
    EXPECT_EQ(list_.topLevelItemCount(), 0);
}

TEST_F(ListTest, OnlyTheFirstThousandIndexesAreListed)
{
    BoxImageParams p = SmallVolume();
    p.SectorsPerCluster = 2048;  // 1,008 entries and their guide sectors in cluster 0
    p.RootEntrys = 1008;
    p.clusters = 16;
    p.withMarks = false;
    // 1,001 recordings, R0 to R1000, fit the 1,008-entry directory; the last one lies at index
    // 1000.
    for (uint32_t i = 0; i <= 1000; ++i) {
        p.recordings.push_back(Recording("R" + std::to_string(i), 0, i));
    }
    MountImage(p);

    QtMessageCapture debug;
    Fill();
    // Only indexes 0 to 999 are listed, so R1000 gets no row; the right-aligned number column
    // reaches four digits at "1000".
    ASSERT_EQ(list_.topLevelItemCount(), 1000);
    EXPECT_EQ(list_.topLevelItem(0)->text(0).toStdString(), "   1");
    EXPECT_EQ(list_.topLevelItem(998)->text(0).toStdString(), " 999");
    EXPECT_EQ(list_.topLevelItem(999)->text(0).toStdString(), "1000");
    EXPECT_EQ(list_.topLevelItem(999)->text(1).toStdString(), "R999");
    // Every index tried lies inside the 1,008-entry directory, so none is logged as a read error.
    EXPECT_EQ(debug.Count("VFSListReadERROR"), 0u);
}

TEST_F(ListTest, SecondFillDeletesTheRowsOfTheFirst)
{
    BoxImageParams p = SmallVolume();
    p.recordings = {Recording("Eins", 1), Recording("Zwei", 1)};
    MountImage(p);
    Fill();
    ASSERT_EQ(list_.topLevelItemCount(), 2);

    QtMessageCapture debug;
    Fill();
    // Each of the two old rows logs its destruction once.
    EXPECT_EQ(debug.Count(" item destroy"), 2u);
    ASSERT_GE(debug.Messages().size(), 2u);
    EXPECT_EQ(debug.Messages()[0], " item destroy");  // before the new rows are made
    EXPECT_EQ(debug.Messages()[1], " item destroy");
    const std::vector<RowTexts> rows = Rows(list_);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "Eins");
    EXPECT_EQ(rows[1].number, "   2");
}

TEST(ListViewItemTest, InsertsAfterTheGivenRowOrAtTheEnd)
{
    QTreeWidget list;
    VfsDirEntry e{};
    e.state = kDirStateUsed;
    // A null row to insert after appends the new row at the end; the third one, given first, goes
    // directly behind first.
    auto *first = new ListViewItem(&list, nullptr, e);
    auto *second = new ListViewItem(&list, nullptr, e);
    auto *between = new ListViewItem(&list, first, e);
    ASSERT_EQ(list.topLevelItemCount(), 3);
    EXPECT_EQ(list.topLevelItem(0), first);
    EXPECT_EQ(list.topLevelItem(1), between);
    EXPECT_EQ(list.topLevelItem(2), second);
}

}  // namespace
