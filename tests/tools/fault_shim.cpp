// SPDX-License-Identifier: MIT
// Loaded into a run of the program (LD_PRELOAD) to make one of its own
// calls of read(), write(), close() or pread() on a file (descriptor 3 or
// above) fail or fall short, and to count those calls (closes: of files open
// for writing only).
//
//   VEMTO_FAULT=read:3:EIO     the third read of a file fails with EIO
//   VEMTO_FAULT=read:2:EINTR   the second read is interrupted (not made)
//   VEMTO_FAULT=write:1:short  the first write moves only half its bytes
//   VEMTO_FAULT=close:1:EIO    the first close of a file open for writing
//                              fails (after closing it)
//   VEMTO_FAULT=pread:1:EIO    the first positioned read fails (the copy of
//                              finished bytes over a file with several names)
//   VEMTO_FAULT=create:1:race  just before the first exclusive create of a
//                              file, another program makes it (a race lost)
//   VEMTO_FAULT_LOG=path       the counts of the three calls, written at exit
//
// Only the program's own calls pass through here: the C library's calls
// inside stdio do not, so console output is untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Call { kRead, kWrite, kClose, kPread, kCreate, kCalls };

struct Fault {
  int call = -1;
  long at = 0;
  char kind[16] = {};
};

long counts[kCalls];

const Fault& fault() {
  static const Fault parsed = [] {
    Fault f;
    const char* setting = std::getenv("VEMTO_FAULT");
    if (setting == nullptr) return f;
    char name[16] = {};
    if (std::sscanf(setting, "%15[a-z]:%ld:%15s", name, &f.at, f.kind) != 3) return f;
    if (std::strcmp(name, "read") == 0) f.call = kRead;
    if (std::strcmp(name, "write") == 0) f.call = kWrite;
    if (std::strcmp(name, "close") == 0) f.call = kClose;
    if (std::strcmp(name, "pread") == 0) f.call = kPread;
    if (std::strcmp(name, "create") == 0) f.call = kCreate;
    return f;
  }();
  return parsed;
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Counts a call on `fd`; true when it is the one to fault.
bool faults(Call call, int fd) {
  if (fd < 3 && call != kCreate) return false;
  ++counts[call];
  return fault().call == call && counts[call] == fault().at;
}

int error_of(const char* kind) {
  if (std::strcmp(kind, "EINTR") == 0) return EINTR;
  if (std::strcmp(kind, "ENOSPC") == 0) return ENOSPC;
  return EIO;
}

__attribute__((destructor)) void write_log() {
  const char* path = std::getenv("VEMTO_FAULT_LOG");
  if (path == nullptr) return;
  char text[128];
  const int length = std::snprintf(text, sizeof text, "%ld %ld %ld\n", counts[kRead], counts[kWrite],
                                   counts[kClose]);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  real<ssize_t (*)(int, const void*, size_t)>("write")(fd, text, static_cast<size_t>(length));
  real<int (*)(int)>("close")(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto next = real<ssize_t (*)(int, void*, size_t)>("read");
  if (faults(kRead, fd)) {
    errno = error_of(fault().kind);
    return -1;
  }
  return next(fd, buffer, count);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (faults(kWrite, fd)) {
    if (std::strcmp(fault().kind, "short") == 0 && count > 1) return next(fd, buffer, count / 2);
    errno = error_of(fault().kind);
    return -1;
  }
  return next(fd, buffer, count);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static const auto next = real<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (faults(kPread, fd)) {
    errno = error_of(fault().kind);
    return -1;
  }
  return next(fd, buffer, count, offset);
}

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && faults(kCreate, 0)) {
    const int theirs = next(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (theirs >= 0) {
      real<ssize_t (*)(int, const void*, size_t)>("write")(theirs, "theirs", 6);
      real<int (*)(int)>("close")(theirs);
    }
  }
  return next(path, flags, mode);
}

extern "C" int close(int fd) {
  static const auto next = real<int (*)(int)>("close");
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY && faults(kClose, fd)) {
    next(fd);
    errno = error_of(fault().kind);
    return -1;
  }
  return next(fd);
}
