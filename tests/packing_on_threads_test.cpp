// SPDX-License-Identifier: MIT
// Packing on several threads: the same literals and matches, the same
// console text, the same outcome and the same packed bytes as on one, for
// any thread count, at the block edges of the pipeline, at the end of the
// input, and when the input fails or changes size.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "driver/parallel_compress.hpp"
#include "platform/cores.hpp"
#include "support/case_names.hpp"
#include "support/driver_support.hpp"
#include "support/expected_console.hpp"
#include "support/failing_sink.hpp"
#include "support/inputs.hpp"
#include "support/scripted_source.hpp"
#include "support/test_support.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

constexpr std::size_t kBlock = TreeWorkers::kBlock;

struct CodedRun {
  Tokens tokens;
  Status status = Status::ok;
  std::uint32_t bytes_read = 0;
  std::vector<std::uint64_t> progress;  // the counts reported
};

// The driver over a fresh source, on one thread (workers == 0) or through
// the pipeline with `workers` tree workers, whatever the input's size.
CodedRun coded_run(const std::function<std::unique_ptr<ByteSource>()>& make_source, unsigned workers) {
  CodedRun run;
  auto source = make_source();
  const auto measured = static_cast<std::uint32_t>(*source->measure());
  auto state = std::make_unique<CompressState>();
  TokenRecorder recorder;
  ProgressReport progress{Progress{record_count, &run.progress}, measured};
  if (workers == 0) {
    run.status = compress_input(*state, *source, measured, recorder, progress);
  } else {
    TreeWorkers pipeline;
    EXPECT_TRUE(pipeline.allocate(Allocator{}, workers));
    EXPECT_TRUE(pipeline.start(*source, measured));
    run.status = compress_input_parallel(pipeline, *state, *source, measured, recorder, progress);
  }
  run.tokens = std::move(recorder.tokens);
  run.bytes_read = state->bytes_read;
  return run;
}

void expect_same_run(const CodedRun& threaded, const CodedRun& single, unsigned workers) {
  EXPECT_EQ(threaded.status, single.status) << workers << " workers";
  EXPECT_EQ(threaded.bytes_read, single.bytes_read) << workers << " workers";
  EXPECT_EQ(threaded.progress, single.progress) << workers << " workers";
  ASSERT_EQ(threaded.tokens.size(), single.tokens.size()) << workers << " workers";
  for (std::size_t i = 0; i < single.tokens.size(); ++i) {
    ASSERT_EQ(threaded.tokens[i], single.tokens[i]) << "token " << i << ", " << workers << " workers";
  }
}

// ------------------------------------------------- the pipeline itself

Bytes runs_of_bytes(std::size_t size, std::uint32_t seed) {
  const Bytes noise = random_bytes(size / 8 + 16, seed);
  Bytes bytes;
  for (std::size_t i = 0; bytes.size() < size; i += 2) {
    bytes.insert(bytes.end(), 1 + noise[i % noise.size()] % 90, static_cast<std::uint8_t>("ab \0"[noise[(i + 1) % noise.size()] % 4]));
  }
  bytes.resize(size);
  return bytes;
}

// Text whose every 5000th byte repeats far back, and stretches of spaces
// longer than the look-ahead: long matches and one crowded tree.
Bytes indented_text(std::size_t size, std::uint32_t seed) {
  Bytes bytes = generated_text(size, seed);
  for (std::size_t at = 3000; at + 200 < size; at += 7919) std::fill_n(bytes.begin() + at, 150, ' ');
  return bytes;
}

struct PipelineCase {
  const char* name;
  std::function<Bytes()> make;
};

// One case per input and worker count, so that the cases run side by side;
// worker count 0 stands for the automatic thread count's workers (one less
// than the threads, the coding thread being one).
class PipelineMatchesOneThread : public ::testing::TestWithParam<std::tuple<PipelineCase, unsigned>> {};

TEST_P(PipelineMatchesOneThread, same_steps_console_and_outcome_for_any_worker_count) {
  const Bytes input = std::get<0>(GetParam()).make();
  unsigned workers = std::get<1>(GetParam());
  if (workers == 0) workers = thread_count(0, kParallelMinimum) - 1;
  if (workers == 0) GTEST_SKIP() << "a machine of one core has no automatic workers";
  const auto source = [&] { return std::make_unique<MemorySource>(input); };
  const CodedRun single = coded_run(source, 0);
  ASSERT_EQ(single.status, Status::ok);
  expect_same_run(coded_run(source, workers), single, workers);
}

// The inputs of many blocks pass through the ring of input blocks more than
// once at every scale.
std::size_t many_blocks(std::size_t full) { return scaled(full, TreeWorkers::kInputSlots + 1) * kBlock; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipelineMatchesOneThread,
    ::testing::Combine(::testing::Values(
        PipelineCase{"one_byte", [] { return bytes_of("A"); }},
        PipelineCase{"text_59", [] { return generated_text(59, 1); }},
        PipelineCase{"text_60", [] { return generated_text(60, 2); }},
        PipelineCase{"text_61", [] { return generated_text(61, 3); }},
        PipelineCase{"text_4097", [] { return generated_text(4097, 4); }},
        PipelineCase{"text_one_block", [] { return generated_text(kBlock, 5); }},
        PipelineCase{"text_one_block_less_one", [] { return generated_text(kBlock - 1, 6); }},
        PipelineCase{"text_one_block_and_one", [] { return generated_text(kBlock + 1, 7); }},
        PipelineCase{"text_ends_30_before_a_block_edge", [] { return generated_text(3 * kBlock - 30, 8); }},
        PipelineCase{"text_ends_59_past_a_block_edge", [] { return generated_text(2 * kBlock + 59, 9); }},
        PipelineCase{"text_ends_60_past_a_block_edge", [] { return generated_text(2 * kBlock + 60, 10); }},
        PipelineCase{"text_many_blocks", [] { return indented_text(many_blocks(21) + 1234, 11); }},
        PipelineCase{"random_many_blocks", [] { return random_bytes(9 * kBlock + 17, 12); }},
        PipelineCase{"runs_many_blocks", [] { return runs_of_bytes(many_blocks(12) + 61, 13); }},
        PipelineCase{"zeros_many_blocks", [] { return Bytes(7 * kBlock + 5, 0); }},
        PipelineCase{"spaces_many_blocks", [] { return Bytes(5 * kBlock - 59, ' '); }}),
                       ::testing::Values(1u, 2u, 7u, 0u)),
    [](const auto& info) {
      const unsigned workers = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) + "_" +
             (workers == 0 ? std::string("automatic") : std::to_string(workers)) + "_workers";
    });

// Work that moves from tree to tree as the input goes on: a block of two
// filler bytes, then text, then rising records under eight tags (deep trees
// with sorted lists) in the last blocks, where the sharing has followed the
// text: the trees change hands between the workers at block starts, lists
// and all, and the steps stay those of one thread. (Trees move from the
// eighth block on, once the first blocks' work is measured.)
Bytes shifting_work() {
  Bytes bytes;
  while (bytes.size() < kBlock) bytes.insert(bytes.end(), {'a', 'b'});
  const Bytes text = generated_text(6 * kBlock, 21);
  bytes.insert(bytes.end(), text.begin(), text.end());
  // (Each record ends in a drawn byte, so that matches stay short and the
  // steps start at every place in a record: the answers of every tree are
  // read.)
  const Bytes noise = random_bytes(kBlock, 22);
  std::uint32_t counter[8] = {};
  for (std::size_t i = 0; bytes.size() < 10 * kBlock + 1234; ++i) {
    const auto k = static_cast<std::uint8_t>(i % 8);
    const std::uint32_t value = counter[k]++;
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(0xC0 + k), static_cast<std::uint8_t>(value >> 16),
                               static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value),
                               noise[i % noise.size()]});
  }
  return bytes;
}

TEST(PipelineSharing, trees_that_change_hands_keep_the_steps_of_one_thread) {
  const Bytes input = shifting_work();
  const auto source = [&] { return std::make_unique<MemorySource>(input); };
  const CodedRun single = coded_run(source, 0);
  for (const unsigned workers : {3u, 7u}) {
    CodedRun run;
    auto in = source();
    auto state = std::make_unique<CompressState>();
    TokenRecorder recorder;
    ProgressReport progress{Progress{record_count, &run.progress}, static_cast<std::uint32_t>(input.size())};
    TreeWorkers pipeline;
    ASSERT_TRUE(pipeline.allocate(Allocator{}, workers));
    ASSERT_TRUE(pipeline.start(*in, static_cast<std::uint32_t>(input.size())));
    run.status = compress_input_parallel(pipeline, *state, *in, static_cast<std::uint32_t>(input.size()), recorder,
                                         progress);
    run.tokens = std::move(recorder.tokens);
    run.bytes_read = state->bytes_read;
    EXPECT_GT(pipeline.trees_moved(), 0u) << workers << " workers";
    expect_same_run(run, single, workers);
  }
}

// Rising 32-bit counters under a tag, least significant byte first, with a
// stretch of text every few blocks: nearly all the work in one deep tree
// (the counters' zero high byte), which the workers split in time, and
// blocks where that tree is light, so that it also goes back to a worker.
Bytes counters_and_text(std::size_t size) {
  Bytes bytes;
  const Bytes text = generated_text(kBlock, 31);
  for (std::uint32_t value = 0; bytes.size() < size; ++value) {
    if (value % 40000 == 39999) bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), {'#', static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), 0, 0});
  }
  bytes.resize(size);
  return bytes;
}

// The split tree's blocks give the answers of one thread whether the tree
// rebuilt over the warm-up matches the one the block before left (the
// counters, with the warm-up) or not (no warm-up, or text, whose trees keep
// their history), and on the way back to a worker. One case per input and
// worker count, so that the cases run side by side.
struct SplitCase {
  const char* name;
  std::function<Bytes()> make;
  std::uint64_t warm_up;
  bool some_match;  // some rebuilt trees must match
};

class PipelineSplit : public ::testing::TestWithParam<std::tuple<SplitCase, unsigned>> {};

TEST_P(PipelineSplit, blocks_of_a_split_tree_keep_the_steps_of_one_thread_matched_or_redone) {
  const SplitCase& c = std::get<0>(GetParam());
  const unsigned workers = std::get<1>(GetParam());
  const Bytes input = c.make();
  const auto source = [&] { return std::make_unique<MemorySource>(input); };
  const CodedRun single = coded_run(source, 0);
  CodedRun run;
  auto in = source();
  auto state = std::make_unique<CompressState>();
  TokenRecorder recorder;
  const auto measured = static_cast<std::uint32_t>(input.size());
  ProgressReport progress{Progress{record_count, &run.progress}, measured};
  auto pipeline = std::make_unique<TreeWorkers>();
  ASSERT_TRUE(pipeline->allocate(Allocator{}, workers));
  pipeline->set_split(c.warm_up, 0);
  ASSERT_TRUE(pipeline->start(*in, measured));
  run.status = compress_input_parallel(*pipeline, *state, *in, measured, recorder, progress);
  run.tokens = std::move(recorder.tokens);
  run.bytes_read = state->bytes_read;
  expect_same_run(run, single, workers);
  EXPECT_GT(pipeline->blocks_split(), 0u);
  if (c.some_match) {
    EXPECT_LT(pipeline->splits_redone(), pipeline->blocks_split());
  } else {
    EXPECT_GT(pipeline->splits_redone(), 0u);
  }
}

std::size_t split_size() { return many_blocks(20) + 777; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, PipelineSplit,
    ::testing::Combine(::testing::Values(
                           SplitCase{"counters", [] { return counters_and_text(split_size()); }, TreeWorkers::kWarmUp, true},
                           SplitCase{"counters_no_warm_up", [] { return counters_and_text(split_size()); }, 0, false},
                           SplitCase{"text", [] { return indented_text(split_size(), 32); }, TreeWorkers::kWarmUp, false}),
                       ::testing::Values(2u, 5u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "_workers";
    });

// An input that fails or ends early stops both drivers at the same byte,
// with the same steps before it: anywhere in the first look-ahead, at or
// near a block edge, or at the very end.
class PipelineFaults : public ::testing::TestWithParam<ScriptedCase> {};

// The packing job over `in` on `threads` threads, whatever the input's size.
struct JobRun {
  Status status = Status::ok;
  Bytes packed;
  std::vector<std::uint64_t> progress;
};
JobRun job_run(ByteSource& in, unsigned threads) {
  JobRun run;
  MemorySink out(run.packed);
  run.status = compress_file(in, out, Progress{record_count, &run.progress}, {threads}, 0).status;
  return run;
}

TEST_P(PipelineFaults, are_reported_as_on_one_thread) {
  const ScriptedCase& c = GetParam();
  const Bytes input = generated_text(c.holds, 20);
  const auto source = [&] { return std::make_unique<ScriptedSource>(input, c.told, c.fails_at); };
  const CodedRun single = coded_run(source, 0);
  EXPECT_EQ(single.status, c.expected);
  for (const unsigned workers : {1u, 3u, 7u}) expect_same_run(coded_run(source, workers), single, workers);
  // The whole job, fed on one thread, and on two (a helper's steps) and
  // four (tree workers) threads that read the input themselves.
  const JobRun fed = job_run(*source(), 1);
  EXPECT_EQ(fed.status, c.expected);
  EXPECT_EQ(fed.progress, single.progress);
  for (const unsigned threads : {2u, 4u}) {
    const JobRun run = job_run(*source(), threads);
    EXPECT_EQ(run.status, fed.status) << threads << " threads";
    EXPECT_EQ(run.progress, fed.progress) << threads << " threads";
    if (c.expected == Status::ok) {
      EXPECT_TRUE(run.packed == fed.packed) << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PipelineFaults,
    ::testing::Values(
        ScriptedCase{"read_fails_at_once", 5 * kBlock, 5 * kBlock, 0, Status::read_error},
        ScriptedCase{"read_fails_in_the_first_look_ahead", 5 * kBlock, 5 * kBlock, 30, Status::read_error},
        ScriptedCase{"read_fails_at_a_block_edge", 5 * kBlock, 5 * kBlock, 2 * kBlock, Status::read_error},
        ScriptedCase{"read_fails_59_past_a_block_edge", 5 * kBlock, 5 * kBlock, 2 * kBlock + 59,
                  Status::read_error},
        ScriptedCase{"read_fails_at_the_last_byte", 5 * kBlock, 5 * kBlock, 5 * kBlock - 1, Status::read_error},
        ScriptedCase{"read_fails_after_the_last_byte", 5 * kBlock, 5 * kBlock, 5 * kBlock, Status::read_error},
        ScriptedCase{"shrank_inside_the_first_look_ahead", 40, 5 * kBlock, std::nullopt, Status::input_changed},
        ScriptedCase{"shrank_to_a_block_edge", 3 * kBlock, 5 * kBlock, std::nullopt, Status::input_changed},
        ScriptedCase{"shrank_midway", 3 * kBlock + 777, 5 * kBlock, std::nullopt, Status::input_changed},
        ScriptedCase{"grew_past_its_size", 5 * kBlock + 1, 5 * kBlock, std::nullopt, Status::input_changed},
        ScriptedCase{"sound", 5 * kBlock + 3, 5 * kBlock + 3, std::nullopt, Status::ok}),
    case_name);

// ------------------------------------------------- through the library

// Inputs large enough for the library to take more than one thread; one
// case per input and thread count (0 for the automatic count), so that the
// cases run side by side.
class PackedOnThreads : public ::testing::TestWithParam<std::tuple<PipelineCase, unsigned>> {};

TEST_P(PackedOnThreads, are_the_same_for_every_thread_count) {
  const Bytes input = std::get<0>(GetParam()).make();
  const unsigned threads = std::get<1>(GetParam());
  ASSERT_GE(input.size(), kParallelMinimum);
  Bytes single;
  ASSERT_TRUE(pack(input, single, {}, {1}).ok());
  Bytes back;
  ASSERT_TRUE(expand(single, back).ok());
  ASSERT_EQ(back, input);
  Bytes packed;
  const Result result = pack(input, packed, {}, {threads});
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.plain_size, input.size());
  EXPECT_EQ(result.packed_size, packed.size());
  EXPECT_TRUE(packed == single);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PackedOnThreads,
    ::testing::Combine(
        ::testing::Values(PipelineCase{"text_at_the_threshold", [] { return generated_text(kParallelMinimum, 30); }},
                          PipelineCase{"text_59_past_the_threshold",
                                       [] { return generated_text(kParallelMinimum + 59, 31); }},
                          PipelineCase{"indented_text_700k", [] { return indented_text(700'000, 32); }},
                          PipelineCase{"random_300k", [] { return random_bytes(300'000, 33); }},
                          PipelineCase{"runs_400k", [] { return runs_of_bytes(400'000, 34); }}),
        ::testing::Values(2u, 3u, 8u, 0u)),
    [](const auto& info) {
      const unsigned threads = std::get<1>(info.param);
      return std::string(std::get<0>(info.param).name) + "_" +
             (threads == 0 ? std::string("automatic") : std::to_string(threads)) + "_threads";
    });

TEST(ThreadCount, small_inputs_stay_on_one_thread_and_requests_are_capped) {
  EXPECT_EQ(thread_count(8, kParallelMinimum - 1), 1u);
  EXPECT_EQ(thread_count(0, 0), 1u);
  EXPECT_EQ(thread_count(5, kParallelMinimum), 5u);
  EXPECT_EQ(thread_count(1000, kParallelMinimum), kMaxThreads);
  const unsigned chosen = thread_count(0, kParallelMinimum);
  EXPECT_GE(chosen, 1u);
  EXPECT_LE(chosen, kDefaultThreadCap);
}

// The threads of this process now.
std::size_t threads_running() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A library call starts no thread unless asked; asked for the automatic
// count, it starts them (where there is more than one core), and the bytes
// are the same either way. The C++ call is watched from its progress
// function, which the coding thread calls while the workers run; the C call,
// which has none, from a thread that counts while it packs.
TEST(LibraryThreads, one_thread_unless_asked) {
  const Bytes input = generated_text(kParallelMinimum, 41);  // the least packed on threads
  const bool cores = platform::usable_cores() > 1;  // the cores this process may run on
  const std::size_t before = threads_running();

  std::size_t most = 0;
  const auto watch = [](void* seen, std::uint64_t, std::uint64_t) noexcept {
    auto& most_seen = *static_cast<std::size_t*>(seen);
    most_seen = std::max(most_seen, threads_running());
  };
  Bytes one;
  ASSERT_TRUE(vemto::pack(input, one, Progress{watch, &most}).ok());
  EXPECT_EQ(most, before) << "the default pack started threads";
  most = 0;
  Bytes automatic;
  ASSERT_TRUE(vemto::pack(input, automatic, Progress{watch, &most}, {PackOptions::automatic_threads}).ok());
  if (cores) {
    EXPECT_GT(most, before) << "automatic_threads packed on one thread";
  }
  EXPECT_TRUE(automatic == one);

  // The threads more than before that were seen while `run` packed. The
  // count before is taken once the watcher runs, since a runtime may add a
  // thread of its own when the first one is started (ThreadSanitizer does).
  const auto watched = [](const auto& run) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> baseline{0};
    std::atomic<std::size_t> seen{0};
    std::thread watcher([&] {
      baseline = threads_running();
      while (!done) seen = std::max<std::size_t>(seen, threads_running());
    });
    while (baseline == 0) std::this_thread::yield();
    run();
    done = true;
    watcher.join();
    return seen.load() - baseline.load();
  };
  const auto c_pack_watched = [&](const vemto_options* options, Bytes& packed) {
    packed.assign(vemto_packed_size_bound(input.size()), 0);
    std::size_t size = 0;
    vemto_status status = VEMTO_UNKNOWN_ERROR;
    const std::size_t seen = watched([&] {
      status = options == nullptr
                   ? vemto_pack(input.data(), input.size(), packed.data(), packed.size(), &size)
                   : vemto_pack_with_options(input.data(), input.size(), packed.data(), packed.size(), &size,
                                             options);
    });
    packed.resize(size);
    EXPECT_EQ(status, VEMTO_OK);
    return seen;
  };
  Bytes c_packed;
  EXPECT_EQ(c_pack_watched(nullptr, c_packed), 0u) << "vemto_pack started threads";
  EXPECT_TRUE(c_packed == one);
  vemto_options zeroed{};
  zeroed.struct_size = sizeof zeroed;
  EXPECT_EQ(c_pack_watched(&zeroed, c_packed), 0u) << "zeroed options started threads";
  // Asked for threads, the run is watched from its progress function, which
  // runs while the workers do: a watcher thread may not be given a turn on
  // a loaded machine before a short threaded run is over.
  const vemto_progress_fn c_watch = [](void* seen, std::uint64_t, std::uint64_t) {
    auto& most_seen = *static_cast<std::size_t*>(seen);
    most_seen = std::max(most_seen, threads_running());
  };
  vemto_options asked = zeroed;
  asked.threads = VEMTO_THREADS_AUTOMATIC;
  asked.progress = c_watch;
  asked.progress_context = &most;
  most = 0;
  c_pack_watched(&asked, c_packed);
  if (cores) {
    EXPECT_GT(most, before) << "VEMTO_THREADS_AUTOMATIC packed on one thread";
  }
  EXPECT_TRUE(c_packed == one);

  // The C file calls alike, on real files.
  const std::string folder = ::testing::TempDir() + "/library_threads_" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  write_file(folder + "/plain", input);
  const auto file_pack_watched = [&](const vemto_file_options* options, const std::string& name) {
    vemto_status status = VEMTO_UNKNOWN_ERROR;
    const std::size_t seen = watched([&] {
      status = vemto_pack_file((folder + "/plain").c_str(), (folder + "/" + name).c_str(), options, nullptr);
    });
    EXPECT_EQ(status, VEMTO_OK);
    EXPECT_TRUE(read_file(folder + "/" + name) == one) << name;
    return seen;
  };
  vemto_file_options file_defaults{};
  file_defaults.struct_size = sizeof file_defaults;
  EXPECT_EQ(file_pack_watched(nullptr, "null.vem"), 0u) << "vemto_pack_file started threads";
  EXPECT_EQ(file_pack_watched(&file_defaults, "zeroed.vem"), 0u) << "zeroed file options started threads";
  vemto_file_options file_automatic = file_defaults;
  file_automatic.threads = VEMTO_THREADS_AUTOMATIC;
  file_automatic.progress = c_watch;
  file_automatic.progress_context = &most;
  most = 0;
  file_pack_watched(&file_automatic, "automatic.vem");
  if (cores) {
    EXPECT_GT(most, before) << "VEMTO_THREADS_AUTOMATIC packed a file on one thread";
  }
  std::filesystem::remove_all(folder);
}

// The seam that lowers the size from which threads are used (the fuzzers
// take small inputs through it) makes the same bytes, and an empty input,
// which has no window to share out, stays on one thread.
TEST(ThreadCount, lowered_minimum_takes_small_inputs_to_the_threads_for_the_same_bytes) {
  EXPECT_EQ(thread_count(4, 100, 0), 4u);
  EXPECT_EQ(thread_count(4, 99, 100), 1u);
  EXPECT_EQ(thread_count(4, 0, 0), 1u);
  for (const Bytes& input : {Bytes{}, bytes_of("A"), generated_text(5000, 41)}) {
    Bytes single;
    ASSERT_TRUE(pack(input, single, {}, {1}).ok());
    MemorySource in(input);
    Bytes packed;
    Result result;
    {
      MemorySink out(packed);
      result = compress_file(in, out, {}, {4}, 0);
    }
    EXPECT_TRUE(result.ok()) << input.size() << " bytes";
    EXPECT_EQ(result.packed_size, packed.size());
    EXPECT_TRUE(packed == single) << input.size() << " bytes";
  }
}

// A write failure part-way stops the threaded run as it stops one thread.
TEST(PackedOnThreads, write_failure_midway_is_a_write_error_on_threads) {
  const Bytes input = generated_text(600'000, 40);
  for (const std::size_t capacity : {10u, 70'000u}) {
    for (const unsigned threads : {1u, 2u, 4u}) {
      MemorySource in(input);
      FailingSink out(capacity);
      EXPECT_EQ(compress_file(in, out, {}, {threads}).status, Status::write_error) << threads;
    }
  }
}

// A source that throws part-way (as a host's reader may): the exception
// reaches the caller as it does on one thread, from the helper thread that
// read it on two, with the helper joined.
class ThrowingSource final : public ByteSource {
 public:
  ThrowingSource(Bytes bytes, std::size_t throws_at) : bytes_(std::move(bytes)), throws_at_(throws_at) {}
  std::optional<std::uint64_t> measure() const override { return bytes_.size(); }

 private:
  bool fill() override {
    if (served_ >= throws_at_) throw std::runtime_error("source gone");
    cur_ = bytes_.data() + served_;
    served_ = std::min(served_ + 4096, throws_at_);
    end_ = bytes_.data() + served_;
    return true;
  }

  Bytes bytes_;
  std::size_t throws_at_;
  std::size_t served_ = 0;
};

TEST(PackedOnThreads, a_source_that_throws_throws_to_the_caller_on_every_thread_count) {
  const Bytes input = generated_text(300'000, 42);
  for (const std::size_t throws_at : {0u, 100'000u}) {
    for (const unsigned threads : {1u, 2u, 4u}) {
      ThrowingSource in(input, throws_at);
      Bytes packed;
      MemorySink out(packed);
      EXPECT_THROW((void)compress_file(in, out, {}, {threads}, 0), std::runtime_error) << threads << " threads";
    }
  }
}

// When the steps hold the run up, a tree worker takes them over (and the
// model's counts with them), reading the input from then on, while the
// job's thread codes what they send. Lent at once here, whatever the lead:
// the same bytes, progress and outcome as one thread, with the input read
// on a second thread, for faults before and after the handover. (Four
// threads lend one worker; eight lend two on random bytes, which find no
// match, the steps and the model apart, and one on text.)
struct LentCase {
  const char* name;
  std::size_t holds;
  std::size_t told;
  std::optional<std::size_t> fails_at;
  Status expected;
  bool random;
};
void PrintTo(const LentCase& c, std::ostream* os) { *os << c.name; }

class LentSteps : public ::testing::TestWithParam<std::tuple<LentCase, unsigned>> {};

TEST_P(LentSteps, keep_the_bytes_progress_and_outcome_of_one_thread) {
  const LentCase& c = std::get<0>(GetParam());
  const unsigned threads = std::get<1>(GetParam());
  const Bytes input = c.random ? random_bytes(c.holds, 50) : generated_text(c.holds, 51);
  const auto run_on = [&](unsigned count, std::optional<unsigned> lend_after, std::vector<std::thread::id>* readers) {
    ScriptedSource in(input, c.told, c.fails_at);
    JobRun run;
    MemorySink out(run.packed);
    run.status = compress_file(in, out, Progress{record_count, &run.progress}, {count}, 0, lend_after).status;
    if (readers != nullptr) *readers = in.readers();
    return run;
  };
  const JobRun single = run_on(1, std::nullopt, nullptr);
  ASSERT_EQ(single.status, c.expected);
  std::vector<std::thread::id> readers;
  const JobRun lent = run_on(threads, 0u, &readers);
  EXPECT_EQ(lent.status, single.status);
  EXPECT_EQ(lent.progress, single.progress);
  if (c.expected == Status::ok) {
    EXPECT_TRUE(lent.packed == single.packed);
  }
  // (The calling thread reads first; the lent worker after the handover.)
  if (c.holds > 12 * kBlock && c.fails_at.value_or(SIZE_MAX) > 12 * kBlock) {
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0], std::this_thread::get_id());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LentSteps,
    ::testing::Combine(
        ::testing::Values(LentCase{"random", 20 * kBlock + 5, 20 * kBlock + 5, std::nullopt, Status::ok, true},
                          LentCase{"text", 20 * kBlock + 5, 20 * kBlock + 5, std::nullopt, Status::ok, false},
                          LentCase{"read_fails_after_the_handover", 20 * kBlock, 20 * kBlock, 15 * kBlock + 59,
                                   Status::read_error, true},
                          LentCase{"read_fails_before_it", 20 * kBlock, 20 * kBlock, 2 * kBlock, Status::read_error,
                                   true},
                          LentCase{"shrank_after_the_handover", 16 * kBlock + 777, 20 * kBlock, std::nullopt,
                                   Status::input_changed, true},
                          LentCase{"grew_past_its_size", 20 * kBlock + 1, 20 * kBlock, std::nullopt,
                                   Status::input_changed, false}),
        ::testing::Values(4u, 8u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "_threads";
    });

// A source whose reads the caller was promised on its own thread (the C
// interface's read function) is read there alone: no worker takes the
// steps over, and two threads pack as one.
TEST(LentSteps, a_source_read_on_the_calling_thread_only_is_read_there_alone) {
  // (Long enough for a worker lent at once to read some of it.)
  const Bytes input = random_bytes(12 * kBlock + 5, 53);
  Bytes single;
  ASSERT_TRUE(pack(input, single, {}, {1}).ok());
  for (const unsigned threads : {2u, 4u, 8u}) {
    ScriptedSource in(input, input.size());
    in.read_on_calling_thread_only();
    Bytes packed;
    MemorySink out(packed);
    EXPECT_EQ(compress_file(in, out, {}, {threads}, 0, 0u).status, Status::ok) << threads;
    EXPECT_TRUE(packed == single) << threads;
    EXPECT_EQ(in.readers(), std::vector<std::thread::id>{std::this_thread::get_id()}) << threads;
  }
}

// Through the C interface's read function: on the calling thread alone
// unless the options let a library thread call it, on 2 and 8 threads.
TEST(LentSteps, the_read_function_runs_off_the_calling_thread_only_when_the_options_allow) {
  const Bytes input = random_bytes(5 * kBlock + 5, 54);
  Bytes single;
  ASSERT_TRUE(pack(input, single, {}, {1}).ok());
  struct Reader {
    const Bytes* bytes;
    std::size_t at = 0;
    std::vector<std::thread::id> threads;  // (one call at a time)
    static vemto_status read(void* self, void* buffer, std::size_t capacity, std::size_t* got) {
      auto& in = *static_cast<Reader*>(self);
      if (std::find(in.threads.begin(), in.threads.end(), std::this_thread::get_id()) == in.threads.end()) {
        in.threads.push_back(std::this_thread::get_id());
      }
      *got = std::min(capacity, in.bytes->size() - in.at);
      std::memcpy(buffer, in.bytes->data() + in.at, *got);
      in.at += *got;
      return VEMTO_OK;
    }
  };
  const auto append = [](void* out, const void* bytes, std::size_t size) {
    auto& packed = *static_cast<Bytes*>(out);
    packed.insert(packed.end(), static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
    return VEMTO_OK;
  };
  for (const unsigned threads : {2u, 8u}) {
    for (const int any_thread : {0, 1}) {
      vemto_options options{};
      options.struct_size = sizeof options;
      options.threads = threads;
      options.read_on_any_thread = any_thread;
      Reader in{&input, 0, {}};
      Bytes packed;
      EXPECT_EQ(vemto_pack_stream(Reader::read, &in, input.size(), append, &packed, &options, nullptr), VEMTO_OK);
      EXPECT_TRUE(packed == single) << threads << " threads";
      const std::vector<std::thread::id> caller{std::this_thread::get_id()};
      if (any_thread == 0) {
        EXPECT_EQ(in.threads, caller) << threads << " threads";
      } else if (threads == 2) {
        // (The helper reads it all.)
        ASSERT_EQ(in.threads.size(), 1u);
        EXPECT_NE(in.threads, caller);
      }
    }
  }
}

// A run that stops while the steps are lent: the output fails, or the
// source throws on the lent worker's thread; the outcome reaches the caller,
// with every thread joined.
TEST(LentSteps, a_write_failure_or_a_throwing_source_after_the_handover_ends_the_run) {
  const Bytes input = random_bytes(20 * kBlock, 52);
  for (const unsigned threads : {4u, 8u}) {
    MemorySource in(input);
    FailingSink out(12 * kBlock);
    EXPECT_EQ(compress_file(in, out, {}, {threads}, 0, 0u).status, Status::write_error) << threads;
    ThrowingSource throwing(input, 16 * kBlock);
    Bytes packed;
    MemorySink sink(packed);
    EXPECT_THROW((void)compress_file(throwing, sink, {}, {threads}, 0, 0u), std::runtime_error) << threads;
  }
}

// ------------------------------------------------- the console program

class ThreadsVariable : public ScratchDir {
 protected:
  void TearDown() override {
    ::unsetenv("VEMTO_THREADS");
    ScratchDir::TearDown();
  }
};

// One case per value of the variable, so that the cases run side by side.
struct ThreadsValue {
  const char* name;
  std::optional<std::string> value;  // unset when empty
};

class ThreadsVariableValue : public ThreadsVariable, public ::testing::WithParamInterface<ThreadsValue> {};

TEST_P(ThreadsVariableValue, any_value_packs_the_same_bytes_with_the_same_console_text) {
  const Bytes plain = indented_text(kParallelMinimum + 100'000, 50);
  write_file(path("plain"), plain);
  const Bytes expected = packed_by_library(plain);
  const std::string console = pack_console(plain, expected.size());
  const auto& value = GetParam().value;
  if (value) {
    ::setenv("VEMTO_THREADS", value->c_str(), 1);
  } else {
    ::unsetenv("VEMTO_THREADS");
  }
  const RunResult run = run_vemto({"e", path("plain"), path("packed")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, console);
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(read_file(path("packed")) == expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ThreadsVariableValue,
    ::testing::Values(ThreadsValue{"unset", std::nullopt}, ThreadsValue{"one", "1"}, ThreadsValue{"two", "2"},
                      ThreadsValue{"three", "3"}, ThreadsValue{"eight", "8"}, ThreadsValue{"zero", "0"},
                      ThreadsValue{"empty", ""}, ThreadsValue{"a_word", "many"}, ThreadsValue{"trailing_letter", "4x"},
                      ThreadsValue{"negative", "-2"}, ThreadsValue{"leading_space", " 2"},
                      ThreadsValue{"past_every_integer", "99999999999999999999"},
                      ThreadsValue{"past_the_cap", "64"}),
    case_name);

// With too little address space for every thread's stack, packing falls
// back to one thread after joining those it started: the same bytes, the
// same console text, no abort. (13 MiB is a little more than the eight
// threads' structures take, linked dynamically; in less, the run is out
// of memory, as it should be, before any thread is tried.)
TEST_F(ThreadsVariable, threads_that_cannot_all_start_leave_one_thread_to_pack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limits here";
#else
  const Bytes plain = generated_text(kParallelMinimum + 50'000, 60);
  write_file(path("plain"), plain);
  const Bytes expected = packed_by_library(plain);
  for (const auto& [threads, megabytes] : std::vector<std::pair<const char*, rlim_t>>{
           {"8", 13}, {"8", 20}, {"8", 30}, {"8", 50}, {"2", 12}, {"2", 20}}) {
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit limit{megabytes << 20, megabytes << 20};
      const int console = ::open(path("console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (console < 0 || ::dup2(console, 1) < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      ::setenv("VEMTO_THREADS", threads, 1);
      const std::string in = path("plain"), out = path("packed");
      ::execl(VEMTO_BINARY, VEMTO_BINARY, "e", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << megabytes << " MiB: signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << megabytes << " MiB";
    const Bytes console = read_file(path("console"));
    EXPECT_EQ(std::string(console.begin(), console.end()), pack_console(plain, expected.size())) << megabytes;
    EXPECT_TRUE(read_file(path("packed")) == expected) << megabytes << " MiB";
  }
#endif
}

}  // namespace
}  // namespace vemto::testing
