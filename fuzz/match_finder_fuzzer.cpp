// SPDX-License-Identifier: MIT
// The match finder against the plain walk, on drawn sequences of operations.
//
// The first bytes choose what fills the ring: rising counters of a drawn
// width and step (whose strings enter the trees in order and make chains,
// so that trees get sorted lists), or the input's own bytes repeated. Each
// later pair of bytes is one operation: a run of insertions at the cursor
// as a window makes them (the position a turn behind leaving first), an
// insertion of any position, a pair of insertions that share a walk, a
// removal, a byte stored where no string in a tree reads it, or a tree
// handed out of the finder and back. Every result of an insertion must be
// the plain walk's, and the forests must agree link for link after every
// operation that may change a list, and at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "matcher/match_finder.hpp"
#include "support/plain_finder.hpp"

namespace {

using vemto::LOOKAHEAD;
using vemto::MIN_MATCH;
using vemto::NO_NODE;
using vemto::WINDOW_SIZE;
using vemto::MatchFinder;
using vemto::testing::PlainFinder;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Run {
  std::unique_ptr<MatchFinder> fast = std::make_unique<MatchFinder>();
  std::unique_ptr<PlainFinder> plain = std::make_unique<PlainFinder>();
  std::unique_ptr<MatchFinder::TreeHandoff> handoff = std::make_unique<MatchFinder::TreeHandoff>();

  void check_forest() const {
    std::string why;
    if (!vemto::testing::same_forest(*fast, *plain, why)) __builtin_trap();
  }

  // Insertions so far: an input makes at most kMostInsertions, more than
  // the window holds, since the plain walk down a deep chain is slow and
  // the fuzzer is better off trying more inputs.
  static constexpr int kMostInsertions = 5000;
  int insertions = 0;
  std::uint16_t latest = 0;  // the position inserted last
  bool spent() const { return insertions >= kMostInsertions; }

  void insert(std::uint16_t pos, bool read) {
    if (plain->up[pos] != NO_NODE) return;
    ++insertions;
    latest = pos;
    plain->insert(pos);
    if (!read) {
      fast->tree_insert_only(pos);
      return;
    }
    fast->tree_insert(pos);
    if (fast->best_length != plain->best_length) __builtin_trap();
    if (plain->best_length >= MIN_MATCH && fast->best_distance != plain->best_distance) __builtin_trap();
  }

  void remove(std::uint16_t pos) {
    fast->tree_remove(pos);
    plain->remove(pos);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  Run run;
  MatchFinder& fast = *run.fast;

  const std::uint8_t mode = in.next();
  const int width = 1 + (mode & 7);
  const std::uint64_t step = 1 + in.next();
  const bool descending = (mode & 8) != 0;
  const bool counters = (mode & 0x30) != 0x30 || size < 64;
  std::uint64_t value = std::uint64_t{in.next()} << 8 | in.next();
  const std::size_t body = in.at;
  for (int pos = 0; pos < WINDOW_SIZE;) {
    if (counters) {
      for (int b = width - 1; b >= 0 && pos < WINDOW_SIZE; --b, ++pos) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * b));
        fast.store(static_cast<std::uint16_t>(pos), byte);
        run.plain->store(pos, byte);
      }
      value = descending ? value - step : value + step;
    } else {
      const std::uint8_t byte = data[body + static_cast<std::size_t>(pos) % (size - body)];
      fast.store(static_cast<std::uint16_t>(pos), byte);
      run.plain->store(pos, byte);
      ++pos;
    }
  }

  int cursor = in.next() << 4;
  while (in.more() && !run.spent()) {
    const std::uint8_t op = in.next();
    const std::uint8_t arg = in.next();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {
        // As the window goes: the position a turn behind leaves, the next
        // comes in, most of them unread.
        for (int i = 0; i <= arg % 64; ++i) {
          run.remove(static_cast<std::uint16_t>((cursor - 4000) & (WINDOW_SIZE - 1)));
          cursor = (cursor + 1) & (WINDOW_SIZE - 1);
          run.insert(static_cast<std::uint16_t>(cursor), (op & 0x10) != 0 || i == arg % 64);
        }
        break;
      }
      case 3:
        run.insert(static_cast<std::uint16_t>((cursor + (arg << 4) + (op >> 4)) & (WINDOW_SIZE - 1)), true);
        break;
      case 4: {
        // Two insertions in one walk, when the finder says they may share
        // one (nothing leaves between them here).
        const auto first = static_cast<std::uint16_t>((cursor + 1) & (WINDOW_SIZE - 1));
        const auto second = static_cast<std::uint16_t>((cursor + 2) & (WINDOW_SIZE - 1));
        if (run.plain->up[first] != NO_NODE || run.plain->up[second] != NO_NODE) break;
        if (!fast.may_share_walk(first, second, first)) break;
        run.insertions += 2;
        run.latest = second;
        run.plain->insert(first);
        run.plain->insert(second);
        fast.tree_insert_pair(first, second);
        cursor = second;
        break;
      }
      case 5:
        run.remove(static_cast<std::uint16_t>((cursor - (arg << 4) - (op >> 4)) & (WINDOW_SIZE - 1)));
        run.check_forest();
        break;
      case 6: {
        // A new byte where no string in a tree reads it.
        const auto pos = static_cast<std::uint16_t>((cursor + 64 + (arg << 3)) & (WINDOW_SIZE - 1));
        bool read = false;
        for (int i = 0; i < LOOKAHEAD; ++i) read |= run.plain->up[(pos - i) & (WINDOW_SIZE - 1)] != NO_NODE;
        if (read) break;
        const auto byte = static_cast<std::uint8_t>(op ^ arg);
        fast.store(pos, byte);
        run.plain->store(pos, byte);
        break;
      }
      default:
        // Out and back: the tree, its list dropped, must come back the same.
        fast.tree_export(arg, *run.handoff);
        fast.tree_import(arg, *run.handoff, run.latest);
        run.check_forest();
        break;
    }
  }
  run.check_forest();
  return 0;
}
