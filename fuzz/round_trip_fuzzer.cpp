// SPDX-License-Identifier: MIT
// Packs arbitrary bytes, expands the packed file, and demands the same
// bytes back.
//
// Both runs must succeed, the packed file must open with the input's size
// as four little-endian bytes, each run must report the sizes it really
// produced, and the expanded bytes must equal the input exactly. Then the
// packed file is cut: no cut of two bytes or more may expand with status
// ok, and a byte added after it is trailing data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "vemto/vemto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  std::vector<std::uint8_t> packed;
  const vemto::Result packing = vemto::pack(input, packed);
  if (packing.status != vemto::Status::ok) __builtin_trap();
  if (packing.plain_size != size || packing.packed_size != packed.size()) __builtin_trap();
  if (packed.size() < 4) __builtin_trap();
  const auto size32 = static_cast<std::uint32_t>(size);
  if (packed[0] != static_cast<std::uint8_t>(size32) ||
      packed[1] != static_cast<std::uint8_t>(size32 >> 8) ||
      packed[2] != static_cast<std::uint8_t>(size32 >> 16) ||
      packed[3] != static_cast<std::uint8_t>(size32 >> 24)) {
    __builtin_trap();
  }

  std::vector<std::uint8_t> plain;
  const vemto::Result expanding = vemto::expand(packed, plain);
  if (expanding.status != vemto::Status::ok) __builtin_trap();
  if (expanding.plain_size != size || plain.size() != size) __builtin_trap();
  if (size != 0 && std::memcmp(plain.data(), data, size) != 0) __builtin_trap();
  if (expanding.packed_size != packed.size()) __builtin_trap();

  const std::size_t coded = packed.size() - 4;
  const std::size_t cuts[] = {2, 3, 4, 5, 8, 9, coded / 2, coded};
  for (const std::size_t cut : cuts) {
    if (cut < 2 || cut > coded) continue;
    std::vector<std::uint8_t> out;
    const vemto::Result result = vemto::expand(std::span(packed).first(packed.size() - cut), out);
    if (result.ok() || result.plain_size != out.size()) __builtin_trap();
  }
  std::vector<std::uint8_t> longer = packed;
  longer.push_back(0);
  std::vector<std::uint8_t> out;
  if (vemto::expand(longer, out).status != vemto::Status::trailing_data || out.size() != size) __builtin_trap();
  return 0;
}
