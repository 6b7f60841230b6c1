// Drives the real main window without a person, on the platform Qt is given
// (offscreen for headless use): a screenshot for the README, or a timed
// download or upload for the benchmark. The box disk comes from
// MORVIKUI_HARDDISKS as in the program.
//
//   window_driver screenshot OUT.png [ROW]   the list with ROW's guide text
//   window_driver download ROW OUT           prints seconds, blocks, poll ticks
//   window_driver upload FILE.rec
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QPixmap>
#include <QTimer>
#include <QTreeWidget>

#include "gui/form1.h"
#include "transfer/transfer.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: window_driver screenshot OUT.png [ROW] | download ROW OUT | upload FILE.rec\n");
    return 2;
}

// Types path into the next file dialog and accepts it.
void AnswerFileDialog(const QString &path)
{
    auto *poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        poll->stop();
        poll->deleteLater();
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); name != nullptr) {
            name->setText(path);
        }
        static_cast<QDialog *>(dialog)->accept();
    });
    poll->start(5);
}

// Runs the transfer that start() begins and reports its time, the blocks
// moved and the poll ticks seen while it ran.
int TimeTransfer(Form1 &form, const std::function<void()> &start)
{
    int ticks = 0;
    QObject::connect(form.pollTimer, &QTimer::timeout, &form, [&ticks] { ++ticks; });
    start();
    if (form.transferTimer == nullptr) {
        std::fprintf(stderr, "window_driver: the transfer did not start\n");
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    int blocks = 0;
    QObject::connect(form.transferTimer, &QTimer::timeout, &form, [&blocks] { ++blocks; });
    while (form.transferTimer != nullptr) {
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    std::fprintf(stderr, "seconds %.3f ticks %d polls %d\n", seconds, blocks, ticks);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::string mode = argv[1];
    QApplication app(argc, argv);
    mountState.mounted = 0;
    Form1 form;
    form.show();
    int result = 0;

    if (mode == "screenshot") {
        const int row = argc > 3 ? std::atoi(argv[3]) : 0;
        if (QTreeWidgetItem *item = form.listView->topLevelItem(row); item != nullptr) {
            form.listView->setCurrentItem(item);
        }
        QApplication::processEvents();
        result = form.grab().save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
    } else if (mode == "download" && argc == 4) {
        QTreeWidgetItem *item = form.listView->topLevelItem(std::atoi(argv[2]));
        if (item == nullptr) {
            std::fprintf(stderr, "window_driver: no row %s\n", argv[2]);
            result = 1;
        } else {
            AnswerFileDialog(QString::fromLocal8Bit(argv[3]));
            result = TimeTransfer(form, [&form, item] { form.StoreSlot(item); });
        }
    } else if (mode == "upload") {
        AnswerFileDialog(QString::fromLocal8Bit(argv[2]));
        result = TimeTransfer(form, [&form] { form.ReStoreSlot(); });
    } else {
        result = Usage();
    }
    if (!ReleaseBoxDisk()) {
        std::printf("\n box write error!!!");
        result = 1;
    }
    return result;
}
