// SPDX-License-Identifier: MIT
// The fast paths of the codec against plain versions that take one step at
// a time, written here straight from the algorithms they replace: several
// bits per call against one bit per call, the renormalisation's passes at
// once against the pass-by-pass loop, division through a reciprocal against
// division, the searches of the decoder against bisection, the expander's
// flat window and wide copies against a ring copied a byte at a time, and
// the match finder's walks against a byte-by-byte walk. Each
// fast path must leave exactly the state, and write exactly the bits, of
// its plain version, on inputs chosen to reach the corners.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/bit_stream.hpp"
#include "bitstream/byte_stream.hpp"
#include "coder/stream_end.hpp"
#include "coder/decoder.hpp"
#include "coder/encoder.hpp"
#include "coder/model.hpp"
#include "driver/expand.hpp"
#include "matcher/match_finder.hpp"
#include "support/coder_reference.hpp"
#include "support/driver_support.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {
namespace {

using Random = XorshiftRandom<7>;

// --- bits --------------------------------------------------------------------

TEST(FastBits, put_bits_and_put_run_write_what_put_bit_writes) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    Random random(seed);
    Bytes fast_bytes;
    Bytes plain_bytes;
    MemorySink fast_sink(fast_bytes);
    MemorySink plain_sink(plain_bytes);
    BitWriter fast(fast_sink);
    BitWriter plain(plain_sink);
    for (int call = 0; call < 2000; ++call) {
      if (random.below(4) == 0) {
        const int bit = static_cast<int>(random.below(2));
        const std::uint32_t count = random.below(5) == 0 ? random.below(100) : random.below(10);
        fast.put_run(bit, count);
        for (std::uint32_t i = 0; i < count; ++i) plain.put_bit(bit);
      } else {
        const int count = static_cast<int>(random.below(25));
        const std::uint32_t bits = random.below(1u << 30);
        fast.put_bits(bits, count);
        for (int i = count - 1; i >= 0; --i) plain.put_bit((bits >> i) & 1);
      }
      ASSERT_EQ(fast.bits_put(), plain.bits_put()) << "call " << call;
      ASSERT_EQ(fast.out_byte(), plain.out_byte()) << "call " << call;
      ASSERT_EQ(fast.packed_size, plain.packed_size) << "call " << call;
    }
    fast.flush_bits();
    plain.flush_bits();
    fast_sink.flush();
    plain_sink.flush();
    EXPECT_EQ(fast_bytes, plain_bytes) << "seed " << seed;
  }
}

// The reader one bit at a time: a byte is read when the first of its bits
// is needed, and each bit is counted as it is handed out.
struct BitAtATimeReader {
  ByteSource& source;
  int byte = 0;
  int mask = 0;  // the next bit of byte; 0 when none is left
  std::uint64_t bits_taken = 0;
  std::uint64_t bytes_taken = 0;
  std::uint64_t recent_bytes = 0;
  std::uint32_t bits_past_end = 0;

  std::uint32_t get_bit() {
    if (mask == 0) {
      byte = source.read_byte();
      mask = 128;
      if (byte >= 0) {
        ++bytes_taken;
        recent_bytes = recent_bytes << 8 | static_cast<std::uint64_t>(byte);
      }
    }
    ++bits_taken;
    const bool one = byte < 0 || (byte & mask) != 0;
    if (byte < 0) ++bits_past_end;
    mask >>= 1;
    return one ? 1 : 0;
  }
};

// Hands out `bytes` in pieces of the given sizes, in turn, then ends, or
// fails in place of the fill after `fails_after` pieces.
class PieceSource final : public ByteSource {
 public:
  PieceSource(const Bytes& bytes, std::vector<std::size_t> pieces, std::optional<std::size_t> fails_after)
      : bytes_(bytes), pieces_(std::move(pieces)), fails_after_(fails_after) {}
  std::optional<std::uint64_t> measure() const override { return bytes_.size(); }

 private:
  bool fill() override {
    if (fails_after_ && fills_ == *fails_after_) {
      failed_ = true;
      return false;
    }
    if (served_ == bytes_.size()) return false;
    const std::size_t end = std::min(bytes_.size(), served_ + pieces_[fills_++ % pieces_.size()]);
    cur_ = bytes_.data() + served_;
    end_ = bytes_.data() + end;
    served_ = end;
    return true;
  }
  const Bytes& bytes_;
  std::vector<std::size_t> pieces_;
  std::optional<std::size_t> fails_after_;
  std::size_t fills_ = 0;
  std::size_t served_ = 0;
};

// The reader against the one-bit-at-a-time reader: the same bits, the same
// counts after every call, the source read just as far (a fill, its end and
// its failure come at the same call), and once the unread bytes are handed
// back the source stands where the other one does.
void read_side_by_side(const Bytes& bytes, const std::vector<std::size_t>& pieces,
                       std::optional<std::size_t> fails_after, Random& random, int calls) {
  PieceSource fast_source(bytes, pieces, fails_after);
  PieceSource plain_source(bytes, pieces, fails_after);
  BitReader fast(fast_source);
  BitAtATimeReader plain{plain_source};
  const int hand_back_at = static_cast<int>(random.below(static_cast<std::uint32_t>(calls) + 1));
  for (int call = 0; call < calls; ++call) {
    const int count = static_cast<int>(random.below(4) == 0 ? random.below(3) : random.below(25));
    std::uint32_t expected = 0;
    for (int i = 0; i < count; ++i) expected = expected << 1 | plain.get_bit();
    ASSERT_EQ(fast.get_bits(count), expected) << "call " << call;
    ASSERT_EQ(fast.bits_taken(), plain.bits_taken) << "call " << call;
    ASSERT_EQ(fast.bits_past_end(), plain.bits_past_end) << "call " << call;
    ASSERT_EQ(fast.bytes_taken(), plain.bytes_taken) << "call " << call;
    ASSERT_EQ(fast.recent_bytes(), plain.recent_bytes) << "call " << call;
    ASSERT_EQ(fast_source.failed(), plain_source.failed()) << "call " << call;
    ASSERT_EQ(fast_source.exhausted(), plain_source.exhausted()) << "call " << call;
    ASSERT_LE(fast.unread_bytes(), 7u) << "call " << call;
    ASSERT_EQ(fast_source.consumed(), plain_source.consumed() + fast.unread_bytes()) << "call " << call;
    if (call == hand_back_at) break;
  }
  fast.hand_back_unread();
  EXPECT_EQ(fast.unread_bytes(), 0u);
  EXPECT_EQ(fast.bytes_taken(), plain.bytes_taken);
  EXPECT_EQ(fast.recent_bytes(), plain.recent_bytes);
  EXPECT_EQ(fast_source.consumed(), plain_source.consumed());
  // What the end check reads next.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast_source.read_byte(), plain_source.read_byte());
  EXPECT_EQ(fast_source.failed(), plain_source.failed());
}

TEST(FastBits, get_bits_reads_and_counts_what_get_bit_reads_for_sources_that_end_or_fail_anywhere) {
  // Short streams in pieces of 1 to 11 bytes, so that calls fall on both
  // sides of eight bytes at hand, ending or failing after every piece.
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Random random(seed);
    const Bytes bytes = random_bytes(random.below(60), static_cast<std::uint32_t>(seed));
    std::vector<std::size_t> pieces;
    for (int i = 0; i < 7; ++i) pieces.push_back(1 + random.below(seed % 3 == 0 ? 3 : 11));
    for (std::size_t fails_after = 0; fails_after <= bytes.size() + 1; ++fails_after) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", failing after piece " + std::to_string(fails_after));
      read_side_by_side(bytes, pieces, fails_after, random, 60);
      if (::testing::Test::HasFatalFailure()) return;
    }
    SCOPED_TRACE("seed " + std::to_string(seed) + ", ending");
    read_side_by_side(bytes, pieces, std::nullopt, random, 60);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Long streams, mostly read eight bytes at a time.
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    Random random(seed + 100);
    const Bytes bytes = random_bytes(3000 + random.below(3000), static_cast<std::uint32_t>(seed));
    read_side_by_side(bytes, {4096, 1 + random.below(16), 700}, std::nullopt, random, 4000);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// --- renormalisation -----------------------------------------------------------

// The encoder's renormalisation one pass at a time, as the format defines it.
struct PassByPassEncoder {
  Models& models;
  BitWriter& bits;
  Interval interval;
  std::int32_t pending_bits = 0;

  void emit_with_pending(int bit) {
    bits.put_bit(bit);
    for (; pending_bits > 0; --pending_bits) bits.put_bit(!bit);
  }
  void renormalise() {
    for (;;) {
      if (interval.range_high <= HALF) {
        emit_with_pending(0);
      } else if (interval.range_low >= HALF) {
        emit_with_pending(1);
        interval.range_low -= HALF;
        interval.range_high -= HALF;
      } else if (interval.range_low >= QUARTER && interval.range_high <= THREE_QUARTERS) {
        ++pending_bits;
        interval.range_low -= QUARTER;
        interval.range_high -= QUARTER;
      } else {
        return;
      }
      interval.range_low <<= 1;
      interval.range_high <<= 1;
    }
  }
  void encode_symbol(std::uint16_t symbol) {
    const int slot = models.symbol_to_slot[symbol];
    testing::narrow_by_division(interval, models.slot_cum[slot - 1], models.slot_cum[slot], models.slot_cum[0]);
    renormalise();
    models.model_update(slot);
  }
  void encode_distance(std::uint16_t code) {
    testing::narrow_by_division(interval, Models::distance_cum[code], Models::distance_cum[code + 1], Models::distance_cum[0]);
    renormalise();
  }
  void encode_finish() {
    ++pending_bits;
    emit_with_pending(interval.range_low < QUARTER ? 0 : 1);
    bits.flush_bits();
  }
};

// The smallest s in 1..count - 1 with cum[s] <= target (count when there is
// none), in a table that falls: the plain version of the decoder's searches.
int bisect(const std::uint16_t* cum, int count, std::uint16_t target) {
  int lo = 1;
  int hi = count;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (cum[mid] > target) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The decoder's one pass at a time, in its own order of tests.
struct PassByPassDecoder {
  Models& models;
  BitReader& bits;
  Interval interval;
  std::uint32_t code_value = 0;

  void renormalise() {
    for (;;) {
      if (interval.range_low >= HALF) {
        code_value -= HALF;
        interval.range_low -= HALF;
        interval.range_high -= HALF;
      } else if (interval.range_low >= QUARTER && interval.range_high <= THREE_QUARTERS) {
        code_value -= QUARTER;
        interval.range_low -= QUARTER;
        interval.range_high -= QUARTER;
      } else if (interval.range_high > HALF) {
        return;
      }
      interval.range_low <<= 1;
      interval.range_high <<= 1;
      code_value = 2 * code_value + static_cast<std::uint32_t>(bits.get_bit());
    }
  }
  int find(const std::uint16_t* cum, int count, std::uint32_t target) const {
    return bisect(cum, count, static_cast<std::uint16_t>(target));
  }
  std::uint32_t target(std::uint32_t total) const {
    return ((code_value - interval.range_low + 1) * total - 1) / (interval.range_high - interval.range_low);
  }
  int decode_symbol() {
    const int slot = find(models.slot_cum.data(), SYMBOL_COUNT, target(models.slot_cum[0]));
    testing::narrow_by_division(interval, models.slot_cum[slot - 1], models.slot_cum[slot], models.slot_cum[0]);
    renormalise();
    const int symbol = models.slot_to_symbol[slot];
    models.model_update(slot);
    return symbol;
  }
  int decode_distance() {
    const int code = find(Models::distance_cum.data(), WINDOW_SIZE, target(Models::distance_cum[0])) - 1;
    testing::narrow_by_division(interval, Models::distance_cum[code], Models::distance_cum[code + 1], Models::distance_cum[0]);
    renormalise();
    return code;
  }
};

struct Value {
  std::uint16_t symbol;
  std::uint16_t distance_code;
};

// Streams that reach the renormalisation's corners: many equal symbols
// (narrow bands, long settled runs), rare symbols (wide bands), distances at
// both ends of the model, and distance codes around HALF that straddle the
// middle and pile up deferred bits.
std::vector<Value> stream(std::uint64_t seed) {
  Random random(seed);
  std::vector<Value> values;
  const int kind = static_cast<int>(seed % 4);
  for (int i = 0; i < 6000; ++i) {
    std::uint16_t symbol;
    if (kind == 0) {
      symbol = static_cast<std::uint16_t>(random.below(SYMBOL_COUNT));
    } else if (kind == 1) {
      symbol = static_cast<std::uint16_t>(random.below(50) == 0 ? random.below(SYMBOL_COUNT) : 'e');
    } else {
      symbol = static_cast<std::uint16_t>(random.below(3) == 0 ? 256 + random.below(58) : random.below(256));
    }
    std::uint16_t code = 0;
    if (symbol >= 256) {
      const std::uint32_t pick = random.below(4);
      code = static_cast<std::uint16_t>(pick == 0   ? random.below(8)
                                        : pick == 1 ? 4088 + random.below(8)
                                        : pick == 2 ? 660 + random.below(10)
                                                    : random.below(WINDOW_SIZE));
    }
    values.push_back({symbol, code});
  }
  return values;
}

TEST(FastRenormalisation, encoder_writes_the_bits_and_leaves_the_state_of_the_pass_by_pass_loop) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const std::vector<Value> values = stream(seed);
    auto fast_models = std::make_unique<Models>();
    auto plain_models = std::make_unique<Models>();
    fast_models->model_reset();
    plain_models->model_reset();
    Bytes fast_bytes;
    Bytes plain_bytes;
    MemorySink fast_sink(fast_bytes);
    MemorySink plain_sink(plain_bytes);
    BitWriter fast_bits(fast_sink);
    BitWriter plain_bits(plain_sink);
    Encoder fast(*fast_models, fast_bits);
    PassByPassEncoder plain{*plain_models, plain_bits, {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
      fast.encode_symbol(values[i].symbol);
      plain.encode_symbol(values[i].symbol);
      if (values[i].symbol >= 256) {
        fast.encode_distance(values[i].distance_code);
        plain.encode_distance(values[i].distance_code);
      }
      ASSERT_EQ(fast.interval.range_low, plain.interval.range_low) << "value " << i;
      ASSERT_EQ(fast.interval.range_high, plain.interval.range_high) << "value " << i;
      ASSERT_EQ(fast.pending_bits, plain.pending_bits) << "value " << i;
      ASSERT_EQ(fast_bits.bits_put(), plain_bits.bits_put()) << "value " << i;
    }
    fast.encode_finish();
    plain.encode_finish();
    fast_sink.flush();
    plain_sink.flush();
    EXPECT_EQ(fast_bytes, plain_bytes) << "seed " << seed;
  }
}

Bytes encoded(const std::vector<Value>& values) {
  Bytes coded;
  auto models = std::make_unique<Models>();
  models->model_reset();
  MemorySink sink(coded);
  BitWriter bits(sink);
  Encoder encoder(*models, bits);
  for (const Value& v : values) {
    encoder.encode_symbol(v.symbol);
    if (v.symbol >= 256) encoder.encode_distance(v.distance_code);
  }
  encoder.encode_finish();
  sink.flush();
  return coded;
}

// Decodes `input` with the decoder and the pass-by-pass one side by side for
// as many steps as `values` has, checking their states after every step,
// and the symbols against `values` when `coded` says the input holds them.
// Counts in `halvings` the steps at which the counts were halved.
void decode_side_by_side(const Bytes& input, const std::vector<Value>& values, bool coded, int& halvings) {
  auto fast_models = std::make_unique<Models>();
  auto plain_models = std::make_unique<Models>();
  MemorySource fast_source(input);
  MemorySource plain_source(input);
  BitReader fast_bits(fast_source);
  BitReader plain_bits(plain_source);
  Decoder fast(*fast_models, fast_bits);
  PassByPassDecoder plain{*plain_models, plain_bits, {}};
  fast.decode_start();
  for (int i = 0; i < CODE_BITS; ++i) plain.code_value = 2 * plain.code_value + plain_bits.get_bit();
  fast_models->model_reset();
  plain_models->model_reset();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t total_before = plain_models->slot_cum[0];
    const int symbol = fast.decode_symbol();
    ASSERT_EQ(symbol, plain.decode_symbol()) << "value " << i;
    if (coded) {
      ASSERT_EQ(symbol, values[i].symbol) << "value " << i;
    }
    if (plain_models->slot_cum[0] < total_before) ++halvings;
    if (symbol >= 256) {
      ASSERT_EQ(fast.decode_distance(), plain.decode_distance()) << "value " << i;
    }
    ASSERT_EQ(fast.interval.range_low, plain.interval.range_low) << "value " << i;
    ASSERT_EQ(fast.interval.range_high, plain.interval.range_high) << "value " << i;
    ASSERT_EQ(fast.code_value, plain.code_value) << "value " << i;
    ASSERT_EQ(fast_bits.bits_past_end(), plain_bits.bits_past_end()) << "value " << i;
  }
}

TEST(FastRenormalisation, decoder_takes_the_bits_and_leaves_the_state_of_the_pass_by_pass_loop) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    const std::vector<Value> values = stream(seed);
    // A stream that the encoder wrote, and random bytes that it did not.
    const Bytes coded = encoded(values);
    int halvings = 0;
    decode_side_by_side(coded, values, true, halvings);
    decode_side_by_side(random_bytes(coded.size() / 2, static_cast<std::uint32_t>(seed)), values, false, halvings);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(FastRenormalisation, decoder_follows_the_total_and_its_reciprocal_through_halvings) {
  // Long enough for several halvings of the counts, after which the
  // decoder's own count of the total must take the halved one.
  Random random(77);
  std::vector<Value> values;
  for (int i = 0; i < 120000; ++i) {
    const auto symbol = static_cast<std::uint16_t>(random.below(4) == 0 ? random.below(SYMBOL_COUNT) : random.below(30));
    values.push_back({symbol, static_cast<std::uint16_t>(symbol >= 256 ? random.below(WINDOW_SIZE) : 0)});
  }
  int halvings = 0;
  decode_side_by_side(encoded(values), values, true, halvings);
  EXPECT_GE(halvings, 3);
}

// --- division ----------------------------------------------------------------------

// Every reciprocal lies where the argument in interval.hpp needs it: m * d =
// 2^64 + e with 0 <= e < 2^16 * d, worked out on 32-bit halves.
TEST(FastDivision, every_total_has_a_reciprocal_within_the_bounds_of_exactness) {
  for (std::uint32_t d = 256; d < 32768; ++d) {
    const std::uint64_t m = reciprocal(d);
    const std::uint64_t low = (m & 0xFFFFFFFFu) * d;
    const std::uint64_t high = (m >> 32) * d + (low >> 32);  // m * d = high * 2^32 + (low mod 2^32)
    ASSERT_EQ(high, std::uint64_t{1} << 32) << "total " << d;
    ASSERT_LT(low & 0xFFFFFFFFu, std::uint64_t{d} << 16) << "total " << d;
  }
}

TEST(FastDivision, divide_by_reciprocal_equals_division_for_every_total) {
  Random random(3);
  for (std::uint32_t d = 256; d < 32768; ++d) {
    const std::uint64_t m = reciprocal(d);
    const auto check = [&](std::uint64_t x) {
      if (x > 0xFFFFFFFFu) return;
      const auto x32 = static_cast<std::uint32_t>(x);
      ASSERT_EQ(divide(x32, m), x32 / d) << x32 << " / " << d;
    };
    // Around the multiples of d at the bottom, at random and at the top of
    // the range, where a quotient would first come out one too high.
    for (std::uint64_t k = 0; k < 40; ++k) {
      for (const std::uint64_t x : {k * d, k * d + d - 1}) check(x);
    }
    const std::uint64_t top = 0xFFFFFFFFull / d;
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t k = top - static_cast<std::uint64_t>(i);
      for (const std::uint64_t x : {k * d, k * d + d - 1, k * d - 1}) check(x);
      const std::uint64_t r = random.below(static_cast<std::uint32_t>(top)) + 1;
      for (const std::uint64_t x : {r * d - 1, r * d, r * d + random.below(d)}) check(x);
    }
    // The products the coder divides: widths up to 2^17 times counts up to d.
    for (const std::uint64_t width : {std::uint64_t{QUARTER} + 1, std::uint64_t{HALF}, std::uint64_t{FULL_RANGE}}) {
      for (const std::uint64_t cum : {std::uint64_t{d}, std::uint64_t{d} - 1, std::uint64_t{1}}) check(width * cum);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// --- output --------------------------------------------------------------------------

TEST(FastWindow, expansion_writes_what_a_ring_copied_a_byte_at_a_time_writes) {
  // Matches of every kind of distance: overlapping ones below 8 and 16 that
  // repeat what they write, far ones to the oldest byte of the window, and
  // at the start ones into the fresh window's spaces and zeros; enough output
  // to move the window many times, with matches across each move.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    Random random(seed);
    Tokens tokens;
    std::uint64_t out = 0;
    while (out < 300000) {
      const std::uint32_t pick = random.below(10);
      if (pick < 3) {
        tokens.push_back(Token::literal(static_cast<int>(random.below(seed == 1 ? 4 : 256))));
        ++out;
        continue;
      }
      const int length = 3 + static_cast<int>(random.below(58));
      const int code = pick == 3   ? static_cast<int>(random.below(8))
                       : pick == 4 ? 7 + static_cast<int>(random.below(10))
                       : pick == 5 ? WINDOW_SIZE - 1 - static_cast<int>(random.below(70))
                                   : static_cast<int>(random.below(WINDOW_SIZE));
      tokens.push_back(Token::match(length, code));
      out += static_cast<std::uint64_t>(length);
    }
    const Bytes expected = replay(tokens);
    const Bytes packed = packed_file(static_cast<std::uint32_t>(expected.size()), tokens);
    for (const platform::LoopBuild build : loop_builds()) {
      const DriverRun run = run_expand(packed, build);
      ASSERT_EQ(run.result.status, Status::ok) << "seed " << seed << ", " << name_of(build);
      ASSERT_EQ(run.out.size(), expected.size()) << "seed " << seed << ", " << name_of(build);
      ASSERT_TRUE(run.out == expected) << "seed " << seed << ", " << name_of(build) << ": first difference at "
                                       << std::mismatch(run.out.begin(), run.out.end(), expected.begin()).first -
                                              run.out.begin();
    }
  }
}

TEST(FastWindow, both_builds_of_the_loops_stop_at_the_same_byte_with_the_same_status_on_damaged_files) {
  // A sound file, the same cut at several places, with bytes flipped, and
  // followed by one more byte: each build expands the same bytes, and ends
  // the same way, as the other.
  const Bytes plain = generated_text(200000, 3);
  Bytes sound;
  ASSERT_TRUE(pack(plain, sound).ok());
  std::vector<Bytes> files{sound};
  for (const std::size_t cut : {std::size_t{5}, sound.size() / 2, sound.size() - 1}) {
    files.emplace_back(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  for (const std::size_t at : {std::size_t{4}, sound.size() / 3, sound.size() - 2}) {
    files.push_back(sound);
    files.back()[at] ^= 0x5A;
  }
  files.push_back(sound);
  files.back().push_back(0);
  std::vector<Status> seen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DriverRun baseline = run_expand(files[i], platform::LoopBuild::baseline);
    seen.push_back(baseline.result.status);
    for (const platform::LoopBuild build : loop_builds()) {
      const DriverRun run = run_expand(files[i], build);
      EXPECT_EQ(run.result.status, baseline.result.status) << "file " << i << ", " << name_of(build);
      EXPECT_TRUE(run.out == baseline.out) << "file " << i << ", " << name_of(build);
      EXPECT_EQ(run.progress, baseline.progress) << "file " << i << ", " << name_of(build);
    }
  }
  EXPECT_EQ(seen.front(), Status::ok);
  EXPECT_EQ(seen.back(), Status::trailing_data);
  EXPECT_NE(std::find(seen.begin(), seen.end(), Status::damaged), seen.end());
}

// --- searches --------------------------------------------------------------------

TEST(FastSearch, find_distance_agrees_with_bisection_on_code_and_band_for_every_target) {
  for (std::uint32_t target = 0; target <= 0xFFFF; ++target) {
    const auto t = static_cast<std::uint16_t>(target);
    const int code = bisect(Models::distance_cum.data(), WINDOW_SIZE, t) - 1;
    const Decoder::DistanceBand found = Decoder::find_distance(t);
    ASSERT_EQ(found.code, code) << target;
    ASSERT_EQ(found.cum_high, Models::distance_cum[code]) << target;
    ASSERT_EQ(found.cum_low, Models::distance_cum[code + 1]) << target;
  }
}

TEST(FastSearch, find_slot_agrees_with_bisection_on_slot_and_band_for_every_target_as_the_model_adapts) {
  auto models = std::make_unique<Models>();
  models->model_reset();
  Bytes none;
  MemorySource source(none);
  BitReader bits(source);
  const Decoder decoder(*models, bits);
  Random random(5);
  // Skewed counts, a halving or two, and symbols far down the slots.
  for (int update = 0; update <= 40000; ++update) {
    if (update % 4000 == 0) {
      for (std::uint32_t target = 0; target <= 0xFFFF; ++target) {
        const auto t = static_cast<std::uint16_t>(target);
        const int slot = bisect(models->slot_cum.data(), SYMBOL_COUNT, t);
        const Decoder::SlotBand found = testing::find_slot(decoder, t);
        ASSERT_EQ(found.slot, slot) << "target " << target << " after " << update << " updates";
        ASSERT_EQ(found.cum_low, models->slot_cum[slot]) << "target " << target << " after " << update;
        ASSERT_EQ(found.cum_high, models->slot_cum[slot - 1]) << "target " << target << " after " << update;
      }
      // The decoder's search by the terms of a step's target: every width
      // the interval can have and code values across it.
      const std::uint32_t total = models->slot_cum[0];
      for (int step = 0; step < 20000; ++step) {
        std::uint32_t width = QUARTER + 1 + random.below(FULL_RANGE - QUARTER);
        std::uint32_t offset = step % 4 == 0 ? width - 1 - random.below(2) : random.below(width);
        if (step % 4 == 1) {
          // A width that is a multiple of the total, and the code value at
          // which a slot's cumulative count times the width equals `scaled`.
          const std::uint32_t multiple = FULL_RANGE / total;
          width = total * multiple;
          offset = models->slot_cum[1 + random.below(SYMBOL_COUNT)] * multiple - 1 + random.below(2);
          if (offset >= width || width <= QUARTER) continue;
        }
        const std::uint32_t scaled = (offset + 1) * total;
        const auto t = static_cast<std::uint16_t>((scaled - 1) / width);
        const int slot = bisect(models->slot_cum.data(), SYMBOL_COUNT, t);
        const Decoder::SlotBand found = decoder.find_slot_scaled(t, scaled, width);
        ASSERT_EQ(found.slot, slot) << "width " << width << " offset " << offset << " after " << update;
        ASSERT_EQ(found.cum_low, models->slot_cum[slot]) << "width " << width << " offset " << offset;
      }
    }
    const std::uint32_t symbol = random.below(3) == 0 ? random.below(SYMBOL_COUNT) : random.below(20);
    models->model_update(models->symbol_to_slot[symbol]);
  }
}

// The model update one entry at a time, as the format defines it.
void plain_model_update(Models& m, int slot) {
  if (m.slot_cum[0] >= FREQ_CEILING) {
    std::uint16_t sum = 0;
    for (int i = SYMBOL_COUNT; i >= 1; --i) {
      m.slot_cum[i] = sum;
      m.slot_freq[i] = static_cast<std::uint16_t>((m.slot_freq[i] + 1) / 2);
      sum = static_cast<std::uint16_t>(sum + m.slot_freq[i]);
    }
    m.slot_cum[0] = sum;
  }
  int i = slot;
  while (m.slot_freq[i - 1] == m.slot_freq[i]) --i;
  if (i < slot) {
    const std::int16_t a = m.slot_to_symbol[i];
    const std::int16_t b = m.slot_to_symbol[slot];
    m.slot_to_symbol[i] = b;
    m.slot_to_symbol[slot] = a;
    m.symbol_to_slot[a] = static_cast<std::int16_t>(slot);
    m.symbol_to_slot[b] = static_cast<std::int16_t>(i);
  }
  ++m.slot_freq[i];
  for (int j = i - 1; j >= 0; --j) ++m.slot_cum[j];
}

TEST(FastModel, model_update_leaves_the_tables_of_the_entry_by_entry_update_in_each_build) {
  for (const platform::LoopBuild build : loop_builds()) {
    auto fast = std::make_unique<Models>(build);
    auto plain = std::make_unique<Models>();
    fast->model_reset();
    plain->model_reset();
    Random random(9);
    // Slots at both ends and in between, with halvings on the way.
    for (int update = 0; update < 100000; ++update) {
      const std::uint32_t pick = random.below(4);
      const auto symbol = static_cast<std::uint16_t>(pick == 0 ? random.below(SYMBOL_COUNT)
                                                     : pick == 1 ? SYMBOL_COUNT - 1 - random.below(16)
                                                                 : random.below(12));
      fast->model_update(fast->symbol_to_slot[symbol]);
      plain_model_update(*plain, plain->symbol_to_slot[symbol]);
      ASSERT_TRUE(fast->slot_cum == plain->slot_cum) << "update " << update << ", " << name_of(build);
      ASSERT_TRUE(fast->slot_freq == plain->slot_freq) << "update " << update << ", " << name_of(build);
      ASSERT_TRUE(fast->slot_to_symbol == plain->slot_to_symbol) << "update " << update << ", " << name_of(build);
      ASSERT_TRUE(fast->symbol_to_slot == plain->symbol_to_slot) << "update " << update << ", " << name_of(build);
    }
  }
}

// --- match finder ------------------------------------------------------------------

// tree_insert as the format defines it: a byte-by-byte compare at every node
// of the path.
void plain_insert(MatchFinder& f, std::uint16_t n) {
  f.left_child[n] = NO_NODE;
  f.right_child[n] = NO_NODE;
  f.best_length = 0;
  std::uint16_t node = static_cast<std::uint16_t>(MatchFinder::kFirstRoot + f.ring_buffer[n]);
  int difference = 1;
  for (;;) {
    std::uint16_t& link = difference >= 0 ? f.right_child[node] : f.left_child[node];
    if (link == NO_NODE) {
      link = n;
      f.parent[n] = node;
      return;
    }
    node = link;
    int length = 1;
    difference = 0;
    for (; length < LOOKAHEAD; ++length) {
      difference = f.ring_buffer[n + length] - f.ring_buffer[node + length];
      if (difference != 0) break;
    }
    if (length >= MIN_MATCH) {
      const auto distance = static_cast<std::uint16_t>((n - node) & (WINDOW_SIZE - 1));
      if (length > f.best_length) {
        f.best_distance = distance;
        f.best_length = static_cast<std::int16_t>(length);
        if (length == LOOKAHEAD) {
          // Replacement of the node by n.
          const std::uint16_t up = f.parent[node];
          f.parent[n] = up;
          f.left_child[n] = f.left_child[node];
          f.right_child[n] = f.right_child[node];
          f.parent[f.left_child[node]] = n;
          f.parent[f.right_child[node]] = n;
          (f.right_child[up] == node ? f.right_child[up] : f.left_child[up]) = n;
          f.parent[node] = NO_NODE;
          return;
        }
      } else if (length == f.best_length && distance < f.best_distance) {
        f.best_distance = distance;
      }
    }
  }
}

bool same_trees(const MatchFinder& a, const MatchFinder& b) {
  // Entry NO_NODE of parent is scratch, and a child link means nothing for
  // a position in no tree.
  for (int x = 0; x < WINDOW_SIZE; ++x) {
    if (a.parent[x] != b.parent[x]) return false;
    if (a.parent[x] == NO_NODE) continue;
    if (a.left_child[x] != b.left_child[x] || a.right_child[x] != b.right_child[x]) return false;
  }
  for (int r = MatchFinder::kFirstRoot; r < MatchFinder::kFirstRoot + 256; ++r) {
    if (a.right_child[r] != b.right_child[r]) return false;
  }
  return true;
}

// Texts of few letters make long matches, full 60-byte ones, runs, strings
// running through the mirror bytes, and many positions in one tree.
Bytes window_text(std::uint64_t seed, std::size_t size) {
  Random random(seed);
  Bytes text;
  const std::uint32_t letters = 2 + static_cast<std::uint32_t>(seed % 5) * 3;
  while (text.size() < size) {
    if (text.size() > 100 && random.below(8) == 0) {
      // A copy of earlier text, some of it from beyond the window.
      const std::size_t from = random.below(static_cast<std::uint32_t>(text.size() - 80));
      const std::size_t length = 3 + random.below(75);
      for (std::size_t i = 0; i < length; ++i) text.push_back(text[from + i]);
    } else {
      text.push_back(static_cast<std::uint8_t>('a' + random.below(letters)));
    }
  }
  text.resize(size);
  return text;
}

// A fresh window as the packer starts it, with the first LOOKAHEAD bytes of
// `text` in front of the coding position and no tree built yet.
void start_window(MatchFinder& f, const Bytes& text) {
  f.tree_reset();
  for (int i = 0; i < WINDOW_FILL; ++i) f.ring_buffer[i] = fresh_window_byte(i);
  for (int i = 0; i < LOOKAHEAD; ++i) f.ring_buffer[WINDOW_FILL + i] = text[i];
}

TEST(FastMatchFinder, tree_insert_finds_the_match_and_builds_the_tree_of_the_byte_by_byte_walk) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Bytes text = window_text(seed, 30000);
    auto fast = std::make_unique<MatchFinder>();
    auto plain = std::make_unique<MatchFinder>();
    for (MatchFinder* f : {fast.get(), plain.get()}) start_window(*f, text);
    std::uint16_t oldest = 0;
    std::uint16_t coding = WINDOW_FILL;
    for (std::size_t next = LOOKAHEAD; next < text.size(); ++next) {
      fast->tree_remove(oldest);
      plain->tree_remove(oldest);
      fast->store(oldest, text[next]);
      plain->store(oldest, text[next]);
      oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
      coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
      fast->tree_insert(coding);
      plain_insert(*plain, coding);
      ASSERT_EQ(fast->best_length, plain->best_length) << "seed " << seed << " byte " << next;
      if (plain->best_length >= MIN_MATCH) {
        ASSERT_EQ(fast->best_distance, plain->best_distance) << "seed " << seed << " byte " << next;
      }
      if (next % 97 == 0) {
        ASSERT_TRUE(same_trees(*fast, *plain)) << "seed " << seed << " byte " << next;
      }
    }
    EXPECT_TRUE(same_trees(*fast, *plain));
  }
}

TEST(FastMatchFinder, insert_only_and_pairs_build_the_tree_of_one_insertion_at_a_time) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const Bytes text = window_text(seed + 10, 30000);
    auto fast = std::make_unique<MatchFinder>();
    auto plain = std::make_unique<MatchFinder>();
    for (MatchFinder* f : {fast.get(), plain.get()}) start_window(*f, text);
    std::uint16_t oldest = 0;
    std::uint16_t coding = WINDOW_FILL;
    const auto slide = [&](MatchFinder& f, std::uint8_t byte) {
      f.tree_remove(oldest);
      f.store(oldest, byte);
    };
    const auto advance = [&] {
      oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
      coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
    };
    int pairs = 0;
    std::size_t next = LOOKAHEAD;
    while (next + 1 < text.size()) {
      slide(*fast, text[next]);
      slide(*plain, text[next]);
      advance();
      plain_insert(*plain, coding);
      ++next;
      // The condition under which the packing driver pairs two insertions.
      const std::uint16_t first = coding;
      const auto second = static_cast<std::uint16_t>((first + 1) & (WINDOW_SIZE - 1));
      const std::uint8_t tree = fast->ring_buffer[first];
      if (fast->ring_buffer[second] != tree &&
          (fast->parent[oldest] == NO_NODE || fast->ring_buffer[oldest] != tree)) {
        slide(*fast, text[next]);
        slide(*plain, text[next]);
        advance();
        plain_insert(*plain, coding);
        ++next;
        fast->tree_insert_pair(first, second);
        ++pairs;
      } else {
        fast->tree_insert_only(first);
      }
      if (next % 97 < 2) {
        ASSERT_TRUE(same_trees(*fast, *plain)) << "seed " << seed << " byte " << next;
      }
    }
    EXPECT_TRUE(same_trees(*fast, *plain));
    EXPECT_GT(pairs, 1000) << "the pairs were not exercised";
  }
}

}  // namespace
}  // namespace vemto::testing
