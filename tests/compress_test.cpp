// SPDX-License-Identifier: MIT
// The packing driver: the coded sequence of literals and matches for the
// window's edge cases, the packed bytes, progress lines and statistics that
// whole runs produce, and a failed write or a size told wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/byte_stream.hpp"
#include "driver/compress.hpp"
#include "support/case_names.hpp"
#include "support/driver_support.hpp"
#include "support/failing_sink.hpp"
#include "support/scripted_source.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

Bytes spaces(std::size_t n) { return Bytes(n, ' '); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The coded sequence of `input`, checked to stand for `input`.
Tokens checked_sequence(const Bytes& input) {
  Status status = Status::ok;
  Tokens tokens = coded_sequence(input, &status);
  EXPECT_EQ(status, Status::ok);
  EXPECT_EQ(replay(tokens), input) << "the coded sequence does not stand for the input";
  return tokens;
}

// ----------------------------------------------------- coded sequences

class LeadingSpaces : public ::testing::TestWithParam<int> {};

TEST_P(LeadingSpaces, k_spaces_then_a_byte_start_with_a_match_of_k_at_distance_code_0) {
  const int k = GetParam();
  const Tokens tokens = checked_sequence(concat({spaces(k), {'x'}}));
  EXPECT_EQ(tokens, (Tokens{Token::match(k, 0), Token::literal('x')}));
}

INSTANTIATE_TEST_SUITE_P(ThreeToFiftyEight, LeadingSpaces, ::testing::Range(3, 59));

// "abc   abc\0\0\0", 45 distinct filler bytes, "abc": 60 bytes.
Bytes abc_then_filler_then_abc() {
  Bytes input = bytes_of(std::string("abc   abc\0\0\0", 12));
  for (int i = 0; i < 45; ++i) input.push_back(static_cast<std::uint8_t>(0x80 + i));
  const Bytes tail = bytes_of("abc");
  input.insert(input.end(), tail.begin(), tail.end());
  return input;
}

Tokens abc_then_filler_then_abc_sequence() {
  // "   abc" matches the space fill and the input's start 6 back.
  Tokens t = {Token::literal('a'), Token::literal('b'), Token::literal('c'), Token::match(6, 5),
              Token::literal(0),   Token::literal(0),   Token::literal(0)};
  for (int i = 0; i < 45; ++i) t.push_back(Token::literal(0x80 + i));
  t.push_back(Token::match(3, 50));
  return t;
}

struct SequenceCase {
  const char* name;
  Bytes input;
  Tokens expected;
};

class CodedSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(CodedSequence, input_is_coded_as_the_worked_sequence) {
  const SequenceCase& c = GetParam();
  EXPECT_EQ(checked_sequence(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, CodedSequence,
    ::testing::Values(
        // Only 3976 is left of the space fill, 60 back: distance code 59.
        SequenceCase{"fifty_nine_spaces_then_a_byte", concat({spaces(59), {'x'}}),
                     {Token::match(59, 59), Token::literal('x')}},
        SequenceCase{"one_hundred_twenty_spaces", spaces(120), {Token::match(60, 59), Token::match(60, 0)}},
        SequenceCase{"three_spaces", spaces(3), {Token::match(3, 0)}},
        SequenceCase{"two_spaces_are_literals", bytes_of("  x"),
                     {Token::literal(' '), Token::literal(' '), Token::literal('x')}},
        SequenceCase{"first_symbol_is_a_literal", bytes_of("abcabc"),
                     {Token::literal('a'), Token::literal('b'), Token::literal('c'), Token::match(3, 2)}},
        // At the second "abcdef" the zeros behind the input extend the match
        // to 16 bytes; it is cut to the 6 left.
        SequenceCase{"match_longer_than_the_rest_is_cut",
                     concat({bytes_of("abcdef"), Bytes(10, 0), bytes_of("abcdef")}),
                     {Token::literal('a'), Token::literal('b'), Token::literal('c'), Token::literal('d'),
                      Token::literal('e'), Token::literal('f'), Token::literal(0), Token::match(9, 0),
                      Token::match(6, 15)}},
        // A 60-byte input fills the window to 4095; the strings behind its
        // last bytes run on into the mirror bytes, zero in a fresh window
        // although positions 0..58 hold spaces. So the final "abc" is matched
        // against "abc" + zeros 51 back, not "abc   " 57 back.
        SequenceCase{"bytes_behind_a_full_look_ahead_are_the_zero_mirror", abc_then_filler_then_abc(),
                     abc_then_filler_then_abc_sequence()},
        SequenceCase{"match_cut_to_two_goes_as_literals", bytes_of(std::string("ab\0ab", 5)),
                     {Token::literal('a'), Token::literal('b'), Token::literal(0), Token::literal('a'),
                      Token::literal('b')}},
        SequenceCase{"match_cut_to_one_goes_as_a_literal", bytes_of(std::string("x\0\0x", 4)),
                     {Token::literal('x'), Token::literal(0), Token::literal(0), Token::literal('x')}}),
    case_name);

// A 60-byte string of distinct bytes, then `gap` - 60 filler bytes that share
// no byte with it (and hold no space), then the string again: its only
// earlier occurrence lies `gap` bytes back.
Bytes string_repeated_after(int gap) {
  Bytes s;
  for (int i = 0; i < LOOKAHEAD; ++i) s.push_back(static_cast<std::uint8_t>(0x80 + i));
  Bytes filler = random_bytes(static_cast<std::size_t>(gap - LOOKAHEAD), 17);
  for (auto& b : filler) b &= 0x1F;
  return concat({s, filler, s});
}

// The token that starts at byte `offset` of the input, or fails.
::testing::AssertionResult token_at(const Tokens& tokens, std::size_t offset, Token& found) {
  std::size_t at = 0;
  for (const Token& t : tokens) {
    if (at == offset) {
      found = t;
      return ::testing::AssertionSuccess();
    }
    at += t.length == 0 ? 1 : static_cast<std::size_t>(t.length);
    if (at > offset) return ::testing::AssertionFailure() << "a token spans offset " << offset;
  }
  return ::testing::AssertionFailure() << "the sequence ends before offset " << offset;
}

TEST(CodedSequence, string_exactly_4036_back_is_matched_with_distance_code_4035) {
  const Bytes input = string_repeated_after(4036);
  const Tokens tokens = checked_sequence(input);
  Token second{};
  ASSERT_TRUE(token_at(tokens, 4036, second));
  EXPECT_EQ(second, Token::match(60, 4035));
  EXPECT_EQ(tokens.back(), Token::match(60, 4035));
}

TEST(CodedSequence, string_4037_back_is_out_of_the_window) {
  const Bytes input = string_repeated_after(4037);
  const Tokens tokens = checked_sequence(input);
  Token second{};
  ASSERT_TRUE(token_at(tokens, 4037, second));
  // Every byte of the second copy goes as a literal.
  ASSERT_GE(tokens.size(), 60u);
  for (std::size_t i = tokens.size() - 60; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i], Token::literal(input[4037 + i - (tokens.size() - 60)])) << "token " << i;
  }
}

TEST(CodedSequence, distance_codes_stay_below_4036_on_long_inputs) {
  // Repeats at every distance around the window's edge.
  Bytes input = random_bytes(5000, 3);
  for (const int back : {4030, 4035, 4036, 4037, 4040, 4095, 4096}) {
    const Bytes tail(input.end() - back, input.end() - back + 40);
    input.insert(input.end(), tail.begin(), tail.end());
    const Bytes more = random_bytes(1000, static_cast<std::uint32_t>(back));
    input.insert(input.end(), more.begin(), more.end());
  }
  for (const Token& t : checked_sequence(input)) {
    if (t.length != 0) {
      ASSERT_LE(t.value, 4035);
    }
  }
}

// ------------------------------------------------------ whole packed files

struct PackedCase {
  const char* name;
  Bytes plain;
  Bytes packed;
};

class PackedBytes : public ::testing::TestWithParam<PackedCase> {};

TEST_P(PackedBytes, input_packs_to_exactly_these_bytes) {
  const PackedCase& c = GetParam();
  Bytes packed;
  const Result result = pack(c.plain, packed);
  ASSERT_EQ(result.status, Status::ok);
  EXPECT_EQ(packed, c.packed);
  EXPECT_EQ(result.packed_size, c.packed.size());
  EXPECT_EQ(result.plain_size, c.plain.size());
}

INSTANTIATE_TEST_SUITE_P(
    Small, PackedBytes,
    ::testing::Values(
        PackedCase{"empty_is_the_header_alone", {}, {0x00, 0x00, 0x00, 0x00}},
        // One literal 0 at slot 1: eight 1 bits, then the closing bits 0 1.
        PackedCase{"one_zero_byte", {0x00}, {0x01, 0x00, 0x00, 0x00, 0xFF, 0x40}},
        // Byte 1 at slot 2, (130237, 130654): seven 1 bits leave range_low at
        // 24192, below QUARTER, so the close is 0 1: nine bits.
        PackedCase{"one_byte_of_value_1", {0x01}, {0x01, 0x00, 0x00, 0x00, 0xFE, 0x80}},
        // A second literal 0, at slot 1 with the counts 2 of 315: seven more
        // 1 bits, leaving (44032, 131072), then the closing bits 1 0.
        PackedCase{"two_zero_bytes", {0x00, 0x00}, {0x02, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
        // A third, 3 of 316: seven more 1 bits, leaving (25216, 131072), then
        // the closing bits 0 1: 24 bits in all, so no padding byte follows.
        PackedCase{"three_zero_bytes_end_on_a_byte_boundary", {0x00, 0x00, 0x00},
                   {0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFD}},
        // Length 3 (slot 257) gives 0010111, distance code 0 gives
        // 1010010001, the close 10.
        PackedCase{"three_spaces", spaces(3), {0x03, 0x00, 0x00, 0x00, 0x2F, 0x48, 0xC0}}),
    case_name);

struct HeaderCase {
  std::size_t size;
  Bytes header;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.size << "_bytes"; }

class PackedHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(PackedHeader, header_holds_the_plain_size_least_significant_byte_first) {
  const HeaderCase& c = GetParam();
  Bytes packed;
  ASSERT_TRUE(pack(random_bytes(c.size, 11), packed).ok());
  ASSERT_GE(packed.size(), 4u);
  EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 4), c.header);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackedHeader,
                         ::testing::Values(HeaderCase{300, {0x2C, 0x01, 0x00, 0x00}},
                                           HeaderCase{1, {0x01, 0x00, 0x00, 0x00}},
                                           HeaderCase{70000, {0x70, 0x11, 0x01, 0x00}}));

TEST(PackRun, empty_input_reports_no_progress) {
  const DriverRun run = run_compress({});
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.out, (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(run.progress.empty());
}

TEST(PackRun, one_byte_reports_progress_once_and_its_sizes) {
  const DriverRun run = run_compress({0x00});
  EXPECT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.progress, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(run.totals, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(run.result.plain_size, 1u);
  EXPECT_EQ(run.result.packed_size, 6u);
}

TEST(PackRun, run_of_one_byte_reports_in_the_first_step_and_past_1024) {
  // A literal (61 bytes read with the look-ahead), then matches of 60:
  // 1081 is the first count past 1024; 2000 does not pass 2048.
  const DriverRun run = run_compress(Bytes(2000, 'x'));
  ASSERT_EQ(run.result.status, Status::ok);
  EXPECT_EQ(run.progress, (std::vector<std::uint64_t>{61, 1081}));
  EXPECT_EQ(run.totals, (std::vector<std::uint64_t>{2000, 2000}));
  EXPECT_EQ(run.result.packed_size, run.out.size());
}

class PackStatistics : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PackStatistics, progress_passes_each_multiple_of_1024_once_and_output_counts_the_header) {
  const std::size_t size = GetParam();
  const Bytes plain = random_bytes(size, static_cast<std::uint32_t>(size));
  const DriverRun run = run_compress(plain);
  ASSERT_EQ(run.result.status, Status::ok);

  const std::vector<std::uint64_t>& counts = run.progress;
  ASSERT_EQ(counts.size(), (size + 1023) / 1024);
  EXPECT_LE(counts[0], 120u);  // the look-ahead and the first step
  for (std::size_t i = 1; i < counts.size(); ++i) {
    EXPECT_GT(counts[i], 1024 * i);
    EXPECT_LE(counts[i], 1024 * i + 60);
  }
  EXPECT_EQ(run.result.plain_size, size);
  EXPECT_EQ(run.result.packed_size, run.out.size());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackStatistics, ::testing::Values(60, 61, 1024, 1025, 5000));

// ------------------------------------------------------------ failures

TEST(PackFailure, failed_write_of_the_header_or_the_coded_bytes_is_a_write_error) {
  const Bytes plain = random_bytes(3000, 8);
  for (const std::size_t capacity : {0u, 3u, 4u, 5u, 100u, 2999u}) {
    MemorySource in(plain);
    FailingSink out(capacity);
    EXPECT_EQ(compress_file(in, out, {}).status, Status::write_error) << "capacity " << capacity;
  }
}

TEST(PackFailure, input_that_changes_size_while_packed_is_reported) {
  const Bytes plain = random_bytes(500, 9);
  for (const std::uint64_t told : {1u, 100u, 499u, 501u, 2000u}) {
    ScriptedSource in(plain, told, std::nullopt, plain.size());
    Bytes packed;
    MemorySink out(packed);
    EXPECT_EQ(compress_file(in, out, {}).status, Status::input_changed) << "told " << told;
  }
  ScriptedSource in(plain, std::uint64_t{1} << 32, std::nullopt, plain.size());
  Bytes packed;
  MemorySink out(packed);
  EXPECT_EQ(compress_file(in, out, {}).status, Status::too_large);
}

// (Packing from a descriptor part-way through a file:
// streams_and_descriptors_test.cpp.)

}  // namespace
}  // namespace vemto::testing
