// The expanding driver: rebuilds the plain bytes over the same 4096-byte
// window the packer used.
//
// The packer's window is a ring that starts with spaces at positions
// 0..4035 (4036..4095 stay zero until output reaches them), with the first
// byte going to WINDOW_FILL. Here the window is the last 4096 bytes of a
// flat buffer that the output is stored in: output byte n goes to
// window[WINDOW_SIZE + n] (until the buffer is full, see below), and the
// WINDOW_SIZE bytes in front of the first one stand for the fresh ring: 60
// zero bytes, then 4036 spaces. A match copies from distance code + 1
// positions back, each byte read after the one before it was stored, so a
// match may repeat bytes it has just produced. This reads what the ring
// would hold: a distance d <= 4096 back from output byte n reaches the ring
// position that output byte n - d + 4096 will overwrite, not yet written,
// so the ring still holds there what it held before, which is the byte d
// back in the flat buffer (a space or a zero in front of the output). The
// distance is at most 4096 and the buffer position at least 4096, so no
// bits, however damaged, can index outside the buffer.
//
// A match is copied within the buffer, in wide pieces. The bytes stored are
// handed to the sink in runs, straight from the buffer: before the buffer's
// last 4096 bytes move to the front (when it is full; they stay the
// window), at the end of the run, and whenever the sink could not take the
// run without draining, so that it drains, and a failed write shows, after
// the same value as when each byte was written on its own.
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
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitstream/byte_stream.hpp"
#include "vemto/format.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// Bits the decoder may take beyond the end of a packed file that a packing
// run wrote.
inline constexpr std::uint32_t MAX_BITS_PAST_END = 15;

struct ExpandState {
  static constexpr std::size_t kBlock = 1 << 15;  // bytes stored between two moves of the window
  static constexpr std::size_t kSlack = 128;      // room for a match and its wide copy's overrun

  // The window in front of coding_pos.
  std::array<std::uint8_t, WINDOW_SIZE + kBlock + kSlack> window{};
  std::size_t coding_pos = WINDOW_SIZE;  // where the next byte is stored
  std::size_t handed_pos = WINDOW_SIZE;  // where the bytes not yet handed to the sink start
  std::uint64_t bytes_out = 0;           // wide, so a long last match cannot wrap it
  std::uint32_t plain_size = 0;          // the header's count

  // The fresh window in front of the first byte.
  void window_reset() {
    for (std::size_t i = 0; i < WINDOW_SIZE - WINDOW_FILL; ++i) window[i] = 0;
    for (std::size_t i = WINDOW_SIZE - WINDOW_FILL; i < WINDOW_SIZE; ++i) window[i] = SPACE;
    coding_pos = WINDOW_SIZE;
    handed_pos = WINDOW_SIZE;
    bytes_out = 0;
  }

  void put(std::uint8_t byte) {
    window[coding_pos++] = byte;
    ++bytes_out;
  }

  // Appends `length` (at most 60) bytes copied from `distance` (1..4096)
  // back, each read after the one before it is stored.
  // Wide pieces read only bytes stored before them when the distance is at
  // least their width; they may store up to 15 bytes past the match, into
  // room that no byte of the window is kept in.
  void copy(std::size_t distance, int length) {
    std::uint8_t* const to = window.data() + coding_pos;
    const std::uint8_t* const from = to - distance;
    if (distance >= 16) {
      for (int k = 0; k < length; k += 16) std::memcpy(to + k, from + k, 16);
    } else if (distance >= 8) {
      for (int k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8);
    } else {
      for (int k = 0; k < length; ++k) to[k] = from[k];
    }
    coding_pos += static_cast<std::size_t>(length);
    bytes_out += static_cast<std::uint64_t>(length);
  }

  // Hands the bytes stored since the last hand-over to `out`.
  void hand_over(ByteSink& out) {
    out.write_block({window.data() + handed_pos, coding_pos - handed_pos});
    handed_pos = coding_pos;
  }

  // After each value: hands the stored bytes over when the sink would drain
  // for them, and moves the last WINDOW_SIZE bytes to the front once the
  // buffer is full.
  void keep_window(ByteSink& out) {
    if (coding_pos - handed_pos > out.room()) hand_over(out);
    if (coding_pos < WINDOW_SIZE + kBlock) return;
    hand_over(out);
    std::memmove(window.data(), window.data() + coding_pos - WINDOW_SIZE, WINDOW_SIZE);
    coding_pos = WINDOW_SIZE;
    handed_pos = WINDOW_SIZE;
  }
};

static_assert(WINDOW_SIZE - WINDOW_FILL == LOOKAHEAD);

// Expands the packed file `in` into `out`.
Result expand_file(ByteSource& in, ByteSink& out, std::FILE* console);

}  // namespace vemto
