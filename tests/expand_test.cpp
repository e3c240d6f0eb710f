// SPDX-License-Identifier: MIT
// The expanding driver on packed files built straight from coded sequences:
// literals, matches that copy what they have just produced, the fresh
// window's spaces and zeros, progress across a match, and the files that
// no packing run writes (too short, header only, a match past the count,
// truncated, damaged).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/expand.hpp"
#include "support/case_names.hpp"
#include "support/driver_support.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

Tokens repeat(Tokens tokens, int times, const Token& t) {
  tokens.insert(tokens.end(), static_cast<std::size_t>(times), t);
  return tokens;
}

Tokens every_literal() {
  Tokens tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(Token::literal(b));
  return tokens;
}


struct ExpandCase {
  const char* name;
  Tokens tokens;
  Bytes plain;
};

class Expansion : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(Expansion, coded_sequence_expands_to_the_worked_bytes) {
  const ExpandCase& c = GetParam();
  ASSERT_EQ(replay(c.tokens), c.plain) << "the case contradicts itself";
  const DriverRun run = run_expand(packed_file(static_cast<std::uint32_t>(c.plain.size()), c.tokens));
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.out, c.plain);
  EXPECT_EQ(run.result.plain_size, c.plain.size());
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Expansion,
    ::testing::Values(
        ExpandCase{"distance_code_0_repeats_the_last_byte", {Token::literal('x'), Token::match(5, 0)}, bytes_of("xxxxxx")},
        ExpandCase{"distance_code_2_length_7_writes_the_last_three_twice_then_the_first",
                   {Token::literal('a'), Token::literal('b'), Token::literal('c'), Token::match(7, 2)},
                   bytes_of("abcabcabca")},
        ExpandCase{"fresh_window_copies_spaces", {Token::match(5, 100), Token::literal('!')}, bytes_of("     !")},
        // Positions 4036..4095 hold zeros until output reaches them.
        ExpandCase{"fresh_window_top_copies_zeros", {Token::literal('a'), Token::match(4, 4094)}, Bytes{'a', 0, 0, 0, 0}},
        ExpandCase{"match_straddles_the_space_fill_and_the_output",
                   {Token::literal('a'), Token::literal('b'), Token::match(4, 3)}, bytes_of("ab  ab")},
        ExpandCase{"every_literal_value", every_literal(), every_byte_value()}),
    case_name);

TEST(Expansion, match_copies_around_the_ring) {
  // 4100 literals take the output around the ring end, to position 4040; a
  // match 4095 back starts at the oldest byte of the window, literal 4, and
  // runs on through position 4095 to positions 0..3.
  Tokens tokens;
  Bytes plain = random_bytes(4100, 21);
  for (const std::uint8_t b : plain) tokens.push_back(Token::literal(b));
  tokens.push_back(Token::match(60, 4095));
  tokens.push_back(Token::match(60, 0));
  const Bytes expected = replay(tokens);
  ASSERT_EQ(Bytes(expected.begin() + 4100, expected.begin() + 4160), Bytes(plain.begin() + 4, plain.begin() + 64));
  const DriverRun run = run_expand(packed_file(static_cast<std::uint32_t>(expected.size()), tokens));
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.out, expected);
}

// -------------------------------------------------------------- progress

struct ProgressCase {
  const char* name;
  Tokens tokens;
  std::vector<std::uint64_t> progress;
};

class ExpandProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ExpandProgress, is_reported_after_each_step_that_passes_a_threshold) {
  const ProgressCase& c = GetParam();
  const Bytes plain = replay(c.tokens);
  const DriverRun run = run_expand(packed_file(static_cast<std::uint32_t>(plain.size()), c.tokens));
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.out, plain);
  EXPECT_EQ(run.progress, c.progress);
  EXPECT_EQ(run.totals, std::vector<std::uint64_t>(c.progress.size(), plain.size()));
  EXPECT_EQ(run.result.plain_size, plain.size());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExpandProgress,
    ::testing::Values(
        ProgressCase{"one_byte", {Token::literal('z')}, {1}},
        // 1 + 17 * 60 = 1021, then a match takes the count past 1024 to 1081.
        ProgressCase{"count_passes_1024_inside_a_match",
                     repeat(repeat({Token::literal('a')}, 18, Token::match(60, 0)), 1, Token::literal('b')),
                     {1, 1081}},
        ProgressCase{"count_passes_1024_and_2048",
                     repeat({Token::literal('a')}, 40, Token::match(60, 0)), {1, 1081, 2101}}),
    case_name);

TEST(ExpandProgress, empty_packed_file_expands_to_nothing_and_reports_nothing) {
  const DriverRun run = run_expand({0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_TRUE(run.out.empty());
  EXPECT_TRUE(run.progress.empty());
}

// ------------------------------------------ files no packing run writes

TEST(ExpandFailure, packed_file_shorter_than_its_header_is_a_read_error) {
  for (const Bytes& packed : {Bytes{}, Bytes{0x00}, Bytes{0x01, 0x00}, Bytes{0x01, 0x00, 0x00}}) {
    const DriverRun run = run_expand(packed);
    EXPECT_EQ(run.result.status, Status::read_error) << packed.size() << " bytes";
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(run.progress.empty());
  }
}

TEST(ExpandFailure, header_alone_announcing_bytes_is_damaged) {
  for (const Bytes& packed : {Bytes{0x01, 0x00, 0x00, 0x00}, Bytes{0x2C, 0x01, 0x00, 0x00},
                              Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
    const DriverRun run = run_expand(packed);
    EXPECT_EQ(run.result.status, Status::damaged);
    EXPECT_TRUE(run.out.empty());
  }
}

TEST(ExpandFailure, match_running_past_the_count_is_damaged) {
  const Tokens tokens = {Token::literal('a'), Token::match(5, 0)};
  for (const std::uint32_t count : {2u, 3u, 5u}) {
    const DriverRun run = run_expand(packed_file(count, tokens));
    EXPECT_EQ(run.result.status, Status::damaged) << "count " << count;
    EXPECT_EQ(run.out, bytes_of("a"));
  }
  // Fewer that end on a step stop the run there, before the coded bits
  // end: damaged too, with the bytes up to that step written.
  const DriverRun early = run_expand(packed_file(1, tokens));
  EXPECT_EQ(early.result.status, Status::damaged);
  EXPECT_EQ(early.out, bytes_of("a"));
  // The same file announcing exactly its bytes is whole.
  const DriverRun run = run_expand(packed_file(6, tokens));
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.out, replay(tokens));
}

TEST(ExpandFailure, bytes_after_the_coded_stream_are_trailing_data_after_all_plain_bytes) {
  const Bytes plain = bytes_of("the bytes after the coded stream are reported, the bytes after...");
  Bytes packed;
  ASSERT_TRUE(pack(plain, packed).ok());
  for (const Bytes& tail : {Bytes{0x00}, Bytes{0xFF, 0xFF}, random_bytes(100, 4), packed}) {
    Bytes longer = packed;
    longer.insert(longer.end(), tail.begin(), tail.end());
    const DriverRun run = run_expand(longer);
    EXPECT_EQ(run.result.status, Status::trailing_data);
    EXPECT_EQ(run.out, plain);
    EXPECT_EQ(run.result.plain_size, plain.size());
  }
  // The same after a header of zero, which holds no coded bits at all.
  const DriverRun run = run_expand({0, 0, 0, 0, 0});
  EXPECT_EQ(run.result.status, Status::trailing_data);
  EXPECT_TRUE(run.out.empty());
}

Bytes numbered_lines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i * 7) + " of the text\n";
  return bytes_of(text);
}

TEST(ExpandFailure, cut_that_still_decodes_the_same_bytes_is_damaged) {
  // Byte 1 packs to FE 80 behind the header, and the 80 holds only the
  // last closing bit, a 1. Without that byte the bit reader supplies the
  // same 1 and the same byte decodes, but only by reading a 16th bit past
  // the end, which no whole packed file needs.
  Bytes packed;
  ASSERT_TRUE(pack(Bytes{0x01}, packed).ok());
  ASSERT_EQ(packed, (Bytes{0x01, 0x00, 0x00, 0x00, 0xFE, 0x80}));
  packed.pop_back();
  const DriverRun run = run_expand(packed);
  EXPECT_EQ(run.result.status, Status::damaged);
}

// Inputs whose packed files are cut at every length: text, random bytes,
// and inputs whose packed bits are cheap (long runs, repeats), where a cut
// stream is most likely to end the output before the reader has gone 16
// bits past the end.
class Truncation : public ::testing::TestWithParam<InputCase> {};

TEST_P(Truncation, every_cut_of_a_packed_file_is_reported_and_the_whole_file_is_not) {
  const Bytes& plain = GetParam().plain;
  Bytes packed;
  ASSERT_TRUE(pack(plain, packed).ok());
  Bytes back;
  ASSERT_TRUE(expand(packed, back).ok());
  ASSERT_EQ(back, plain);

  for (std::size_t size = 0; size < packed.size(); ++size) {
    Bytes out;
    const Result result = expand(Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size)), out);
    if (size < 4) {
      ASSERT_EQ(result.status, Status::read_error) << "cut to " << size << " of " << packed.size();
    } else {
      ASSERT_EQ(result.status, Status::damaged) << "cut to " << size << " of " << packed.size();
    }
    ASSERT_LT(out.size(), plain.size()) << "cut to " << size << " of " << packed.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    PackedFiles, Truncation,
    ::testing::Values(InputCase{"one_byte", {0x00}},
                      InputCase{"spaces", Bytes(120, ' ')},
                      InputCase{"long_run", Bytes(20000, 'r')},
                      InputCase{"text", numbered_lines(120)},
                      InputCase{"random", random_bytes(1500, 31)},
                      InputCase{"one_letter", bytes_of("z")},
                      InputCase{"spaces_5000", Bytes(5000, ' ')},
                      InputCase{"run_of_zeros", Bytes(20000, 0)},
                      InputCase{"ab_repeated", repeated(bytes_of("ab"), 10000)},
                      InputCase{"random_2000", random_bytes(2000, 27)},
                      InputCase{"words", generated_text(8000, 28)}),
    case_name);

TEST(ExpandFailure, random_packed_files_expand_without_fault) {
  for (std::size_t size = 4; size < 700; size += 23) {
    for (std::uint32_t seed = 0; seed < 3; ++seed) {
      Bytes packed = random_bytes(size, static_cast<std::uint32_t>(size * 7 + seed));
      // Keep the announced count moderate so that a run that decodes to
      // the count stays small.
      packed[2] = 0;
      packed[3] = 0;
      const std::uint32_t count = packed[0] | packed[1] << 8;
      Bytes out;
      const Result result = expand(packed, out);
      ASSERT_TRUE(result.status == Status::ok || result.status == Status::damaged)
          << "size " << size << ": " << message(result.status);
      ASSERT_LE(out.size(), count);
      if (result.ok()) {
        ASSERT_EQ(out.size(), count);
      }
    }
  }
}

}  // namespace
}  // namespace vemto::testing

namespace vemto::testing {
namespace {

// --------------------------------------------- the end of the coded bits

Bytes input_of_kind(int kind, std::size_t size, std::uint32_t seed) {
  switch (kind) {
    case 0: return random_bytes(size, seed);
    case 1: return Bytes(size, static_cast<std::uint8_t>(seed));
    case 2: return generated_text(size, seed);
    default: {
      // Runs of a few letters.
      Bytes bytes;
      const Bytes noise = random_bytes(size, seed);
      for (std::size_t i = 0; bytes.size() < size; ++i) {
        bytes.insert(bytes.end(), std::min<std::size_t>(size - bytes.size(), 1 + noise[i] % 9),
                     static_cast<std::uint8_t>('a' + noise[i] % 3));
      }
      return bytes;
    }
  }
}

// Every file a packing run writes passes the end check, and cutting it by
// two bytes or more never does (the survey in tools/ measures the one-byte
// cuts over many more files).
TEST(EndCheck, every_packing_run_passes_and_no_cut_of_two_bytes_or_more_does) {
  std::vector<Bytes> inputs;
  for (std::size_t size = 0; size <= 300; ++size) {
    for (int kind = 0; kind < 4; ++kind) inputs.push_back(input_of_kind(kind, size, static_cast<std::uint32_t>(size * 4 + kind)));
  }
  const Bytes sizes = random_bytes(40, 99);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    inputs.push_back(input_of_kind(static_cast<int>(i % 4), 301 + sizes[i] * 97u, static_cast<std::uint32_t>(i)));
  }
  for (const Bytes& plain : inputs) {
    const Bytes packed = packed_by_library(plain);
    Bytes back;
    const Result whole = expand(packed, back);
    ASSERT_EQ(whole.status, Status::ok) << plain.size() << " bytes";
    ASSERT_EQ(back, plain);
    for (std::size_t cut = 2; cut <= 4 && cut + HEADER_SIZE <= packed.size(); ++cut) {
      Bytes out;
      ASSERT_NE(expand(std::span(packed).first(packed.size() - cut), out).status, Status::ok)
          << plain.size() << " bytes cut by " << cut;
    }
  }
}

// The last bytes of a packed file: the closing bit, its opposites (one more
// than the bits deferred at the end) and the zero padding. Changing any one
// of those bits is seen, whichever it is.
struct EndingCase {
  const char* name;
  Tokens tokens;
};

class EndBits : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EndBits, a_flipped_closing_or_padding_bit_is_damage) {
  const Tokens& tokens = GetParam().tokens;
  const Bytes plain = replay(tokens);
  const Bytes packed = packed_file(static_cast<std::uint32_t>(plain.size()), tokens);
  Bytes out;
  ASSERT_EQ(expand(packed, out).status, Status::ok);
  ASSERT_EQ(out, plain);
  // The last byte holds the last coded bit and the padding below it; the
  // closing run ends in it.
  const std::uint8_t last = packed.back();
  ASSERT_NE(last, 0);
  const int last_coded = std::countr_zero(last);  // bit index of the last coded bit
  for (int bit = 0; bit <= last_coded; ++bit) {
    Bytes changed = packed;
    changed.back() = static_cast<std::uint8_t>(changed.back() ^ (1u << bit));
    Bytes changed_out;
    EXPECT_EQ(expand(changed, changed_out).status, Status::damaged) << "bit " << bit;
  }
}

Tokens many_literals(int count, int value) { return Tokens(static_cast<std::size_t>(count), Token::literal(value)); }

INSTANTIATE_TEST_SUITE_P(
    Endings, EndBits,
    ::testing::Values(EndingCase{"one_literal", {Token::literal(0)}},
                      EndingCase{"last_symbol_likely", many_literals(200, 'q')},
                      EndingCase{"far_match", {Token::literal('a'), Token::match(3, 664)}},
                      EndingCase{"text", {Token::literal('t'), Token::literal('h'), Token::literal('e'),
                                          Token::literal(' '), Token::match(8, 3)}}),
    case_name);

}  // namespace
}  // namespace vemto::testing
