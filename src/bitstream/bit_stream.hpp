// The packed file's layout, and the bit writer and reader that every coded
// bit passes through.
//
//   offset 0, 4 bytes   the plain size, least significant byte first
//   offset 4, the rest  the coded bits, most significant bit of each byte
//                       first; the last byte is completed with zero bits
//
// Nothing else is stored: no signature, no checksum, no end marker. An empty
// plain file is stored as the four header bytes alone. The decoder learns
// where to stop only from the header; past the end of the file the reader
// yields 1 bits. The reader counts the bits it hands out and the bytes it
// takes in, and keeps the last few of those bytes, so that the expander can
// tell a file that ends exactly where the coder's closing bits say it must
// from one cut short or followed by other bytes (see stream_end.hpp).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "bitstream/byte_stream.hpp"
#include "format/format.hpp"

namespace vemto {

using Header = std::array<std::uint8_t, HEADER_SIZE>;

constexpr Header encode_header(std::uint32_t plain_size) {
  return {static_cast<std::uint8_t>(plain_size), static_cast<std::uint8_t>(plain_size >> 8),
          static_cast<std::uint8_t>(plain_size >> 16), static_cast<std::uint8_t>(plain_size >> 24)};
}

constexpr std::uint32_t decode_header(const Header& header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

class BitWriter {
 public:
  explicit BitWriter(ByteSink& sink) : sink_(sink) {}

  // Any nonzero `bit` is a 1 bit.
  void put_bit(int bit) {
    if (bit) out_byte |= out_mask;
    out_mask >>= 1;
    if (out_mask == 0) {
      // A failed write leaves the sink failed; the driver stops on that.
      sink_.write_byte(static_cast<std::uint8_t>(out_byte));
      out_byte = 0;
      out_mask = 128;
      ++packed_size;
    }
  }

  // The low `count` bits of `bits`, most significant first: the same as
  // `count` calls of put_bit. count is 0..24. The bits already in out_byte
  // and the new ones are joined into one number, whose whole bytes are
  // written; the rest stays in out_byte, at its top.
  void put_bits(std::uint32_t bits, int count) {
    const int room = std::countr_zero(out_mask) + 1;  // free bits in out_byte, 1..8
    std::uint32_t joined = static_cast<std::uint32_t>(out_byte >> room) << count | (bits & ((1u << count) - 1));
    int pending = 8 - room + count;
    for (; pending >= 8; pending -= 8) {
      sink_.write_byte(static_cast<std::uint8_t>(joined >> (pending - 8)));
      ++packed_size;
    }
    joined &= (1u << pending) - 1;
    out_byte = static_cast<std::uint16_t>(joined << (8 - pending));
    out_mask = static_cast<std::uint16_t>(128u >> pending);
  }

  // `count` copies of one bit (any nonzero `bit` is a 1 bit).
  void put_run(int bit, std::uint32_t count) {
    const std::uint32_t ones = bit ? 0xFFFFFFu : 0;
    for (; count > 24; count -= 24) put_bits(ones, 24);
    put_bits(ones, static_cast<int>(count));
  }

  // Completes a partly filled byte with zero bits; writes nothing when the
  // bits ended on a byte boundary.
  void flush_bits() {
    for (int i = 0; i < 7; ++i) put_bit(0);
  }

  std::uint16_t out_byte = 0;
  std::uint16_t out_mask = 128;
  std::uint32_t packed_size = 0;  // bytes of the packed file, header included

 private:
  ByteSink& sink_;
};

class BitReader {
 public:
  explicit BitReader(ByteSource& source) : source_(source) {}

  int get_bit() {
    in_mask >>= 1;
    if (in_mask == 0) {
      in_byte = static_cast<std::int16_t>(source_.read_byte());
      in_mask = 128;
      if (in_byte >= 0) take(in_byte);
    }
    ++bits_taken;
    if (in_byte < 0) ++bits_past_end;
    return (in_byte & in_mask) != 0 ? 1 : 0;
  }

  // The next `count` bits (0..24) as a number, the first bit most
  // significant: the same as `count` calls of get_bit, whole bytes at a
  // time: the unread bits of in_byte and the bytes read after it are joined
  // into one number, and those of its bits not handed out stay unread in
  // the last byte.
  std::uint32_t get_bits(int count) {
    if (count == 0) return 0;
    bits_taken += static_cast<std::uint32_t>(count);
    int have = in_mask != 0 ? std::countr_zero(in_mask) : 0;  // unread bits of in_byte
    std::uint32_t joined = static_cast<std::uint32_t>(in_byte) & ((1u << have) - 1);
    if (in_byte < 0) bits_past_end += static_cast<std::uint32_t>(have < count ? have : count);
    while (have < count) {
      in_byte = static_cast<std::int16_t>(source_.read_byte());
      if (in_byte < 0) {
        bits_past_end += static_cast<std::uint32_t>(count - have < 8 ? count - have : 8);
      } else {
        take(in_byte);
      }
      joined = joined << 8 | (static_cast<std::uint32_t>(in_byte) & 0xFF);
      have += 8;
    }
    const int unread = have - count;  // 0..7, the low bits of in_byte
    in_mask = static_cast<std::uint16_t>(1u << unread);
    return (joined >> unread) & ((1u << count) - 1);
  }

  std::int16_t in_byte = 0;
  std::uint16_t in_mask = 0;
  // Bits handed out after the source ended, each of them a 1 bit.
  std::uint32_t bits_past_end = 0;
  // Bits handed out in all, and bytes taken from the source.
  std::uint64_t bits_taken = 0;
  std::uint64_t bytes_taken = 0;
  // The last (up to) eight bytes taken, the latest in the low byte.
  std::uint64_t recent_bytes = 0;

 private:
  void take(std::int16_t byte) {
    ++bytes_taken;
    recent_bytes = recent_bytes << 8 | static_cast<std::uint8_t>(byte);
  }

  ByteSource& source_;
};

}  // namespace vemto
