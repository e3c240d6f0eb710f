// SPDX-License-Identifier: MIT
// Inputs the tests pack and expand, made the same way wherever they are used.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "support/test_support.hpp"

namespace vemto::testing {

// A small xorshift generator for drawing sizes, counts and choices. Each
// test file draws from its own `kStream`, so that its inputs stay what they
// were when its cases were chosen.
template <std::uint64_t kStream>
class XorshiftRandom {
 public:
  explicit XorshiftRandom(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + kStream) {}
  std::uint32_t below(std::uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ % bound);
  }

 private:
  std::uint64_t state_;
};

// The 256 byte values in ascending order.
inline Bytes every_byte_value() {
  Bytes bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// Words, spaces and line breaks: text that packs with both literals and
// matches.
inline Bytes generated_text(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"the",    "window", "match", "of",    "packed",
                                      "bytes",  "a",      "tree",  "coder", "interval",
                                      "symbol", "and",    "slides", "to",   "distance"};
  const Bytes noise = random_bytes(size, seed);
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) {
    text += words[noise[i % noise.size()] % std::size(words)];
    text += noise[(i * 7 + 3) % noise.size()] % 11 == 0 ? '\n' : ' ';
  }
  text.resize(size);
  return bytes_of(text);
}

inline Bytes repeated(const Bytes& block, std::size_t times) {
  Bytes bytes;
  for (std::size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), block.begin(), block.end());
  return bytes;
}

}  // namespace vemto::testing
