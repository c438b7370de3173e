// SPDX-License-Identifier: Apache-2.0
// A SQLite VFS that gathers a connection's writes to its write-ahead log
// and hands them to the kernel at once when SQLite syncs the log.
//
// SQLite writes each log frame with two write calls, a 24-byte header and
// the page: a commit of a few dozen 5 KB records is a few hundred small
// writes, all made while the writer holds the database's only write lock.
// Here they are copied into one buffer, written with one call before the
// sync that makes the commit durable, and only then does SQLite publish the
// frames in the shared log index, where other connections find them.
//
// That order holds only for connections that sync the log at every commit
// (synchronous=FULL, which the store sets on every connection); a
// connection that did not would publish frames still in the buffer. Reads,
// size queries, truncation, file controls and close of the log write the
// buffer out first, so the connection's own view is never behind.
#pragma once

namespace tav::storage {

// The VFS's name, registered on first use on top of the default VFS; pass
// it to sqlite3_open_v2. Returns nullptr if it could not be registered (the
// caller then opens with the default VFS).
const char* sqlite_log_writes_vfs();

}  // namespace tav::storage
