// SPDX-License-Identifier: MIT
// The streaming Packer and Expander: however the input is cut into pieces
// and however little room each call has for output, they give the bytes
// and the Status of the whole-buffer calls, damaged and cut files included.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/case_names.hpp"
#include "support/expected_console.hpp"
#include "support/inputs.hpp"
#include "support/test_support.hpp"
#include "vemto/vemto.hpp"

namespace vemto::testing {
namespace {

// How a test cuts the input and sizes the output room of each call.
enum class Cut { whole, byte_by_byte, random_pieces };

// What one run gave, streamed or whole-buffer, so that two runs can be compared. `status` is the
// last flow's in a streamed run, while `result` is the object's own account.
struct Outcome {
  Bytes out;
  Status status = Status::ok;
  Result result;
  std::vector<std::uint64_t> progress;
};

// Drives a Packer or an Expander through the span calls: the input in
// pieces, each call given `room` bytes of output (random ones for
// random_pieces, from 0 up), then finish() until done.
template <class Stream>
Outcome stream_through(Stream& stream, const Bytes& in, Cut cut, std::uint32_t seed) {
  Outcome outcome;
  std::mt19937 random(seed);
  // For random_pieces the size is 0 to 299, capped at what is left, so empty writes are tried too.
  const auto piece_size = [&](std::size_t left) -> std::size_t {
    switch (cut) {
      case Cut::whole: return left;
      case Cut::byte_by_byte: return std::min<std::size_t>(left, 1);
      case Cut::random_pieces: return std::min<std::size_t>(left, random() % 300);
    }
    return left;
  };
  // `whole` gets 1 MiB, well over the 150000 bytes of the largest input here; random_pieces gets 0
  // to 199, so some writes have no room at all.
  const auto room_size = [&]() -> std::size_t {
    switch (cut) {
      case Cut::whole: return 1 << 20;
      case Cut::byte_by_byte: return 1;
      case Cut::random_pieces: return random() % 200;
    }
    return 1;
  };
  Bytes room;
  const auto take = [&](const Flow& flow) {
    EXPECT_LE(flow.produced, room.size());
    outcome.out.insert(outcome.out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(flow.produced));
    outcome.status = flow.status;
  };

  std::size_t at = 0;
  bool done = false;
  // An empty input skips this loop and goes straight to finish(). A stream that is done early also
  // ends it, with input left over.
  for (int idle = 0; at < in.size() && !done; ) {
    const std::size_t size = piece_size(in.size() - at);
    room.assign(room_size(), 0);
    const Flow flow = stream.write(std::span(in).subspan(at, size), room);
    EXPECT_LE(flow.consumed, size);
    take(flow);
    // Moves on by what was taken, not by what was offered, so leftover bytes are offered again.
    at += flow.consumed;
    done = flow.done;
    // A call that takes nothing and gives nothing had room for neither.
    idle = flow.consumed == 0 && flow.produced == 0 ? idle + 1 : 0;
    // An empty piece can meet an empty room, so a few idle calls in a row are normal; over a
    // thousand means the stream is stuck, and the test fails instead of looping forever.
    if (idle > 1000) {
      ADD_FAILURE() << "no progress at input byte " << at;
      break;
    }
  }
  for (int calls = 0; !done; ++calls) {
    // At least one byte of room, since random_pieces can draw 0 and such a call could give nothing
    // out.
    room.assign(std::max<std::size_t>(room_size(), 1), 0);
    const Flow flow = stream.finish(room);
    EXPECT_EQ(flow.consumed, 0u);
    take(flow);
    done = flow.done;
    if (calls > 100'000'000) {
      ADD_FAILURE() << "finish() never done";
      break;
    }
  }
  outcome.result = stream.result();
  return outcome;
}

// `declared` is separate from the real size so that a test can announce a wrong one. The packer
// reports into `progress` through a pointer, so the list is created first and copied into the
// outcome after the run.
Outcome packed_by_stream(const Bytes& plain, Cut cut, std::uint64_t declared, std::uint32_t seed = 1) {
  std::vector<std::uint64_t> progress;
  Packer packer(declared, Progress{record_count, &progress});
  Outcome outcome = stream_through(packer, plain, cut, seed);
  outcome.progress = progress;
  return outcome;
}

Outcome expanded_by_stream(const Bytes& packed, Cut cut, std::uint32_t seed = 1) {
  std::vector<std::uint64_t> progress;
  Expander expander(Progress{record_count, &progress});
  Outcome outcome = stream_through(expander, packed, cut, seed);
  outcome.progress = progress;
  return outcome;
}

// The whole-buffer calls, as the reference.
Outcome packed_whole(const Bytes& plain) {
  Outcome outcome;
  outcome.result = pack(plain, outcome.out, Progress{record_count, &outcome.progress});
  outcome.status = outcome.result.status;
  return outcome;
}

Outcome expanded_whole(const Bytes& packed) {
  Outcome outcome;
  outcome.result = expand(packed, outcome.out, Progress{record_count, &outcome.progress});
  outcome.status = outcome.result.status;
  return outcome;
}

// Gives `expander` the whole of `packed` in one vector call, which must take
// it all, then finishes: the finishing call's flow.
Flow write_all_then_finish(Expander& expander, const Bytes& packed, Bytes& out) {
  const Flow all = expander.write_appending(packed, out);
  EXPECT_EQ(all.consumed, packed.size());
  return expander.finish_appending(out);
}

const std::vector<InputCase>& inputs() {
  // Built on first use and kept, so the returned reference stays valid. 60 and 61 bytes stand at
  // and just over the longest match, 60, and the last two inputs are longer than 64 KiB (65536
  // bytes).
  static const std::vector<InputCase> cases = {
      {"empty", {}},
      {"one_byte", {0x41}},
      {"fifty_nine_spaces_and_a_byte", [] { Bytes b(59, ' '); b.push_back('x'); return b; }()},
      {"sixty_bytes", generated_text(60, 3)},
      {"sixty_one_bytes", generated_text(61, 4)},
      {"text_of_20000_bytes", generated_text(20000, 5)},
      {"random_70000_bytes", random_bytes(70000, 6)},
      {"zeros_of_150000_bytes", Bytes(150000, 0)},
  };
  return cases;
}

class StreamingInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(StreamingInput, packer_gives_the_bytes_of_pack_however_it_is_fed) {
  const Bytes& plain = GetParam().plain;
  const Outcome whole = packed_whole(plain);
  ASSERT_EQ(whole.status, Status::ok);
  for (const Cut cut : {Cut::whole, Cut::byte_by_byte, Cut::random_pieces}) {
    const Outcome streamed = packed_by_stream(plain, cut, plain.size());
    EXPECT_EQ(streamed.status, Status::ok) << static_cast<int>(cut);
    EXPECT_TRUE(streamed.out == whole.out) << "cut " << static_cast<int>(cut);
    // The whole list of counts must match, so reports may depend on the bytes coded but not on how
    // many calls brought them.
    EXPECT_EQ(streamed.progress, whole.progress) << "cut " << static_cast<int>(cut);
    EXPECT_EQ(streamed.result.plain_size, plain.size());
    EXPECT_EQ(streamed.result.packed_size, whole.out.size());
  }
}

TEST_P(StreamingInput, expander_gives_the_plain_bytes_however_it_is_fed) {
  const Bytes& plain = GetParam().plain;
  const Bytes packed = packed_whole(plain).out;
  // The whole-buffer expansion is checked against the plain bytes first, so a difference further
  // down points at the streaming.
  const Outcome whole = expanded_whole(packed);
  ASSERT_EQ(whole.status, Status::ok);
  ASSERT_TRUE(whole.out == plain);
  for (const Cut cut : {Cut::whole, Cut::byte_by_byte, Cut::random_pieces}) {
    const Outcome streamed = expanded_by_stream(packed, cut);
    EXPECT_EQ(streamed.status, Status::ok) << static_cast<int>(cut);
    EXPECT_TRUE(streamed.out == plain) << "cut " << static_cast<int>(cut);
    EXPECT_EQ(streamed.progress, whole.progress) << "cut " << static_cast<int>(cut);
    EXPECT_EQ(streamed.result.plain_size, plain.size());
    EXPECT_EQ(streamed.result.packed_size, whole.result.packed_size);
  }
}

TEST_P(StreamingInput, vector_calls_give_the_same_bytes) {
  const Bytes& plain = GetParam().plain;
  const Bytes packed = packed_whole(plain).out;
  Packer packer(plain.size());
  Bytes streamed;
  std::size_t at = 0;
  while (at < plain.size()) {
    // 20000 bytes go in as 7777, 7777 and 4446; an empty input makes no write at all.
    const std::size_t size = std::min<std::size_t>(plain.size() - at, 7777);
    const Flow flow = packer.write_appending(std::span(plain).subspan(at, size), streamed);
    ASSERT_EQ(flow.consumed, size);
    // Even the write that brings the last declared byte leaves the run open; finish_appending()
    // ends it.
    ASSERT_FALSE(flow.done);
    at += size;
  }
  const Flow last = packer.finish_appending(streamed);
  EXPECT_TRUE(last.done);
  EXPECT_EQ(last.status, Status::ok);
  EXPECT_TRUE(streamed == packed);

  Expander expander;
  Bytes back;
  const Flow end = write_all_then_finish(expander, packed, back);
  EXPECT_TRUE(end.done);
  EXPECT_EQ(end.status, Status::ok);
  EXPECT_TRUE(back == plain);
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamingInput, ::testing::ValuesIn(inputs()),
                         case_name);

// ---------------------------------------------------------------------------
// Packed files that no packing run wrote: the same bytes before the damage
// and the same Status, whatever the pieces.

Bytes packed_text() {
  Bytes packed;
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(pack(generated_text(3000, 9), packed).ok());
  return packed;
}

struct DamageCase {
  const char* name;
  Bytes packed;
  Status expected;
};

std::vector<DamageCase> damage_cases() {
  const Bytes packed = packed_text();
  // The header is four bytes, low byte first. Fewer are a read error; a full header with too
  // little behind it is damage, as with {5, 0, 0, 0}, which announces five bytes and brings none.
  // In header_larger, 3000 is 0x0BB8, so flipping 0x40 turns the low byte 0xB8 into 0xF8 and the
  // count into 3064, more than was packed.
  std::vector<DamageCase> cases = {
      {"empty", {}, Status::read_error},
      {"three_bytes", {1, 0, 0}, Status::read_error},
      {"header_of_zero", {0, 0, 0, 0}, Status::ok},
      {"header_of_zero_and_a_byte", {0, 0, 0, 0, 7}, Status::trailing_data},
      {"header_alone_announcing_bytes", {5, 0, 0, 0}, Status::damaged},
      {"cut_by_one_byte", Bytes(packed.begin(), packed.end() - 1), Status::damaged},
      {"cut_in_half", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2)),
       Status::damaged},
      {"one_byte_more", [&] { Bytes b = packed; b.push_back(0); return b; }(), Status::trailing_data},
      {"joined_to_itself", [&] { Bytes b = packed; b.insert(b.end(), packed.begin(), packed.end()); return b; }(),
       Status::trailing_data},
      {"last_byte_flipped", [&] { Bytes b = packed; b.back() ^= 0x01; return b; }(), Status::damaged},
      {"header_larger", [&] { Bytes b = packed; b[0] ^= 0x40; return b; }(), Status::damaged},
  };
  return cases;
}

class StreamingDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(StreamingDamage, gives_the_bytes_and_the_status_of_expand) {
  const DamageCase& c = GetParam();
  const Outcome whole = expanded_whole(c.packed);
  // The reference is held to the table first; matching streams against a wrong status would prove
  // nothing.
  ASSERT_EQ(whole.status, c.expected);
  for (const Cut cut : {Cut::whole, Cut::byte_by_byte, Cut::random_pieces}) {
    // Only random_pieces uses the seed, so it runs with seeds 1 to 5 and the other cuts run once.
    for (std::uint32_t seed = 1; seed <= (cut == Cut::random_pieces ? 5u : 1u); ++seed) {
      const Outcome streamed = expanded_by_stream(c.packed, cut, seed);
      EXPECT_EQ(streamed.status, c.expected) << "cut " << static_cast<int>(cut) << " seed " << seed;
      EXPECT_TRUE(streamed.out == whole.out) << "cut " << static_cast<int>(cut) << " seed " << seed;
      EXPECT_EQ(streamed.result.status, c.expected);
      EXPECT_EQ(streamed.result.plain_size, whole.result.plain_size);
      EXPECT_EQ(streamed.result.packed_size, whole.result.packed_size);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, StreamingDamage, ::testing::ValuesIn(damage_cases()),
                         case_name);

TEST(StreamingDamage, every_cut_of_a_small_file_matches_expand_fed_byte_by_byte) {
  Bytes packed;
  ASSERT_TRUE(pack(generated_text(400, 12), packed).ok());
  // Goes from the empty file up to and including the full one, the only length that must succeed.
  // The text is short because the work grows with the square of the packed size.
  for (std::size_t length = 0; length <= packed.size(); ++length) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
    const Outcome whole = expanded_whole(cut);
    const Outcome streamed = expanded_by_stream(cut, Cut::byte_by_byte);
    EXPECT_EQ(streamed.status, whole.status) << "cut to " << length;
    EXPECT_TRUE(streamed.out == whole.out) << "cut to " << length << ": " << streamed.out.size() << " vs " << whole.out.size();
    EXPECT_EQ(whole.status == Status::ok, length == packed.size()) << "cut to " << length;
  }
}

// ---------------------------------------------------------------------------
// The declared size, and the end of a run.

TEST(StreamingPacker, input_shorter_or_longer_than_declared_is_input_changed) {
  const Bytes plain = generated_text(5000, 13);
  const Bytes expected = packed_whole(plain).out;
  for (const Cut cut : {Cut::whole, Cut::byte_by_byte, Cut::random_pieces}) {
    // The input has 5000 bytes, so 4999 and 5001 miss by one on either side, and with 0 the very
    // first byte is already too many.
    for (const std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4999},
                                         std::uint64_t{5001}, std::uint64_t{100000}}) {
      const Outcome streamed = packed_by_stream(plain, cut, declared);
      EXPECT_EQ(streamed.status, Status::input_changed) << "declared " << declared;
      // What was given out starts with the header of the declared size.
      ASSERT_GE(streamed.out.size(), 4u);
      // 4999 is 0x1387, so the output starts with 0x87, 0x13. The header goes out before the input
      // has been counted, which is why it shows the declared size.
      EXPECT_EQ(streamed.out[0], static_cast<std::uint8_t>(declared));
      EXPECT_EQ(streamed.out[1], static_cast<std::uint8_t>(declared >> 8));
      // At most 4999 for a declared 4999, and at most 5000 for 5001.
      EXPECT_LE(streamed.result.plain_size, std::min<std::uint64_t>(declared, plain.size()));
    }
  }
}

TEST(StreamingPacker, declared_size_of_four_gibibytes_is_too_large_and_gives_nothing) {
  // 2^32 is the first size that four header bytes cannot hold; their largest is 4294967295. A
  // constructor returns no status, so the refusal shows in the first write.
  Packer packer(std::uint64_t{1} << 32);
  std::vector<std::uint8_t> room(100);
  const Flow flow = packer.write(Bytes(10, 'a'), room);
  EXPECT_TRUE(flow.done);
  EXPECT_EQ(flow.status, Status::too_large);
  EXPECT_EQ(flow.produced, 0u);
  EXPECT_EQ(packer.result().status, Status::too_large);
}

TEST(StreamingRun, once_done_a_call_takes_and_gives_nothing_and_keeps_the_status) {
  Bytes packed = packed_text();
  packed.push_back(0x55);  // trailing data
  Expander expander;
  Bytes out;
  const Flow first = write_all_then_finish(expander, packed, out);
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.status, Status::trailing_data);
  // The extra byte does not cost the caller the data. The expected text is made again with the
  // size and seed of packed_text(), so the two must stay alike.
  EXPECT_TRUE(out == generated_text(3000, 9));
  // Input and 64 bytes of room are both on offer, so the zero counts below come from the run being
  // over, not from a lack of either.
  std::vector<std::uint8_t> room(64);
  const Flow again = expander.write(Bytes(10, 1), room);
  EXPECT_TRUE(again.done);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_EQ(again.produced, 0u);
  EXPECT_EQ(again.status, Status::trailing_data);
  const Flow finished = expander.finish(room);
  EXPECT_TRUE(finished.done);
  EXPECT_EQ(finished.status, Status::trailing_data);
}

TEST(StreamingRun, after_finish_no_more_input_is_taken) {
  const Bytes packed = packed_text();
  Expander expander;
  Bytes out;
  const Flow half = expander.write_appending(std::span(packed).first(packed.size() / 2), out);
  // Missing input is not yet an error, because more could still come; finish() is what says that
  // none will.
  EXPECT_FALSE(half.done);
  std::vector<std::uint8_t> room(1 << 16);
  Flow end = expander.finish(room);
  while (!end.done) end = expander.finish(room);
  EXPECT_EQ(end.status, Status::damaged);
  // These are the very bytes that were missing, but they come too late to change the status.
  const Flow late = expander.write(std::span(packed).subspan(packed.size() / 2), room);
  EXPECT_EQ(late.consumed, 0u);
  EXPECT_EQ(late.status, Status::damaged);
}

TEST(StreamingRun, output_room_of_nothing_takes_input_and_gives_nothing) {
  const Bytes packed = packed_text();
  Expander expander;
  const Flow flow = expander.write(std::span(packed).first(100), std::span<std::uint8_t>());
  // Input is taken although nothing can be given out, so the expander must hold these bytes, or
  // what they expand to, until a call brings room.
  EXPECT_EQ(flow.consumed, 100u);
  EXPECT_EQ(flow.produced, 0u);
  EXPECT_FALSE(flow.done);
}

// Objects in several threads at once share nothing.
TEST(StreamingRun, objects_in_several_threads_give_the_bytes_they_give_alone) {
  std::vector<Bytes> plains;
  for (std::uint32_t i = 0; i < 6; ++i) plains.push_back(generated_text(30000 + 1000 * i, 40 + i));
  // Sized before the threads start, so each thread writes to elements of its own and nothing
  // reallocates under it; no lock is needed.
  std::vector<Outcome> packed(plains.size()), expanded(plains.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < plains.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; the vectors are captured by
    // reference and outlive the threads, which are joined below. Each thread expands what it has
    // just packed itself.
    threads.emplace_back([&, i] {
      packed[i] = packed_by_stream(plains[i], Cut::random_pieces, plains[i].size(), static_cast<std::uint32_t>(i));
      expanded[i] = expanded_by_stream(packed[i].out, Cut::random_pieces, static_cast<std::uint32_t>(i));
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < plains.size(); ++i) {
    EXPECT_TRUE(packed[i].out == packed_whole(plains[i]).out) << i;
    EXPECT_TRUE(expanded[i].out == plains[i]) << i;
  }
}

}  // namespace
}  // namespace vemto::testing
