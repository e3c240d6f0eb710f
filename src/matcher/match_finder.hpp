// The match finder: a forest of binary search trees over the window.
//
// The window is a ring of WINDOW_SIZE bytes. The string at position x is the
// LOOKAHEAD (60) bytes that start there. So that every string can be read
// straight on, without wrapping the index, the first 59 ring bytes are
// repeated behind the ring: ring_buffer[WINDOW_SIZE + k] mirrors position k.
//
// Each of the 256 trees holds the positions whose string starts with one
// byte value; its root is right_child[WINDOW_SIZE + 1 + byte]. A tree is
// ordered by the 60-byte strings, compared as unsigned bytes, and is never
// rebalanced. parent[x] == NO_NODE is the one record that x is in no tree;
// parent[NO_NODE] is a scratch entry that takes the stores the relinking
// makes on behalf of an absent child.
//
// tree_insert searches and inserts in one walk: every node on the path to
// the new leaf is compared with the new string, and the longest match seen
// (the nearest among equally long ones) is left in best_length and
// best_distance. A node whose string equals the new one over all 60 bytes can
// never give a better match than the new position will, so the new position
// takes its place in the tree, children and all, and the old one simply
// leaves: each distinct 60-byte string is indexed once, which keeps long
// runs of one byte from piling up in a tree.
#pragma once

#include <array>
#include <cstdint>

#include "format/format.hpp"

namespace vemto {

struct MatchFinder {
  static constexpr int kRingBytes = WINDOW_SIZE + LOOKAHEAD - 1;  // 4155
  static constexpr int kFirstRoot = WINDOW_SIZE + 1;              // root of byte 0

  // Empties all 256 trees.
  void tree_reset();

  // Enters position n (0..4095, in no tree, its string in place) into the
  // tree of its first byte; leaves the best earlier match in best_length (0
  // when no match of MIN_MATCH bytes or more) and best_distance.
  void tree_insert(std::uint16_t n);

  // The same for the trees, leaving best_length and best_distance as they
  // are: for the insertions whose result nobody reads.
  void tree_insert_only(std::uint16_t n);

  // tree_insert_only(a), then tree_insert_only(b), for two positions whose
  // first bytes differ, in one walk.
  void tree_insert_pair(std::uint16_t a, std::uint16_t b);

  // Takes position x out of its tree, if it is in one.
  void tree_remove(std::uint16_t x);

  // Stores a byte at a ring position, and at its mirror below 59.
  void store(std::uint16_t pos, std::uint8_t byte) {
    ring_buffer[pos] = byte;
    if (pos < LOOKAHEAD - 1) ring_buffer[WINDOW_SIZE + pos] = byte;
  }

  std::array<std::uint8_t, kRingBytes> ring_buffer{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> left_child{};
  std::array<std::uint16_t, WINDOW_SIZE + 257> right_child{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> parent{};
  std::int16_t best_length = 0;
  std::uint16_t best_distance = 0;

 private:
  struct Descent;
  void replace_node(std::uint16_t old_node, std::uint16_t new_node);
  // The link of `node`'s parent that points at it.
  std::uint16_t& link_to(std::uint16_t node);
};

}  // namespace vemto
