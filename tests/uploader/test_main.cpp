// The uploader's tests need a QApplication; they run offscreen unless a platform is chosen.
// With --store-writer DB the program is instead the record store's writer for a crash test.
#include "app_setup.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstring>

// The child half of the record store's crash test (store_lock_test.cpp).
int RunStoreWriter(const QString& db);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--store-writer") == 0) {
        QCoreApplication app(argc, argv);
        return RunStoreWriter(QString::fromLocal8Bit(argv[2]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ApplyApplicationLook(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
