// SPDX-License-Identifier: MIT
// The buffers between a streaming run and its caller: a byte source that
// the caller fills in pieces, a byte sink that the caller empties, and the
// input side that the packing and the expanding jobs share.
//
// The codec reads and writes them like any other source or sink, one byte
// at a time. The run itself makes sure that it never reads into the end of
// a FeedSource that may still get more bytes: it only steps while enough
// bytes are at hand for a whole step, or once close() has been called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "bitstream/heap.hpp"
#include "coder/stream_end.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// What a streaming run waits for when it stops.
enum class Wait {
  input,    // bytes to read, or the end of the input
  output,   // its output to be taken
  nothing,  // the run has finished, and all of its output is taken
};

class FeedSource final : public ByteSource {
 public:
  // Bytes read that stay in the buffer when it is compacted: at least what
  // a run may still step back over (a bit reader's look-ahead, and the
  // bytes past a file's end that the end check gives back on top of it),
  // rounded up.
  static constexpr std::size_t kKeptBehind = 16;
  static_assert(kKeptBehind >= BitReader::kMostUnreadBytes + MAX_BYTES_PAST_END);

  FeedSource(std::size_t capacity, const Allocator& memory);

  std::optional<std::uint64_t> measure() const override { return std::nullopt; }
  // False when there was no memory for the buffer.
  bool allocated() const { return buffer_.allocated(); }

  // The bytes at hand, not yet read.
  std::size_t unread() const { return static_cast<std::size_t>(end_ - cur_); }
  // No more bytes come: close() was called.
  bool closed() const { return closed_; }

  // Room for more bytes behind those at hand (moving those to the front of
  // the buffer when that makes more room); commit() says how many were put
  // there.
  std::span<std::uint8_t> space();
  void commit(std::size_t count) { end_ += count; }

  // Copies as many of `bytes` as there is room for; returns how many.
  std::size_t take(std::span<const std::uint8_t> bytes);

  // No more bytes come, at the end of the input or (`failed`) because it
  // could not be read: once the bytes at hand are read, the source ends,
  // or fails.
  void close(bool failed) {
    closed_ = true;
    fails_at_end_ = failed;
  }

 private:
  bool fill() override {
    if (fails_at_end_) failed_ = true;
    return false;
  }

  ByteBuffer buffer_;
  bool closed_ = false;
  bool fails_at_end_ = false;
};

// Holds what the coder writes until the caller takes it. It grows only when
// one step writes more than it holds (a long run of deferred bits); a buffer
// that cannot grow fails the sink, out of memory.
class PendingSink final : public ByteSink {
 public:
  PendingSink(std::size_t capacity, const Allocator& memory);

  bool flush() override { return !failed_; }
  // False when there was no memory for the buffer.
  bool allocated() const { return buffer_.allocated(); }

  // The bytes written and not yet taken.
  std::span<const std::uint8_t> pending() const { return {taken_, cur_}; }
  std::size_t pending_size() const { return static_cast<std::size_t>(cur_ - taken_); }
  void take(std::size_t count);

 private:
  bool drain() override;

  ByteBuffer buffer_;
  std::uint8_t* taken_;
};

namespace detail {

// The input side of a streaming job, and how the job ended.
class StreamJob {
 public:
  // Jobs are made by heap_new() only, in the run's memory (bitstream/heap.hpp).

  // Bytes copied in, or put straight into input_space() and committed.
  std::size_t take_input(std::span<const std::uint8_t> bytes) { return in_open() ? in_.take(bytes) : 0; }
  std::span<std::uint8_t> input_space() { return in_.space(); }
  void commit_input(std::size_t count) { in_.commit(count); }
  // No more input comes, at its end or (`failed`) because it could not be read.
  void close_input(bool failed) {
    if (!in_.closed()) in_.close(failed);
  }
  bool in_open() const { return !in_.closed() && !over_; }
  // False when there was no memory for the input buffer.
  bool input_allocated() const { return in_.allocated(); }

  // The run has ended (some of its output may still wait to be taken), and
  // how.
  bool over() const { return over_; }
  Status status() const { return status_; }
  // Ends the run with `status` unless it has ended already.
  void stop(Status status) {
    if (over_) return;
    over_ = true;
    status_ = status;
  }

 protected:
  StreamJob(std::size_t capacity, const Allocator& memory) : in_(capacity, memory) {}
  // At least `bytes` are at hand, or no more come.
  bool ready(std::size_t bytes) const { return in_.closed() || in_.unread() >= bytes; }

  FeedSource in_;

 private:
  bool over_ = false;
  Status status_ = Status::ok;
};

}  // namespace detail

}  // namespace vemto
