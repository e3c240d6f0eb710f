// SPDX-License-Identifier: MIT
// Packs drawn inputs on drawn thread counts and demands the one-thread
// run's outcome.
//
// The threaded packer is taken for inputs of any size here, through the
// driver's seam that lowers the size from which it is used, so that small
// inputs reach its start, its end and its faults. The input comes from a
// source that hands it over in drawn pieces, may tell a size other than
// what it holds (the input changed while packed) and may fail part-way
// (a read error). Every thread count must give the one-thread run's
// status, plain bytes read, progress counts and, when it succeeds, its
// packed bytes exactly; the packed size reported must be what reached the
// output.
//
// The inputs stay well inside the pipeline's first block: an input that
// crosses a block edge packs some hundred times slower here than a small
// one, which would leave little time for anything else. The block edges
// are the unit tests' (PipelineMatchesOneThread, PipelineFaults).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "support/draws.hpp"
#include "support/scripted_source.hpp"
#include "vemto/vemto.hpp"

namespace {

using vemto::ByteSource;
using vemto::testing::ScriptedSource;
using vemto::fuzz::check;
using vemto::fuzz::Counts;
using vemto::fuzz::record;

struct Run {
  vemto::Result result;
  std::vector<std::uint8_t> packed;
  Counts counts;
};

struct Shape {
  std::uint64_t told;
  std::size_t piece;
  std::optional<std::size_t> fails_at;
};

Run pack_on(unsigned threads, std::span<const std::uint8_t> plain, const Shape& shape) {
  Run run;
  ScriptedSource in(std::vector<std::uint8_t>(plain.begin(), plain.end()), shape.told, shape.fails_at, shape.piece);
  {
    vemto::MemorySink out(run.packed);
    run.result = vemto::compress_file(in, out, vemto::Progress{record, &run.counts}, vemto::PackOptions{threads}, 0);
  }
  return run;
}

constexpr std::size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return -1;
  FuzzedDataProvider provider(data, size);
  const unsigned threads[] = {provider.ConsumeIntegralInRange<unsigned>(2, 4),
                              provider.ConsumeIntegralInRange<unsigned>(5, 33)};
  const auto piece = provider.ConsumeIntegralInRange<std::size_t>(1, kMaxInput);
  const auto fault = provider.ConsumeIntegralInRange<int>(0, 7);  // 0..4: none; 5: told size; 6, 7: read error
  const auto told_delta = provider.ConsumeIntegralInRange<std::int64_t>(-70, 70);
  const auto fails_at = provider.ConsumeIntegralInRange<std::size_t>(0, kMaxInput);
  const std::vector<std::uint8_t> plain = provider.ConsumeRemainingBytes<std::uint8_t>();

  Shape shape{plain.size(), piece, std::nullopt};
  if (fault == 5) shape.told = vemto::fuzz::off_by(plain.size(), told_delta);
  if (fault >= 6) shape.fails_at = std::min(fails_at, plain.size());

  const Run single = pack_on(1, plain, shape);
  check(single.result.packed_size == single.packed.size(), "one thread: the packed size is what reached the output");
  if (shape.told == plain.size() && !shape.fails_at) {
    check(single.result.ok() && single.result.plain_size == plain.size(), "one thread: a sound input packs");
  }
  for (const unsigned count : threads) {
    const Run threaded = pack_on(count, plain, shape);
    check(threaded.result.status == single.result.status, "the one-thread status");
    check(threaded.result.plain_size == single.result.plain_size, "the one-thread count of plain bytes read");
    check(threaded.result.packed_size == threaded.packed.size(), "the packed size is what reached the output");
    check(threaded.counts.done == single.counts.done && threaded.counts.total == single.counts.total,
          "the one-thread progress counts");
    check(!single.result.ok() || threaded.packed == single.packed, "the one-thread packed bytes");
  }
  return 0;
}
