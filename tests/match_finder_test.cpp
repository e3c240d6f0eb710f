// SPDX-License-Identifier: MIT
// The match finder's trees: what one insertion reports, the replacement of a
// node on a full 60-byte match, the removal of each shape of node, strings
// read through the mirror bytes, and the forest's order and links after a
// long run under the packing driver's discipline.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "matcher/match_finder.hpp"
#include "support/case_names.hpp"
#include "support/test_support.hpp"

namespace vemto::testing {
namespace {

constexpr std::uint16_t root_of(std::uint8_t first_byte) {
  return static_cast<std::uint16_t>(MatchFinder::kFirstRoot + first_byte);
}

std::uint16_t ring_distance(int from, int to) { return static_cast<std::uint16_t>((from - to) & (WINDOW_SIZE - 1)); }

// The positions of tree `c` in order; empty when a link is broken or loops.
::testing::AssertionResult walk_tree(const MatchFinder& f, std::uint8_t c, std::vector<std::uint16_t>& order) {
  order.clear();
  std::vector<bool> seen(WINDOW_SIZE, false);
  const std::uint16_t top = f.right_child[root_of(c)];
  if (top == NO_NODE) return ::testing::AssertionSuccess();
  if (top >= WINDOW_SIZE || f.parent[top] != root_of(c)) {
    return ::testing::AssertionFailure() << "top node of tree " << int{c} << " is not linked to its root";
  }
  // In-order walk with an explicit stack.
  std::vector<std::uint16_t> stack;
  std::uint16_t node = top;
  while (node != NO_NODE || !stack.empty()) {
    while (node != NO_NODE) {
      if (node >= WINDOW_SIZE || seen[node]) {
        return ::testing::AssertionFailure() << "tree " << int{c} << " reaches node " << node << " twice";
      }
      seen[node] = true;
      for (const std::uint16_t child : {f.left_child[node], f.right_child[node]}) {
        if (child != NO_NODE && (child >= WINDOW_SIZE || f.parent[child] != node)) {
          return ::testing::AssertionFailure() << "child " << child << " of " << node << " has parent "
                                               << (child < WINDOW_SIZE ? f.parent[child] : -1);
        }
      }
      stack.push_back(node);
      node = f.left_child[node];
    }
    node = stack.back();
    stack.pop_back();
    order.push_back(node);
    node = f.right_child[node];
  }
  return ::testing::AssertionSuccess();
}

// Every tree is in strictly ascending order of 60-byte strings, holds only
// positions that start with its byte, has consistent links, and the
// positions found in the trees are exactly those whose parent is set.
::testing::AssertionResult forest_is_consistent(const MatchFinder& f) {
  std::vector<int> tree_of(WINDOW_SIZE, -1);
  std::vector<std::uint16_t> order;
  for (int c = 0; c < 256; ++c) {
    const auto walked = walk_tree(f, static_cast<std::uint8_t>(c), order);
    if (!walked) return walked;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::uint16_t x = order[i];
      if (tree_of[x] != -1) return ::testing::AssertionFailure() << "position " << x << " is in two trees";
      tree_of[x] = c;
      if (f.ring_buffer[x] != c) return ::testing::AssertionFailure() << "position " << x << " in tree " << c;
      if (i > 0 && std::memcmp(&f.ring_buffer[order[i - 1]], &f.ring_buffer[x], LOOKAHEAD) >= 0) {
        return ::testing::AssertionFailure() << "tree " << c << " is out of order at " << order[i - 1]
                                             << ", " << x;
      }
    }
  }
  for (int x = 0; x < WINDOW_SIZE; ++x) {
    if ((f.parent[x] != NO_NODE) != (tree_of[x] != -1)) {
      return ::testing::AssertionFailure() << "position " << x << " has parent " << f.parent[x]
                                           << " but tree " << tree_of[x];
    }
  }
  return ::testing::AssertionSuccess();
}

class MatchFinderTest : public ::testing::Test {
 protected:
  void SetUp() override { f_->tree_reset(); }

  // Writes `bytes` at ring position `pos` onward (with the mirror copies).
  void put(int pos, const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      f_->store(static_cast<std::uint16_t>((pos + i) & (WINDOW_SIZE - 1)), static_cast<std::uint8_t>(bytes[i]));
    }
  }

  void insert(int pos) { f_->tree_insert(static_cast<std::uint16_t>(pos)); }
  void remove(int pos) { f_->tree_remove(static_cast<std::uint16_t>(pos)); }

  std::unique_ptr<MatchFinder> f_ = std::make_unique<MatchFinder>();
};

// ------------------------------------------------------- one insertion

struct Placed {
  int pos;
  std::string bytes;  // followed by zero bytes
};

struct InsertCase {
  const char* name;
  std::vector<Placed> earlier;  // inserted first, in this order
  Placed inserted;
  int best_length;
  int best_distance;  // when best_length is 0: left as it was
};

constexpr std::uint16_t kUnchanged = 1234;

class InsertResult : public MatchFinderTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertResult, reports_the_longest_match_on_the_path_and_the_nearest_of_that_length) {
  const InsertCase& c = GetParam();
  for (const Placed& p : c.earlier) put(p.pos, p.bytes);
  put(c.inserted.pos, c.inserted.bytes);
  for (const Placed& p : c.earlier) insert(p.pos);
  f_->best_distance = kUnchanged;
  insert(c.inserted.pos);
  EXPECT_EQ(f_->best_length, c.best_length);
  EXPECT_EQ(f_->best_distance, c.best_distance);
  EXPECT_NE(f_->parent[c.inserted.pos], NO_NODE);
  for (const Placed& p : c.earlier) EXPECT_NE(f_->parent[p.pos], NO_NODE) << "position " << p.pos << " left";
  EXPECT_TRUE(forest_is_consistent(*f_));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InsertResult,
    ::testing::Values(
        InsertCase{"empty_tree", {}, {500, "abc"}, 0, kUnchanged},
        InsertCase{"only_one_or_two_bytes_agree", {{100, "abc"}, {200, "abz"}, {300, "ax"}}, {500, "aby"}, 0,
                   kUnchanged},
        InsertCase{"equal_lengths_nearer_visited_first", {{490, "abc1"}, {400, "abc3"}}, {500, "abc2"}, 3, 10},
        InsertCase{"equal_lengths_nearer_visited_second", {{400, "abc1"}, {490, "abc3"}}, {500, "abc2"}, 3, 10},
        InsertCase{"longer_farther_beats_shorter_nearer_visited_first",
                   {{490, "abc1"}, {100, "abc2xyz"}}, {500, "abc2xyw"}, 6, 400},
        InsertCase{"longer_farther_beats_shorter_nearer_visited_second",
                   {{100, "abc2xyz"}, {490, "abc1"}}, {500, "abc2xyw"}, 6, 400},
        InsertCase{"distance_is_taken_around_the_ring", {{4000, "abcd"}}, {10, "abce"}, 3, 106},
        InsertCase{"fifty_nine_bytes_do_not_replace",
                   {{1000, std::string(59, 'm') + "A"}}, {2000, std::string(59, 'm') + "B"}, 59, 1000}),
    case_name);

TEST_F(MatchFinderTest, insertion_into_an_empty_tree_hangs_the_position_from_the_root) {
  put(700, "k");
  f_->best_distance = kUnchanged;
  insert(700);
  EXPECT_EQ(f_->right_child[root_of('k')], 700);
  EXPECT_EQ(f_->parent[700], root_of('k'));
  EXPECT_EQ(f_->left_child[700], NO_NODE);
  EXPECT_EQ(f_->right_child[700], NO_NODE);
  EXPECT_EQ(f_->best_length, 0);
  EXPECT_EQ(f_->best_distance, kUnchanged);
}

// ------------------------------------------------- trees built from keys

// Key k stands for the string "t", k, then zero bytes, at position 100 + 40k:
// the strings differ at their second byte, so building a tree reports no
// matches and its shape follows from the order of insertion.
int key_pos(int key) { return 100 + 40 * key; }

class KeyTree : public MatchFinderTest {
 protected:
  void build(const std::vector<int>& keys) {
    for (const int k : keys) put(key_pos(k), std::string{'t', static_cast<char>(k)});
    for (const int k : keys) insert(key_pos(k));
  }

  std::vector<int> keys_in_order() {
    std::vector<std::uint16_t> order;
    EXPECT_TRUE(walk_tree(*f_, 't', order));
    std::vector<int> keys;
    for (const std::uint16_t pos : order) keys.push_back((pos - 100) / 40);
    return keys;
  }

  // The link that holds the node under `parent_pos` (a position or a root).
  std::uint16_t link_from(std::uint16_t parent_pos, bool right) const {
    return right ? f_->right_child[parent_pos] : f_->left_child[parent_pos];
  }
};

//              50
//         30         70
//      20    40    60   80
//    10    35  45    65
//             43
const std::vector<int> kShapeKeys = {50, 30, 70, 20, 40, 60, 80, 35, 45, 10, 65, 43};

struct RemoveCase {
  const char* name;
  int removed;
  int successor;  // the key that takes its place, or -1 for none
  // Links to check afterwards: {key, left key, right key}, -1 for none.
  std::vector<std::array<int, 3>> links;
};

class RemoveShape : public KeyTree, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveShape, removal_puts_the_right_node_in_place_and_keeps_the_order) {
  const RemoveCase& c = GetParam();
  build(kShapeKeys);
  const std::uint16_t x = static_cast<std::uint16_t>(key_pos(c.removed));
  const std::uint16_t up = f_->parent[x];
  const bool was_right = f_->right_child[up] == x;

  remove(key_pos(c.removed));
  EXPECT_EQ(f_->parent[x], NO_NODE);
  const std::uint16_t expected = c.successor < 0 ? NO_NODE : static_cast<std::uint16_t>(key_pos(c.successor));
  EXPECT_EQ(link_from(up, was_right), expected);
  if (c.successor >= 0) {
    EXPECT_EQ(f_->parent[expected], up);
  }
  const auto pos_or_none = [](int key) { return key < 0 ? NO_NODE : static_cast<std::uint16_t>(key_pos(key)); };
  for (const auto& [key, left, right] : c.links) {
    EXPECT_EQ(f_->left_child[key_pos(key)], pos_or_none(left)) << "left of " << key;
    EXPECT_EQ(f_->right_child[key_pos(key)], pos_or_none(right)) << "right of " << key;
  }

  std::vector<int> remaining;
  for (const int k : kShapeKeys) {
    if (k != c.removed) remaining.push_back(k);
  }
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(keys_in_order(), remaining);
  EXPECT_TRUE(forest_is_consistent(*f_));

  // A second removal finds it in no tree and changes nothing.
  const auto parents = f_->parent;
  const auto lefts = f_->left_child;
  const auto rights = f_->right_child;
  remove(key_pos(c.removed));
  EXPECT_EQ(f_->parent, parents);
  EXPECT_EQ(f_->left_child, lefts);
  EXPECT_EQ(f_->right_child, rights);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RemoveShape,
    ::testing::Values(
        RemoveCase{"leaf_on_the_left", 10, -1, {{20, -1, -1}}},
        RemoveCase{"leaf_on_the_right", 80, -1, {{70, 60, -1}}},
        RemoveCase{"only_a_left_child_moves_up", 20, 10, {{30, 10, 40}, {10, -1, -1}}},
        RemoveCase{"only_a_right_child_moves_up", 60, 65, {{70, 65, 80}, {65, -1, -1}}},
        RemoveCase{"left_child_without_right_child_moves_up", 30, 20, {{20, 10, 40}, {50, 20, 70}}},
        RemoveCase{"left_leaf_moves_up_and_takes_the_right_subtree", 40, 35, {{35, -1, 45}, {30, 20, 35}}},
        RemoveCase{"in_order_predecessor_moves_up", 70, 65, {{65, 60, 80}, {60, -1, -1}}},
        RemoveCase{"top_node_gives_way_to_its_predecessor", 50, 45, {{45, 30, 70}, {40, 35, 43}}}),
    case_name);

struct TopRemoveCase {
  const char* name;
  std::vector<int> keys;
  int successor;
};

class RemoveTop : public KeyTree, public ::testing::WithParamInterface<TopRemoveCase> {};

TEST_P(RemoveTop, removing_the_top_node_updates_the_roots_link) {
  const TopRemoveCase& c = GetParam();
  build(c.keys);
  remove(key_pos(c.keys.front()));
  const std::uint16_t expected = c.successor < 0 ? NO_NODE : static_cast<std::uint16_t>(key_pos(c.successor));
  EXPECT_EQ(f_->right_child[root_of('t')], expected);
  if (c.successor >= 0) {
    EXPECT_EQ(f_->parent[expected], root_of('t'));
  }
  EXPECT_TRUE(forest_is_consistent(*f_));
}

INSTANTIATE_TEST_SUITE_P(Trees, RemoveTop,
                         ::testing::Values(TopRemoveCase{"alone", {50}, -1},
                                           TopRemoveCase{"with_a_left_child", {50, 30}, 30},
                                           TopRemoveCase{"with_a_right_child", {50, 70}, 70},
                                           TopRemoveCase{"with_two_children", {50, 30, 70}, 30}),
                         case_name);

class SixtyByteMatch : public KeyTree, public ::testing::WithParamInterface<int> {};

TEST_P(SixtyByteMatch, new_position_replaces_the_old_node_with_its_parent_and_children) {
  const int key = GetParam();
  build(kShapeKeys);
  const auto v = static_cast<std::uint16_t>(key_pos(key));
  const std::uint16_t n = 3900;
  put(n, std::string{'t', static_cast<char>(key)});  // the same 60 bytes as v's string
  const std::uint16_t up = f_->parent[v];
  const bool was_right = f_->right_child[up] == v;
  const std::uint16_t left = f_->left_child[v];
  const std::uint16_t right = f_->right_child[v];

  insert(n);
  EXPECT_EQ(f_->best_length, 60);
  EXPECT_EQ(f_->best_distance, ring_distance(n, v));
  EXPECT_EQ(f_->parent[v], NO_NODE);
  EXPECT_EQ(f_->parent[n], up);
  EXPECT_EQ(link_from(up, was_right), n);
  EXPECT_EQ(f_->left_child[n], left);
  EXPECT_EQ(f_->right_child[n], right);
  for (const std::uint16_t child : {left, right}) {
    if (child != NO_NODE) {
      EXPECT_EQ(f_->parent[child], n);
    }
  }
  EXPECT_TRUE(forest_is_consistent(*f_));

  // The old position is in no tree now: removing it does nothing.
  const auto parents = f_->parent;
  const auto lefts = f_->left_child;
  const auto rights = f_->right_child;
  remove(v);
  EXPECT_EQ(f_->parent, parents);
  EXPECT_EQ(f_->left_child, lefts);
  EXPECT_EQ(f_->right_child, rights);
}

// The top node, a left and a right inner node, a node with one child, a leaf.
INSTANTIATE_TEST_SUITE_P(OldNodes, SixtyByteMatch, ::testing::Values(50, 30, 70, 60, 20, 43));

TEST_F(MatchFinderTest, sixty_equal_strings_leave_only_the_last_inserted) {
  for (int pos = 1000; pos < 1100; ++pos) put(pos, " ");
  for (int pos = 1000; pos < 1040; ++pos) insert(pos);  // each string: 60 spaces
  EXPECT_EQ(f_->right_child[root_of(' ')], 1039);
  EXPECT_EQ(f_->left_child[1039], NO_NODE);
  EXPECT_EQ(f_->right_child[1039], NO_NODE);
  for (int pos = 1000; pos < 1039; ++pos) EXPECT_EQ(f_->parent[pos], NO_NODE) << pos;
  EXPECT_EQ(f_->best_distance, 1);
}

TEST_F(MatchFinderTest, string_past_4036_is_read_through_the_mirror_bytes) {
  // Positions 0..58 hold spaces but their mirror copies are still zero, as
  // in a fresh packing window: the string at 4090 is "qrstuv" and 54 zero
  // bytes, which only the candidate at 1000 matches in full.
  for (int i = 0; i < LOOKAHEAD - 1; ++i) f_->ring_buffer[i] = SPACE;
  put(1000, "qrstuv");
  put(2000, "qrstuv" + std::string(54, ' '));
  put(4090, "qrstuv");
  insert(2000);
  insert(1000);
  insert(4090);
  EXPECT_EQ(f_->best_length, 60);
  EXPECT_EQ(f_->best_distance, 3090);
  EXPECT_TRUE(forest_is_consistent(*f_));
}

TEST_F(MatchFinderTest, string_wrapping_around_the_ring_end_matches_its_copy_in_full) {
  // Written through store(), the mirror follows positions 0..58.
  const std::string wrapped = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  ASSERT_EQ(wrapped.size(), LOOKAHEAD);
  put(4070, wrapped);  // 4070..4095, then 0..33
  put(3000, wrapped);
  put(3500, wrapped.substr(0, 40) + "!");
  insert(3500);
  insert(3000);
  insert(4070);
  EXPECT_EQ(f_->best_length, 60);
  EXPECT_EQ(f_->best_distance, 1070);
  EXPECT_TRUE(forest_is_consistent(*f_));
}

// ---------------------------------------------- the driver's discipline

// Slides the window over `input` exactly as the packing driver does, checking
// each reported match against the window and, every `check_every` steps,
// the whole forest and which positions it holds.
void slide_and_check(MatchFinder& f, const Bytes& input, int check_every) {
  f.tree_reset();
  for (int i = 0; i < WINDOW_FILL; ++i) f.ring_buffer[i] = SPACE;
  std::size_t next = 0;
  for (int i = 0; i < LOOKAHEAD && next < input.size(); ++i) f.ring_buffer[WINDOW_FILL + i] = input[next++];
  for (int i = 1; i <= LOOKAHEAD; ++i) f.tree_insert(static_cast<std::uint16_t>(WINDOW_FILL - i));
  f.tree_insert(WINDOW_FILL);

  std::uint16_t coding = WINDOW_FILL;
  std::uint16_t oldest = 0;
  for (int step = 1; next < input.size(); ++step) {
    f.tree_remove(oldest);
    f.store(oldest, input[next++]);
    oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
    coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
    f.tree_insert(coding);

    if (f.best_length != 0) {
      ASSERT_GE(f.best_length, MIN_MATCH);
      ASSERT_LE(f.best_length, LOOKAHEAD);
      ASSERT_GE(f.best_distance, 1);
      ASSERT_LE(f.best_distance, WINDOW_FILL) << "step " << step;
      const std::uint8_t* here = &f.ring_buffer[coding];
      const std::uint8_t* there = &f.ring_buffer[(coding - f.best_distance) & (WINDOW_SIZE - 1)];
      ASSERT_EQ(std::memcmp(here, there, static_cast<std::size_t>(f.best_length)), 0) << "step " << step;
      if (f.best_length < LOOKAHEAD) {
        ASSERT_NE(here[f.best_length], there[f.best_length]) << "step " << step;
      }
    }
    if (step % check_every == 0) {
      ASSERT_TRUE(forest_is_consistent(f)) << "step " << step;
      for (int x = 0; x < WINDOW_SIZE; ++x) {
        if (f.parent[x] != NO_NODE) {
          ASSERT_LE(ring_distance(coding, x), WINDOW_FILL) << "position " << x;
        }
      }
    }
  }
  ASSERT_TRUE(forest_is_consistent(f));
}

TEST_F(MatchFinderTest, forest_stays_ordered_and_linked_under_the_driver_discipline) {
  // Few distinct bytes, runs and repeats: many matches, replacements and
  // removals of every shape, several times around the ring.
  std::mt19937 rng(99);
  Bytes input;
  while (input.size() < 20000) {
    switch (rng() % 4) {
      case 0: input.insert(input.end(), rng() % 80, ' '); break;
      case 1: {
        const std::size_t from = input.size() > 3000 ? input.size() - 1 - rng() % 3000 : 0;
        const std::size_t length = rng() % 70;
        for (std::size_t i = 0; i < length && from + i < input.size(); ++i) input.push_back(input[from + i]);
        break;
      }
      default:
        for (int i = 0; i < 40; ++i) input.push_back("ab \x00"[rng() % 4]);
    }
  }
  slide_and_check(*f_, input, 397);
  slide_and_check(*f_, random_bytes(9000, 5), 1009);
}

// Two insertions share a walk only when neither the second one nor the
// removal between them reaches into the first one's tree.
TEST_F(MatchFinderTest, two_insertions_share_a_walk_only_away_from_the_first_ones_tree) {
  put(100, "abab");
  put(200, "b");
  insert(200);  // in tree 'b'
  put(300, "a");
  insert(300);  // in tree 'a'
  put(400, "a");  // not in a tree
  struct Case {
    int first, second, leaving;
    bool shared;
  };
  for (const Case c : {Case{100, 101, 400, true},    // 'a', then 'b'; the one leaving is in no tree
                       Case{100, 101, 200, true},    // the one leaving is in the second one's tree
                       Case{100, 101, 300, false},   // the one leaving is in the first one's tree
                       Case{100, 102, 400, false},   // both go into tree 'a'
                       Case{101, 102, 300, true}}) {  // 'b', then 'a', the one leaving in tree 'a'
    EXPECT_EQ(f_->may_share_walk(static_cast<std::uint16_t>(c.first), static_cast<std::uint16_t>(c.second),
                                 static_cast<std::uint16_t>(c.leaving)),
              c.shared)
        << c.first << ", " << c.second << ", leaving " << c.leaving;
  }
}

}  // namespace
}  // namespace vemto::testing
