// The packing driver: slides the window over the input and hands the coder
// a literal or a match for each step.
//
// A fresh window holds 4036 spaces, and the first input byte goes to
// position WINDOW_FILL, so an input that starts with spaces can match at
// once. Each step the match finder's latest result, cut to the bytes left,
// decides: a match of MIN_MATCH bytes or more is sent as its length and
// distance, anything shorter as one literal. The window then slides by the
// bytes consumed: for each one the oldest position leaves the trees, the next
// input byte takes its place, and the new coding position is inserted. Past
// the end of the input the window only slides, and inserts while look-ahead
// bytes remain.
//
// The input is read no further than the size measured at the start, which is
// what the header holds; an input that ends early, fails, or holds more than
// that is reported instead of being packed under a false header.
#pragma once

#include <cstdint>

#include "bitstream/byte_stream.hpp"
#include "driver/console.hpp"
#include "matcher/match_finder.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

struct CompressState {
  MatchFinder finder;
  std::uint16_t coding_pos = WINDOW_FILL;  // first look-ahead byte
  std::uint16_t oldest_pos = 0;            // where the next input byte goes
  std::int16_t lookahead_count = 0;        // input bytes at and after coding_pos
  std::int16_t step_length = 0;            // positions the current step consumes
  std::uint32_t plain_size = 0;            // input bytes read so far

  void advance() {
    oldest_pos = static_cast<std::uint16_t>((oldest_pos + 1) & (WINDOW_SIZE - 1));
    coding_pos = static_cast<std::uint16_t>((coding_pos + 1) & (WINDOW_SIZE - 1));
  }
};

// Once the measured bytes are read, the input must end there: a byte more
// means it grew while it was packed.
inline Status check_input_ended(ByteSource& in) {
  if (in.read_byte() >= 0) return Status::input_changed;
  return in.failed() ? Status::read_error : Status::ok;
}

// Runs the window over `measured` bytes of `in`, calling
// tokens.literal(byte) and tokens.match(length, distance_code) for each step;
// tokens.failed() stops the run with a write error.
template <class Tokens>
Status code_input(CompressState& s, ByteSource& in, std::uint32_t measured, Tokens& tokens,
                  Console& console) {
  MatchFinder& finder = s.finder;
  auto& ring = finder.ring_buffer;
  const auto input_ended = [&] { return in.failed() ? Status::read_error : Status::input_changed; };

  finder.tree_reset();
  s.oldest_pos = 0;
  s.coding_pos = WINDOW_FILL;
  // The mirror bytes are left as they are: zero in a fresh window.
  for (int i = 0; i < WINDOW_FILL; ++i) ring[i] = SPACE;

  int count = 0;
  while (count < LOOKAHEAD && s.plain_size < measured) {
    const int byte = in.read_byte();
    if (byte < 0) break;
    ring[WINDOW_FILL + count] = static_cast<std::uint8_t>(byte);
    ++count;
    ++s.plain_size;
  }
  if (count == 0) return input_ended();
  s.lookahead_count = static_cast<std::int16_t>(count);

  // Only the result of the last insertion before a step is read, so the
  // others leave out the search for a match.
  for (int i = 1; i <= LOOKAHEAD; ++i) finder.tree_insert_only(static_cast<std::uint16_t>(s.coding_pos - i));
  finder.tree_insert(s.coding_pos);

  do {
    int length = finder.best_length;
    if (length > s.lookahead_count) length = s.lookahead_count;
    if (length < MIN_MATCH) {
      length = 1;
      tokens.literal(ring[s.coding_pos]);
    } else {
      tokens.match(length, static_cast<std::uint16_t>(finder.best_distance - 1));
    }
    s.step_length = static_cast<std::int16_t>(length);
    // The insertion at the step's last position is the one whose result the
    // next step reads.
    const auto insert = [&](int position_in_step) {
      if (position_in_step == length - 1) {
        finder.tree_insert(s.coding_pos);
      } else {
        finder.tree_insert_only(s.coding_pos);
      }
    };

    // Slides in one new byte: the oldest position leaves, the byte takes its
    // place, the window advances.
    const auto slide_in = [&](int byte) {
      finder.tree_remove(s.oldest_pos);
      finder.store(s.oldest_pos, static_cast<std::uint8_t>(byte));
      s.advance();
      ++s.plain_size;
    };

    int read = 0;
    while (read < length && s.plain_size < measured) {
      const int byte = in.read_byte();
      if (byte < 0) return input_ended();
      slide_in(byte);
      // Two insertions whose results nobody reads may share one walk when
      // the work between them cannot change what the first one sees: the
      // second goes into another tree, and so does the position removed
      // before it, if it is in a tree at all. The byte stored then changes
      // only strings that are in no tree yet. Each pair does exactly what
      // the two insertions would have done one after the other.
      if (read + 2 < length && s.plain_size < measured) {
        const std::uint16_t first = s.coding_pos;
        const std::uint8_t tree = ring[first];
        const auto second = static_cast<std::uint16_t>((first + 1) & (WINDOW_SIZE - 1));
        if (ring[second] != tree && (finder.parent[s.oldest_pos] == NO_NODE || ring[s.oldest_pos] != tree)) {
          const int next_byte = in.read_byte();
          if (next_byte < 0) return input_ended();
          slide_in(next_byte);
          finder.tree_insert_pair(first, second);
          read += 2;
          continue;
        }
      }
      insert(read);
      ++read;
    }
    console.progress(s.plain_size);

    for (; read < length; ++read) {
      finder.tree_remove(s.oldest_pos);
      s.advance();
      if (--s.lookahead_count != 0) insert(read);
    }
    if (tokens.failed()) return Status::write_error;
  } while (s.lookahead_count > 0);

  if (s.plain_size < measured) return input_ended();
  return check_input_ended(in);
}

// Packs all of `in` into `out`: header, coded bits, padded last byte.
Result compress_file(ByteSource& in, ByteSink& out, std::FILE* console, const PackOptions& options = {});

}  // namespace vemto
