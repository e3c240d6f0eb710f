// SPDX-License-Identifier: MIT
// Where a packed file ends, and the check that one ends there.
//
// The coder writes one bit for each renormalisation pass (a deferred one
// later, as the opposite of the next settled bit) and closes the stream with
// two more: after the last settled bits come the closing bit and then one
// more copy of its opposite than there are deferred bits. Zero bits complete
// the last byte, and nothing follows it.
//
// The decoder makes the same passes as the coder and takes CODE_BITS bits
// before the first, so once the last value is decoded it has taken
// CODE_BITS - 2 bits more than the coder wrote. From its count of bits the
// coded length follows, and with it the file's exact length; the closing bit
// follows from the final interval, and the deferred count from the decoder's
// passes. A file cut short, damaged near its end, or followed by other bytes
// fails one of these checks.
#pragma once

#include <cstdint>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"

namespace vemto {

enum class StreamEnd {
  whole,             // the file ends exactly where its coded bits say
  damaged,           // cut short, or its closing bits or padding are wrong
  followed_by_more,  // whole, but more bytes follow it
  unreadable,        // the source failed
};

// After the last value has been decoded from `bits`, whose source is
// `source`: `closing_bit` and `pending_bits` are those the coder had when it
// closed the stream. The reader gives its unread bytes back to the source
// first. With `stand_at_end`, a file followed by more leaves the source at
// the first byte after it (one more file may start there).
StreamEnd check_stream_end(BitReader& bits, ByteSource& source, int closing_bit,
                           std::uint32_t pending_bits, bool stand_at_end = false);

// The bytes of coded data that the coder wrote, by the bits the reader has
// taken once the last value is decoded: where the packed file ends, after
// its header, when check_stream_end() finds it whole or followed by more.
std::uint64_t coded_bytes_of(const BitReader& bits);

// For a file that holds no coded bits (a header of zero): nothing may follow
// the header. With `stand_at_end`, as above.
StreamEnd check_nothing_follows(ByteSource& source, bool stand_at_end = false);

}  // namespace vemto
