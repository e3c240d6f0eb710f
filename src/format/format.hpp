// SPDX-License-Identifier: MIT
// The constants of the packed format, shared by every part of the codec.
// The format itself is described once, in README.md ("Packed format").
#pragma once

#include <cstdint>

namespace vemto {

inline constexpr std::uint16_t WINDOW_SIZE = 4096;  // ring size; positions are taken modulo it
inline constexpr std::uint16_t LOOKAHEAD = 60;      // look-ahead length and longest match
inline constexpr std::uint16_t MIN_MATCH = 3;       // shortest match coded as a match
inline constexpr std::uint16_t WINDOW_FILL = WINDOW_SIZE - LOOKAHEAD;  // 4036 leading spaces
inline constexpr std::uint16_t NO_NODE = WINDOW_SIZE;                  // null tree link
inline constexpr std::uint16_t SYMBOL_COUNT = 256 + LOOKAHEAD - MIN_MATCH + 1;  // 314
inline constexpr std::uint16_t FREQ_CEILING = 32767;  // largest total of the adaptive counts

inline constexpr int CODE_BITS = 17;
inline constexpr std::uint32_t QUARTER = 0x8000;
inline constexpr std::uint32_t HALF = 0x10000;
inline constexpr std::uint32_t THREE_QUARTERS = 0x18000;
inline constexpr std::uint32_t FULL_RANGE = 0x20000;

inline constexpr std::uint8_t SPACE = 0x20;            // the byte a fresh window is filled with
inline constexpr int HEADER_SIZE = 4;                  // bytes of the plain-size header
inline constexpr std::uint64_t MAX_PLAIN_SIZE = UINT32_MAX;  // the most plain bytes the header can count

// The symbols 0..255 are the literal bytes, the symbols from
// FIRST_LENGTH_SYMBOL on the match lengths MIN_MATCH..LOOKAHEAD, in order.
inline constexpr std::uint16_t FIRST_LENGTH_SYMBOL = 256;
constexpr std::uint16_t symbol_of_length(int length) {
  return static_cast<std::uint16_t>(length - MIN_MATCH + FIRST_LENGTH_SYMBOL);
}
constexpr int length_of_symbol(int symbol) { return symbol - FIRST_LENGTH_SYMBOL + MIN_MATCH; }

// A match's distance (1..WINDOW_SIZE positions back) is coded as its
// distance code, one less (0..WINDOW_SIZE - 1).
constexpr std::uint16_t distance_code_of(int distance) { return static_cast<std::uint16_t>(distance - 1); }
constexpr int distance_of_code(int code) { return code + 1; }

// A fresh window holds SPACE at ring positions 0..WINDOW_FILL - 1 and zero
// in the look-ahead's place behind them, which the input's first bytes fill.
constexpr std::uint8_t fresh_window_byte(int ring_pos) { return ring_pos < WINDOW_FILL ? SPACE : 0; }

static_assert(SYMBOL_COUNT == 314);
static_assert(symbol_of_length(MIN_MATCH) == 256 && symbol_of_length(LOOKAHEAD) == SYMBOL_COUNT - 1);
static_assert(length_of_symbol(symbol_of_length(LOOKAHEAD)) == LOOKAHEAD);
static_assert(WINDOW_FILL == 4036);
static_assert(distance_code_of(WINDOW_SIZE) == WINDOW_SIZE - 1 && distance_of_code(distance_code_of(1)) == 1);

}  // namespace vemto
