// SPDX-License-Identifier: MIT
// The packed file's header, and the bit writer and reader that every coded
// bit passes through. The layout they follow is the README's "Packed
// format": a 4-byte little-endian plain size, then the coded bits, most
// significant bit of each byte first, the last byte completed with zero
// bits. The decoder learns where to stop only from the header; past the end
// of the file the reader yields 1 bits. The reader counts the bits it hands
// out and the bytes it takes in, and keeps the last few of those bytes, so
// that the expander can tell a file that ends exactly where the coder's
// closing bits say it must from one cut short or followed by other bytes
// (see coder/stream_end.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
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

// Writes the bits through a 64-bit number that holds those not yet
// written, the latest at the bottom; each time 32 are held, the oldest go to
// the sink as four bytes. Only flush_bits() writes a byte that is not whole
// (completed with zero bits), and with it every whole byte still held.
class BitWriter {
 public:
  explicit BitWriter(ByteSink& sink) : sink_(sink) {}

  // Any nonzero `bit` is a 1 bit.
  void put_bit(int bit) { put_bits(bit ? 1u : 0u, 1); }

  // The low `count` bits of `bits`, most significant first: the same as
  // `count` calls of put_bit. count is 0..24.
  void put_bits(std::uint32_t bits, int count) {
    held_ = held_ << count | (bits & ((1u << count) - 1));
    held_count_ += count;
    if (held_count_ >= 32) {
      // A failed write leaves the sink failed; the driver stops on that.
      held_count_ -= 32;
      sink_.write_four(static_cast<std::uint32_t>(held_ >> held_count_));
      packed_size += 4;
    }
  }

  // `count` copies of one bit (any nonzero `bit` is a 1 bit).
  void put_run(int bit, std::uint32_t count) {
    const std::uint32_t ones = bit ? 0xFFFFFFu : 0;
    for (; count > 24; count -= 24) put_bits(ones, 24);
    put_bits(ones, static_cast<int>(count));
  }

  // Writes the bits held, the last byte completed with zero bits; writes
  // nothing more when the bits ended on a byte boundary.
  void flush_bits() {
    put_bits(0, (8 - held_count_ % 8) % 8);
    for (; held_count_ >= 8; held_count_ -= 8) {
      sink_.write_byte(static_cast<std::uint8_t>(held_ >> (held_count_ - 8)));
      ++packed_size;
    }
  }

  // Bits put so far; and the bits of the byte not yet whole, from its top,
  // with the place of the next one in it.
  std::uint64_t bits_put() const { return std::uint64_t{packed_size} * 8 + static_cast<unsigned>(held_count_); }
  std::uint8_t out_byte() const {
    const int partial = held_count_ % 8;
    return static_cast<std::uint8_t>((held_ & ((1u << partial) - 1)) << (8 - partial));
  }
  std::uint8_t out_mask() const { return static_cast<std::uint8_t>(128u >> (held_count_ % 8)); }

  std::uint32_t packed_size = 0;  // bytes written so far

 private:
  ByteSink& sink_;
  std::uint64_t held_ = 0;  // bits not yet written: the low held_count_ of them
  int held_count_ = 0;      // 0..31 between calls
};

// Reads the bits through a 64-bit buffer whose unread bits stand at its
// top. A call takes them with a shift; only when too few are left does it
// load more: eight bytes at once straight from the source's buffer when that
// holds eight, else byte by byte through read_byte(), and then only as many
// bytes as the call needs, so that the source is read further (a fill, the
// end, a failure) exactly when a bit beyond what it has handed over is
// needed. Loaded bytes whose bits have not been handed out yet stay unread
// as far as the counts below go (they are worked out when asked for), and
// hand_back_unread() gives them back to the source.
class BitReader {
 public:
  // Bytes loaded ahead of the bits handed out, at the most: what
  // hand_back_unread() may step the source back over.
  static constexpr std::size_t kMostUnreadBytes = 7;

  explicit BitReader(ByteSource& source) : source_(source) {}

  int get_bit() { return static_cast<int>(get_bits(1)); }

  // The next `count` bits (0..24) as a number, the first bit most
  // significant: the same as `count` calls of get_bit.
  std::uint32_t get_bits(int count) {
    if (held_ < count) [[unlikely]] load(count);
    // Two shifts, so that a count of 0 shifts by 64 in neither.
    const auto bits = static_cast<std::uint32_t>((buffer_ >> 1) >> (63 - count));
    buffer_ <<= count;
    held_ -= count;
    return bits;
  }

  // Bits handed out in all.
  std::uint64_t bits_taken() const { return 8 * (loaded_ + ones_loaded_) - static_cast<std::uint64_t>(held_); }

  // Bits handed out after the source ended, each of them a 1 bit.
  std::uint32_t bits_past_end() const {
    const std::uint64_t ones = 8 * ones_loaded_;
    const auto held = static_cast<std::uint64_t>(held_);
    return ones > held ? static_cast<std::uint32_t>(ones - held) : 0;
  }

  // Bytes taken from the source: those holding a bit handed out.
  std::uint64_t bytes_taken() const { return std::min((bits_taken() + 7) / 8, loaded_); }

  // The last (up to) eight bytes taken, the latest in the low byte.
  std::uint64_t recent_bytes() const {
    const std::uint64_t unread = unread_bytes();
    return unread == 0 ? recent_ : recent_ >> (8 * unread) | older_ << (64 - 8 * unread);
  }

  // Bytes loaded from the source of which no bit has been handed out: 0 to
  // kMostUnreadBytes, all of them from the source's present buffer.
  std::uint64_t unread_bytes() const { return loaded_ - bytes_taken(); }

  // Once reading is over: gives the unread bytes back to the source, which
  // then has handed over (consumed(), and what it reads next) exactly the
  // bytes taken. The counts stay as they are.
  void hand_back_unread() {
    const std::uint64_t unread = unread_bytes();
    if (unread == 0) return;
    source_.step_back(static_cast<std::size_t>(unread));
    recent_ = recent_bytes();
    older_ = 0;
    loaded_ -= unread;
    held_ -= static_cast<int>(8 * unread);
    buffer_ &= ~(~std::uint64_t{0} >> held_);
  }

  // Starts afresh where the source stands, for the next file in it.
  void restart() {
    buffer_ = 0;
    held_ = 0;
    loaded_ = 0;
    ones_loaded_ = 0;
    recent_ = 0;
    older_ = 0;
  }

 private:
  // Loads bytes until `count` bits or more are held (held_ < count <= 24).
  void load(int count) {
    if (source_.buffered() >= 8) {
      // As many whole bytes as fit beside the held bits, at most seven (so
      // that no shift below reaches 64): 5..7 of them, 56 bits held or more.
      const int take = (63 - held_) / 8;
      const int width = 8 * take;
      const std::uint8_t* const next = source_.next_bytes();
      std::uint64_t word = 0;
      for (int i = 0; i < 8; ++i) word = word << 8 | next[i];
      word &= ~std::uint64_t{0} << (64 - width);
      buffer_ |= word >> held_;
      older_ = older_ << width | recent_ >> (64 - width);
      recent_ = recent_ << width | word >> (64 - width);
      source_.skip(static_cast<std::size_t>(take));
      loaded_ += static_cast<std::uint64_t>(take);
      held_ += width;
      return;
    }
    load_bytewise(count);
  }

  // Past the end (or a failure) the source yields -1, which stands for
  // eight 1 bits.
  void load_bytewise(int count) {
    while (held_ < count) {
      const int byte = source_.read_byte();
      std::uint64_t value = 0xFF;
      if (byte >= 0) {
        value = static_cast<std::uint64_t>(byte);
        older_ = older_ << 8 | recent_ >> 56;
        recent_ = recent_ << 8 | value;
        ++loaded_;
      } else {
        ++ones_loaded_;
      }
      buffer_ |= value << (56 - held_);
      held_ += 8;
    }
  }

  ByteSource& source_;
  std::uint64_t buffer_ = 0;       // held bits at the top, zeros below them
  int held_ = 0;                   // bits held, 0..63
  std::uint64_t loaded_ = 0;       // bytes loaded from the source
  std::uint64_t ones_loaded_ = 0;  // bytes of 1 bits loaded after its end
  // The last sixteen bytes loaded, the latest in the low byte of recent_.
  std::uint64_t recent_ = 0;
  std::uint64_t older_ = 0;
};

}  // namespace vemto
