// SPDX-License-Identifier: MIT
// The arithmetic encoder and decoder against their worked vectors: the
// narrowed intervals, the coded bytes of single values, the deferred bits,
// both renormalisation orders, the decoder's searches, and long
// encode-then-decode runs that must return every value and leave both sides
// with the same model and interval.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "coder/decoder.hpp"
#include "coder/encoder.hpp"
#include "coder/interval.hpp"
#include "coder/model.hpp"
#include "support/case_names.hpp"
#include "support/coder_reference.hpp"
#include "support/model_checks.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {
namespace {

// An encoder on fresh models writing into a byte vector (no header).
struct EncoderRig {
  // The encoder is already built on these models when the body runs; the reset fills in the model
  // it codes with.
  EncoderRig() { models.model_reset(); }

  // encode_finish, then the coded bytes.
  Bytes finish() {
    // Adds the closing bits and pads the last byte with zeros. The flush must come before out is
    // returned, so that the copy holds every coded byte.
    encoder.encode_finish();
    sink.flush();
    return out;
  }

  // Bits handed to put_bit so far.
  std::uint32_t bits_written() const {
    // Deferred bits are not in this count until they are written: after distance 664 on a fresh
    // rig it is still 0 while pending_bits is 10.
    return static_cast<std::uint32_t>(bits.bits_put());
  }

  // Members are built in this order, and each later one is given earlier ones: the sink takes out,
  // the writer takes the sink, the encoder takes the models and the writer. Reordering them would
  // hand over members that are not yet built.
  Bytes out;
  Models models;
  MemorySink sink{out};
  BitWriter bits{sink};
  Encoder encoder{models, bits};
};

// A decoder reading a byte vector (no header). The models are reset after
// decode_start, as the expander does.
struct DecoderRig {
  // Neither decode_start nor model_reset is called here. A test that decodes must call both, in
  // that order; one that only searches slots needs just the reset.
  explicit DecoderRig(Bytes bytes) : in(std::move(bytes)) {}

  // The rig keeps its own bytes, declared ahead of the source that reads them, so a test may pass
  // a temporary.
  Bytes in;
  Models models;
  MemorySource source{in};
  BitReader bits{source};
  Decoder decoder{models, bits};
};

// A coded value: a symbol, or (for is_distance) a distance code.
struct Value {
  // Chooses the model as well as the range: false means a symbol from 0 to 313, true a distance
  // code from 0 to 4095. The coded bits do not record which kind was written, so the decoding side
  // has to ask for the same kind.
  bool is_distance;
  std::uint16_t value;
};

std::string describe(const Value& v) {
  return (v.is_distance ? "distance " : "symbol ") + std::to_string(v.value);
}

// A valid stream of values: every symbol of 256 or more is followed by one
// distance code. Skewed, so that the model's counts and slots move.
std::vector<Value> random_values(std::size_t symbols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // Small results are the likeliest, which favours the first entries of whatever the result
  // indexes. The modulo at each use folds the long tail back into range.
  std::geometric_distribution<int> near(0.01);
  std::uniform_int_distribution<int> any_symbol(0, SYMBOL_COUNT - 1);
  std::uniform_int_distribution<int> any_code(0, WINDOW_SIZE - 1);
  std::uniform_int_distribution<int> dice(0, 9);
  std::vector<Value> values;
  for (std::size_t i = 0; i < symbols; ++i) {
    int symbol;
    // One symbol in ten is drawn evenly from the whole alphabet, two in ten from the 58 symbols
    // 256 to 313, and the rest from 13 letters. The modulo 13 keeps the string's terminating zero
    // from being picked.
    switch (dice(rng)) {
      case 0: symbol = any_symbol(rng); break;
      case 1: case 2: symbol = 256 + near(rng) % 58; break;
      default: symbol = "etaoin shrdlu"[near(rng) % 13]; break;
    }
    values.push_back({false, static_cast<std::uint16_t>(symbol)});
    if (symbol >= 256) {
      // About half the codes are spread evenly over the window and the others cluster near 0, so
      // both wide and narrow distance bands are used.
      const int code = dice(rng) < 5 ? any_code(rng) : near(rng) % WINDOW_SIZE;
      values.push_back({true, static_cast<std::uint16_t>(code)});
    }
  }
  return values;
}

::testing::AssertionResult decoder_interval_ok(const Decoder& d) {
  // What must hold between two decoded values: the code value lies inside the half-open interval,
  // and the interval straddles HALF and is wider than QUARTER. If one of these failed,
  // renormalisation would have stopped too early or the code value would have lost step with the
  // interval.
  const Interval& i = d.interval;
  if (!(i.range_low <= d.code_value && d.code_value < i.range_high && i.range_high <= FULL_RANGE &&
        i.range_low < HALF && HALF < i.range_high && i.range_high - i.range_low > QUARTER)) {
    return ::testing::AssertionFailure() << "interval (" << i.range_low << ", " << i.range_high
                                         << ") with code_value " << d.code_value;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- narrowing

struct NarrowCase {
  const char* name;
  std::uint32_t cum_high, cum_low, total;
  std::uint32_t low, high;
};

class Narrowing : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(Narrowing, full_interval_narrows_to_the_worked_band) {
  const NarrowCase& c = GetParam();
  Interval interval;
  // Inside this namespace testing:: means vemto::testing; GoogleTest's own names need the leading
  // ::, as in ::testing::Values.
  testing::narrow_by_division(interval, c.cum_high, c.cum_low, c.total);
  EXPECT_EQ(interval.range_low, c.low);
  EXPECT_EQ(interval.range_high, c.high);
}

// Cumulative counts fall as the code rises: code c owns the targets from dcum[c + 1] up to but not
// including dcum[c], and dcum[0] is the total.
const auto& dcum = Models::distance_cum;

// Bounds are rounded down. Symbol 0 starts at 131072 * 313 / 314 = 130654.6, hence 130654, and
// symbol 313 ends at 131072 / 314 = 417.4, hence 417. The band of distance 664 contains 65536, the
// middle of the range, which is why coding it defers bits.
INSTANTIATE_TEST_SUITE_P(
    WorkedBands, Narrowing,
    ::testing::Values(NarrowCase{"symbol_0_slot_1", 314, 313, 314, 130654, 131072},
                      NarrowCase{"symbol_313_slot_314", 1, 0, 314, 0, 417},
                      NarrowCase{"distance_0", dcum[0], dcum[1], dcum[0], 130847, 131072},
                      NarrowCase{"distance_4095", dcum[4095], dcum[4096], dcum[0], 0, 9},
                      NarrowCase{"distance_664", dcum[664], dcum[665], dcum[0], 65490, 65540}),
    case_name);

// ---------------------------------------------------------- encoder vectors

struct EncoderVector {
  const char* name;
  // Codes the value on the rig's encoder; an empty function leaves only the closing bits to be
  // checked.
  std::function<void(Encoder&)> code;
  std::uint32_t low, high;  // after the value's renormalisation
  int pending_bits;
  std::uint32_t bits_written;  // by the value, before encode_finish
  Bytes coded;                 // after encode_finish
};

class EncoderVectors : public ::testing::TestWithParam<EncoderVector> {};

TEST_P(EncoderVectors, value_leaves_the_worked_interval_and_coded_bytes) {
  const EncoderVector& v = GetParam();
  EncoderRig rig;
  v.code(rig.encoder);
  EXPECT_EQ(rig.encoder.interval.range_low, v.low);
  EXPECT_EQ(rig.encoder.interval.range_high, v.high);
  EXPECT_EQ(rig.encoder.pending_bits, v.pending_bits);
  EXPECT_EQ(rig.bits_written(), v.bits_written);
  // Must follow the checks above, because finishing writes the closing bits and clears
  // pending_bits.
  EXPECT_EQ(rig.finish(), v.coded);
  EXPECT_EQ(rig.encoder.pending_bits, 0);
}

// Each renormalisation pass doubles the interval. Symbol 0 leaves a width of 418, and eight
// doublings make it 0x1A200, so the low end is 0x20000 - 0x1A200 = 0x5E00 after eight 1 bits; the
// closing 0 1 then gives FF 40. Distance 664 leaves a width of 50 around the middle, and ten
// doublings write nothing. Its closing 0 is followed by eleven 1 bits, ten deferred and one for
// the close, which gives 7F F0.
INSTANTIATE_TEST_SUITE_P(
    FromFreshModels, EncoderVectors,
    ::testing::Values(
        EncoderVector{"finish_alone", [](Encoder&) {}, 0, 0x20000, 0, 0, {0x40}},
        EncoderVector{"symbol_0", [](Encoder& e) { e.encode_symbol(0); }, 0x5E00, 0x20000, 0, 8, {0xFF, 0x40}},
        EncoderVector{"symbol_313", [](Encoder& e) { e.encode_symbol(313); }, 0, 0x1A100, 0, 8, {0x00, 0x40}},
        EncoderVector{"distance_0", [](Encoder& e) { e.encode_distance(0); }, 0x3E00, 0x20000, 0, 9, {0xFF, 0xA0}},
        EncoderVector{"distance_4095", [](Encoder& e) { e.encode_distance(4095); }, 0, 0x12000, 0, 13,
                      {0x00, 0x02}},
        EncoderVector{"distance_664_defers_ten_bits", [](Encoder& e) { e.encode_distance(664); }, 0x4800,
                      0x11000, 10, 0, {0x7F, 0xF0}}),
    case_name);

TEST(Encoder, symbol_313_is_counted_after_it_is_coded_and_moves_to_slot_1) {
  EncoderRig rig;
  rig.encoder.encode_symbol(313);
  // Symbol 313 now has the highest count, so it trades places with symbol 0 and takes slot 1. The
  // total in slot_cum[0] grows from 314 to 315.
  EXPECT_EQ(rig.models.symbol_to_slot[313], 1);
  EXPECT_EQ(rig.models.symbol_to_slot[0], 314);
  EXPECT_EQ(rig.models.slot_cum[0], 315);
}

TEST(Encoder, distance_codes_leave_the_symbol_model_alone) {
  EncoderRig rig;
  // A full copy, taken before any coding. Distances are coded from the table shared by all Models,
  // so no count should change here.
  const Models before = rig.models;
  for (const int code : {0, 664, 4095}) rig.encoder.encode_distance(static_cast<std::uint16_t>(code));
  EXPECT_EQ(rig.models.slot_cum, before.slot_cum);
  EXPECT_EQ(rig.models.symbol_to_slot, before.symbol_to_slot);
}

struct FinishCase {
  std::uint32_t low;
  int pending;
  Bytes coded;
};

// These cases have no name member, so the general printer in case_names.hpp does not accept them
// and they need their own.
void PrintTo(const FinishCase& c, std::ostream* os) { *os << "low_" << c.low << "_pending_" << c.pending; }

class EncodeFinish : public ::testing::TestWithParam<FinishCase> {};

TEST_P(EncodeFinish, closing_bit_is_0_below_quarter_and_1_from_quarter_on) {
  const FinishCase& c = GetParam();
  EncoderRig rig;
  // Sets the state directly, without coding a value. With the high end at FULL_RANGE, the closing
  // bit depends on the low end alone.
  rig.encoder.interval = {c.low, FULL_RANGE};
  rig.encoder.pending_bits = c.pending;
  EXPECT_EQ(rig.finish(), c.coded);
}

// The closing pair has to name a quarter that lies wholly inside the interval, so that the bits
// read after it cannot matter. 0 1 names 0x8000 to 0x10000, which fits when low is at most 0x8000;
// 1 0 names 0x10000 to 0x18000. At exactly 0x8000 both fit and the encoder takes 1. Pending bits
// lengthen the second half of the pair, so pending + 2 bits are written.
INSTANTIATE_TEST_SUITE_P(Intervals, EncodeFinish,
                         ::testing::Values(FinishCase{0, 0, {0x40}},         // 0 1
                                           FinishCase{0x7FFF, 0, {0x40}},    // 0 1
                                           FinishCase{0x8000, 0, {0x80}},    // 1 0
                                           FinishCase{0xFFFF, 0, {0x80}},    // 1 0
                                           FinishCase{0x7FFF, 2, {0x70}},    // 0 1 1 1
                                           FinishCase{0x8000, 2, {0x80}},    // 1 0 0 0
                                           FinishCase{0, 6, {0x7F}},         // 0 and seven 1 bits: no padding
                                           FinishCase{0, 7, {0x7F, 0x80}}));  // 0 and eight 1 bits

struct PendingCase {
  int bit;
  int pending;
  std::uint16_t out_byte;  // the bits collected, from the top
  std::uint16_t out_mask;  // the next bit to fill
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << "bit_" << c.bit << "_pending_" << c.pending; }

class EmitWithPending : public ::testing::TestWithParam<PendingCase> {};

TEST_P(EmitWithPending, writes_the_bit_then_one_opposite_bit_per_pending_bit) {
  const PendingCase& c = GetParam();
  EncoderRig rig;
  rig.encoder.pending_bits = c.pending;
  rig.encoder.emit_with_pending(c.bit);
  // Every case writes fewer than eight bits, so they are all still in the writer's unfinished byte
  // and can be read there.
  EXPECT_EQ(rig.bits.out_byte(), c.out_byte);
  EXPECT_EQ(rig.bits.out_mask(), c.out_mask);
  EXPECT_EQ(rig.encoder.pending_bits, 0);
}

// The mask starts at 128 and halves with each bit: four bits leave 8, one bit leaves 64. In the
// last case the byte stays 0, and only the mask shows that a bit was written.
INSTANTIATE_TEST_SUITE_P(Bits, EmitWithPending,
                         ::testing::Values(PendingCase{1, 3, 0x80, 8},   // 1 0 0 0
                                           PendingCase{1, 0, 0x80, 64},  // 1
                                           PendingCase{0, 3, 0x70, 8},   // 0 1 1 1
                                           PendingCase{0, 0, 0x00, 64}));

// ------------------------------------------------------------ decoder cases

struct FirstBitsCase {
  const char* name;
  Bytes stream;
  std::uint32_t code_value;
  // The code value scaled to the model's total of 314: 0 maps to count 0 and 0x1FFFF to 313.
  std::uint16_t target;  // the target count this code_value gives on a fresh model
  int slot;
  int symbol;
};

class FirstSeventeenBits : public ::testing::TestWithParam<FirstBitsCase> {};

TEST_P(FirstSeventeenBits, decode_to_the_worked_symbol_on_a_fresh_model) {
  const FirstBitsCase& c = GetParam();
  DecoderRig rig(c.stream);
  rig.decoder.decode_start();
  rig.models.model_reset();
  EXPECT_EQ(rig.decoder.code_value, c.code_value);
  // Searched before decode_symbol, which counts the symbol and so moves the bands this slot is
  // worked out from.
  EXPECT_EQ(testing::find_slot(rig.decoder, c.target).slot, c.slot);
  EXPECT_EQ(rig.decoder.decode_symbol(), c.symbol);
  EXPECT_EQ(rig.models.symbol_to_slot[c.symbol], 1);  // counted after it was read
}

INSTANTIATE_TEST_SUITE_P(Streams, FirstSeventeenBits,
                         ::testing::Values(FirstBitsCase{"all_zero", Bytes(8, 0x00), 0, 0, 314, 313},
                                           FirstBitsCase{"all_one", Bytes(8, 0xFF), 0x1FFFF, 313, 1, 0}),
                         case_name);

// The search needs only the models, so the stream is empty and decode_start is not called.
TEST(Decoder, find_slot_returns_the_slot_whose_band_holds_the_target) {
  DecoderRig rig({});
  rig.models.model_reset();
  // Fresh: slot s owns [314 - s, 315 - s).
  for (int target = 0; target < 314; ++target) {
    ASSERT_EQ(testing::find_slot(rig.decoder, static_cast<std::uint16_t>(target)).slot, 314 - target) << target;
  }
  // After counting symbol 0 a hundred times slot 1 owns [313, 413).
  for (int k = 0; k < 100; ++k) rig.models.model_update(1);
  EXPECT_EQ(testing::find_slot(rig.decoder, 412).slot, 1);
  EXPECT_EQ(testing::find_slot(rig.decoder, 313).slot, 1);
  // Counting slot 1 stretches only its own band upwards. The bands below 313 stay where they were,
  // so 312 still belongs to slot 2.
  EXPECT_EQ(testing::find_slot(rig.decoder, 312).slot, 2);
  EXPECT_EQ(testing::find_slot(rig.decoder, 0).slot, 314);
}

TEST(Decoder, find_distance_returns_the_code_whose_band_holds_the_target) {
  EXPECT_EQ(Decoder::find_distance(0).code, 4095);
  EXPECT_EQ(Decoder::find_distance(dcum[1]).code, 0);
  EXPECT_EQ(Decoder::find_distance(dcum[0] - 1).code, 0);
  for (int code = 0; code < WINDOW_SIZE; ++code) {
    // Both ends of every band are tried, since a search that is off by one would fail exactly
    // there. The bottom belongs to the code, while dcum[code] already belongs to the code before
    // it, hence the - 1.
    ASSERT_EQ(Decoder::find_distance(dcum[code + 1]).code, code) << "bottom of band " << code;
    ASSERT_EQ(Decoder::find_distance(static_cast<std::uint16_t>(dcum[code] - 1)).code, code) << "top of band " << code;
  }
}

// Renormalisation on a decoder reading an empty stream: every bit it pulls
// is a 1 from past the end, so bits_past_end counts the passes.
struct RenormCase {
  const char* name;
  std::uint32_t low, high, code_value;
  std::uint32_t passes;
  std::uint32_t code_value_after;
};

class DecoderRenormalisation : public ::testing::TestWithParam<RenormCase> {};

TEST_P(DecoderRenormalisation, makes_the_worked_passes_and_ends_on_the_full_interval) {
  const RenormCase& c = GetParam();
  DecoderRig rig({});
  rig.decoder.interval = {c.low, c.high};
  rig.decoder.code_value = c.code_value;
  rig.decoder.renormalise();
  // Each pass pulls one bit, and on an empty stream each of them comes from past the end.
  EXPECT_EQ(rig.bits.bits_past_end(), c.passes);
  EXPECT_EQ(rig.decoder.interval.range_low, 0u);
  EXPECT_EQ(rig.decoder.interval.range_high, FULL_RANGE);
  EXPECT_EQ(rig.decoder.code_value, c.code_value_after);

  // The encoder's order makes as many passes from the same interval and
  // stops on the same one.
  EncoderRig encoder;
  encoder.encoder.interval = {c.low, c.high};
  encoder.encoder.renormalise();
  // An encoder pass either writes one bit or defers one, so the sum of the two counts its passes.
  EXPECT_EQ(encoder.bits_written() + static_cast<std::uint32_t>(encoder.encoder.pending_bits), c.passes);
  EXPECT_EQ(encoder.encoder.interval.range_low, 0u);
  EXPECT_EQ(encoder.encoder.interval.range_high, FULL_RANGE);
}

// Each pass doubles the width and shifts a 1 into the code value's offset from the low end. A
// width of 0x4000 needs three passes to reach 0x20000: offset 0 becomes 7, and offset 0x3FFF
// becomes 0x3FFF * 8 + 7 = 0x1FFFF. A width of 1 needs 17 passes, which replace every bit of the
// code value, so all those cases end on 0x1FFFF.
INSTANTIATE_TEST_SUITE_P(
    Intervals, DecoderRenormalisation,
    ::testing::Values(RenormCase{"quarter_below_half_bottom", 0xC000, 0x10000, 0xC000, 3, 0x7},
                      RenormCase{"quarter_below_half_top", 0xC000, 0x10000, 0xFFFF, 3, 0x1FFFF},
                      RenormCase{"one_unit_at_0", 0, 1, 0, 17, 0x1FFFF},
                      RenormCase{"one_unit_at_1", 1, 2, 1, 17, 0x1FFFF},
                      RenormCase{"one_unit_below_quarter", 0x7FFF, 0x8000, 0x7FFF, 17, 0x1FFFF},
                      RenormCase{"one_unit_at_quarter", 0x8000, 0x8001, 0x8000, 17, 0x1FFFF},
                      RenormCase{"one_unit_below_half", 0xFFFF, 0x10000, 0xFFFF, 17, 0x1FFFF},
                      RenormCase{"one_unit_at_half", 0x10000, 0x10001, 0x10000, 17, 0x1FFFF},
                      RenormCase{"one_unit_at_top", 0x1FFFF, 0x20000, 0x1FFFF, 17, 0x1FFFF}),
    case_name);

TEST(EncoderRenormalisation, quarter_below_half_writes_0_1_1) {
  EncoderRig rig;
  rig.encoder.interval = {0xC000, 0x10000};
  rig.encoder.renormalise();
  EXPECT_EQ(rig.bits_written(), 3u);
  // The bits 0 1 1 from the top of the byte. The interval ends at HALF, so the first pass can
  // settle on 0 at once and nothing is deferred.
  EXPECT_EQ(rig.bits.out_byte(), 0x60);
  EXPECT_EQ(rig.encoder.pending_bits, 0);
}

// ----------------------------------------------------------- round trips

// Codes `values`, then decodes them from the coded bytes followed by
// `continuation`; checks each value, the decoder's invariants, and that both
// sides end with the same model and interval.
void expect_round_trip(const std::vector<Value>& values, const Bytes& continuation) {
  EncoderRig enc;
  for (const Value& v : values) {
    if (v.is_distance) {
      enc.encoder.encode_distance(v.value);
    } else {
      enc.encoder.encode_symbol(v.value);
    }
  }
  const Interval last_interval = enc.encoder.interval;
  // Taken before finish, which clears pending_bits. The 2 stands for the closing bit and the one
  // opposite bit that finishing adds to those pending. For symbol 0 alone this is 8 + 2 + 0 = 10
  // bits, so two bytes.
  const std::uint32_t coded_bits = enc.bits_written() + 2 + static_cast<std::uint32_t>(enc.encoder.pending_bits);
  Bytes stream = enc.finish();
  ASSERT_EQ(stream.size(), (coded_bits + 7) / 8);
  const std::size_t coded_size = stream.size();
  stream.insert(stream.end(), continuation.begin(), continuation.end());

  DecoderRig dec(stream);
  dec.decoder.decode_start();
  dec.models.model_reset();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    // The kind comes from the expected value, not from the last decoded symbol, so a list may
    // leave out the distance code after a symbol of 256 or more.
    const int got = v.is_distance ? dec.decoder.decode_distance() : dec.decoder.decode_symbol();
    ASSERT_EQ(got, v.value) << "value " << i << ", " << describe(v);
    ASSERT_TRUE(decoder_interval_ok(dec.decoder)) << "after value " << i;
  }
  // The decoder learns the model only from what it decodes, so equal tables show that both sides
  // counted the same symbols in the same order.
  EXPECT_EQ(dec.models.symbol_to_slot, enc.models.symbol_to_slot);
  EXPECT_EQ(dec.models.slot_to_symbol, enc.models.slot_to_symbol);
  EXPECT_EQ(dec.models.slot_freq, enc.models.slot_freq);
  EXPECT_EQ(dec.models.slot_cum, enc.models.slot_cum);
  EXPECT_EQ(dec.decoder.interval.range_low, last_interval.range_low);
  EXPECT_EQ(dec.decoder.interval.range_high, last_interval.range_high);
  if (continuation.empty()) {
    // The decoder takes exactly 15 bits beyond the coded ones: the padding
    // zeros of the last byte, then 1 bits from past the end.
    EXPECT_EQ(8 * coded_size + dec.bits.bits_past_end(), coded_bits + 15);
  }
}

struct RoundTripCase {
  const char* name;
  std::size_t symbols;
  std::uint32_t seed;
  Bytes continuation;
};

class CoderRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CoderRoundTrip, decoder_returns_every_value_whatever_follows_the_stream) {
  const RoundTripCase& c = GetParam();
  expect_round_trip(random_values(c.symbols, c.seed), c.continuation);
}

// The decoder looks 15 bits beyond the coded ones, so four following bytes already supply
// everything it reads there. Zeros, ones and random bytes must all leave the decoded values
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CoderRoundTrip,
    ::testing::Values(RoundTripCase{"one_symbol", 1, 1, {}},
                      RoundTripCase{"short", 7, 2, {}},
                      RoundTripCase{"long_past_several_halvings", 120000, 3, {}},
                      RoundTripCase{"followed_by_zero_bytes", 5000, 4, Bytes(4, 0x00)},
                      RoundTripCase{"followed_by_one_bytes", 5000, 5, Bytes(4, 0xFF)},
                      RoundTripCase{"followed_by_random_bytes", 5000, 6, random_bytes(64, 6)}),
    case_name);

TEST(CoderRoundTrip, every_symbol_and_the_extreme_distance_codes_come_back) {
  std::vector<Value> values;
  for (int symbol = 0; symbol < SYMBOL_COUNT; ++symbol) {
    values.push_back({false, static_cast<std::uint16_t>(symbol)});
    if (symbol >= 256) {
      for (const int code : {0, 1, 664, 4035, 4094, 4095}) values.push_back({true, static_cast<std::uint16_t>(code)});
    }
  }
  // The second pass runs backwards over a model the first pass has reordered, and it adds no
  // distance codes.
  for (int symbol = SYMBOL_COUNT - 1; symbol >= 0; --symbol) values.push_back({false, static_cast<std::uint16_t>(symbol)});
  expect_round_trip(values, {});
}

TEST(Decoder, random_bytes_decode_into_valid_symbols_and_distance_codes) {
  for (const std::size_t size : {0u, 1u, 2u, 3u, 16u, 100u, 1000u, 5000u}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      // The seed differs for each size and round, which gives the nonempty streams different data.
      DecoderRig rig(random_bytes(size, seed * 977 + static_cast<std::uint32_t>(size)));
      rig.decoder.decode_start();
      rig.models.model_reset();
      // 3000 steps run well past the end of the short streams, so this also covers decoding from
      // nothing but the 1 bits supplied there.
      for (int step = 0; step < 3000; ++step) {
        const int symbol = rig.decoder.decode_symbol();
        ASSERT_GE(symbol, 0);
        ASSERT_LT(symbol, SYMBOL_COUNT);
        if (symbol >= 256) {
          const int code = rig.decoder.decode_distance();
          ASSERT_GE(code, 0);
          ASSERT_LT(code, WINDOW_SIZE);
        }
        ASSERT_TRUE(decoder_interval_ok(rig.decoder)) << "size " << size << " step " << step;
      }
      ASSERT_TRUE(model_invariants_hold(rig.models)) << "size " << size;
    }
  }
}

}  // namespace
}  // namespace vemto::testing
