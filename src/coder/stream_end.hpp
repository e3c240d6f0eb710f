// SPDX-License-Identifier: MIT
// Where a coded stream ends: the bits that close it, which the encoder
// writes, and the check that a packed file ends there, which the expander
// makes once the header's count is out. Both sides take the closing bits
// from closing_bits() below.
//
// The coder writes one bit for each renormalisation pass (a deferred one
// later, as the opposite of the next settled bit) and closes the stream with
// two more: after the last settled bits come the closing bit and then one
// more copy of its opposite than there are deferred bits. Zero bits complete
// the last byte, and nothing follows it.
//
// The decoder makes the same passes as the coder and takes CODE_BITS bits
// before the first, so once the last value is decoded it has taken
// MAX_BITS_PAST_END = CODE_BITS - 2 bits more than the coder wrote. From its
// count of bits the coded length follows, and with it the file's exact
// length; the closing bit follows from the final interval, and the deferred
// count from the decoder's passes. A file cut short, damaged near its end, or
// followed by other bytes fails one of these checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "coder/interval.hpp"
#include "format/format.hpp"

namespace vemto {

// The bits that close a stream coded up to `interval` with `pending_bits`
// deferred: `bit`, then `opposites` copies of its opposite.
struct ClosingBits {
  int bit;                  // 0 when the lower bound lies in the first quarter, else 1
  std::uint64_t opposites;  // the deferred bits and one more
};

constexpr ClosingBits closing_bits(const Interval& interval, std::uint64_t pending_bits) {
  return {interval.range_low < QUARTER ? 0 : 1, pending_bits + 1};
}

// Bits the decoder takes beyond the end of a whole stream: CODE_BITS before
// its first pass against the closing bit and the one opposite beyond the
// deferred ones. A decoder that takes more has read past the end of a file
// that was cut.
inline constexpr std::uint32_t MAX_BITS_PAST_END = CODE_BITS - 2;

// The bytes after the last coded one that those bits reach into: what the
// end check may step the source back over once the reader has given back
// its unread bytes.
inline constexpr std::size_t MAX_BYTES_PAST_END = (MAX_BITS_PAST_END + 7) / 8;

enum class StreamEnd {
  whole,             // the file ends exactly where its coded bits say
  damaged,           // cut short, or its closing bits or padding are wrong
  followed_by_more,  // whole, but more bytes follow it
  unreadable,        // the source failed
};

// After the last value has been decoded from `bits`, whose source is
// `source`: `closing` is what the coder wrote to close the stream
// (closing_bits() of the decoder's final interval and deferred count). The
// reader gives its unread bytes back to the source first. With
// `stand_at_end`, a file followed by more leaves the source at the first
// byte after it (one more file may start there).
StreamEnd check_stream_end(BitReader& bits, ByteSource& source, ClosingBits closing, bool stand_at_end = false);

// The bytes of coded data that the coder wrote, by the bits the reader has
// taken once the last value is decoded: where the packed file ends, after
// its header, when check_stream_end() finds it whole or followed by more.
std::uint64_t coded_bytes_of(const BitReader& bits);

// For a file that holds no coded bits (a header of zero): nothing may follow
// the header. With `stand_at_end`, as above.
StreamEnd check_nothing_follows(ByteSource& source, bool stand_at_end = false);

}  // namespace vemto
