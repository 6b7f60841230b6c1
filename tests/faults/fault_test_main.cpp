// Test entry: the transfer steps' debug lines are dropped (the fault loops
// run the steps some thousand times).
#include <cstdio>

#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
