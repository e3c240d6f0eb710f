// SPDX-License-Identifier: MIT
// The vemto binary as its users meet it, run as a subprocess: the command
// line's outcomes, the console text of good runs, and files that come back
// unchanged.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "'vemto e file1 file2' encodes file1 into file2.\n"
    "'vemto d file2 file1' decodes file2 into file1.\n";

// Replaces each @name in `text` by that name's path in `dir`.
std::string in_dir(const std::string& text, const fs::path& dir) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '@') {
      result += text[i];
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    result += (dir / text.substr(i + 1, end - i - 1)).string();
    i = end - 1;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Command lines that are refused: the exact text, 255, and the folder as it
// was (nothing created, nothing emptied).

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;  // @in is an existing file, @dir a folder
  std::string console;
};

class RefusedCommandLine : public ScratchDir, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommandLine, prints_its_text_and_leaves_every_file_alone) {
  write_file(path("in"), generated_text(500, 1));
  write_file(path("old"), bytes_of("what the file to write held"));
  fs::create_directory(path("dir"));
  const auto before = snapshot(dir_);

  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(in_dir(arg, dir_));
  const RunResult run = run_vemto(args);

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, in_dir(GetParam().console, dir_));
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, RefusedCommandLine,
    ::testing::Values(
        RefusedCase{"no_arguments", {}, kUsage},
        RefusedCase{"one_argument", {"e"}, kUsage},
        RefusedCase{"two_arguments", {"e", "@in"}, kUsage},
        RefusedCase{"four_arguments", {"e", "@in", "@out", "@more"}, kUsage},
        RefusedCase{"four_arguments_over_an_existing_file", {"e", "@in", "@old", "@more"}, kUsage},
        RefusedCase{"letter_x", {"x", "@in", "@out"}, "??? x\n"},
        RefusedCase{"letters_ed", {"ed", "@in", "@out"}, "??? ed\n"},
        RefusedCase{"empty_letter", {"", "@in", "@out"}, "??? \n"},
        RefusedCase{"letter_with_a_dash", {"-e", "@in", "@out"}, "??? -e\n"},
        RefusedCase{"letter_refused_before_the_file_to_write", {"x", "@in", "@old"}, "??? x\n"},
        RefusedCase{"missing_file_to_read_for_e", {"e", "@missing", "@out"}, "??? @missing\n"},
        RefusedCase{"missing_file_to_read_for_d", {"d", "@missing", "@out"}, "??? @missing\n"},
        RefusedCase{"missing_file_to_read_keeps_the_file_to_write",
                    {"E", "@missing", "@old"},
                    "??? @missing\n"},
        RefusedCase{"empty_name_to_read", {"e", "", "@out"}, "??? \n"},
        RefusedCase{"file_to_write_in_a_missing_folder",
                    {"e", "@in", "@nofolder/out"},
                    "??? @nofolder/out\n"},
        RefusedCase{"file_to_write_is_a_folder_for_e", {"e", "@in", "@dir"}, "??? @dir\n"},
        RefusedCase{"file_to_write_is_a_folder_for_d", {"D", "@in", "@dir"}, "??? @dir\n"}),
    case_name);

// ---------------------------------------------------------------------------
// The four command letters.

class CommandLetter : public ScratchDir, public ::testing::WithParamInterface<const char*> {};

TEST_P(CommandLetter, e_and_E_pack_d_and_D_expand) {
  const std::string letter = GetParam();
  const Bytes plain = generated_text(3000, 2);
  const Bytes packed = packed_by_library(plain);
  const bool packs = letter == "e" || letter == "E";
  write_file(path("in"), packs ? plain : packed);

  const RunResult run = run_vemto({letter, path("in"), path("out")});

  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, packs ? pack_console(plain, packed.size()) : expand_console(plain));
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(read_file(path("out")), packs ? packed : plain);
}

INSTANTIATE_TEST_SUITE_P(Letters, CommandLetter, ::testing::Values("e", "E", "d", "D"));

// ---------------------------------------------------------------------------
// The console text of good runs, computed from the input and from the size
// of the packed file actually written.

struct ConsoleCase {
  const char* name;
  Bytes plain;
};

class ConsoleText : public ScratchDir, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleText, packing_prints_progress_and_three_statistics_lines) {
  const Bytes& plain = GetParam().plain;
  write_file(path("plain"), plain);

  const RunResult run = run_vemto({"e", path("plain"), path("packed")});

  ASSERT_EQ(run.exit_status, 0);
  const Bytes packed = read_file(path("packed"));
  EXPECT_EQ(packed, packed_by_library(plain));
  EXPECT_EQ(run.output, pack_console(plain, packed.size()));
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(read_file(path("plain")), plain);
}

TEST_P(ConsoleText, expanding_prints_progress_and_the_final_count) {
  const Bytes& plain = GetParam().plain;
  write_file(path("packed"), packed_by_library(plain));

  const RunResult run = run_vemto({"d", path("packed"), path("plain")});

  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(read_file(path("plain")), plain);
  EXPECT_EQ(run.output, expand_console(plain));
  EXPECT_EQ(run.errors, "");
}

// The progress lines as the rule gives them, checked on their own terms: a
// first line within one step of the start, then one line for each multiple
// of 1024 passed, the last one showing the count of the step that passed
// the last multiple.
TEST_P(ConsoleText, progress_lines_follow_the_1024_byte_rule) {
  const Bytes& plain = GetParam().plain;
  write_file(path("plain"), plain);
  const RunResult run = run_vemto({"e", path("plain"), path("packed")});
  ASSERT_EQ(run.exit_status, 0);

  const std::size_t stats = run.output.find("In : ");
  ASSERT_NE(stats, std::string::npos);
  const auto counts = parse_progress(run.output.substr(0, stats));
  ASSERT_FALSE(counts.empty());
  EXPECT_LE(counts.front(), std::min<std::uint64_t>(plain.size(), 2 * LOOKAHEAD));
  EXPECT_EQ(counts.size(), (plain.size() - 1) / 1024 + 1);
  for (std::size_t i = 1; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], 1024 * i);
    EXPECT_LE(counts[i], 1024 * i + LOOKAHEAD);
  }
  EXPECT_LE(counts.back(), plain.size());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ConsoleText,
    ::testing::Values(ConsoleCase{"one_byte", bytes_of("a")},
                      ConsoleCase{"text_of_3000_bytes", generated_text(3000, 3)},
                      ConsoleCase{"exactly_1024_bytes", generated_text(1024, 4)},
                      ConsoleCase{"exactly_1025_bytes", generated_text(1025, 5)},
                      ConsoleCase{"spaces_passing_thresholds_inside_matches",
                                  Bytes(5000, ' ')},
                      ConsoleCase{"random_70000_bytes", random_bytes(70000, 6)}),
    case_name);

class GoodRun : public ScratchDir {};

TEST_F(GoodRun, one_byte_file_prints_the_documented_lines) {
  write_file(path("plain"), bytes_of("a"));
  const RunResult packing = run_vemto({"e", path("plain"), path("packed")});
  EXPECT_EQ(packing.exit_status, 0);
  EXPECT_EQ(packing.output, "           1\rIn : 1 bytes\nOut: 6 bytes\nOut/In: 6.000\n");
  EXPECT_EQ(read_file(path("packed")).size(), 6u);

  const RunResult expanding = run_vemto({"d", path("packed"), path("back")});
  EXPECT_EQ(expanding.exit_status, 0);
  EXPECT_EQ(expanding.output, "           1\r           1\n");
  EXPECT_EQ(read_file(path("back")), bytes_of("a"));
}

TEST_F(GoodRun, empty_input_packs_to_four_zero_bytes_silently) {
  write_file(path("plain"), {});
  write_file(path("packed"), bytes_of("an older file that the run must empty"));
  const RunResult run = run_vemto({"e", path("plain"), path("packed")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(read_file(path("packed")), (Bytes{0, 0, 0, 0}));
}

TEST_F(GoodRun, four_zero_bytes_expand_to_an_empty_file_silently) {
  write_file(path("packed"), {0, 0, 0, 0});
  write_file(path("plain"), bytes_of("an older file that the run must empty"));
  const RunResult run = run_vemto({"d", path("packed"), path("plain")});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "");
  EXPECT_TRUE(fs::exists(path("plain")));
  EXPECT_EQ(read_file(path("plain")), Bytes{});
}

// Bytes after a whole packed file (a transfer's padding, a second file
// joined on): the plain bytes are written in full, as the data is proven
// whole, but the run does not pass them over in silence.
TEST_F(GoodRun, bytes_after_the_packed_file_are_reported_once_it_is_written_whole) {
  const Bytes plain = generated_text(2000, 7);
  const Bytes whole = packed_by_library(plain);
  for (const Bytes& extra : {Bytes{0x00}, Bytes{0x00, 0xFF, 0x5A}, whole}) {
    Bytes packed = whole;
    packed.insert(packed.end(), extra.begin(), extra.end());
    write_file(path("packed"), packed);
    const RunResult run = run_vemto({"d", path("packed"), path("plain")});
    EXPECT_EQ(run.exit_status, 255);
    EXPECT_EQ(run.output, progress_text(written_counts(step_lengths(plain))) +
                              "\nTrailing Data After Packed File\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(read_file(path("plain")), plain);
  }
}

// ---------------------------------------------------------------------------
// A packed file shorter than its header.

class ShortPackedFile : public ScratchDir, public ::testing::WithParamInterface<int> {};

TEST_P(ShortPackedFile, is_a_read_error_that_leaves_an_existing_file_as_it_was) {
  const Bytes packed(static_cast<std::size_t>(GetParam()), 0);
  write_file(path("packed"), packed);
  write_file(path("plain"), bytes_of("an older file that the run must not touch"));
  const auto before = snapshot(dir_);

  const RunResult run = run_vemto({"d", path("packed"), path("plain")});

  EXPECT_EQ(run.exit_status, 255);
  EXPECT_EQ(run.output, "\nRead Error\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(snapshot(dir_), before);

  // A new file is left, empty, as what the run could write.
  const RunResult into_new = run_vemto({"d", path("packed"), path("new")});
  EXPECT_EQ(into_new.exit_status, 255);
  EXPECT_EQ(into_new.output, "\nRead Error\n");
  EXPECT_TRUE(fs::exists(path("new")));
  EXPECT_EQ(read_file(path("new")), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortPackedFile, ::testing::Values(0, 1, 2, 3));

// ---------------------------------------------------------------------------
// Round trips through the binary, both ways.

class RoundTrip : public ScratchDir {
 protected:
  void expect_round_trip(const fs::path& original) {
    const Bytes plain = read_file(original);
    const RunResult packing = run_vemto({"e", original.string(), path("packed")});
    ASSERT_EQ(packing.exit_status, 0) << packing.output;
    const Bytes packed = read_file(path("packed"));
    EXPECT_EQ(packed, packed_by_library(plain));
    EXPECT_EQ(packing.output, pack_console(plain, packed.size()));

    const RunResult expanding = run_vemto({"d", path("packed"), path("back")});
    ASSERT_EQ(expanding.exit_status, 0) << expanding.output;
    EXPECT_EQ(expanding.output, expand_console(plain));
    EXPECT_TRUE(read_file(path("back")) == plain) << original << " did not come back unchanged";
  }
};

struct GeneratedCase {
  const char* name;
  Bytes plain;
};

class BinaryGeneratedRoundTrip : public RoundTrip, public ::testing::WithParamInterface<GeneratedCase> {};

TEST_P(BinaryGeneratedRoundTrip, file_comes_back_unchanged) {
  write_file(path("plain"), GetParam().plain);
  expect_round_trip(path("plain"));
}


INSTANTIATE_TEST_SUITE_P(
    Inputs, BinaryGeneratedRoundTrip,
    ::testing::Values(GeneratedCase{"empty", {}}, GeneratedCase{"one_byte", bytes_of("x")},
                      GeneratedCase{"two_bytes", bytes_of("xy")},
                      GeneratedCase{"three_spaces", bytes_of("   ")},
                      GeneratedCase{"bytes_59", random_bytes(59, 8)},
                      GeneratedCase{"bytes_60", random_bytes(60, 9)},
                      GeneratedCase{"bytes_61", random_bytes(61, 10)},
                      GeneratedCase{"text_4035", generated_text(4035, 11)},
                      GeneratedCase{"text_4036", generated_text(4036, 12)},
                      GeneratedCase{"text_4037", generated_text(4037, 13)},
                      GeneratedCase{"text_4096", generated_text(4096, 14)},
                      GeneratedCase{"text_4097", generated_text(4097, 15)},
                      GeneratedCase{"text_8193", generated_text(8193, 16)},
                      GeneratedCase{"every_byte_value", repeated(every_byte_value(), 3)},
                      GeneratedCase{"long_run_of_zeros", Bytes(100000, 0)},
                      GeneratedCase{"long_run_of_ff", Bytes(10000, 0xFF)},
                      GeneratedCase{"block_longer_than_the_window",
                                    repeated(random_bytes(5000, 17), 4)},
                      GeneratedCase{"random_bytes", random_bytes(150000, 18)},
                      GeneratedCase{"text", generated_text(200000, 19)}),
    case_name);

// Files of this machine, of several kinds; a kind that the machine lacks is
// skipped.
fs::path first_file(const std::vector<fs::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return {};
}

fs::path first_gzip_file() {
  std::error_code error;
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(
           "/usr/share/doc", fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".gz" && it->is_regular_file(error)) found.push_back(it->path());
    if (found.size() >= 50) break;
  }
  std::sort(found.begin(), found.end());
  return found.empty() ? fs::path() : found.front();
}

struct MachineFileCase {
  const char* name;
  fs::path (*find)();
};

class MachineFileRoundTrip : public RoundTrip,
                             public ::testing::WithParamInterface<MachineFileCase> {};

TEST_P(MachineFileRoundTrip, file_comes_back_unchanged) {
  const fs::path original = GetParam().find();
  if (original.empty()) GTEST_SKIP() << "no such file on this machine";
  expect_round_trip(original);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MachineFileRoundTrip,
    ::testing::Values(
        MachineFileCase{"text",
                        [] {
                          return first_file({"/usr/share/common-licenses/GPL-3",
                                             "/usr/share/common-licenses/GPL-2", "/etc/services"});
                        }},
        MachineFileCase{"c_header",
                        [] {
                          return first_file({"/usr/include/stdio.h", "/usr/include/stdlib.h",
                                             "/usr/include/unistd.h"});
                        }},
        MachineFileCase{"executable",
                        [] { return first_file({"/usr/bin/bash", "/bin/bash", "/bin/sh"}); }},
        MachineFileCase{"gzip_file", [] { return first_gzip_file(); }}),
    case_name);

}  // namespace
}  // namespace vemto::testing
