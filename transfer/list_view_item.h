// A row of the recordings list: carries a copy of its recording's directory
// entry, read back through fileEntry().
#pragma once

#include <QTreeWidgetItem>

#include "vfs/vfs_format.h"

class QTreeWidget;

class ListViewItem : public QTreeWidgetItem {
public:
    // Row type, so that callers holding a QTreeWidgetItem can tell a
    // recording row before they cast it.
    static constexpr int kType = QTreeWidgetItem::UserType + 1;

    // Inserts the row into parent after `after`; with no `after` the row
    // goes to the end, so that a fill keeps directory order.
    ListViewItem(QTreeWidget *parent, QTreeWidgetItem *after, VfsDirEntry entry);
    ~ListViewItem() override;

    ListViewItem(const ListViewItem &) = delete;
    ListViewItem &operator=(const ListViewItem &) = delete;

    virtual VfsDirEntry fileEntry() const;

private:
    VfsDirEntry entry_;
};
