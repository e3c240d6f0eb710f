// SPDX-License-Identifier: MIT
// A byte source and a byte sink over a std::streambuf, for the library's
// stream entry points.
//
// Both move bytes in blocks of kIoBlockSize through sgetn() and sputn(), so the
// codec's per-byte calls stay inline pointer compares. A stream buffer has
// only two ways to report trouble: a short sputn() on output, and an
// exception from any call. Both count as a failure here and are never let
// out. On input a short sgetn() is the end of the bytes: a std::filebuf, for
// one, tells a read error from the end of its file in no other way.
#pragma once

#include <cstdint>
#include <optional>
#include <streambuf>
#include <vector>

#include "bitstream/byte_stream.hpp"

namespace vemto {

class StreambufSource final : public ByteSource {
 public:
  // With `measure_by_seeking`, the bytes left from the buffer's current
  // position are counted by seeking to its end and back; a buffer that
  // cannot seek leaves the size unknown. A buffer that reaches its end but
  // cannot seek back has failed.
  StreambufSource(std::streambuf& buffer, bool measure_by_seeking);

  std::optional<std::uint64_t> measure() const override { return size_; }

 private:
  bool fill() override;

  std::streambuf& buffer_;
  std::vector<std::uint8_t> block_;
  std::optional<std::uint64_t> size_;
};

class StreambufSink final : public ByteSink {
 public:
  explicit StreambufSink(std::streambuf& buffer);

  // Hands every buffered byte to the stream buffer and syncs it, so that a
  // file stream's own write failure shows here.
  bool flush() override;

 private:
  bool drain() override { return hand_on(); }
  bool hand_on();

  std::streambuf& buffer_;
  std::vector<std::uint8_t> block_;
};

}  // namespace vemto
