// SPDX-License-Identifier: MIT
// The forest of binary search trees over the window, as the format keeps
// it: the ring, the links, and the relinking every kind of insertion and
// removal shares. Nothing here searches; the walks are the match finder's.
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
#pragma once

#include <array>
#include <cstdint>

#include "format/format.hpp"
#include "platform/cpu.hpp"

namespace vemto {

struct Forest {
  static constexpr int kRingBytes = WINDOW_SIZE + LOOKAHEAD - 1;  // 4155
  static constexpr int kFirstRoot = WINDOW_SIZE + 1;              // root of byte 0

  std::array<std::uint8_t, kRingBytes> ring_buffer{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> left_child{};
  std::array<std::uint16_t, WINDOW_SIZE + 257> right_child{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> parent{};

  // Stores a byte at a ring position, and at its mirror below 59.
  void store(std::uint16_t pos, std::uint8_t byte) {
    ring_buffer[pos] = byte;
    if (pos < LOOKAHEAD - 1) ring_buffer[WINDOW_SIZE + pos] = byte;
  }

  // The root of tree c, and of the tree that position n belongs in.
  static std::uint16_t root_of_tree(std::uint8_t c) { return static_cast<std::uint16_t>(kFirstRoot + c); }
  std::uint16_t root_of(std::uint16_t n) const { return root_of_tree(ring_buffer[n]); }

  // Empties all 256 trees.
  void clear_trees() {
    for (int c = 0; c < 256; ++c) right_child[kFirstRoot + c] = NO_NODE;
    for (int x = 0; x < WINDOW_SIZE; ++x) parent[x] = NO_NODE;
  }

  // The link of `node`'s parent that points at it. A root has only its
  // right link, so a node under a root is always found there. Which side a
  // node hangs on is a coin toss, so the link is chosen by a conditional
  // move on the two addresses, as numbers: the left one does not exist for
  // a root, and is only ever formed as a pointer when chosen.
  std::uint16_t& link_to(std::uint16_t node) {
    const std::uint16_t up = parent[node];
    const auto to_right = reinterpret_cast<std::uintptr_t>(right_child.data()) + up * sizeof(std::uint16_t);
    const auto to_left = reinterpret_cast<std::uintptr_t>(left_child.data()) + up * sizeof(std::uint16_t);
    const auto chosen =
        static_cast<std::uintptr_t>(platform::choose_if_equal(right_child[up], node, to_right, to_left));
    return *reinterpret_cast<std::uint16_t*>(chosen);
  }

  // The start of every walk that enters n: n has no children yet, and the
  // walk begins at the top node of its tree, which is returned; an empty
  // tree takes n as its top node at once, and NO_NODE says the walk is over.
  std::uint32_t walk_start(std::uint16_t n) {
    left_child[n] = NO_NODE;
    right_child[n] = NO_NODE;
    const std::uint16_t root = root_of(n);
    const std::uint32_t top = right_child[root];
    if (top == NO_NODE) {
      right_child[root] = n;
      parent[n] = root;
    }
    return top;
  }

  // The end of every walk that reaches a missing child: n hangs from `node`
  // as a leaf, on its right if n's string is the greater.
  void hang_leaf(std::uint32_t node, std::uint16_t n, bool greater) {
    (greater ? right_child.data() : left_child.data())[node] = n;
    parent[n] = static_cast<std::uint16_t>(node);
  }

  // A node whose string equals the new one over all 60 bytes: the new
  // position takes its place, children and all, and the old one leaves.
  void take_place(std::uint16_t old_node, std::uint16_t new_node) {
    parent[new_node] = parent[old_node];
    left_child[new_node] = left_child[old_node];
    right_child[new_node] = right_child[old_node];
    parent[left_child[old_node]] = new_node;
    parent[right_child[old_node]] = new_node;
    link_to(old_node) = new_node;
    parent[old_node] = NO_NODE;
  }

  // The removal of a node with two children, `left` and `right`: y, its
  // in-order predecessor, leaves its own place to its left subtree (unless
  // it is `left` itself) and takes over both children.
  void lift_predecessor(std::uint16_t y, std::uint16_t left, std::uint16_t right) {
    if (y != left) {
      right_child[parent[y]] = left_child[y];
      parent[left_child[y]] = parent[y];
      left_child[y] = left;
      parent[left] = y;
    }
    right_child[y] = right;
    parent[right] = y;
  }

  // Takes x out of its tree, whose link `up` points at it: a lone child (or
  // NO_NODE) takes its place, else its predecessor does.
  void unlink(std::uint16_t x, std::uint16_t up) {
    // (The link is found first, off the chain of the search below: what
    // that changes lies inside x's subtree.)
    std::uint16_t& link = link_to(x);
    const std::uint16_t left = left_child[x];
    const std::uint16_t right = right_child[x];
    // With at most one child, that child (or NO_NODE) takes x's place; the
    // choice is a conditional move, the test of both at once one branch.
    auto y = static_cast<std::uint16_t>(platform::choose_if_equal(right, NO_NODE, left, right));
    if ((left != NO_NODE) & (right != NO_NODE)) {
      y = left;
      while (right_child[y] != NO_NODE) y = right_child[y];
      lift_predecessor(y, left, right);
    }
    parent[y] = up;
    link = y;
    parent[x] = NO_NODE;
  }

  // The next node of a tree in order, or NO_NODE after its last.
  std::uint16_t successor(std::uint16_t node) const {
    if (right_child[node] != NO_NODE) {
      node = right_child[node];
      while (left_child[node] != NO_NODE) node = left_child[node];
      return node;
    }
    for (;;) {
      const std::uint16_t up = parent[node];
      if (up >= kFirstRoot) return NO_NODE;
      if (left_child[up] == node) return up;
      node = up;
    }
  }
};

// Calls visit(x) for every node x of the tree under `top` (whose parent is
// `root`), each before its subtrees are gone into, by the links given: from
// the top node down the left links first, back up by the parent links, with
// no stack.
template <class Left, class Right, class Up, class Visit>
void for_each_node(std::uint16_t top, std::uint16_t root, const Left& left, const Right& right, const Up& up,
                   Visit visit) {
  std::uint16_t node = top;
  std::uint16_t from = root;
  while (node != NO_NODE && node != root) {
    if (from == up[node]) visit(node);
    const std::uint16_t l = left[node];
    const std::uint16_t r = right[node];
    if (from == up[node] && l != NO_NODE) {
      from = node;
      node = l;
    } else if ((from == up[node] || from == l) && r != NO_NODE) {
      from = node;
      node = r;
    } else {
      from = node;
      node = up[node];
    }
  }
}

}  // namespace vemto
