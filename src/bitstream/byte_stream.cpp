// SPDX-License-Identifier: MIT
#include "bitstream/byte_stream.hpp"
#include "bitstream/io_block.hpp"

#include "platform/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <new>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vemto {

namespace {
constexpr std::size_t kBufferSize = kIoBlockSize;
}

bool ByteSource::refill() {
  if (begin_ != nullptr) passed_ += static_cast<std::uint64_t>(cur_ - begin_);
  begin_ = cur_;
  if (exhausted_) return false;
  if (fill() && cur_ != end_) {
    begin_ = cur_;
    return true;
  }
  exhausted_ = true;
  cur_ = end_;
  begin_ = cur_;
  return false;
}

bool ByteSource::read_block(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t got = read_some(out);
    if (got == 0) return false;
    out = out.subspan(got);
  }
  return true;
}

std::size_t ByteSource::read_some(std::span<std::uint8_t> out) {
  if (out.empty() || (cur_ == end_ && !refill())) return 0;
  const std::size_t count = std::min(out.size(), static_cast<std::size_t>(end_ - cur_));
  std::memcpy(out.data(), cur_, count);
  cur_ += count;
  return count;
}

bool ByteSink::write_block(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  for (;;) {
    const std::size_t part = std::min(left, room());
    if (part > 0) {
      std::memcpy(cur_, next, part);
      cur_ += part;
      next += part;
      left -= part;
    }
    if (left == 0) return true;
    if (!drain()) return false;
  }
}

MemorySource::MemorySource(std::span<const std::uint8_t> bytes) : size_(bytes.size()) {
  begin_ = bytes.data();
  cur_ = bytes.data();
  end_ = bytes.data() + bytes.size();
}

MemorySink::MemorySink(std::vector<std::uint8_t>& bytes)
    : bytes_(bytes), used_(bytes.size()), start_(bytes.size()) {
  cur_ = bytes_.data() + used_;
  end_ = cur_;
}

bool MemorySink::drain() {
  if (failed_) return false;
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  try {
    bytes_.resize(std::max<std::size_t>(bytes_.size() * 2, 4096));
  } catch (const std::bad_alloc&) {
    // The vector is as it was; nothing more is written.
    failed_ = true;
    out_of_memory_ = true;
    cur_ = end_ = bytes_.data() + used_;
    return false;
  }
  cur_ = bytes_.data() + used_;
  end_ = bytes_.data() + bytes_.size();
  return true;
}

bool MemorySink::flush() {
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  bytes_.resize(used_);  // never larger than it is: cannot fail
  cur_ = bytes_.data() + used_;
  end_ = cur_;
  return !failed_;
}

ByteBuffer::ByteBuffer(std::size_t size)
    : data_(heap_bytes<std::uint8_t>(size)), size_(data_ ? size : 0) {}

bool ByteBuffer::grow(std::size_t size) {
  void* const bigger = std::realloc(data_.get(), size);
  if (bigger == nullptr) return false;
  data_.release();
  data_.reset(static_cast<std::uint8_t*>(bigger));
  size_ = size;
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

bool FdSink::flush() {
  if (failed_) return false;
  if (!platform::write_all(fd_, buffer_.data(), static_cast<std::size_t>(cur_ - buffer_.data()), &delivered_)) {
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
