#include "gui/window_main.h"

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QtDebug>

#include "gui/form1.h"
#include "transfer/transfer.h"

namespace {

constexpr int kWindowBoxWriteError = 1;  // exit status when the box disk could not be released cleanly

}  // namespace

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

    // "unmount 0xecbfffce" when a disk is still mounted; what was written to
    // it is on the device only when the release goes through.
    const bool released = ReleaseBoxDisk();
    if (!released) {
        std::printf("\n box write error!!!");
        std::fflush(stdout);
    }
    qDebug(" End application--<");
    window.reset();
    return released ? result : kWindowBoxWriteError;
}
