// Program entry: with arguments the console converter, else the window.
#include <cstdio>

#include <QtDebug>

#include "transfer/transfer.h"

int main(int argc, char **argv)
{
    if (argc >= 2) {
        return ConvertMain(argc, argv);
    }

    // The main window is not part of this build yet.
    mountState.mounted = 0;
    qDebug(" Start application-->");
    std::fprintf(stderr, "morvikui: the main window is not part of this build; run \"morvikui help\"\n");
    return 1;
}
