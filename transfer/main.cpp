// Program entry: with arguments the console converter, else the window.
#include "gui/window_main.h"
#include "transfer/transfer.h"

int main(int argc, char **argv)
{
    if (argc >= 2) {
        return ConvertMain(argc, argv);
    }
    return WindowMain(argc, argv);
}
