// SPDX-License-Identifier: MIT
// The packing driver's steps handed to the encoder: a literal as its symbol,
// a match as its length symbol and its distance code.
#pragma once

#include <cstdint>

#include "bitstream/byte_stream.hpp"
#include "coder/encoder.hpp"

namespace vemto {

struct TokenEncoder {
  Encoder& encoder;
  const ByteSink& out;

  void literal(std::uint8_t byte) { encoder.encode_symbol(byte); }
  void match(int length, std::uint16_t distance_code) {
    encoder.encode_symbol(symbol_of_length(length));
    encoder.encode_distance(distance_code);
  }
  bool failed() const { return out.failed(); }
};

}  // namespace vemto
