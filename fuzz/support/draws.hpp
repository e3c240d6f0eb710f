// SPDX-License-Identifier: MIT
// What the fuzzers of the streaming calls share: the broken-rule stop, the
// progress counts, the draws from the input's tail, and the opening draws
// that split an input into plain bytes and a size to tell.
//
// The order of the draws is part of each corpus's meaning: an input saved
// by one of these fuzzers drives the same run only while the draws come in
// the same order, so change them together with the corpora.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

namespace vemto::fuzz {

// Names the broken rule, then stops as a crash.
inline void check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", rule);
  __builtin_trap();
}

// Every progress call of a run; `record` is the progress function of the
// C and the C++ calls alike, its context a Counts.
struct Counts {
  std::vector<std::uint64_t> done;
  std::uint64_t total = 0;
};

inline void record(void* context, std::uint64_t done, std::uint64_t total) noexcept {
  auto& counts = *static_cast<Counts*>(context);
  counts.done.push_back(done);
  counts.total = total;
}

// Draws from the provider while it lasts; then a fixed answer, so that the
// loops that draw always end.
struct Draws {
  FuzzedDataProvider& provider;
  std::size_t between(std::size_t low, std::size_t high, std::size_t fallback) {
    if (provider.remaining_bytes() == 0) return fallback;
    return provider.ConsumeIntegralInRange<std::size_t>(low, high);
  }
  // One of 0..count-1; 0 once the provider is empty.
  int choice(int count) {
    if (provider.remaining_bytes() == 0) return 0;
    return provider.ConsumeIntegralInRange<int>(0, count - 1);
  }
  // True one time in eight; false once the provider is empty.
  bool sometimes() { return provider.remaining_bytes() > 0 && provider.ConsumeIntegralInRange<int>(0, 7) == 0; }
};

// A size off by `delta`, never below zero: the size an input that changed
// while it was packed tells.
inline std::uint64_t off_by(std::uint64_t size, std::int64_t delta) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(size) + delta));
}

// The opening draws of the C and the C++ streaming fuzzers. The input as it
// stands, all of it, is a packed file to expand (`raw`); a drawn part of it
// from the start is plain bytes to pack (`plain`); and the packer is told
// the true size six times in eight, the true size off by a drawn delta, or
// 2^32 (above what a packed file can hold).
struct Opening {
  std::span<const std::uint8_t> raw;
  std::span<const std::uint8_t> plain;
  std::uint64_t told;
};

inline Opening open_input(FuzzedDataProvider& provider, const std::uint8_t* data, std::size_t size) {
  const std::size_t keep = provider.ConsumeIntegralInRange<std::size_t>(0, size);
  const int told_choice = provider.ConsumeIntegralInRange<int>(0, 7);  // 0..5: true; 6: drawn; 7: 2^32
  const auto told_delta = provider.ConsumeIntegralInRange<std::int64_t>(-80, 80);
  const std::span<const std::uint8_t> raw(data, size);
  const std::span<const std::uint8_t> plain = raw.first(std::min(keep, size));
  std::uint64_t told = plain.size();
  if (told_choice == 6) told = off_by(told, told_delta);
  if (told_choice == 7) told = std::uint64_t{1} << 32;
  return {raw, plain, told};
}

}  // namespace vemto::fuzz
