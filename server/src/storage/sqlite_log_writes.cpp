// SPDX-License-Identifier: Apache-2.0
// See sqlite_log_writes.h. Every file opened through this VFS is the
// default VFS's file with a thin layer in front; only write-ahead logs are
// buffered, every other file and call goes straight through.
#include "storage/sqlite_log_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tav::storage {
namespace {

constexpr const char* kVfsName = "tav-log-writes";
// Larger than the log frames of any commit the group commit makes (128
// stores of a few pages each); a bigger write goes straight through.
constexpr int kBufferBytes = 2 << 20;
// What one write to the default VFS may carry: it keeps only the low 17
// bits of a write's length (below 128 KiB).
constexpr int kPieceBytes = 64 << 10;

struct LogFile {
  sqlite3_file base;    // first, as SQLite expects
  sqlite3_file* real;   // the default VFS's file, in the same allocation
  bool buffered;        // a write-ahead log
  char* buffer;         // kBufferBytes, made at the first write
  sqlite3_int64 start;  // file offset of buffer[0]
  int length;           // bytes held
};

static_assert(sizeof(LogFile) % 8 == 0, "the default VFS's file follows the layer, 8-byte aligned");

sqlite3_vfs* under_vfs = nullptr;  // the default VFS, set once before any file is opened
sqlite3_vfs* root() { return under_vfs; }
LogFile* as_log(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
const sqlite3_io_methods* real_methods(LogFile* f) { return f->real->pMethods; }

// Hands what the buffer holds to the file; the buffer is empty afterwards,
// whatever the outcome (a failed write fails the commit that needed it,
// and SQLite writes those frames again, if at all, from the log's end).
int write_out(LogFile* f) {
  const int n = f->length;
  f->length = 0;
  for (int at = 0; at < n; at += kPieceBytes) {
    const int rc = real_methods(f)->xWrite(f->real, f->buffer + at, std::min(kPieceBytes, n - at), f->start + at);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

bool overlaps(const LogFile* f, sqlite3_int64 offset, int amount) {
  return f->length > 0 && offset < f->start + f->length && offset + amount > f->start;
}

int log_close(sqlite3_file* file) {
  LogFile* f = as_log(file);
  const int written = write_out(f);
  const int closed = real_methods(f)->xClose(f->real);
  delete[] f->buffer;
  f->buffer = nullptr;
  return written != SQLITE_OK ? written : closed;
}

int log_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  LogFile* f = as_log(file);
  if (overlaps(f, offset, amount)) {
    const int rc = write_out(f);
    if (rc != SQLITE_OK) return rc;
  }
  return real_methods(f)->xRead(f->real, out, amount, offset);
}

int log_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  LogFile* f = as_log(file);
  if (!f->buffered) return real_methods(f)->xWrite(f->real, data, amount, offset);
  // A frame written again before the sync (SQLite rewrites a page's frame
  // within one transaction) lands in the buffer where it already is.
  if (f->length > 0 && offset >= f->start && offset + amount <= f->start + f->length) {
    std::memcpy(f->buffer + (offset - f->start), data, static_cast<std::size_t>(amount));
    return SQLITE_OK;
  }
  const bool follows = f->length > 0 && offset == f->start + f->length;
  if (!follows || f->length + amount > kBufferBytes) {
    const int rc = write_out(f);
    if (rc != SQLITE_OK) return rc;
  }
  if (amount > kPieceBytes) return real_methods(f)->xWrite(f->real, data, amount, offset);
  if (!f->buffer) {
    f->buffer = new (std::nothrow) char[kBufferBytes];
    if (!f->buffer) return real_methods(f)->xWrite(f->real, data, amount, offset);
  }
  if (f->length == 0) f->start = offset;
  std::memcpy(f->buffer + f->length, data, static_cast<std::size_t>(amount));
  f->length += amount;
  return SQLITE_OK;
}

// Each of these looks at or changes the file as a whole: the buffer goes
// out first.
int log_truncate(sqlite3_file* file, sqlite3_int64 size) {
  LogFile* f = as_log(file);
  const int rc = write_out(f);
  return rc != SQLITE_OK ? rc : real_methods(f)->xTruncate(f->real, size);
}
int log_sync(sqlite3_file* file, int flags) {
  LogFile* f = as_log(file);
  const int rc = write_out(f);
  return rc != SQLITE_OK ? rc : real_methods(f)->xSync(f->real, flags);
}
int log_file_size(sqlite3_file* file, sqlite3_int64* size) {
  LogFile* f = as_log(file);
  const int rc = write_out(f);
  return rc != SQLITE_OK ? rc : real_methods(f)->xFileSize(f->real, size);
}
int log_file_control(sqlite3_file* file, int op, void* arg) {
  LogFile* f = as_log(file);
  const int rc = write_out(f);
  return rc != SQLITE_OK ? rc : real_methods(f)->xFileControl(f->real, op, arg);
}
int log_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  LogFile* f = as_log(file);
  *out = nullptr;
  if (real_methods(f)->iVersion < 3) return SQLITE_OK;
  const int rc = write_out(f);
  return rc != SQLITE_OK ? rc : real_methods(f)->xFetch(f->real, offset, amount, out);
}

int log_lock(sqlite3_file* f, int level) { return real_methods(as_log(f))->xLock(as_log(f)->real, level); }
int log_unlock(sqlite3_file* f, int level) { return real_methods(as_log(f))->xUnlock(as_log(f)->real, level); }
int log_check_reserved(sqlite3_file* f, int* out) {
  return real_methods(as_log(f))->xCheckReservedLock(as_log(f)->real, out);
}
int log_sector_size(sqlite3_file* f) { return real_methods(as_log(f))->xSectorSize(as_log(f)->real); }
int log_device(sqlite3_file* f) { return real_methods(as_log(f))->xDeviceCharacteristics(as_log(f)->real); }
int log_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  LogFile* l = as_log(f);
  if (real_methods(l)->iVersion < 2) return SQLITE_IOERR;
  return real_methods(l)->xShmMap(l->real, region, size, extend, out);
}
int log_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  LogFile* l = as_log(f);
  if (real_methods(l)->iVersion < 2) return SQLITE_IOERR;
  return real_methods(l)->xShmLock(l->real, offset, n, flags);
}
void log_shm_barrier(sqlite3_file* f) {
  LogFile* l = as_log(f);
  if (real_methods(l)->iVersion >= 2) real_methods(l)->xShmBarrier(l->real);
}
int log_shm_unmap(sqlite3_file* f, int remove) {
  LogFile* l = as_log(f);
  if (real_methods(l)->iVersion < 2) return SQLITE_OK;
  return real_methods(l)->xShmUnmap(l->real, remove);
}
int log_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  LogFile* l = as_log(f);
  if (real_methods(l)->iVersion < 3) return SQLITE_OK;
  return real_methods(l)->xUnfetch(l->real, offset, p);
}

const sqlite3_io_methods kMethods = {
    3,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_lock,
    log_unlock,
    log_check_reserved,
    log_file_control,
    log_sector_size,
    log_device,
    log_shm_map,
    log_shm_lock,
    log_shm_barrier,
    log_shm_unmap,
    log_fetch,
    log_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  LogFile* f = as_log(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->buffered = (flags & SQLITE_OPEN_WAL) != 0;
  f->buffer = nullptr;
  f->start = 0;
  f->length = 0;
  sqlite3_vfs* under = root();
  const int rc = under->xOpen(under, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return root()->xDelete(root(), name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return root()->xAccess(root(), name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return root()->xFullPathname(root(), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return root()->xDlOpen(root(), name); }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) { root()->xDlError(root(), n, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return root()->xDlSym(root(), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { root()->xDlClose(root(), handle); }
int vfs_randomness(sqlite3_vfs*, int n, char* out) { return root()->xRandomness(root(), n, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return root()->xSleep(root(), micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return root()->xCurrentTime(root(), out); }
int vfs_last_error(sqlite3_vfs*, int n, char* out) { return root()->xGetLastError(root(), n, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* under = root();
  if (under->iVersion >= 2 && under->xCurrentTimeInt64) return under->xCurrentTimeInt64(under, out);
  double days = 0;
  const int rc = under->xCurrentTime(under, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* sqlite_log_writes_vfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
    if (!under) return;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // The layer, then the default VFS's own file.
    vfs.szOsFile = static_cast<int>(sizeof(LogFile)) + under->szOsFile;
    vfs.mxPathname = under->mxPathname;
    vfs.zName = kVfsName;
    under_vfs = under;
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

}  // namespace tav::storage
