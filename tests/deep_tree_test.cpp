// SPDX-License-Identifier: MIT
// The match finder against a plain one that walks every tree a node and a
// byte at a time, on the data that makes deep trees (counters, tags with
// counters, sorted and reversed lines, interleaved ascending runs) and on
// ordinary data, under the packing driver's discipline and under random
// insertions and removals: every result of an insertion and every link of
// the forest must be the plain finder's, whether a tree is walked or
// searched through its sorted list.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matcher/match_finder.hpp"
#include "support/case_names.hpp"
#include "support/inputs.hpp"
#include "support/plain_finder.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {
namespace {

using Random = XorshiftRandom<3>;

::testing::AssertionResult same_forest(const MatchFinder& f, const PlainFinder& p) {
  std::string why;
  if (same_forest(f, p, why)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

// --- inputs ---------------------------------------------------------------

void put_number(Bytes& bytes, std::uint64_t value, int width, bool big_endian) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (big_endian ? width - 1 - i : i);
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

Bytes counters(std::size_t size, int width, std::uint64_t start, std::int64_t step, bool big_endian = true) {
  Bytes bytes;
  for (std::uint64_t value = start; bytes.size() < size; value += static_cast<std::uint64_t>(step)) {
    put_number(bytes, value, width, big_endian);
  }
  bytes.resize(size);
  return bytes;
}

Bytes tag_counter(std::size_t size) {
  Bytes bytes;
  for (std::uint32_t i = 0; bytes.size() < size; ++i) {
    bytes.push_back('T');
    bytes.push_back('g');
    put_number(bytes, i, 2, true);
  }
  bytes.resize(size);
  return bytes;
}

// Lines "key<number> ..." in ascending (or descending) order, with gaps.
Bytes sorted_lines(std::size_t size, std::uint64_t seed, bool descending) {
  Random random(seed);
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (std::uint32_t key = 100000; total < size; key += 1 + random.below(3)) {
    lines.push_back("key" + std::to_string(key) + " v" + std::to_string(random.below(9)) + "\n");
    total += lines.back().size();
  }
  Bytes bytes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[descending ? lines.size() - 1 - i : i];
    bytes.insert(bytes.end(), line.begin(), line.end());
  }
  bytes.resize(size);
  return bytes;
}

// Two ascending counters interleaved, and now and then a repeated stretch:
// moves of nodes into older places inside a deep tree, and full-length
// replacements there.
Bytes interleaved(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  Bytes bytes;
  std::uint32_t a = 0;
  std::uint32_t b = 0x8000;
  while (bytes.size() < size) {
    if (bytes.size() > 500 && random.below(40) == 0) {
      const std::size_t from = bytes.size() - 1 - random.below(400);
      const std::size_t length = 20 + random.below(100);
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(bytes[from + i]);
      continue;
    }
    put_number(bytes, random.below(2) ? a++ : b++, 3, true);
    if (random.below(7) == 0) bytes.push_back(static_cast<std::uint8_t>(random.below(3)));
  }
  bytes.resize(size);
  return bytes;
}

Bytes text(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    if (bytes.size() > 100 && random.below(6) == 0) {
      const std::size_t from = random.below(static_cast<std::uint32_t>(bytes.size() - 80));
      const std::size_t length = 3 + random.below(70);
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(bytes[from + i]);
    } else {
      bytes.push_back(static_cast<std::uint8_t>("etaoin shrdlu\n"[random.below(14)]));
    }
  }
  bytes.resize(size);
  return bytes;
}

// Stretches of the kinds above one after another, so trees gain and lose
// their lists as the window moves on.
Bytes mixture(std::size_t size, std::uint64_t seed) {
  Random random(seed);
  Bytes bytes;
  while (bytes.size() < size) {
    const std::size_t stretch = 2000 + random.below(12000);
    Bytes part;
    switch (random.below(5)) {
      case 0: part = counters(stretch, 4, random.below(1 << 20), 1); break;
      case 1: part = text(stretch, random.below(1000)); break;
      case 2: part = sorted_lines(stretch, random.below(1000), random.below(2) != 0); break;
      case 3: part = interleaved(stretch, random.below(1000)); break;
      default: part = Bytes(stretch / 8, static_cast<std::uint8_t>(random.below(3))); break;
    }
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  bytes.resize(size);
  return bytes;
}

struct DeepCase {
  const char* name;
  Bytes (*make)();
};

const DeepCase kDeepCases[] = {
    {"counters32", [] { return counters(120000, 4, 0, 1); }},
    {"counters32_high", [] { return counters(120000, 4, 0x00FFFE00, 1); }},
    {"counters64", [] { return counters(120000, 8, 0x0123456789ull, 1); }},
    {"counters16", [] { return counters(120000, 2, 0, 1); }},
    {"counters32_down", [] { return counters(120000, 4, 0x00100000, -1); }},
    {"counters32_little_endian", [] { return counters(120000, 4, 0, 1, false); }},
    {"counters32_step_3", [] { return counters(120000, 4, 7, 3); }},
    {"tag_counter", [] { return tag_counter(120000); }},
    {"sorted_lines", [] { return sorted_lines(120000, 5, false); }},
    {"reversed_lines", [] { return sorted_lines(120000, 6, true); }},
    {"interleaved", [] { return interleaved(120000, 7); }},
    {"text", [] { return text(60000, 8); }},
    {"mixture", [] { return mixture(400000, 9); }},
};

// --- under the driver's discipline ---------------------------------------

// Slides the window over the input as the packing driver does, with every
// insertion read (as a packer that gives each tree to its own finder does)
// or, when `as_driver`, reading only the last insertion of each step and
// pairing insertions where the driver does.
void slide_and_compare(const Bytes& input, bool as_driver, bool& lists_used) {
  auto fast = std::make_unique<MatchFinder>();
  auto plain = std::make_unique<PlainFinder>();
  fast->tree_reset();
  for (int i = 0; i < WINDOW_FILL; ++i) {
    fast->store(static_cast<std::uint16_t>(i), SPACE);
    plain->store(i, SPACE);
  }
  for (int i = 0; i < LOOKAHEAD; ++i) {
    fast->store(static_cast<std::uint16_t>(WINDOW_FILL + i), input[i]);
    plain->store(WINDOW_FILL + i, input[i]);
  }
  for (int i = 1; i <= LOOKAHEAD; ++i) {
    fast->tree_insert_only(static_cast<std::uint16_t>(WINDOW_FILL - i));
    plain->insert(static_cast<std::uint16_t>(WINDOW_FILL - i));
  }
  std::uint16_t oldest = 0;
  std::uint16_t coding = WINDOW_FILL;
  const auto check = [&](std::size_t at) {
    ASSERT_EQ(fast->best_length, plain->best_length) << "at byte " << at;
    if (plain->best_length >= MIN_MATCH) {
      ASSERT_EQ(fast->best_distance, plain->best_distance) << "at byte " << at;
    }
  };
  fast->tree_insert(coding);
  plain->insert(coding);
  check(0);
  std::size_t next = LOOKAHEAD;
  int step_left = 1;
  Random random(input.size());
  const auto slide = [&] {
    fast->tree_remove(oldest);
    plain->remove(oldest);
    fast->store(oldest, input[next]);
    plain->store(oldest, input[next]);
    ++next;
    oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
    coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
  };
  while (next < input.size()) {
    if (step_left == 0) step_left = 1 + static_cast<int>(random.below(12));
    slide();
    --step_left;
    if (as_driver && step_left >= 2 && next < input.size()) {
      const std::uint16_t first = coding;
      const auto second = static_cast<std::uint16_t>((first + 1) & (WINDOW_SIZE - 1));
      const std::uint8_t tree = fast->ring_buffer[first];
      if (fast->ring_buffer[second] != tree &&
          (fast->parent[oldest] == NO_NODE || fast->ring_buffer[oldest] != tree)) {
        plain->insert(first);
        slide();
        plain->insert(second);
        fast->tree_insert_pair(first, second);
        --step_left;
        continue;
      }
    }
    plain->insert(coding);
    if (as_driver && step_left > 0) {
      fast->tree_insert_only(coding);
    } else {
      fast->tree_insert(coding);
      check(next);
    }
    for (int c = 0; c < 256; ++c) lists_used |= fast->deep_trees().has_list(static_cast<std::uint8_t>(c));
    if (next % 1024 == 0) {
      ASSERT_TRUE(same_forest(*fast, *plain)) << "at byte " << next;
    }
  }
  // The tail, where the window slides without new bytes.
  for (int left = LOOKAHEAD - 1; left > 0; --left) {
    fast->tree_remove(oldest);
    plain->remove(oldest);
    oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
    coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
    fast->tree_insert(coding);
    plain->insert(coding);
    check(next);
  }
  EXPECT_TRUE(same_forest(*fast, *plain));
}

class DeepTree : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepTree, every_insertion_read_gives_the_plain_walks_results_and_links) {
  const Bytes input = GetParam().make();
  bool lists_used = false;
  slide_and_compare(input, false, lists_used);
  if (std::string(GetParam().name) != "text") {
    EXPECT_TRUE(lists_used) << "no tree got a sorted list";
  }
}

TEST_P(DeepTree, insertions_as_the_driver_makes_them_give_the_plain_walks_results_and_links) {
  const Bytes input = GetParam().make();
  bool lists_used = false;
  slide_and_compare(input, true, lists_used);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DeepTree, ::testing::ValuesIn(kDeepCases),
                         case_name);

// --- trees handed between finders ----------------------------------------------

// The window slid over the input by one finder, and by two that share the
// trees out, each doing the operations of its own trees and handing trees
// to the other now and then, in the first turn too (while the set-up's
// positions are stale) and while trees hold sorted lists: every result must
// be the single finder's.
TEST(DeepTreeHandoff, trees_handed_between_finders_give_the_results_of_one) {
  const Bytes input = mixture(scaled(200000, 40000), 31);
  auto whole = std::make_unique<MatchFinder>();
  std::unique_ptr<MatchFinder> halves[2] = {std::make_unique<MatchFinder>(), std::make_unique<MatchFinder>()};
  auto handoff = std::make_unique<MatchFinder::TreeHandoff>();
  std::array<int, 256> owner{};
  Random random(31);
  for (int c = 0; c < 256; ++c) owner[c] = static_cast<int>(random.below(2));
  const auto each = [&](auto&& op) {
    op(*whole);
    op(*halves[0]);
    op(*halves[1]);
  };
  each([&](MatchFinder& f) {
    f.tree_reset();
    for (int i = 0; i < WINDOW_FILL; ++i) f.store(static_cast<std::uint16_t>(i), SPACE);
    for (int i = 0; i < LOOKAHEAD; ++i) f.store(static_cast<std::uint16_t>(WINDOW_FILL + i), input[i]);
  });
  const auto insert = [&](std::uint16_t pos, std::size_t at) {
    whole->tree_insert(pos);
    MatchFinder& mine = *halves[owner[whole->ring_buffer[pos]]];
    mine.tree_insert(pos);
    ASSERT_EQ(mine.best_length, whole->best_length) << "at byte " << at;
    if (whole->best_length >= MIN_MATCH) {
      ASSERT_EQ(mine.best_distance, whole->best_distance) << "at byte " << at;
    }
  };
  for (int i = 1; i <= LOOKAHEAD; ++i) {
    const auto pos = static_cast<std::uint16_t>(WINDOW_FILL - i);
    whole->tree_insert_only(pos);
    halves[owner[SPACE]]->tree_insert_only(pos);
  }
  std::uint16_t oldest = 0;
  std::uint16_t coding = WINDOW_FILL;
  insert(coding, 0);
  std::uint64_t handed = 0;
  bool handed_stale_or_listed = false;
  for (std::size_t next = LOOKAHEAD; next < input.size(); ++next) {
    // Now and then, before a step, a few trees change hands: the space
    // tree early on, and trees with lists or not.
    if (random.below(300) == 0 || next == LOOKAHEAD + 100) {
      for (int moves = 1 + static_cast<int>(random.below(4)); moves > 0; --moves) {
        const auto c = static_cast<std::uint8_t>(next == LOOKAHEAD + 100 && moves == 1 ? SPACE : random.below(256));
        MatchFinder& from = *halves[owner[c]];
        handed_stale_or_listed |= from.deep_trees().has_list(c) || next < WINDOW_SIZE;
        from.tree_export(c, *handoff);
        owner[c] ^= 1;
        halves[owner[c]]->tree_import(c, *handoff, coding);
        ++handed;
      }
    }
    const std::uint8_t leaving = whole->ring_buffer[oldest];
    whole->tree_remove(oldest);
    halves[owner[leaving]]->tree_remove(oldest);
    each([&](MatchFinder& f) { f.store(oldest, input[next]); });
    oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
    coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
    insert(coding, next);
  }
  EXPECT_GT(handed, 20u);
  EXPECT_TRUE(handed_stale_or_listed);
}

// --- random operations -------------------------------------------------------

// Insertions of positions in any order, removals of any, and bytes changed
// at positions in no tree: stamps jump backwards and forwards, positions
// stay in the trees for many turns of the count, and lists are built on
// trees whose places have long since changed hands.
// One case per seed, so that the cases run side by side.
class DeepTreeRandom : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(DeepTreeRandom, any_order_of_insertions_and_removals_gives_the_plain_walks_results_and_links) {
  {
    const std::uint64_t seed = GetParam();
    Random random(seed);
    auto fast = std::make_unique<MatchFinder>();
    auto plain = std::make_unique<PlainFinder>();
    fast->tree_reset();
    // Counters fill the ring, so that positions taken in order make chains.
    const Bytes fill = seed % 3 == 0 ? text(WINDOW_SIZE, seed) : counters(WINDOW_SIZE, 2 + seed % 3, seed, 1);
    for (int i = 0; i < WINDOW_SIZE; ++i) {
      fast->store(static_cast<std::uint16_t>(i), fill[i]);
      plain->store(i, fill[i]);
    }
    int cursor = static_cast<int>(random.below(WINDOW_SIZE));
    // Half the seeds take positions only in order, as a window does, but
    // remove them in any order; of the others, some jump rarely, so that
    // trees get lists between the jumps and a jump makes them stale.
    const bool jumps = seed % 2 == 0;
    const bool rare_jumps = seed % 4 == 0;
    bool lists_used = false;
    const int operations = static_cast<int>(scaled(100000, 5000));
    for (int op = 0; op < operations; ++op) {
      const std::uint32_t kind = random.below(100);
      std::uint16_t pos;
      if (kind < 60 || (kind < 70 && (!jumps || rare_jumps))) {
        // Mostly the next position on, sometimes a jump either way.
        const bool jump = jumps && random.below(rare_jumps ? 3000 : 60) == 0;
        cursor = (cursor + (jump ? static_cast<int>(random.below(WINDOW_SIZE)) : 1)) & (WINDOW_SIZE - 1);
        pos = static_cast<std::uint16_t>(cursor);
      } else if (kind >= 70 && kind < 90) {
        // Mostly positions well behind the cursor, as a window drops them.
        pos = static_cast<std::uint16_t>((cursor - 2500 - static_cast<int>(random.below(1500))) & (WINDOW_SIZE - 1));
      } else {
        pos = static_cast<std::uint16_t>(random.below(WINDOW_SIZE));
      }
      if (kind < 70) {
        if (!jumps || rare_jumps) {
          // The window's own removal keeps every position younger than a turn.
          const auto old = static_cast<std::uint16_t>((cursor - 4000) & (WINDOW_SIZE - 1));
          fast->tree_remove(old);
          plain->remove(old);
        }
        if (plain->up[pos] != NO_NODE) continue;
        plain->insert(pos);
        if (random.below(3) == 0) {
          fast->tree_insert_only(pos);
        } else {
          fast->tree_insert(pos);
          ASSERT_EQ(fast->best_length, plain->best_length) << "seed " << seed << " op " << op;
          if (plain->best_length >= MIN_MATCH) {
            ASSERT_EQ(fast->best_distance, plain->best_distance) << "seed " << seed << " op " << op;
          }
        }
      } else if (kind < 97) {
        fast->tree_remove(pos);
        plain->remove(pos);
      } else {
        // A new byte where no string in a tree reads it.
        bool read = false;
        for (int i = 0; i < LOOKAHEAD; ++i) read |= plain->up[(pos - i) & (WINDOW_SIZE - 1)] != NO_NODE;
        if (read) continue;
        const auto byte = static_cast<std::uint8_t>(fill[random.below(WINDOW_SIZE)]);
        fast->store(pos, byte);
        plain->store(pos, byte);
      }
      for (int c = 0; c < 256; ++c) lists_used |= fast->deep_trees().has_list(static_cast<std::uint8_t>(c));
      if (op % 512 == 0) {
        ASSERT_TRUE(same_forest(*fast, *plain)) << "seed " << seed << " op " << op;
      }
    }
    EXPECT_TRUE(same_forest(*fast, *plain)) << "seed " << seed;
    if (seed % 3 != 0 && (!jumps || rare_jumps)) {
      EXPECT_TRUE(lists_used) << "seed " << seed << ": no tree got a sorted list";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeepTreeRandom, ::testing::Range<std::uint64_t>(1, 17));

}  // namespace
}  // namespace vemto::testing
