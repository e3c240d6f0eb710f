// SPDX-License-Identifier: MIT
#include "platform/fd_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bitstream/io_block.hpp"
#include "platform/file_io.hpp"

namespace vemto {

namespace {
constexpr std::size_t kBufferSize = kIoBlockSize;
}

// The position is taken before any read, since reading moves it. A pipe makes lseek() return -1,
// which is kept as a mark, not treated as a failure.
FdSource::FdSource(int fd, const Allocator& memory)
    : fd_(fd), start_(::lseek(fd, 0, SEEK_CUR)), buffer_(kBufferSize, memory) {}

std::optional<std::uint64_t> FdSource::measure() const {
  struct stat info {};
  if (start_ < 0 || ::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The source starts where the descriptor stood when it was handed over.
  if (info.st_size <= start_) return 0;
  // With 1000 bytes in the file and a start at 300, this gives 700, however much has been read
  // since.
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
    // End of input returns false with failed_ untouched, which is what tells it apart from a read
    // error.
    if (got == 0) return false;
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

FdSink::FdSink(int fd, const Allocator& memory) : fd_(fd), buffer_(kBufferSize, memory) {
  cur_ = buffer_.data();
  end_ = buffer_.data() + buffer_.size();
  // Set from the start, so that flush() returns before it touches a buffer that was never
  // allocated.
  failed_ = !allocated();
}

bool FdSink::flush() {
  if (failed_) return false;
  if (!platform::write_all(fd_, buffer_.data(), static_cast<std::size_t>(cur_ - buffer_.data()), &delivered_)) {
    failed_ = true;
    // Nothing more is written after a failure.
    cur_ = end_ = buffer_.data();
    return false;
  }
  // The whole buffer is free again only after write_all() has taken every byte.
  cur_ = buffer_.data();
  return true;
}

bool FdSink::drain() { return flush(); }

}  // namespace vemto
