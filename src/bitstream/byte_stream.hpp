// SPDX-License-Identifier: MIT
// Byte sources and sinks: the only way the codec touches a file or a buffer.
//
// Bytes are read and written one at a time or in blocks; the fast path of
// each call is an inline pointer compare (and a copy), and only an empty or
// full buffer goes through the virtual fill() or drain(). A source reports
// the end of its bytes as -1, and keeps reporting -1 on every later read;
// failed() tells a read error apart from the end. A sink returns the byte
// written, 0..255, or -1 once a write has failed (the failure is sticky:
// nothing is written after it). A memory source or sink serves tests and
// embedding programs; the descriptor source and sink of the console front
// end live in the platform layer (platform/fd_stream.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bitstream/heap.hpp"

namespace vemto {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  int read_byte() {
    if (cur_ == end_ && !refill()) return -1;
    return *cur_++;
  }

  // Reads exactly `out.size()` bytes; false (with what could be read
  // consumed) when the source ends or fails first.
  bool read_block(std::span<std::uint8_t> out);

  // Reads what the source has at hand, at most `out.size()` bytes, and
  // refills it only when it has none; 0 at the end or on an error.
  std::size_t read_some(std::span<std::uint8_t> out);

  // The bytes at hand, which can be taken without a fill: buffered() of
  // them from next_bytes() on. A reader that takes them there moves past
  // them with skip(), and may step back over some of them until its next
  // read_byte().
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - cur_); }
  const std::uint8_t* next_bytes() const { return cur_; }
  void skip(std::size_t count) { cur_ += count; }
  void step_back(std::size_t count) { cur_ -= count; }

  // The number of bytes the source holds from where it starts reading, if
  // it can tell.
  virtual std::optional<std::uint64_t> measure() const = 0;

  // Whether a thread of the threaded packer may read it (one at a time):
  // not a source whose reads the caller was promised on its own thread.
  virtual bool read_on_any_thread() const { return true; }

  bool failed() const { return failed_; }
  bool exhausted() const { return exhausted_; }

  // The bytes read from the source so far.
  std::uint64_t consumed() const {
    return passed_ + (begin_ != nullptr ? static_cast<std::uint64_t>(cur_ - begin_) : 0);
  }

 protected:
  // Makes [cur_, end_) the next bytes; false at the end or on an error,
  // setting failed_ for an error.
  virtual bool fill() = 0;

  // Where the bytes now in [begin_, end_) start; a source that sets cur_
  // before its first fill() sets it too, or consumed() leaves those bytes out.
  const std::uint8_t* begin_ = nullptr;
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool failed_ = false;

  // Makes [cur, end) the bytes the source holds unread, counting those read
  // from the old ones; for a source that moves its own buffer.
  void rebase(const std::uint8_t* cur, const std::uint8_t* end) {
    passed_ += static_cast<std::uint64_t>(cur_ - begin_);
    begin_ = cur_ = cur;
    end_ = end;
  }

 private:
  bool refill();
  bool exhausted_ = false;
  std::uint64_t passed_ = 0;  // bytes of the earlier fills
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;

  int write_byte(std::uint8_t byte) {
    if (cur_ == end_ && !drain()) return -1;
    *cur_++ = byte;
    return byte;
  }

  // The four bytes of `word`, its top byte first: the same as a
  // write_byte() for each, at once while the buffer has room for them.
  void write_four(std::uint32_t word) {
    if (end_ - cur_ >= 4) [[likely]] {
      const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(word >> 24),
                                              static_cast<std::uint8_t>(word >> 16),
                                              static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      std::memcpy(cur_, bytes.data(), bytes.size());
      cur_ += 4;
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) write_byte(static_cast<std::uint8_t>(word >> shift));
  }

  // Writes the whole block; false if any of it could not be written. The
  // same as a write_byte() for each byte: the buffer is drained at the same
  // bytes, and after a failure nothing more is written.
  bool write_block(std::span<const std::uint8_t> bytes);

  // Bytes that can be written before the next drain().
  std::size_t room() const { return static_cast<std::size_t>(end_ - cur_); }

  // Hands every buffered byte on; false if the sink has failed.
  virtual bool flush() = 0;

  bool failed() const { return failed_; }
  // The sink failed because no memory could be had for it.
  bool out_of_memory() const { return out_of_memory_; }

  // The bytes written so far: those that reached the file, the stream
  // buffer or the vector.
  virtual std::uint64_t delivered() const { return delivered_; }

 protected:
  // Makes room behind cur_ (moving buffered bytes on); false on failure,
  // setting failed_.
  virtual bool drain() = 0;

  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;
  bool failed_ = false;
  bool out_of_memory_ = false;
  std::uint64_t delivered_ = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes);
  std::optional<std::uint64_t> measure() const override { return size_; }

 private:
  bool fill() override { return false; }
  std::uint64_t size_;
};

// Appends to a vector, growing it as needed; a vector that cannot grow
// fails the sink, out of memory, keeping what it holds. For the tests, the
// fuzzers and the benchmarks: the library's own entry points write into the
// caller's buffer or through its callbacks, never into a vector.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<std::uint8_t>& bytes);
  ~MemorySink() override { flush(); }
  bool flush() override;
  std::uint64_t delivered() const override {
    return static_cast<std::uint64_t>(cur_ - bytes_.data()) - start_;
  }

 private:
  bool drain() override;
  std::vector<std::uint8_t>& bytes_;
  std::size_t used_;
  std::size_t start_;  // the vector's size when it was handed over
};

}  // namespace vemto
