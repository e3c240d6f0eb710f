// SPDX-License-Identifier: MIT
#include "coder/stream_end.hpp"

#include <algorithm>

namespace vemto {

namespace {

// A mask of the `count` lowest bits.
std::uint64_t low_ones(std::uint64_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

}  // namespace

std::uint64_t coded_bytes_of(const BitReader& bits) {
  return bits.bits_taken() < MAX_BITS_PAST_END ? 0 : (bits.bits_taken() - MAX_BITS_PAST_END + 7) / 8;
}

StreamEnd check_nothing_follows(ByteSource& source, bool stand_at_end) {
  if (source.failed()) return StreamEnd::unreadable;
  if (source.read_byte() >= 0) {
    if (stand_at_end) source.step_back(1);
    return StreamEnd::followed_by_more;
  }
  return source.failed() ? StreamEnd::unreadable : StreamEnd::whole;
}

StreamEnd check_stream_end(BitReader& bits, ByteSource& source, ClosingBits closing, bool stand_at_end) {
  if (source.failed()) return StreamEnd::unreadable;
  bits.hand_back_unread();
  if (bits.bits_taken() < CODE_BITS) return StreamEnd::damaged;
  const std::uint64_t coded_bits = bits.bits_taken() - MAX_BITS_PAST_END;
  const std::uint64_t coded_bytes = coded_bytes_of(bits);
  if (bits.bytes_taken() < coded_bytes) return StreamEnd::damaged;

  // The reader has taken the coded bytes and at most MAX_BYTES_PAST_END
  // more; the last coded byte is `beyond` bytes behind the latest one taken.
  const std::uint64_t beyond = bits.bytes_taken() - coded_bytes;
  if (beyond > MAX_BYTES_PAST_END) return StreamEnd::damaged;  // cannot happen; keeps the shifts below in range
  const std::uint64_t kept = std::min<std::uint64_t>(bits.bytes_taken(), 8) - beyond;
  const std::uint64_t tail = bits.recent_bytes() >> (8 * beyond);  // ends with the last coded byte
  const std::uint64_t tail_bits = 8 * kept;

  // The padding: zero bits below the last coded bit.
  const std::uint64_t padding = coded_bytes * 8 - coded_bits;
  if ((tail & low_ones(padding)) != 0) return StreamEnd::damaged;

  // Above it, from the last coded bit back: the closing bit's opposites,
  // then the closing bit itself; as many of them as the kept bytes hold.
  const std::uint64_t opposites = closing.opposites;
  const std::uint64_t seen = std::min(opposites + 1, std::min(coded_bits, tail_bits - padding));
  std::uint64_t expected = closing.bit ? 0 : low_ones(opposites);
  if (closing.bit && opposites < 64) expected |= std::uint64_t{1} << opposites;
  if (((tail >> padding) & low_ones(seen)) != (expected & low_ones(seen))) return StreamEnd::damaged;

  if (beyond > 0) {
    if (stand_at_end) source.step_back(static_cast<std::size_t>(beyond));
    return StreamEnd::followed_by_more;
  }
  // The reader asked for the byte after the last coded one (it takes
  // MAX_BITS_PAST_END bits more than were coded), and the source had none; a
  // source not yet known to have ended is asked once more.
  if (!source.exhausted()) {
    if (source.read_byte() >= 0) {
      if (stand_at_end) source.step_back(1);
      return StreamEnd::followed_by_more;
    }
  }
  return source.failed() ? StreamEnd::unreadable : StreamEnd::whole;
}

}  // namespace vemto
