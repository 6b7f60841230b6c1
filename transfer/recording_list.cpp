// The recordings list: one row per used directory entry, in directory order.
#include <cstdio>
#include <cstring>

#include <QString>
#include <QTreeWidget>
#include <QtDebug>

#include "transfer/list_view_item.h"
#include "transfer/transfer.h"

ListViewItem::ListViewItem(QTreeWidget *parent, QTreeWidgetItem *after, VfsDirEntry entry)
    : QTreeWidgetItem(kType), entry_(entry)
{
    if (parent == nullptr) {
        return;
    }
    if (after != nullptr) {
        parent->insertTopLevelItem(parent->indexOfTopLevelItem(after) + 1, this);
    } else {
        parent->addTopLevelItem(this);
    }
}

ListViewItem::~ListViewItem() { qDebug(" item destroy"); }

VfsDirEntry ListViewItem::fileEntry() const { return entry_; }

namespace {

// Large enough for "%4d", "%d Kbyte" and "%d:%02d" of any 32-bit values.
constexpr size_t kColumnTextSize = 32;

void SetColumnTexts(ListViewItem *row, uint32_t number, const VfsDirEntry &entry)
{
    char text[kColumnTextSize];

    std::snprintf(text, sizeof text, "%4u", number);
    row->setText(0, QString::fromLatin1(text));

    row->setText(1, QString::fromLatin1(entry.name, static_cast<qsizetype>(DirNameLength(entry))));

    const uint32_t kilobytes = (VFS_SectorsPerCluster() * entry.cs) >> 1;
    std::snprintf(text, sizeof text, "%u Kbyte", kilobytes);
    row->setText(2, QString::fromLatin1(text));

    std::snprintf(text, sizeof text, "%u:%02u", entry.duration / 60, entry.duration % 60);
    row->setText(3, QString::fromLatin1(text));
}

}  // namespace

void ClearRecordingList(QTreeWidget *list)
{
    list->clear();
    // clear() repaints only the strip of the row that was current. The rows'
    // new layout waits for a zero timer or runs inside the next paint, when
    // the header sizes its columns to the contents; the repaint of the whole
    // list that it asks for there is lost. So ask for it now.
    list->viewport()->update();
}

void FillRecordingList(QTreeWidget *list)
{
    VfsFile record{};
    ClearRecordingList(list);

    uint32_t number = 0;
    for (uint16_t index = 0; index < kListedDirIndexes; ++index) {
        if (VFS_GetFileInfo(index, &record) != VFS_OK) {
            qDebug("VFSListReadERROR");
            continue;
        }
        if (record.entry.state != kDirStateUsed) {
            continue;
        }
        ++number;
        auto *row = new ListViewItem(list, nullptr, record.entry);
        SetColumnTexts(row, number, record.entry);
    }
}

void CopyEntryName(const VfsDirEntry &entry, char (&out)[kDirNameSize + 1])
{
    const size_t length = DirNameLength(entry);
    std::memcpy(out, entry.name, length);
    out[length] = '\0';
}
