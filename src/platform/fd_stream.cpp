// SPDX-License-Identifier: MIT
#include "platform/fd_stream.hpp"

#include <cerrno>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vemto {

namespace {
constexpr std::size_t kBufferSize = 1 << 16;
}

FdSource::FdSource(int fd) : fd_(fd), start_(::lseek(fd, 0, SEEK_CUR)), buffer_(kBufferSize) {}

std::optional<std::uint64_t> FdSource::measure() const {
  struct stat info {};
  if (start_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The source starts where the descriptor stood when it was handed over.
  if (info.st_size <= start_) return 0;
  return static_cast<std::uint64_t>(info.st_size - start_);
}

bool FdSource::fill() {
  for (;;) {
    if (!allocated()) {
      failed_ = true;
      return false;
    }
    const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
    if (got > 0) {
      cur_ = buffer_.data();
      end_ = buffer_.data() + got;
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

FdSink::FdSink(int fd) : fd_(fd), buffer_(kBufferSize) {
  cur_ = buffer_.data();
  end_ = buffer_.data() + buffer_.size();
  failed_ = !allocated();
}

namespace {

// Writes all of [next, end) to `fd`, continuing a short write and making an
// interrupted one again; adds what reached the file to `delivered`. A pipe
// whose reader has gone raises SIGPIPE, which by default ends the process:
// the signal is blocked for this thread while it writes, and one raised by
// these writes is taken off again before the old mask comes back, so the
// host's dispositions and any SIGPIPE already pending stay as they were.
bool write_all(int fd, const std::uint8_t* next, const std::uint8_t* end, std::uint64_t& delivered) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  const bool already_pending = masked && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  bool broken_pipe = false;
  while (next < end) {
    const ssize_t put = ::write(fd, next, static_cast<std::size_t>(end - next));
    if (put > 0) {
      next += put;
      delivered += static_cast<std::uint64_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      broken_pipe = put < 0 && errno == EPIPE;
      ok = false;
      break;
    }
  }

  if (masked) {
    if (broken_pipe && !already_pending) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  return ok;
}

}  // namespace

bool FdSink::flush() {
  if (failed_) return false;
  if (!write_all(fd_, buffer_.data(), cur_, delivered_)) {
    failed_ = true;
    // Nothing more is written after a failure.
    cur_ = end_ = buffer_.data();
    return false;
  }
  cur_ = buffer_.data();
  return true;
}

bool FdSink::drain() { return flush(); }

}  // namespace vemto
