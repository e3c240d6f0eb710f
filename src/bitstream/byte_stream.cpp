#include "bitstream/byte_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace vemto {

namespace {
constexpr std::size_t kBufferSize = 1 << 16;
}

bool ByteSource::refill() {
  if (exhausted_) return false;
  if (fill() && cur_ != end_) return true;
  exhausted_ = true;
  cur_ = end_;
  return false;
}

bool ByteSource::read_block(std::span<std::uint8_t> out) {
  for (std::uint8_t& byte : out) {
    const int value = read_byte();
    if (value < 0) return false;
    byte = static_cast<std::uint8_t>(value);
  }
  return true;
}

bool ByteSink::write_block(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (write_byte(byte) < 0) return false;
  }
  return true;
}

MemorySource::MemorySource(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  cur_ = bytes.data();
  end_ = bytes.data() + bytes.size();
}

MemorySink::MemorySink(std::vector<std::uint8_t>& bytes) : bytes_(bytes), used_(bytes.size()) {
  cur_ = bytes_.data() + used_;
  end_ = cur_;
}

bool MemorySink::drain() {
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  bytes_.resize(std::max<std::size_t>(bytes_.size() * 2, 4096));
  cur_ = bytes_.data() + used_;
  end_ = bytes_.data() + bytes_.size();
  return true;
}

bool MemorySink::flush() {
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  bytes_.resize(used_);
  cur_ = bytes_.data() + used_;
  end_ = cur_;
  return true;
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
}

bool FdSink::flush() {
  if (failed_) return false;
  const std::uint8_t* next = buffer_.data();
  while (next < cur_) {
    const ssize_t put = ::write(fd_, next, static_cast<std::size_t>(cur_ - next));
    if (put > 0) {
      next += put;
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      failed_ = true;
      // Nothing more is written after a failure.
      cur_ = end_ = buffer_.data();
      return false;
    }
  }
  cur_ = buffer_.data();
  return true;
}

bool FdSink::drain() { return flush(); }

}  // namespace vemto
