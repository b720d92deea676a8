// The desktop tests run in a D-Bus session of their own (tests/keyring/in_fresh_session.sh). The
// system bus is that same bus: logind's stand-in lives there, and no test reaches the machine's
// real logind.
#include "../uploader/uploader_test_support.h"

int main(int argc, char** argv) {
    const QByteArray session = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!session.isEmpty()) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", session);
    }
    return uploader_test::RunWidgetTests(argc, argv);
}
