// SPDX-License-Identifier: MIT
// Strings of the ring compared a word at a time: the helpers that the walks
// and the sorted lists of the match finder share.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "format/format.hpp"
#include "platform/cpu.hpp"

namespace vemto::words {

inline std::uint64_t load64(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The offset of the first differing byte of two words loaded from memory.
inline int first_differing_byte(std::uint64_t a, std::uint64_t b) {
  if constexpr (std::endian::native == std::endian::little) return std::countr_zero(a ^ b) / 8;
  return std::countl_zero(a ^ b) / 8;
}

// A word loaded from memory as a number whose most significant byte is the
// one from the lowest address: such numbers compare as the strings do.
inline std::uint64_t string_order(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) return platform::byte_swap64(word);
  return word;
}

// Compares two strings of the ring eight bytes at a time from `offset` on,
// up to the word at offset 52, which overlaps the one before it (whose bytes
// there agree, and so change nothing): no load reaches past offset 59, the
// end of a string. Leaves in a and b the first pair of words that differ,
// and returns their offset, or LOOKAHEAD when all 60 bytes agree.
struct TailWords {
  int offset;
  std::uint64_t a;
  std::uint64_t b;
};

inline TailWords compare_tail(const std::uint8_t* key, const std::uint8_t* other, int offset) {
  constexpr int kLastWord = LOOKAHEAD - 8;  // 52
  std::uint64_t a = load64(key + offset);
  std::uint64_t b = load64(other + offset);
  while (a == b && offset < kLastWord) {
    offset = std::min(offset + 8, kLastWord);
    a = load64(key + offset);
    b = load64(other + offset);
  }
  return {a == b ? LOOKAHEAD : offset, a, b};
}

// How the string at `key` stands to the one at `other`, whose first byte is
// the same: the length they share (1..60) and whether key is the greater.
struct Order {
  int length;
  bool greater;
};

inline Order compare_strings(const std::uint8_t* key, const std::uint8_t* other) {
  const TailWords tail = compare_tail(key, other, 1);
  if (tail.offset == LOOKAHEAD) return {LOOKAHEAD, false};
  return {tail.offset + first_differing_byte(tail.a, tail.b), string_order(tail.a) > string_order(tail.b)};
}

}  // namespace vemto::words
