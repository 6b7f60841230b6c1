#include "gui/window_main.h"

#include <memory>

#include <QApplication>
#include <QtDebug>

#include "gui/form1.h"
#include "transfer/transfer.h"

int WindowMain(int argc, char **argv)
{
    mountState.mounted = 0;
    qDebug(" Start application-->");
    QApplication app(argc, argv);
    // Closing the main window ends the loop (progress dialogs do not count).
    QApplication::setQuitOnLastWindowClosed(true);
    auto window = std::make_unique<Form1>();
    window->show();
    const int result = QApplication::exec();

    ReleaseBoxDisk();  // "unmount 0xecbfffce" when a disk is still mounted
    qDebug(" End application--<");
    window.reset();
    return result;
}
