// SPDX-License-Identifier: MIT
#include "driver/stream_buffers.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vemto {

FeedSource::FeedSource(std::size_t capacity, const Allocator& memory) : buffer_(capacity, memory) {
  begin_ = cur_ = end_ = buffer_.data();
}

std::span<std::uint8_t> FeedSource::space() {
  std::uint8_t* const front = buffer_.data();
  std::uint8_t* const back = front + buffer_.size();
  auto* behind = const_cast<std::uint8_t*>(end_);
  // The bytes in front of the unread ones may still be stepped back over
  // (a bit reader gives back the few it loaded ahead), so the last
  // kKeptBehind of them move with the unread ones.
  const auto behind_cur = static_cast<std::size_t>(cur_ - front);
  const std::size_t kept = std::min(behind_cur, kKeptBehind);
  if (behind_cur > kept && static_cast<std::size_t>(back - behind) < buffer_.size() / 2) {
    const std::size_t held = unread();
    std::memmove(front, cur_ - kept, kept + held);
    rebase(front + kept, front + kept + held);
    behind = front + kept + held;
  }
  return {behind, back};
}

std::size_t FeedSource::take(std::span<const std::uint8_t> bytes) {
  const std::span<std::uint8_t> room = space();
  const std::size_t count = std::min(room.size(), bytes.size());
  if (count > 0) std::memcpy(room.data(), bytes.data(), count);
  commit(count);
  return count;
}

PendingSink::PendingSink(std::size_t capacity, const Allocator& memory) : buffer_(capacity, memory) {
  cur_ = taken_ = buffer_.data();
  end_ = buffer_.data() + buffer_.size();
}

void PendingSink::take(std::size_t count) {
  taken_ += count;
  delivered_ += count;
  if (taken_ == cur_) cur_ = taken_ = buffer_.data();
}

bool PendingSink::drain() {
  if (failed_) return false;
  const std::size_t held = pending_size();
  if (taken_ != buffer_.data()) {
    std::memmove(buffer_.data(), taken_, held);
  } else if (!buffer_.grow(buffer_.size() * 2)) {
    failed_ = true;
    out_of_memory_ = true;
    // What was written stays to be taken; nothing more is written.
    cur_ = end_ = buffer_.data() + held;
    return false;
  }
  taken_ = buffer_.data();
  cur_ = taken_ + held;
  end_ = buffer_.data() + buffer_.size();
  return true;
}

}  // namespace vemto
