// SPDX-License-Identifier: MIT
// Refusals, faults that real files and devices make, and bad input: nothing
// a user holds is lost, and no failure is reported as success. Each case is
// run for real through the binary where the machine can make the fault (the
// same file twice, a folder, a sparse file of 4 GiB and one of the largest
// size the header holds, a full disk, a cut or damaged packed file, kernel
// files that mismeasure), and through the library with a scripted byte
// source where it cannot (an input that changes size or fails to read while
// it is packed). Faults injected into system calls: system_call_faults_test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bitstream/bit_stream.hpp"
#include "driver/compress.hpp"
#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/failing_sink.hpp"
#include "support/inputs.hpp"
#include "support/scripted_source.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

const Bytes kOldBytes = bytes_of("what the file to write held before the run");

// ---------------------------------------------------------------------------
// The file to write is the file to read: refused before it is opened.

enum class SameFileBy { same_name, hard_link, symbolic_link, dot_slash, parent_dot_dot };

struct SameFileCase {
  const char* name;
  const char* letter;
  SameFileBy by;
};

class FileToWriteIsFileToRead : public ScratchDir,
                                public ::testing::WithParamInterface<SameFileCase> {};

TEST_P(FileToWriteIsFileToRead, is_refused_and_the_file_keeps_its_bytes) {
  const SameFileCase& c = GetParam();
  const Bytes plain = generated_text(3000, 21);
  write_file(path("x"), std::string(c.letter) == "e" ? plain : packed_by_library(plain));
  fs::create_directory(path("sub"));
  fs::path out;
  switch (c.by) {
    case SameFileBy::same_name: out = path("x"); break;
    case SameFileBy::hard_link:
      out = path("link");
      fs::create_hard_link(path("x"), out);
      break;
    case SameFileBy::symbolic_link:
      out = path("link");
      fs::create_symlink(path("x"), out);
      break;
    case SameFileBy::dot_slash: out = dir_ / "." / "x"; break;
    case SameFileBy::parent_dot_dot: out = dir_ / "sub" / ".." / "x"; break;
  }
  const auto before = snapshot(dir_);

  const RunResult run = run_vemto({c.letter, path("x"), out});

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "??? " + out.string() + " (the file to read)\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, FileToWriteIsFileToRead,
    ::testing::Values(SameFileCase{"e_same_name", "e", SameFileBy::same_name},
                      SameFileCase{"e_hard_link", "e", SameFileBy::hard_link},
                      SameFileCase{"e_symbolic_link", "e", SameFileBy::symbolic_link},
                      SameFileCase{"e_dot_slash", "e", SameFileBy::dot_slash},
                      SameFileCase{"e_through_a_parent", "e", SameFileBy::parent_dot_dot},
                      SameFileCase{"d_same_name", "d", SameFileBy::same_name},
                      SameFileCase{"d_hard_link", "d", SameFileBy::hard_link},
                      SameFileCase{"d_symbolic_link", "d", SameFileBy::symbolic_link},
                      SameFileCase{"d_dot_slash", "d", SameFileBy::dot_slash}),
    case_name);

// ---------------------------------------------------------------------------
// A folder to read: refused before the file to write is created or emptied.
// (Pipes, FIFOs and devices are read: see unknown_size_input_test.cpp.)

class FileToReadIsAFolder : public ScratchDir {};

TEST_F(FileToReadIsAFolder, is_refused_before_the_file_to_write_is_touched) {
  const fs::path in = path("folder");
  fs::create_directory(in);
  write_file(path("old"), kOldBytes);

  for (const char* letter : {"e", "d"}) {
    for (const char* out : {"new", "old"}) {
      SCOPED_TRACE(std::string(letter) + " into " + out);
      const auto before = snapshot(dir_);
      const RunResult run = run_vemto({letter, in, path(out)});
      EXPECT_EQ(run.exit_status, 255);
      EXPECT_EQ(run.output, "??? " + in.string() + " (not a regular file)\n");
      EXPECT_EQ(run.errors, "");
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

// ---------------------------------------------------------------------------
// An input of 4 GiB or more cannot be packed: its size does not fit the
// header. A sparse file makes one without using the disk.

class HugeInput : public ScratchDir {};

TEST_F(HugeInput, of_4_GiB_is_refused_before_the_file_to_write_is_touched) {
  const fs::path huge = path("huge");
  {
    std::error_code error;
    write_file(huge, {});
    fs::resize_file(huge, std::uint64_t{1} << 32, error);
    if (error) GTEST_SKIP() << "cannot make a sparse 4 GiB file: " << error.message();
  }
  write_file(path("old"), kOldBytes);
  for (const char* out : {"new", "old"}) {
    SCOPED_TRACE(out);
    const auto before = snapshot(dir_);
    const RunResult run = run_vemto({"e", huge, path(out)});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.output, "??? " + huge.string() + " (4 GiB or more)\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(snapshot(dir_), before);
  }

  // Expanding has no such limit: this one's header (four zero bytes, as the
  // file is all zeros) announces an empty file, and the bytes behind it are
  // reported, not passed over (only the first of them is read).
  const RunResult run = run_vemto({"d", huge, path("plain")});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "\nTrailing Data After Packed File\n");
  EXPECT_TRUE(fs::exists(path("plain")));
  EXPECT_EQ(fs::file_size(path("plain")), 0u);
  fs::remove(huge);
}

// ---------------------------------------------------------------------------
// The largest input the header holds, 2^32 - 1 bytes, is packed: through
// the program on a sparse file (stopped once its header is out), and
// through the driver with a source that measures that much.

class LargestInput : public ScratchDir {};

TEST_F(LargestInput, of_2_to_the_32_less_one_bytes_is_accepted_by_the_program) {
  const fs::path huge = path("huge");
  {
    std::error_code error;
    write_file(huge, {});
    fs::resize_file(huge, UINT32_MAX, error);
    if (error) GTEST_SKIP() << "cannot make a sparse file: " << error.message();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::execl(VEMTO_BINARY, VEMTO_BINARY, "e", huge.c_str(), path("packed").c_str(), nullptr);
    ::_exit(127);
  }
  // The header goes out with the first block of coded bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         (!fs::exists(path("packed")) || fs::file_size(path("packed")) < 4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended by itself, with status " << WEXITSTATUS(status);
  const Bytes packed = read_file(path("packed"));
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  fs::remove(huge);
}

// Zeros without end, measuring as `told`; the sink takes the header and
// one more byte, and then fails, which stops the run.
TEST(LargestMeasuredInput, measured_by_the_packing_driver_is_packed_up_to_its_limit) {
  class Zeros final : public ByteSource {
   public:
    explicit Zeros(std::uint64_t told) : told_(told) {}
    std::optional<std::uint64_t> measure() const override { return told_; }

   private:
    bool fill() override {
      cur_ = zeros_.data();
      end_ = zeros_.data() + zeros_.size();
      return true;
    }
    std::uint64_t told_;
    std::vector<std::uint8_t> zeros_ = std::vector<std::uint8_t>(4096, 0);
  };
  struct Case {
    std::uint64_t told;
    Status status;
  };
  for (const Case c : {Case{UINT32_MAX, Status::write_error}, Case{std::uint64_t{1} << 32, Status::too_large}}) {
    SCOPED_TRACE(c.told);
    Zeros source(c.told);
    FailingSink sink(5);
    const Result result = compress_file(source, sink, {});
    EXPECT_EQ(result.status, c.status);
    if (c.status == Status::write_error) {
      EXPECT_EQ(sink.taken()[0], 0xFF);
      EXPECT_EQ(sink.taken()[3], 0xFF);
      EXPECT_GT(result.plain_size, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// A full disk: "Write Error", 255, and the progress printed up to the
// failure. A small output fails only when it is flushed at the end; a large
// one fails part way, and the run stops there.

struct FullDiskCase {
  const char* name;
  const char* letter;
  Bytes plain;
  bool fails_part_way;
};

class FullDisk : public ScratchDir, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, is_a_write_error_and_the_input_is_untouched) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const FullDiskCase& c = GetParam();
  const bool packs = std::string(c.letter) == "e";
  const Bytes in = packs ? c.plain : packed_by_library(c.plain);
  write_file(path("in"), in);

  const RunResult run = run_vemto({c.letter, path("in"), "/dev/full"});

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.errors, "");
  const auto lengths = step_lengths(c.plain);
  const std::string all_progress =
      progress_text(packs ? read_counts(lengths, c.plain.size()) : written_counts(lengths));
  const std::string progress = progress_before(run.output, "Write Error");
  if (c.fails_part_way) {
    EXPECT_LT(progress.size(), all_progress.size());
    EXPECT_EQ(all_progress.substr(0, progress.size()), progress);
  } else {
    EXPECT_EQ(progress, all_progress);
  }
  EXPECT_EQ(read_file(path("in")), in);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FullDisk,
    ::testing::Values(FullDiskCase{"e_small", "e", generated_text(3000, 22), false},
                      FullDiskCase{"e_large", "e", random_bytes(300000, 23), true},
                      FullDiskCase{"d_small", "d", generated_text(3000, 24), false},
                      FullDiskCase{"d_large", "d", generated_text(300000, 25), true}),
    case_name);

// ---------------------------------------------------------------------------
// A packed file cut short. The decoder of a whole packed file never takes
// more than 15 bits past its end; one cut by a byte or more makes it take a
// 16th, and the run stops there, keeping what it wrote.

// Every length, in four cases that run side by side: the case of remainder
// r takes the lengths that leave r when divided by four.
constexpr std::size_t kCutShares = 4;

class TruncatedPackedFile : public ScratchDir, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TruncatedPackedFile, is_reported_as_damaged_at_every_length) {
  const Bytes plain = generated_text(1500, 26);
  const Bytes packed = packed_by_library(plain);
  ASSERT_GT(packed.size(), 300u);

  for (std::size_t length = HEADER_SIZE; length < packed.size(); ++length) {
    if (length % kCutShares != GetParam()) continue;
    SCOPED_TRACE("cut to " + std::to_string(length) + " of " + std::to_string(packed.size()));
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
    write_file(path("cut"), cut);
    // A new file each time: an existing one would be left as it was.
    fs::remove(path("plain"));

    const RunResult run = run_vemto({"d", path("cut"), path("plain")});

    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.errors, "");
    const auto counts = parse_progress(progress_before(run.output, "Damaged Packed File"));
    const Bytes written = read_file(path("plain"));
    EXPECT_LT(written.size(), plain.size());
    if (!counts.empty()) {
      EXPECT_LE(counts.back(), written.size());
    }
    // The file holds exactly what the run wrote: what the library makes of
    // the same bytes. Bytes decoded from real bits are the original's; only
    // the last few, decoded while the reader was already past the end, may
    // differ from it.
    Bytes expected;
    EXPECT_EQ(expand(cut, expected).status, Status::damaged);
    EXPECT_EQ(written, expected);
    const auto differ = std::mismatch(written.begin(), written.end(), plain.begin());
    EXPECT_GE(differ.first - written.begin(),
              static_cast<std::ptrdiff_t>(written.size()) - 2 * LOOKAHEAD);
    EXPECT_EQ(read_file(path("cut")), cut);
  }

  write_file(path("whole"), packed);
  const RunResult run = run_vemto({"d", path("whole"), path("plain")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, expand_console(plain));
  EXPECT_EQ(read_file(path("plain")), plain);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TruncatedPackedFile, ::testing::Range<std::size_t>(0, kCutShares),
                         [](const auto& info) { return "remainder_" + std::to_string(info.param); });

// (Every cut of more packed files, through the library: expand_test.cpp.)

// ---------------------------------------------------------------------------
// Headers that announce bytes the file does not hold.

struct HeaderOnlyCase {
  const char* name;
  Bytes packed;
};

class HeaderOnly : public ScratchDir, public ::testing::WithParamInterface<HeaderOnlyCase> {};

TEST_P(HeaderOnly, announcing_bytes_stops_at_once_and_writes_nothing) {
  write_file(path("packed"), GetParam().packed);
  const RunResult run = run_vemto({"d", path("packed"), path("plain")});
  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "\nDamaged Packed File\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(fs::exists(path("plain")));
  EXPECT_EQ(fs::file_size(path("plain")), 0u);
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderOnly,
                         ::testing::Values(HeaderOnlyCase{"four_gibibytes", {0xFF, 0xFF, 0xFF, 0xFF}},
                                           HeaderOnlyCase{"one_byte", {0x01, 0x00, 0x00, 0x00}},
                                           HeaderOnlyCase{"one_mebibyte", {0x00, 0x00, 0x10, 0x00}}),
                         case_name);

// ---------------------------------------------------------------------------
// A header lowered by k bytes below a packing run's count: the last match
// would run past it, and no byte beyond the count is written. Lowered by
// exactly the match's length, the count ends on a step, but the file goes on
// past the end of the coded bits that the decoder reaches: damage too.

class LoweredCount : public ScratchDir, public ::testing::WithParamInterface<InputCase> {};

TEST_P(LoweredCount, last_match_past_the_count_writes_nothing_beyond_it) {
  const Bytes& plain = GetParam().plain;
  const auto lengths = step_lengths(plain);
  ASSERT_FALSE(lengths.empty());
  const int last = lengths.back();
  ASSERT_GE(last, MIN_MATCH) << "the input must end with a match";
  const Bytes before_last(plain.begin(), plain.end() - last);
  const std::string earlier_progress =
      progress_text(written_counts(std::vector<int>(lengths.begin(), lengths.end() - 1)));
  const Bytes packed = packed_by_library(plain);

  for (int lowered = 1; lowered <= last; ++lowered) {
    SCOPED_TRACE("count lowered by " + std::to_string(lowered));
    Bytes damaged = packed;
    const Header header = encode_header(static_cast<std::uint32_t>(plain.size() - lowered));
    std::copy(header.begin(), header.end(), damaged.begin());
    write_file(path("packed"), damaged);
    fs::remove(path("plain"));

    const RunResult run = run_vemto({"d", path("packed"), path("plain")});

    // Lowered by the match's length, the count ends on a step, but the coded
    // bits go on past the end that the decoder reaches: damaged all the same.
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.output, earlier_progress + "\nDamaged Packed File\n");
    EXPECT_EQ(read_file(path("plain")), before_last);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, LoweredCount,
    ::testing::Values(InputCase{"spaces_120", Bytes(120, ' ')},
                      InputCase{"abc_repeated", repeated(bytes_of("abc"), 100)},
                      InputCase{"text_then_its_own_start",
                                [] {
                                  Bytes text = generated_text(2000, 29);
                                  text.insert(text.end(), text.begin(), text.begin() + 50);
                                  return text;
                                }()}),
    case_name);

// ---------------------------------------------------------------------------
// Files whose measured size is not what they hold, made for real by the
// kernel's own files: /proc files measure 0 bytes and hold text; /sys files
// measure a page and hold a line. They are read whole before packing, and
// pack to the bytes of the same text in a regular file.

struct MismeasuredCase {
  const char* name;
  const char* file;
};

class MismeasuredInput : public ScratchDir,
                         public ::testing::WithParamInterface<MismeasuredCase> {};

TEST_P(MismeasuredInput, packs_what_it_holds_under_a_true_header) {
  const fs::path file = GetParam().file;
  std::error_code error;
  const auto measured = fs::file_size(file, error);
  const Bytes held = read_file(file);
  if (error || held.size() == measured) GTEST_SKIP() << file << " is not mismeasured here";

  const RunResult run = run_vemto({"e", file, path("packed")});

  EXPECT_EQ(run.exit_status, 0);
  const Bytes packed = read_file(path("packed"));
  EXPECT_EQ(packed, packed_by_library(held));
  EXPECT_EQ(run.output, pack_console(held, packed.size()));
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Files, MismeasuredInput,
                         ::testing::Values(MismeasuredCase{"proc_measures_empty", "/proc/version"},
                                           MismeasuredCase{"sys_measures_a_page",
                                                           "/sys/devices/system/cpu/online"}),
                         case_name);

// ---------------------------------------------------------------------------
// Inputs that change size or fail to read while they are packed, through
// the library: a byte source that tells a size of its choosing and fails
// where it is told to, handing out its bytes 1000 at a time.

class InputFaultWhilePacking : public ::testing::TestWithParam<ScriptedCase> {};

TEST_P(InputFaultWhilePacking, is_reported_and_nothing_after_it_is_claimed) {
  const ScriptedCase& c = GetParam();
  const Bytes plain = generated_text(c.holds, 30);
  ScriptedSource source(plain, c.told, c.fails_at, 1000);
  Bytes packed;
  std::vector<std::uint64_t> reported;
  Result result;
  {
    MemorySink sink(packed);
    result = compress_file(source, sink, Progress{record_count, &reported});
  }

  EXPECT_EQ(result.status, c.expected);
  EXPECT_LE(result.plain_size, source.served());
  // No progress past the bytes really read.
  for (const std::uint64_t count : reported) EXPECT_LE(count, result.plain_size);
  if (c.expected == Status::ok) {
    EXPECT_EQ(packed, packed_by_library(plain));
    EXPECT_EQ(result.plain_size, plain.size());
    return;
  }
  if (c.told && *c.told <= UINT32_MAX) {
    ASSERT_GE(packed.size(), 4u);
    const Header header = encode_header(static_cast<std::uint32_t>(*c.told));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), packed.begin()));
    // A failure found before the last input byte was read: the coder was
    // not closed, so no complete packed file was made.
    if (c.holds > 0 && result.plain_size < std::min<std::uint64_t>(c.holds, *c.told)) {
      EXPECT_LT(packed.size(), packed_by_library(plain).size());
    }
  } else {
    EXPECT_EQ(packed, Bytes{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, InputFaultWhilePacking,
    ::testing::Values(
        ScriptedCase{"sound_source_packs", 3000, 3000, std::nullopt, Status::ok},
        ScriptedCase{"sound_empty_source_packs", 0, 0, std::nullopt, Status::ok},
        ScriptedCase{"shrank_below_its_size", 3000, 3100, std::nullopt, Status::input_changed},
        ScriptedCase{"shrank_inside_the_first_look_ahead", 30, 3000, std::nullopt,
                     Status::input_changed},
        ScriptedCase{"grew_past_its_size", 3100, 3000, std::nullopt, Status::input_changed},
        ScriptedCase{"measured_empty_but_holds_bytes", 10, 0, std::nullopt,
                     Status::input_changed},
        ScriptedCase{"nothing_readable", 0, 3000, std::nullopt, Status::input_changed},
        ScriptedCase{"read_fails_at_once", 3000, 3000, 0, Status::read_error},
        ScriptedCase{"read_fails_midway", 3000, 3000, 1500, Status::read_error},
        ScriptedCase{"read_fails_after_the_last_byte", 3000, 3000, 3000, Status::read_error},
        ScriptedCase{"read_fails_on_an_empty_input", 0, 0, 0, Status::read_error},
        ScriptedCase{"cannot_be_measured", 3000, std::nullopt, std::nullopt, Status::read_error},
        ScriptedCase{"four_gibibytes", 3000, std::uint64_t{1} << 32, std::nullopt,
                     Status::too_large}),
    case_name);

}  // namespace
}  // namespace vemto::testing
