// SPDX-License-Identifier: MIT
// Inputs the tests pack and expand, made the same way wherever they are used.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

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

// Words and numbers, like a text file: a stream of its own, beside
// generated_text's.
inline Bytes words_and_numbers(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"the", "window", "packs", "a", "match", "of", "bytes", "and",
                                      "literal", "distance", "tree", "\n", "code", "interval", "to"};
  std::string s;
  std::uint32_t state = seed * 747796405u + 1;
  while (s.size() < size) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t pick = (state >> 16) % 17;
    if (pick < 15) {
      s += words[pick];
    } else {
      s += std::to_string(state % 1000);
    }
    s += ' ';
  }
  s.resize(size);
  return bytes_of(s);
}

// A named input of a table of cases.
struct InputCase {
  const char* name;
  Bytes plain;
};

// An input of a table, made when its case runs.
struct NamedInput {
  std::string name;
  std::function<Bytes()> make;
};

// The inputs that must come back unchanged, through the library and through
// the binary alike: sizes around the look-ahead and the window, runs and
// repeats inside and just past the window, every byte value, and the
// byte patterns that stress the trees.
inline std::vector<NamedInput> round_trip_inputs() {
  const auto spaces_then_text = [](std::size_t spaces) {
    Bytes out(spaces, ' ');
    const Bytes t = words_and_numbers(3000, 5);
    out.insert(out.end(), t.begin(), t.end());
    return out;
  };
  // Ascending 32-bit counters, least significant byte first.
  const auto counters = [](std::size_t count) {
    Bytes out;
    for (std::uint32_t i = 0; i < count; ++i) {
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(i >> (8 * k)));
    }
    return out;
  };
  std::vector<NamedInput> inputs = {
      {"empty", [] { return Bytes{}; }},
      {"one_byte", [] { return bytes_of("x"); }},
      {"two_bytes", [] { return bytes_of("xy"); }},
      {"three_spaces", [] { return bytes_of("   "); }},
      {"bytes_59", [] { return random_bytes(59, 8); }},
      {"bytes_60", [] { return random_bytes(60, 9); }},
      {"bytes_61", [] { return random_bytes(61, 10); }},
      {"all_256_byte_values", [] { return every_byte_value(); }},
      {"every_byte_value", [] { return repeated(every_byte_value(), 3); }},
      {"all_256_byte_values_repeated", [] { return repeated(every_byte_value(), 40); }},
      {"run_of_one_byte", [] { return Bytes(100000, 'a'); }},
      {"run_of_zero_bytes", [] { return Bytes(70000, 0); }},
      {"long_run_of_zeros", [] { return Bytes(100000, 0); }},
      {"long_run_of_ff", [] { return Bytes(10000, 0xFF); }},
      {"run_of_spaces", [] { return Bytes(10000, ' '); }},
      {"spaces_4036_then_text", [=] { return spaces_then_text(4036); }},
      {"spaces_4096_then_text", [=] { return spaces_then_text(4096); }},
      {"spaces_59_then_text", [=] { return spaces_then_text(59); }},
      {"spaces_61_then_text", [=] { return spaces_then_text(61); }},
      {"block_longer_than_the_window_repeated", [] { return repeated(random_bytes(5000, 1), 3); }},
      {"block_longer_than_the_window", [] { return repeated(random_bytes(5000, 17), 4); }},
      {"block_of_4036_repeated", [] { return repeated(random_bytes(4036, 2), 3); }},
      {"block_of_4037_repeated", [] { return repeated(random_bytes(4037, 3), 3); }},
      {"short_block_repeated", [] { return repeated(bytes_of("abcabd"), 5000); }},
      {"two_bytes_alternating", [] { return repeated(Bytes{0x00, 0xFF}, 9000); }},
      {"pseudo_random", [] { return random_bytes(200000, 4); }},
      {"random_bytes", [] { return random_bytes(150000, 18); }},
      {"text", [] { return words_and_numbers(150000, 6); }},
      {"words", [] { return generated_text(200000, 19); }},
      {"counters", [=] { return counters(20000); }},
  };
  for (const std::size_t size : {0, 1, 2, 3, 59, 60, 61, 4035, 4036, 4037, 4096, 4097, 8193}) {
    const std::string n = std::to_string(size);
    inputs.push_back({"random_" + n, [size] { return random_bytes(size, static_cast<std::uint32_t>(size)); }});
    inputs.push_back({"text_" + n, [size] { return words_and_numbers(size, static_cast<std::uint32_t>(size)); }});
    inputs.push_back({"zeros_" + n, [size] { return Bytes(size, 0); }});
  }
  // Text of generated_text's stream at the window's sizes.
  std::uint32_t seed = 11;
  for (const std::size_t size : {4035, 4036, 4037, 4096, 4097, 8193}) {
    inputs.push_back({"words_" + std::to_string(size), [size, seed] { return generated_text(size, seed); }});
    ++seed;
  }
  return inputs;
}

}  // namespace vemto::testing
