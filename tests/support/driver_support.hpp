// SPDX-License-Identifier: MIT
// Helpers for the driver tests: the coded sequence of literals and matches
// as the packing driver produces it, a replay of such a sequence into plain
// bytes, packed files built straight from a sequence with the encoder, and
// the drivers run with their console text captured.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <ostream>
#include <vector>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "coder/encoder.hpp"
#include "coder/model.hpp"
#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {

// A literal (length 0, the byte in `value`) or a match (length 3..60, the
// distance code in `value`).
struct Token {
  int length;
  int value;

  static Token literal(int byte) { return {0, byte}; }
  static Token match(int length, int distance_code) { return {length, distance_code}; }
  bool operator==(const Token&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Token& t) {
  if (t.length == 0) return os << "literal(" << t.value << ")";
  return os << "match(" << t.length << ", " << t.value << ")";
}

using Tokens = std::vector<Token>;

// The token sink the packing driver codes into, recording what it is given.
struct TokenRecorder {
  void literal(std::uint8_t byte) { tokens.push_back(Token::literal(byte)); }
  void match(int length, std::uint16_t distance_code) { tokens.push_back(Token::match(length, distance_code)); }
  bool failed() const { return false; }

  Tokens tokens;
};

// The packing driver's coded sequence for `input`.
inline Tokens coded_sequence(const Bytes& input, Status* status = nullptr) {
  auto state = std::make_unique<CompressState>();
  MemorySource in(input);
  TokenRecorder recorder;
  ProgressReport progress;
  const Status result = compress_input(*state, in, static_cast<std::uint32_t>(input.size()), recorder, progress);
  if (status != nullptr) *status = result;
  return recorder.tokens;
}

// The plain bytes a sequence stands for: a window of 4036 spaces then zeros,
// the first byte at 4036, matches copied a byte at a time.
inline Bytes replay(const Tokens& tokens) {
  std::vector<std::uint8_t> ring(WINDOW_SIZE, 0);
  for (int i = 0; i < WINDOW_FILL; ++i) ring[i] = SPACE;
  int pos = WINDOW_FILL;
  Bytes out;
  const auto put = [&](std::uint8_t byte) {
    out.push_back(byte);
    ring[pos] = byte;
    pos = (pos + 1) % WINDOW_SIZE;
  };
  for (const Token& t : tokens) {
    if (t.length == 0) {
      put(static_cast<std::uint8_t>(t.value));
    } else {
      const int from = (pos - t.value - 1 + WINDOW_SIZE) % WINDOW_SIZE;
      for (int k = 0; k < t.length; ++k) put(ring[(from + k) % WINDOW_SIZE]);
    }
  }
  return out;
}

// A packed file with the header `count` and the coded `tokens`.
inline Bytes packed_file(std::uint32_t count, const Tokens& tokens) {
  const Header header = encode_header(count);
  Bytes out(header.begin(), header.end());
  {
    MemorySink sink(out);
    BitWriter bits(sink);
    auto models = std::make_unique<Models>();
    models->model_reset();
    Encoder encoder(*models, bits);
    for (const Token& t : tokens) {
      if (t.length == 0) {
        encoder.encode_symbol(static_cast<std::uint16_t>(t.value));
      } else {
        encoder.encode_symbol(symbol_of_length(t.length));
        encoder.encode_distance(static_cast<std::uint16_t>(t.value));
      }
    }
    encoder.encode_finish();
    sink.flush();
  }
  return out;
}

// A driver's outcome with the progress it reported.
struct DriverRun {
  Result result;
  Bytes out;
  std::vector<std::uint64_t> progress;  // the counts reported, in order
  std::vector<std::uint64_t> totals;    // the total given with each
};

// Runs compress_file or expand_file over `in`, recording its progress.
template <class Driver>
DriverRun run_driver(Driver driver, const Bytes& in) {
  DriverRun run;
  const auto record = [](void* context, std::uint64_t done, std::uint64_t total) noexcept {
    auto& r = *static_cast<DriverRun*>(context);
    r.progress.push_back(done);
    r.totals.push_back(total);
  };
  MemorySource source(in);
  MemorySink sink(run.out);
  run.result = driver(source, sink, Progress{record, &run});
  sink.flush();
  return run;
}

inline DriverRun run_compress(const Bytes& plain) {
  return run_driver([](ByteSource& in, ByteSink& out, Progress progress) { return compress_file(in, out, progress); },
                    plain);
}
inline DriverRun run_expand(const Bytes& packed, platform::LoopBuild build = platform::best_loop_build()) {
  return run_driver(
      [build](ByteSource& in, ByteSink& out, Progress progress) {
        return expand_file_with(in, out, progress, ExpandOptions{}, build);
      },
      packed);
}

// The builds of the hot loops that this processor runs (platform/cpu.hpp),
// for the tests that hold them to each other.
inline std::vector<platform::LoopBuild> loop_builds() {
  if (platform::best_loop_build() == platform::LoopBuild::later_x86) {
    return {platform::LoopBuild::baseline, platform::LoopBuild::later_x86};
  }
  return {platform::LoopBuild::baseline};
}
inline const char* name_of(platform::LoopBuild build) {
  return build == platform::LoopBuild::later_x86 ? "later_x86" : "baseline";
}

}  // namespace vemto::testing
