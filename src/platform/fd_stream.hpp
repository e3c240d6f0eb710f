// SPDX-License-Identifier: MIT
// The byte source and sink over an open file descriptor, for the console
// front end and the descriptor entry points (pack_fd, expand_fd).
#pragma once

#include <cstdint>
#include <optional>

#include "bitstream/byte_stream.hpp"
#include "bitstream/heap.hpp"

namespace vemto {

// Reads an open file descriptor from its current position; a regular file
// measures as the bytes from that position to its end.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd, const Allocator& memory = {});
  std::optional<std::uint64_t> measure() const override;

 private:
  bool fill() override;
  int fd_;
  std::int64_t start_;  // the descriptor's position when handed over, -1 if unseekable
  ByteBuffer buffer_;

 public:
  // False when there was no memory for the buffer: the source then reads
  // nothing.
  bool allocated() const { return buffer_.allocated(); }
};

// Writes an open file descriptor; the owner flushes before closing it. A
// write cut short is continued, one interrupted is made again, and a pipe
// whose reader has gone is a failure, not a signal: SIGPIPE is held back
// from the writing thread while it writes (see write_all()).
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd, const Allocator& memory = {});
  bool flush() override;

 private:
  bool drain() override;
  int fd_;
  ByteBuffer buffer_;

 public:
  // False when there was no memory for the buffer: the sink then writes
  // nothing.
  bool allocated() const { return buffer_.allocated(); }
};

}  // namespace vemto
