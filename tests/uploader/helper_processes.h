// Child processes of the uploader's tests: this test program, started with an option that
// test_main.cpp dispatches to one of these. Each prints what it does, one line at a time, and
// ends on a line (or the end) of its standard input, or after a bounded time.
#pragma once

#include <sys/types.h>

// --sqlite-writer DB HOLD_MS GAP_MS: another program writing to data.db: transactions that hold
// SQLite's write lock HOLD_MS each, GAP_MS apart. Prints "holding" once it first holds it, and
// "transactions=N failures=F" at the end.
int RunSqliteWriter(const char* db_path, int hold_ms, int gap_ms);

// --foreign-listener SOCKET UID (as root): binds SOCKET, becomes user UID and listens there.
// Prints "listening", then "received N" with the bytes of each connection.
int RunForeignListener(const char* socket_path, uid_t uid);

// --foreign-sender SOCKET UID PATH (as root): becomes user UID, connects to SOCKET and hands
// PATH over. Prints "sent answered" when the owner took it, "sent no answer" when it did not.
int RunForeignSender(const char* socket_path, uid_t uid, const char* path);
