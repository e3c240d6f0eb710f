// SPDX-License-Identifier: MIT
#include "bitstream/byte_stream.hpp"
#include "bitstream/io_block.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/exceptions.hpp"

namespace vemto {

// Banks the bytes consumed from the old buffer in passed_, then moves begin_ up to cur_ before
// fill() runs, so that neither consumed() nor a rebase() made inside fill() counts them twice.
// Once a fill brings nothing, exhausted_ keeps fill() from being called again.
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

// May return fewer bytes than asked for, since it stops at the end of the present buffer;
// read_block() loops over it for that reason.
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
    // Tested before drain(), so a block that exactly fills the buffer leaves the draining to the
    // next write.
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

// Doubles the vector, to 4096 bytes at least: 100 bytes grow to 4096, 3000 to 6000. The resize may
// move the storage, so the position is kept as an offset and both pointers are rebuilt from it.
bool MemorySink::drain() {
  if (failed_) return false;
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  VEMTO_TRY {
    bytes_.resize(std::max<std::size_t>(bytes_.size() * 2, 4096));
  } VEMTO_CATCH(const std::bad_alloc&) {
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

// Trims the spare room off the vector, so the next write has to drain() first.
bool MemorySink::flush() {
  used_ = static_cast<std::size_t>(cur_ - bytes_.data());
  bytes_.resize(used_);  // never larger than it is: cannot fail
  cur_ = bytes_.data() + used_;
  end_ = cur_;
  return !failed_;
}

}  // namespace vemto
