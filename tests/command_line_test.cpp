// SPDX-License-Identifier: MIT
// The vemto binary as its users meet it, run as a subprocess: the command
// line's outcomes, the four letters, the console text of good runs, and
// packed files shorter than their header.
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

class ConsoleText : public ScratchDir, public ::testing::WithParamInterface<InputCase> {};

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
    ::testing::Values(InputCase{"one_byte", bytes_of("a")},
                      InputCase{"text_of_3000_bytes", generated_text(3000, 3)},
                      InputCase{"exactly_1024_bytes", generated_text(1024, 4)},
                      InputCase{"exactly_1025_bytes", generated_text(1025, 5)},
                      InputCase{"spaces_passing_thresholds_inside_matches", Bytes(5000, ' ')},
                      InputCase{"random_70000_bytes", random_bytes(70000, 6)}),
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

// (Round trips through the binary: round_trip_test.cpp.)

}  // namespace
}  // namespace vemto::testing
