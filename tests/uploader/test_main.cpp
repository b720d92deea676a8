// The uploader's tests need a QApplication; they run offscreen unless a platform is chosen.
// With --store-writer DB the program is instead the record store's writer for a crash test, and
// with the options of helper_processes.h another program or another user; with
// --interface-language it starts in the environment's language as the program does and prints
// the program's title.
#include "helper_processes.h"
#include "uploader_test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The child half of the record store's crash test (store_lock_test.cpp).
int RunStoreWriter(const QString& db);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--store-writer") == 0) {
        QCoreApplication app(argc, argv);
        return RunStoreWriter(QString::fromLocal8Bit(argv[2]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--interface-language") == 0) {
        // As the program starts: the language the environment asks for, then the title in it.
        QCoreApplication app(argc, argv);
        InstallTranslations(DesktopLanguage());
        std::printf("%s\n", CUploaderDialog::ProgramTitle().toUtf8().constData());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "--sqlite-writer") == 0) {
        return RunSqliteWriter(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--foreign-listener") == 0) {
        return RunForeignListener(argv[2], uid_t(std::atoi(argv[3])));
    }
    if (argc == 5 && std::strcmp(argv[1], "--foreign-sender") == 0) {
        return RunForeignSender(argv[2], uid_t(std::atoi(argv[3])), argv[4]);
    }
    return uploader_test::RunWidgetTests(argc, argv);
}
