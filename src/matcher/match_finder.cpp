// SPDX-License-Identifier: MIT
#include "matcher/match_finder.hpp"

#include <algorithm>

#include "matcher/words.hpp"
#include "platform/cpu.hpp"

namespace vemto {

void MatchFinder::tree_reset() {
  for (int c = 0; c < 256; ++c) right_child[kFirstRoot + c] = NO_NODE;
  for (int x = 0; x < WINDOW_SIZE; ++x) parent[x] = NO_NODE;
  // The bookkeeping of ranks, stamps and sorted lists starts afresh.
  clock_word_ = WINDOW_SIZE - 1;
  long_walks_.fill(0);
  stale_count_.fill(0);
  stale_.fill(0);
  list_of_.fill(kNoList);
  special_.fill(0);
  specials_ = 0;
  for (List& list : lists_) list.blocks = 0;
  list_tree_.fill(kFreeList);
  free_count_ = kBlocks;
  for (int b = 0; b < kBlocks; ++b) free_blocks_[b] = static_cast<std::uint16_t>(kBlocks - 1 - b);
}

using namespace words;
using platform::choose_if_equal;
using platform::turn_right_if_greater;

std::uint16_t& MatchFinder::link_to(std::uint16_t node) {
  const std::uint16_t up = parent[node];
  // A root has only its right link, so a node under a root is always found
  // there. Which side a node hangs on is a coin toss, so the link is chosen
  // by a conditional move on the two addresses, as numbers: the left one
  // does not exist for a root, and is only ever formed as a pointer when
  // chosen.
  const auto to_right = reinterpret_cast<std::uintptr_t>(right_child.data()) + up * sizeof(std::uint16_t);
  const auto to_left = reinterpret_cast<std::uintptr_t>(left_child.data()) + up * sizeof(std::uint16_t);
  const std::uintptr_t chosen = static_cast<std::uintptr_t>(choose_if_equal(right_child[up], node, to_right, to_left));
  return *reinterpret_cast<std::uint16_t*>(chosen);
}

// The walk is built to keep the chain of dependent steps from one node to
// the next short, since nothing else bounds its speed (the tables fit the
// first-level cache):
// - A node's string is first compared with the new one over bytes 1..8 as
//   one word (byte 0 is the tree's own). The first differing byte gives the
//   match length; the order of the two words read most significant byte
//   first gives the turn. Only when those 8 bytes agree does a slower loop
//   compare the rest, eight bytes at a time; its last word is read at offset
//   52, overlapping the one before (whose bytes there agree and so change
//   nothing), so that no load reaches past offset 59, the end of the ring's
//   mirror.
// - Both children of a node and their first words are loaded while the node
//   is being compared, and the turn picks one pair by a conditional move.
// - The best match is a running maximum of one score per node,
//   length * 4096 + (4096 - distance): a longer match scores higher whatever
//   its distance, and of equally long ones the nearer, which is the rule
//   "longer, or as long and nearer". Scores of lengths 1 and 2 take part in
//   the maximum too, and a maximum below length 3 then means no match: the
//   maximum of those of length 3 or more is the same.
// - A child may be NO_NODE, whose first word is loaded all the same and
//   never used. A link holds a position or NO_NODE, so such loads read at
//   most bytes 4097..4104 of the ring, inside its 4155.
void MatchFinder::tree_insert(std::uint16_t n) {
  if (stamp_and_look(n)) [[unlikely]] {
    list_insert(n, true);
    return;
  }

  const std::uint8_t* const key = &ring_buffer[n];
  const std::uint64_t key_head = load64(key + 1);
  const std::uint64_t key_head_order = string_order(key_head);
  // (As a pointer sum, so that the + 1 goes into the load's address.)
  const auto head_of = [this](std::uint32_t x) { return load64(ring_buffer.data() + 1 + x); };

  std::uint32_t node = walk_start(n);
  std::uint32_t best_score = 0;
  int steps = 0;
  if (node != NO_NODE) {
    std::uint64_t head = head_of(node);
    for (;; ++steps) {
      const std::uint32_t left = left_child[node];
      const std::uint32_t right = right_child[node];
      const std::uint64_t left_head = head_of(left);
      const std::uint64_t right_head = head_of(right);

      std::uint32_t length;
      std::uint64_t key_order = key_head_order;
      std::uint64_t node_order;
      if (key_head != head) [[likely]] {
        length = 1 + static_cast<std::uint32_t>(first_differing_byte(key_head, head));
        node_order = string_order(head);
      } else {
        const TailWords tail = compare_tail(key, &ring_buffer[node], 9);
        if (tail.offset == LOOKAHEAD) {
          // All 60 bytes agree: the new position takes the node's place.
          best_score = std::max(best_score, LOOKAHEAD * WINDOW_SIZE + ((node - n) & (WINDOW_SIZE - 1)));
          replace_node(static_cast<std::uint16_t>(node), n);
          break;
        }
        length = static_cast<std::uint32_t>(tail.offset + first_differing_byte(tail.a, tail.b));
        key_order = string_order(tail.a);
        node_order = string_order(tail.b);
      }
      // (node - n) mod 4096 is 4096 - distance, as the distance is 1..4095.
      best_score = std::max(best_score, length * WINDOW_SIZE + ((node - n) & (WINDOW_SIZE - 1)));

      std::uint32_t next = left;
      head = left_head;
      turn_right_if_greater(key_order, node_order, next, right, head, right_head);
      if (next == NO_NODE) {
        hang_leaf(node, n, key_order > node_order);
        break;
      }
      node = next;
    }
  }

  if (best_score >= MIN_MATCH * WINDOW_SIZE) {
    best_length = static_cast<std::int16_t>(best_score / WINDOW_SIZE);
    best_distance = static_cast<std::uint16_t>(WINDOW_SIZE - best_score % WINDOW_SIZE);
  } else {
    best_length = 0;
  }
  after_walk(key[0], steps);
}

// The walk of tree_insert without the match lengths, which is all that most
// insertions need: the turn at each node is decided by bytes 1..16 at once,
// as two 128-bit numbers, and only strings that agree over those bytes go
// through the slower loop, which must also find the string that agrees over
// all 60. The walk goes a node at a time, so that two walks can share one
// loop. Unlike tree_insert's, it loads a node's words when it gets there,
// not its children's ahead of it: the turn waits for the node's second word
// anyway, so loading ahead only puts a second load in the chain from node
// to node, and holds registers that a pair of walks does not have.
struct MatchFinder::Descent {
  MatchFinder& finder;
  std::uint16_t n;
  const std::uint8_t* key;
  std::uint64_t key_first;
  std::uint64_t key_second;
  std::uint32_t node = NO_NODE;

  Descent(MatchFinder& f, std::uint16_t position)
      : finder(f),
        n(position),
        key(&f.ring_buffer[position]),
        key_first(string_order(load64(key + 1))),
        key_second(string_order(load64(key + 9))) {}

  std::uint64_t head_of(std::uint32_t x) const {
    return load64(finder.ring_buffer.data() + 1 + x);
  }

  // Starts the walk at the top of the tree; true if that already ends it.
  bool start() {
    node = finder.walk_start(n);
    return node == NO_NODE;
  }

  // Compares with the current node and goes on to a child; true when the
  // position has taken its place in the tree.
  bool step() {
    const std::uint32_t left = finder.left_child[node];
    const std::uint32_t right = finder.right_child[node];
    const std::uint64_t node_first = string_order(head_of(node));
    const std::uint64_t node_second = string_order(load64(&finder.ring_buffer[node] + 9));

    std::uint64_t key_order_first = key_first;
    std::uint64_t key_order_second = key_second;
    std::uint64_t node_order_first = node_first;
    std::uint64_t node_order_second = node_second;
    // One test of both words: two tests would be two unpredictable branches.
    if (((key_first ^ node_first) | (key_second ^ node_second)) == 0) [[unlikely]] {
      const TailWords tail = compare_tail(key, &finder.ring_buffer[node], 17);
      if (tail.offset == LOOKAHEAD) {
        finder.replace_node(static_cast<std::uint16_t>(node), n);
        return true;
      }
      key_order_first = string_order(tail.a);
      node_order_first = string_order(tail.b);
      key_order_second = node_order_second = 0;
    }

    std::uint32_t next = left;
    turn_right_if_greater(key_order_first, key_order_second, node_order_first, node_order_second, next, right);
    if (next == NO_NODE) {
      finder.hang_leaf(node, n,
                       key_order_first > node_order_first ||
                           (key_order_first == node_order_first && key_order_second > node_order_second));
      return true;
    }
    node = next;
    return false;
  }
};

void MatchFinder::tree_insert_only(std::uint16_t n) {
  if (stamp_and_look(n)) [[unlikely]] {
    list_insert(n, false);
    return;
  }
  Descent walk(*this, n);
  bool done = walk.start();
  int steps = 0;
  for (; !done; ++steps) done = walk.step();
  after_walk(ring_buffer[n], steps);
}

// Two walks in different trees touch no common node, so they can go on side
// by side: each step of one waits on its own loads, which the other's fill.
void MatchFinder::tree_insert_pair(std::uint16_t a, std::uint16_t b) {
  if (!stamp_next_two(a, b)) [[unlikely]] {
    if (any_special() && ((special_[ring_buffer[a]] | special_[ring_buffer[b]]) & kHasList) != 0) {
      tree_insert_only(a);
      tree_insert_only(b);
      return;
    }
    take_stamp(a);
    take_stamp(b);
  }
  Descent first(*this, a);
  Descent second(*this, b);
  bool first_done = first.start();
  bool second_done = second.start();
  // Side by side until one of them is done, and the other on alone. (One
  // count for the steps taken together keeps the registers for them; the
  // counts need only tell a long walk.)
  int together = 0;
  if (!first_done && !second_done) {
    for (;; ++together) {
      if (first.step()) {
        first_done = true;
        break;
      }
      if (second.step()) {
        second_done = true;
        break;
      }
    }
  }
  int first_steps = together;
  int second_steps = together;
  for (; !first_done; ++first_steps) first_done = first.step();
  for (; !second_done; ++second_steps) second_done = second.step();
  after_walk(ring_buffer[a], first_steps);
  after_walk(ring_buffer[b], second_steps);
}

// The new node takes over the old one's place and with it its rank.
void MatchFinder::replace_node(std::uint16_t old_node, std::uint16_t new_node) {
  if (any_special() && (special_[ring_buffer[old_node]] & kHasStale) != 0) [[unlikely]] leave(old_node);
  parent[new_node] = parent[old_node];
  left_child[new_node] = left_child[old_node];
  right_child[new_node] = right_child[old_node];
  parent[left_child[old_node]] = new_node;
  parent[right_child[old_node]] = new_node;
  link_to(old_node) = new_node;
  parent[old_node] = NO_NODE;
}

void MatchFinder::unlink(std::uint16_t x, std::uint16_t up) {
  // (The link is found first, off the chain of the search below: what that
  // changes lies inside x's subtree.)
  std::uint16_t& link = link_to(x);
  const std::uint16_t left = left_child[x];
  const std::uint16_t right = right_child[x];
  // With at most one child, that child (or NO_NODE) takes x's place; the
  // choice is a conditional move, the test of both at once one branch.
  auto y = static_cast<std::uint16_t>(choose_if_equal(right, NO_NODE, left, right));
  if ((left != NO_NODE) & (right != NO_NODE)) {
    y = left;
    while (right_child[y] != NO_NODE) y = right_child[y];
    lift_predecessor(y, left, right);
  }
  parent[y] = up;
  link = y;
  parent[x] = NO_NODE;
}

void MatchFinder::tree_remove(std::uint16_t x) {
  const std::uint16_t up = parent[x];
  if (up == NO_NODE) return;
  if (any_special()) [[unlikely]] {
    remove_special(x);
    return;
  }
  unlink(x, up);
}

void MatchFinder::remove_special(std::uint16_t x) {
  const std::uint8_t special = special_[ring_buffer[x]];
  if ((special & kHasList) != 0) {
    list_remove(x);
    return;
  }
  unlink(x, parent[x]);
  if ((special & kHasStale) != 0) leave(x);
}

}  // namespace vemto
