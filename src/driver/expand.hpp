// The expanding driver: rebuilds the plain bytes in the same 4096-byte ring
// the packer used.
//
// The ring starts with spaces at positions 0..4035 (4036..4095 stay zero
// until output reaches them) and the first byte goes to WINDOW_FILL. A
// literal is written and stored; a match copies its bytes one at a time from
// distance code + 1 positions back, each read after the one before it was
// stored, so a match may repeat bytes it has just produced. Positions are
// taken modulo 4096, so no bits, however damaged, can index outside the ring.
//
// The header's count is the only end marker. A packing run's closing bits
// make the decoder read at most 15 bits past the last byte of the file, so a
// 16th bit past the end, or a match that would run past the count, can only
// come from a truncated or damaged file: the run stops there, keeping what it
// has written. So does a failed read, before anything decoded from the bits
// that stand in for the missing ones is written. Once the count is out, the
// file must end exactly where its closing bits say (stream_end.hpp).
#pragma once

#include <array>
#include <cstdint>

#include "bitstream/byte_stream.hpp"
#include "vemto/format.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// Bits the decoder may take beyond the end of a packed file that a packing
// run wrote.
inline constexpr std::uint32_t MAX_BITS_PAST_END = 15;

struct ExpandState {
  std::array<std::uint8_t, WINDOW_SIZE> ring_buffer{};
  std::uint16_t coding_pos = WINDOW_FILL;  // where the next byte is stored
  std::uint64_t bytes_out = 0;             // wide, so a long last match cannot wrap it
  std::uint32_t plain_size = 0;            // the header's count

  void put(ByteSink& out, std::uint8_t byte) {
    out.write_byte(byte);
    ring_buffer[coding_pos] = byte;
    coding_pos = static_cast<std::uint16_t>((coding_pos + 1) & (WINDOW_SIZE - 1));
    ++bytes_out;
  }
};

// Expands the packed file `in` into `out`.
Result expand_file(ByteSource& in, ByteSink& out, std::FILE* console);

}  // namespace vemto
