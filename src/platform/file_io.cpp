// SPDX-License-Identifier: MIT
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vemto::platform {

bool write_all(int fd, const void* bytes, std::size_t size, std::uint64_t* delivered, off_t offset) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  // A pending SIGPIPE does not queue, so one that was waiting beforehand cannot be told from one
  // raised below; it is then left pending.
  const bool already_pending = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  const auto* next = static_cast<const std::uint8_t*>(bytes);
  bool ok = true;
  int error = 0;
  while (size > 0) {
    // pwrite() leaves the file position alone, so offset has to be advanced by hand after each
    // part.
    const ssize_t put = offset < 0 ? ::write(fd, next, size) : ::pwrite(fd, next, size, offset);
    if (put > 0) {
      next += put;
      size -= static_cast<std::size_t>(put);
      if (offset >= 0) offset += put;
      if (delivered != nullptr) *delivered += static_cast<std::uint64_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of nothing sets no errno, so EIO stands in and the loop cannot spin.
      error = put < 0 ? errno : EIO;
      ok = false;
      break;
    }
  }

  if (masked) {
    // The signal must be consumed while still blocked, or restoring the mask would deliver it. The
    // zero timeout only polls.
    if (error == EPIPE && !already_pending) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  // The signal calls above may have changed errno.
  if (!ok) errno = error;
  return ok;
}

int open_unnamed_temporary() {
  const char* env = std::getenv("TMPDIR");
  const char* dir = env != nullptr && *env != '\0' ? env : "/tmp";
#if defined(O_TMPFILE)
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // Where files without a name cannot be made: a named one, unlinked at once.
  char name[PATH_MAX];
  // snprintf() returns the length it needed, without the terminator. The suffix takes 13 bytes, so
  // a folder name of PATH_MAX - 13 bytes is already refused.
  if (std::snprintf(name, sizeof name, "%s/vemto-XXXXXX", dir) >= static_cast<int>(sizeof name)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int named = ::mkostemp(name, O_CLOEXEC);
  if (named < 0) return -1;
  ::unlink(name);
  return named;
}

}  // namespace vemto::platform
