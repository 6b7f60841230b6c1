// The main window: construction, layout, texts and connections.
#include "gui/form1.h"

#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGridLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

namespace {

constexpr int kLayoutMargin = 11;
constexpr int kLayoutSpacing = 6;
constexpr QSize kInitialSize(601, 481);
constexpr int kPollIntervalMs = 500;
constexpr int kListColumns = 4;

}  // namespace

// The icon lives in a resource of this static library: register it by hand.
static void InitFormResources() { Q_INIT_RESOURCE(form1); }

Form1::Form1(QWidget *parent, const char *name, Qt::WindowFlags fl) : QWidget(parent, fl)
{
    InitFormResources();
    QImage icon;
    icon.load(QStringLiteral(":/gui/form1_icon.png"), "PNG");
    image0 = QPixmap::fromImage(icon);
    setObjectName(QString::fromLatin1(name != nullptr ? name : "Form1"));

    QFont windowFont(font());
    windowFont.setFamily(QStringLiteral("Microsoft Sans Serif"));
    setFont(windowFont);
    setCursor(Qt::PointingHandCursor);
    setWindowIcon(QIcon(image0));

    BuildLayout();
    languageChange();
    resize(kInitialSize.expandedTo(minimumSizeHint()));

    connect(pushButton3, &QPushButton::clicked, this, &Form1::ReStoreSlot);
    connect(pushButton2, &QPushButton::clicked, this, &QWidget::close);
    connect(pushButton1, &QPushButton::clicked, this, &Form1::MountSlot);
    connect(listView, &QTreeWidget::currentItemChanged, this, &Form1::ShowEPGInfo);
    connect(listView, &QTreeWidget::itemDoubleClicked, this, &Form1::StoreSlot);

    setTabOrder(pushButton2, textBrowser2);
    setTabOrder(textBrowser2, pushButton1);

    pollTimer = new QTimer(this);
    SetPollSlot(!MountSlot());
    pollTimer->start(kPollIntervalMs);
}

Form1::~Form1()
{
    // Closing the window has stopped its transfer already. One still running
    // here (a window destroyed without a close) is dropped as it stands: its
    // PC file keeps what was written, the box side is left as it is.
    if (transferTimer != nullptr) {
        transferTimer->stop();
        delete progressDialog;
        delete pcFile;
    }
}

void Form1::closeEvent(QCloseEvent *event)
{
    // Closing the window ends the program, and the quit then closes the
    // progress dialog, whose canceled() would run the transfer's cancel. The
    // transfer stops here instead, as when the disk is lost.
    AbandonTransfer();
    QWidget::closeEvent(event);
}

void Form1::BuildLayout()
{
    Form1Layout = new QGridLayout(this);
    Form1Layout->setObjectName(QStringLiteral("Form1Layout"));
    Form1Layout->setContentsMargins(kLayoutMargin, kLayoutMargin, kLayoutMargin, kLayoutMargin);
    Form1Layout->setSpacing(kLayoutSpacing);

    pushButton2 = new QPushButton(this);
    pushButton2->setObjectName(QStringLiteral("pushButton2"));
    pushButton2->setEnabled(true);
    Form1Layout->addWidget(pushButton2, 4, 2);

    textBrowser2 = new QTextBrowser(this);
    textBrowser2->setObjectName(QStringLiteral("textBrowser2"));
    // Text from the disk is shown, never followed or loaded.
    textBrowser2->setOpenLinks(false);
    textBrowser2->setOpenExternalLinks(false);
    QPalette browserPalette = textBrowser2->palette();
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText}) {
        browserPalette.setColor(role, QColor(0, 255, 0));
    }
    for (QPalette::ColorRole role : {QPalette::Base, QPalette::Window}) {
        browserPalette.setColor(role, QColor(0, 0, 0));
    }
    textBrowser2->setPalette(browserPalette);
    Form1Layout->addWidget(textBrowser2, 0, 1, 3, 2);

    textLabel1 = new QLabel(this);
    textLabel1->setObjectName(QStringLiteral("textLabel1"));
    Form1Layout->addWidget(textLabel1, 0, 0);

    pushButton1 = new QPushButton(this);
    pushButton1->setObjectName(QStringLiteral("pushButton1"));
    Form1Layout->addWidget(pushButton1, 1, 0);

    verticalSpacer = new QSpacerItem(20, 60, QSizePolicy::Minimum, QSizePolicy::Expanding);
    Form1Layout->addItem(verticalSpacer, 2, 0);
    horizontalSpacer = new QSpacerItem(240, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    Form1Layout->addItem(horizontalSpacer, 4, 1);

    listView = new QTreeWidget(this);
    listView->setObjectName(QStringLiteral("listView"));
    listView->setColumnCount(kListColumns);
    listView->setHeaderLabels({tr("Nr."), tr("Name"), tr("Groesse"), tr("Zeit m:s")});
    listView->setRootIsDecorated(false);
    listView->setCursor(Qt::PointingHandCursor);
    listView->setAllColumnsShowFocus(true);
    listView->header()->setSortIndicatorShown(true);
    listView->header()->setStretchLastSection(true);
    // Columns as wide as their widest text.
    for (int column = 0; column < kListColumns - 1; ++column) {
        listView->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // Sorted by number (directory order) until the user clicks a header.
    listView->setSortingEnabled(true);
    listView->sortByColumn(0, Qt::AscendingOrder);
    Form1Layout->addWidget(listView, 3, 0, 1, 3);

    pushButton3 = new QPushButton(this);
    pushButton3->setObjectName(QStringLiteral("pushButton3"));
    pushButton3->setEnabled(false);
    Form1Layout->addWidget(pushButton3, 4, 0);
}

void Form1::languageChange()
{
    setWindowTitle(tr("MorvikUI.exe"));
    pushButton2->setText(tr("close"));
    textLabel1->setText(tr("DiskStatus"));
    pushButton1->setText(tr("Mount Disc"));
    QTreeWidgetItem *header = listView->headerItem();
    header->setText(0, tr("Nr."));
    header->setText(1, tr("Name"));
    header->setText(2, tr("Groesse"));
    header->setText(3, tr("Zeit m:s"));
    pushButton3->setText(tr("PC->Box"));
}

void Form1::SetPollSlot(bool mounted)
{
    disconnect(pollTimer, &QTimer::timeout, this, nullptr);
    if (mounted) {
        connect(pollTimer, &QTimer::timeout, this, &Form1::diskTest);
    } else {
        connect(pollTimer, &QTimer::timeout, this, &Form1::diskPoll);
    }
}
