// SPDX-License-Identifier: MIT
// Micro-benchmarks of the hot parts of the codec, each in isolation, so that
// a change to one of them can be judged on its own:
//
//   match_finder   the window sliding over text: remove, store, insert
//   model_update   counting a stream of symbols in the adaptive model
//   encode         coding a recorded symbol stream into bits
//   decode         decoding those bits back into the same stream
//   pack, expand   the whole drivers, through the library entry points
//
// The input is VEMTO_BENCH_FILE when that is set, else 1 MB of generated
// text-like bytes. Build with -DVEMTO_BUILD_BENCH=ON (needs Debian's
// libbenchmark-dev), run build/default/vemto_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "coder/decoder.hpp"
#include "coder/encoder.hpp"
#include "driver/compress.hpp"
#include "vemto/vemto.hpp"

namespace vemto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes generated_text(std::size_t size) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string word;
    for (int j = 0, n = 1 + static_cast<int>(next() % 9); j < n; ++j) word += static_cast<char>('a' + next() % 26);
    words.push_back(word);
  }
  Bytes bytes;
  while (bytes.size() < size) {
    const std::string& word = words[(next() % 400) * (next() % 400) / 400];
    bytes.insert(bytes.end(), word.begin(), word.end());
    bytes.push_back(next() % 12 == 0 ? '\n' : ' ');
  }
  bytes.resize(size);
  return bytes;
}

const Bytes& input() {
  static const Bytes bytes = [] {
    if (const char* name = std::getenv("VEMTO_BENCH_FILE")) {
      std::ifstream in(name, std::ios::binary);
      return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return generated_text(1000000);
  }();
  return bytes;
}

struct Token {
  std::uint16_t symbol;
  std::uint16_t distance_code;  // for a match
};

// The symbols and distance codes that packing the input sends to the coder.
const std::vector<Token>& tokens() {
  static const std::vector<Token> stream = [] {
    struct Recorder {
      std::vector<Token>& out;
      void literal(std::uint8_t byte) { out.push_back({byte, 0}); }
      void match(int length, std::uint16_t code) {
        out.push_back({symbol_of_length(length), code});
      }
      bool failed() const { return false; }
    };
    std::vector<Token> recorded;
    Recorder recorder{recorded};
    auto state = std::make_unique<CompressState>();
    MemorySource source(input());
    ProgressReport console;
    compress_input(*state, source, static_cast<std::uint32_t>(input().size()), recorder, console);
    return recorded;
  }();
  return stream;
}

// Codes tokens() into `out` with fresh models, as a packing run's coder does.
void encode_tokens(Models& models, Bytes& out) {
  MemorySink sink(out);
  BitWriter writer(sink);
  models.model_reset();
  Encoder encoder(models, writer);
  for (const Token& t : tokens()) {
    encoder.encode_symbol(t.symbol);
    if (t.symbol >= 256) encoder.encode_distance(t.distance_code);
  }
  encoder.encode_finish();
  sink.flush();
}

const Bytes& coded_bits() {
  static const Bytes bits = [] {
    Bytes out;
    auto models = std::make_unique<Models>();
    encode_tokens(*models, out);
    return out;
  }();
  return bits;
}

void match_finder(benchmark::State& state) {
  const Bytes& text = input();
  auto finder = std::make_unique<MatchFinder>();
  for (auto _ : state) {
    WindowPositions window;
    fresh_window(*finder, window);
    std::size_t next = 0;
    for (; next < LOOKAHEAD; ++next) finder->ring_buffer[WINDOW_FILL + next] = text[next];
    finder->tree_insert(window.coding_pos);
    for (; next < text.size(); ++next) {
      slide(*finder, window, text[next], keeps_every_tree);
      finder->tree_insert(window.coding_pos);
    }
    benchmark::DoNotOptimize(finder->best_length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(match_finder)->Unit(benchmark::kMillisecond);

void model_update(benchmark::State& state) {
  tokens();  // recorded before the clock starts
  auto models = std::make_unique<Models>();
  for (auto _ : state) {
    models->model_reset();
    for (const Token& t : tokens()) models->model_update(models->symbol_to_slot[t.symbol]);
    benchmark::DoNotOptimize(models->slot_cum[0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens().size()));
}
BENCHMARK(model_update)->Unit(benchmark::kMillisecond);

void encode(benchmark::State& state) {
  coded_bits();  // recorded before the clock starts
  Bytes out;
  out.reserve(coded_bits().size() + 64);
  auto models = std::make_unique<Models>();
  for (auto _ : state) {
    out.clear();
    encode_tokens(*models, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(encode)->Unit(benchmark::kMillisecond);

void decode(benchmark::State& state) {
  auto models = std::make_unique<Models>();
  const std::vector<Token>& expected = tokens();
  coded_bits();
  for (auto _ : state) {
    MemorySource source(coded_bits());
    BitReader reader(source);
    Decoder decoder(*models, reader);
    decoder.decode_start();
    models->model_reset();
    std::uint32_t check = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const int symbol = decoder.decode_symbol();
      check += static_cast<std::uint32_t>(symbol);
      if (symbol >= 256) check += static_cast<std::uint32_t>(decoder.decode_distance());
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(decode)->Unit(benchmark::kMillisecond);

void pack_whole(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(pack(input(), out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(pack_whole)->Unit(benchmark::kMillisecond);

void expand_whole(benchmark::State& state) {
  Bytes packed;
  if (!pack(input(), packed).ok()) state.SkipWithError("packing failed");
  Bytes out;
  out.reserve(input().size() + 64);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(expand(packed, out));
  }
  if (out != input()) state.SkipWithError("expanding did not give the input back");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(expand_whole)->Unit(benchmark::kMillisecond);

// The streaming objects, fed 4 KiB pieces with 4 KiB of output room a call:
// the same loops as the whole-buffer calls, plus the copies in and out.
template <class Stream>
std::size_t stream_pieces(Stream& stream, const Bytes& in) {
  std::array<std::uint8_t, 4096> room;
  std::size_t produced = 0;
  for (std::size_t at = 0; at < in.size();) {
    const Flow flow = stream.write(std::span(in).subspan(at, std::min<std::size_t>(4096, in.size() - at)), room);
    at += flow.consumed;
    produced += flow.produced;
  }
  for (Flow flow; !flow.done;) {
    flow = stream.finish(room);
    produced += flow.produced;
  }
  return produced;
}

void pack_streaming(benchmark::State& state) {
  for (auto _ : state) {
    Packer packer(input().size());
    benchmark::DoNotOptimize(stream_pieces(packer, input()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(pack_streaming)->Unit(benchmark::kMillisecond);

void expand_streaming(benchmark::State& state) {
  Bytes packed;
  if (!pack(input(), packed).ok()) state.SkipWithError("packing failed");
  for (auto _ : state) {
    Expander expander;
    if (stream_pieces(expander, packed) != input().size()) state.SkipWithError("expanding gave another size");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}
BENCHMARK(expand_streaming)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vemto

BENCHMARK_MAIN();
