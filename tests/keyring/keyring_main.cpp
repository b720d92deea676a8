// The keyring tests need a QApplication and run offscreen unless a platform is chosen. With
// --read-keys the program is instead a later start of the uploader: it reads the password store
// once, as the window does, and prints what it found:
//   state=remembered|forgotten|unavailable|no-answer access=<key> secret=<key>
#include "../uploader/uploader_test_support.h"
#include "key_store.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

namespace {

int ReadKeys(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    KeyStore keys;
    QString access_key;
    QString secret_key;
    QObject::connect(&keys, &KeyStore::keysRead, &app, [&](const QString& a, const QString& s) {
        access_key = a;
        secret_key = s;
    });
    QObject::connect(&keys, &KeyStore::settled, &app, &QCoreApplication::quit);
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    keys.Read();
    app.exec();
    const char* state = "no-answer";
    if (keys.pending() == 0) {
        switch (keys.state()) {
            case KeyStore::State::kRemembered:
                state = "remembered";
                break;
            case KeyStore::State::kForgotten:
                state = "forgotten";
                break;
            case KeyStore::State::kUnavailable:
                state = "unavailable";
                break;
            case KeyStore::State::kReading:
                break;
        }
    }
    std::printf("state=%s access=%s secret=%s\n", state, qPrintable(access_key),
                qPrintable(secret_key));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--read-keys") == 0) {
        return ReadKeys(argc, argv);
    }
    return uploader_test::RunWidgetTests(argc, argv);
}
