// SPDX-License-Identifier: MIT
#include "matcher/match_finder.hpp"

#include <algorithm>

#include "matcher/words.hpp"
#include "platform/cpu.hpp"

namespace vemto {

using namespace words;
using platform::turn_right_if_greater;

void MatchFinder::tree_reset() {
  clear_trees();
  deep_.reset();
}

// The one walk of a tree, a node at a time, for every insertion that does
// not go through a sorted list. It is built to keep the chain of dependent
// steps from one node to the next short and its instructions and guessed
// branches few: the tables fit the first-level cache, and measured, what a
// walk costs is as much its instructions and the branches it guesses wrong
// as its loads (bench/README.md). One choice is made at compile time,
// kRecord: whether the walk records the match at each node.
// - A node's string is compared with the new one over its first words
//   (byte 0 is the tree's own). Recording, over bytes 1..8 as one word: the
//   first differing byte gives the match length, the order of the two words
//   read most significant byte first the turn. Not recording, over bytes
//   1..16 as two words at once, as one 128-bit number: fewer strings go on
//   to the slower loop. Only when those words agree does that loop compare
//   the rest, eight bytes at a time; its last word is read at offset 52,
//   overlapping the one before (whose bytes there agree and so change
//   nothing), so that no load reaches past offset 59, the end of the ring's
//   mirror. A string that agrees over all 60 bytes takes the node's place.
// - Recording, both children of a node and their first words are loaded
//   while the node is being compared, and the turn picks one pair by a
//   conditional move. Not recording, a node's words are loaded when the
//   walk gets there: the turn waits for the node's second word anyway, so
//   loading ahead would only put a second load in the chain from node to
//   node, and hold registers that a pair of walks (tree_insert_pair) does
//   not have.
// - The best match is a running maximum of one score per node,
//   length * 4096 + (4096 - distance): a longer match scores higher whatever
//   its distance, and of equally long ones the nearer, which is the rule
//   "longer, or as long and nearer". Scores of lengths 1 and 2 take part in
//   the maximum too, and a maximum below length 3 then means no match: the
//   maximum of those of length 3 or more is the same.
// - A child may be NO_NODE, whose first word is loaded all the same and
//   never used. A link holds a position or NO_NODE, so such loads read at
//   most bytes 4097..4104 of the ring, inside its 4155.
template <bool kRecord>
struct MatchFinder::Walk {
  // All 60 bytes agree: the new position takes the node's place, and the
  // walk is over.
  static bool take_place(MatchFinder& finder, std::uint32_t node, std::uint32_t n) {
    finder.deep_.replace(finder, static_cast<std::uint16_t>(node), static_cast<std::uint16_t>(n));
    return true;
  }

  std::uint32_t n;
  std::uint64_t key_head;    // bytes 1..8 as loaded
  std::uint64_t key_first;   // and in string order
  std::uint64_t key_second;  // bytes 9..16 in string order (not recording)
  std::uint32_t node = NO_NODE;
  std::uint64_t head = 0;    // the node's bytes 1..8, loaded ahead (recording)
  std::uint32_t best_score = 0;

  Walk(const MatchFinder& f, std::uint16_t position)
      : n(position),
        key_head(load64(f.ring_buffer.data() + 1 + position)),
        key_first(string_order(key_head)),
        key_second(kRecord ? 0 : string_order(load64(f.ring_buffer.data() + 9 + position))) {}

  // The new string; only the slower loop reads it whole, so it is not held.
  const std::uint8_t* key(const MatchFinder& finder) const { return finder.ring_buffer.data() + n; }

  // (As a pointer sum, so that the + 1 goes into the load's address.)
  static std::uint64_t head_of(const MatchFinder& finder, std::uint32_t x) {
    return load64(finder.ring_buffer.data() + 1 + x);
  }

  // Starts the walk at the top of the tree; true if that already ends it.
  bool start(MatchFinder& finder) {
    node = finder.walk_start(static_cast<std::uint16_t>(n));
    if (node == NO_NODE) return true;
    if constexpr (kRecord) head = head_of(finder, node);
    return false;
  }

  // Compares with the current node and goes on to a child; true when the
  // position has taken its place in the tree.
  bool step(MatchFinder& finder) {
    const std::uint32_t left = finder.left_child[node];
    const std::uint32_t right = finder.right_child[node];
    [[maybe_unused]] std::uint64_t left_head = 0;
    [[maybe_unused]] std::uint64_t right_head = 0;
    std::uint64_t key_order = key_first;
    std::uint64_t node_order;
    std::uint64_t key_order_second = 0;
    std::uint64_t node_order_second = 0;

    if constexpr (kRecord) {
      left_head = head_of(finder, left);
      right_head = head_of(finder, right);
      std::uint32_t length;
      if (key_head != head) [[likely]] {
        length = 1 + static_cast<std::uint32_t>(first_differing_byte(key_head, head));
        node_order = string_order(head);
      } else {
        const TailWords tail = compare_tail(key(finder), &finder.ring_buffer[node], 9);
        if (tail.offset == LOOKAHEAD) {
          best_score = std::max(best_score, LOOKAHEAD * WINDOW_SIZE + ((node - n) & (WINDOW_SIZE - 1)));
          return take_place(finder, node, n);
        }
        length = static_cast<std::uint32_t>(tail.offset + first_differing_byte(tail.a, tail.b));
        key_order = string_order(tail.a);
        node_order = string_order(tail.b);
      }
      // (node - n) mod 4096 is 4096 - distance, as the distance is 1..4095.
      best_score = std::max(best_score, length * WINDOW_SIZE + ((node - n) & (WINDOW_SIZE - 1)));
    } else {
      node_order = string_order(head_of(finder, node));
      node_order_second = string_order(load64(&finder.ring_buffer[node] + 9));
      key_order_second = key_second;
      // One test of both words: two tests would be two unpredictable branches.
      if (((key_order ^ node_order) | (key_order_second ^ node_order_second)) == 0) [[unlikely]] {
        const TailWords tail = compare_tail(key(finder), &finder.ring_buffer[node], 17);
        if (tail.offset == LOOKAHEAD) return take_place(finder, node, n);
        key_order = string_order(tail.a);
        node_order = string_order(tail.b);
        key_order_second = node_order_second = 0;
      }
    }
    std::uint32_t next = left;
    if constexpr (kRecord) {
      head = left_head;
      turn_right_if_greater(key_order, node_order, next, right, head, right_head);
    } else {
      turn_right_if_greater(key_order, key_order_second, node_order, node_order_second, next, right);
    }
    if (next == NO_NODE) {
      finder.hang_leaf(node, static_cast<std::uint16_t>(n),
                       key_order > node_order || (key_order == node_order && key_order_second > node_order_second));
      return true;
    }
    node = next;
    return false;
  }

  // The walk's answer, into best_length and best_distance.
  void answer(MatchFinder& finder) const {
    if (best_score >= MIN_MATCH * WINDOW_SIZE) {
      finder.best_length = static_cast<std::int16_t>(best_score / WINDOW_SIZE);
      finder.best_distance = static_cast<std::uint16_t>(WINDOW_SIZE - best_score % WINDOW_SIZE);
    } else {
      finder.best_length = 0;
    }
  }
};

// Every insertion: through its tree's sorted list, if it has one, else by
// the walk. (Inlined into each entry point, so that the walk's loop is the
// entry's own: a call between them costs the one-thread packer half a
// percent.)
template <bool kRecord>
[[gnu::always_inline]] inline void MatchFinder::insert(std::uint16_t n) {
  if (deep_.stamp_and_look(*this, n)) [[unlikely]] {
    work[ring_buffer[n]] += kListWork;
    deep_.insert(*this, n, kRecord, best_length, best_distance);
    return;
  }
  Walk<kRecord> walk(*this, n);
  int steps = 0;  // the nodes visited after the first
  if (!walk.start(*this)) {
    for (;; ++steps) {
      if (walk.step(*this)) break;
    }
  }
  if constexpr (kRecord) walk.answer(*this);
  after_walk(ring_buffer[n], steps);
}

void MatchFinder::tree_insert(std::uint16_t n) { insert<true>(n); }

void MatchFinder::tree_insert_only(std::uint16_t n) { insert<false>(n); }

// Two walks in different trees touch no common node, so they can go on side
// by side: each step of one waits on its own loads, which the other's fill.
void MatchFinder::tree_insert_pair(std::uint16_t a, std::uint16_t b) {
  if (!deep_.stamp_next_two(a, b)) [[unlikely]] {
    if (deep_.listed(*this, a) || deep_.listed(*this, b)) {
      tree_insert_only(a);
      tree_insert_only(b);
      return;
    }
    deep_.take_stamp(*this, a);
    deep_.take_stamp(*this, b);
  }
  Walk<false> first(*this, a);
  Walk<false> second(*this, b);
  bool first_done = first.start(*this);
  bool second_done = second.start(*this);
  // Side by side until one of them is done, and the other on alone. (One
  // count for the steps taken together keeps the registers for them; the
  // counts need only tell a long walk.)
  int together = 0;
  if (!first_done && !second_done) {
    for (;; ++together) {
      if (first.step(*this)) {
        first_done = true;
        break;
      }
      if (second.step(*this)) {
        second_done = true;
        break;
      }
    }
  }
  int first_steps = together;
  int second_steps = together;
  for (; !first_done; ++first_steps) first_done = first.step(*this);
  for (; !second_done; ++second_steps) second_done = second.step(*this);
  after_walk(ring_buffer[a], first_steps);
  after_walk(ring_buffer[b], second_steps);
}

void MatchFinder::tree_remove(std::uint16_t x) {
  const std::uint16_t up = parent[x];
  if (up == NO_NODE) return;
  if (deep_.any_special()) [[unlikely]] {
    deep_.remove(*this, x);
    return;
  }
  unlink(x, up);
}

// Both go round the tree by its links, from its top node down the left
// links first, back up by its parent links: no stack.
void MatchFinder::tree_export(std::uint8_t c, TreeHandoff& out) {
  deep_.forget_list(c);
  const std::uint16_t root = root_of_tree(c);
  out.top[c] = right_child[root];
  const auto visit = [&](std::uint16_t x) {
    out.left[x] = left_child[x];
    out.right[x] = right_child[x];
    out.up[x] = parent[x];
    out.stale[x] = deep_.stale(x) ? 1 : 0;
  };
  for_each_node(right_child[root], root, left_child, right_child, parent, visit);
  // Then out of this finder, by the copy (the links here go as it goes).
  for_each_node(out.top[c], root, out.left, out.right, out.up, [&](std::uint16_t x) {
    deep_.leave(*this, x);
    parent[x] = NO_NODE;
  });
  right_child[root] = NO_NODE;
}

void MatchFinder::tree_import(std::uint8_t c, const TreeHandoff& in, std::uint16_t latest) {
  // The clock first reaches the latest insertion, so that it passes over
  // none of the positions that come in.
  deep_.catch_up(*this, latest);
  const std::uint16_t root = root_of_tree(c);
  right_child[root] = in.top[c];
  for_each_node(in.top[c], root, in.left, in.right, in.up, [&](std::uint16_t x) {
    left_child[x] = in.left[x];
    right_child[x] = in.right[x];
    parent[x] = in.up[x];
    if (in.stale[x] != 0) deep_.mark_stale(*this, x);
  });
}

}  // namespace vemto
