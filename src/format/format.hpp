// The constants of the packed format, shared by every part of the codec.
//
// A packed file is a 4-byte little-endian count of the plain bytes followed
// by the arithmetic coder's bit stream, most significant bit of each byte
// first, the last byte padded with zero bits. Nothing else is stored.
//
// The plain bytes are coded as a sequence of symbols over a sliding window:
// a symbol 0..255 is a literal byte, a symbol 256..313 a match of length
// symbol - 253 (3..60) that is followed by a distance code (the distance
// less one, 0..4095).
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

inline constexpr std::uint32_t PROGRESS_STEP = 1024;  // spacing of progress lines, in bytes
inline constexpr std::uint8_t SPACE = 0x20;            // the byte a fresh window is filled with
inline constexpr int HEADER_SIZE = 4;                  // bytes of the plain-size header

static_assert(SYMBOL_COUNT == 314);
static_assert(WINDOW_FILL == 4036);

}  // namespace vemto
