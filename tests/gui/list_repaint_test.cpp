// The recordings list on screen: a refill or a clear while a row is current
// repaints every strip that showed a row or shows one now.
#include <unistd.h>

#include <functional>

#include <QEvent>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QTest>
#include <QTreeWidget>

#include "tests/gui/gui_fixture.h"

namespace {

// Collects what the watched widget was asked to paint (until either goes).
class PaintedRegion : public QObject {
public:
    explicit PaintedRegion(QWidget *watched) { watched->installEventFilter(this); }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            region += static_cast<QPaintEvent *>(event)->region();
        }
        return false;
    }

    QRegion region;
};

// Every row's strip in the list's viewport.
QRegion RowStrips(const QTreeWidget &list)
{
    QRegion strips;
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        strips += list.visualItemRect(list.topLevelItem(i));
    }
    return strips;
}

// All recordings of one size and with names no wider than the header's
// "Name": the refill keeps the column widths, so no column resize repaints
// the list on its own.
BoxImageParams WithRecordings(const std::vector<std::string> &names)
{
    BoxImageParams p = SmallVolume();
    for (const std::string &name : names) {
        p.recordings.push_back(Recording(name, 2));
    }
    return p;
}

class ListRepaintTest : public WindowTest {
protected:
    // Puts the image with names in place of the mounted one.
    void ReplaceImage(const std::vector<std::string> &names)
    {
        const std::string next = Image(WithRecordings(names), "next.img");
        ASSERT_EQ(rename(next.c_str(), imagePath_.c_str()), 0);
    }
};

TEST_F(ListRepaintTest, RowsChangedWhileARowIsCurrent)
{
    struct Case {
        const char *name;
        std::function<void()> change;
        QStringList rowsAfter;
    };
    const std::vector<Case> cases = {
        {"Mount Disc, one more recording",
         [this] {
             ReplaceImage({"Ab", "Cd", "Ef"});
             form_->pushButton1->click();
         },
         {"Ab", "Cd", "Ef"}},
        {"Mount Disc, one recording less",
         [this] {
             ReplaceImage({"Ab"});
             form_->pushButton1->click();
         },
         {"Ab"}},
        {"disk lost",
         [this] {
             ASSERT_EQ(unlink(imagePath_.c_str()), 0);
             ASSERT_TRUE(WaitFor([this] { return form_->listView->topLevelItemCount() == 0; }, 3000));
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenOnImage(WithRecordings({"Ab", "Cd"}));
        QTreeWidget &list = *form_->listView;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
        list.setCurrentItem(list.topLevelItem(0));
        Spin(50);

        const QRegion before = RowStrips(list);
        PaintedRegion painted(list.viewport());
        c.change();
        Spin(100);  // before reading the rows' strips: that runs a pending layout

        ASSERT_EQ(RowNames(*form_), c.rowsAfter);
        const QRect unpainted = (before + RowStrips(list) - painted.region).boundingRect();
        EXPECT_TRUE(unpainted.isEmpty()) << "rows left unpainted from y " << unpainted.top() << " to "
                                         << unpainted.bottom();
        form_.reset();
    }
}

}  // namespace
