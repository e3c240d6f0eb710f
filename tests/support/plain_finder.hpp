// SPDX-License-Identifier: MIT
// The match finder's forest kept the plain way, for the tests and the fuzzer
// to hold the match finder against: every walk goes a node and a byte at a
// time, with no sorted lists, no shared walks and no word compares.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "matcher/match_finder.hpp"

namespace vemto::testing {

// The forest, its walk and its relinking, one step at a time.
struct PlainFinder {
  std::array<std::uint8_t, MatchFinder::kRingBytes> ring{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> left{};
  std::array<std::uint16_t, WINDOW_SIZE + 257> right{};
  std::array<std::uint16_t, WINDOW_SIZE + 1> up{};
  int best_length = 0;
  int best_distance = 0;

  PlainFinder() {
    for (int c = 0; c < 256; ++c) right[MatchFinder::kFirstRoot + c] = NO_NODE;
    up.fill(NO_NODE);
  }

  void store(int pos, std::uint8_t byte) {
    ring[pos] = byte;
    if (pos < LOOKAHEAD - 1) ring[WINDOW_SIZE + pos] = byte;
  }

  std::uint16_t& link_to(std::uint16_t x) { return right[up[x]] == x ? right[up[x]] : left[up[x]]; }

  void insert(std::uint16_t n) {
    left[n] = right[n] = NO_NODE;
    best_length = 0;
    std::uint16_t node = static_cast<std::uint16_t>(MatchFinder::kFirstRoot + ring[n]);
    int difference = 1;
    for (;;) {
      std::uint16_t& link = difference >= 0 ? right[node] : left[node];
      if (link == NO_NODE) {
        link = n;
        up[n] = node;
        return;
      }
      node = link;
      int length = 1;
      difference = 0;
      for (; length < LOOKAHEAD; ++length) {
        difference = ring[n + length] - ring[node + length];
        if (difference != 0) break;
      }
      if (length < MIN_MATCH) continue;
      const int distance = (n - node) & (WINDOW_SIZE - 1);
      if (length > best_length) {
        best_length = length;
        best_distance = distance;
        if (length == LOOKAHEAD) {
          up[n] = up[node];
          left[n] = left[node];
          right[n] = right[node];
          up[left[node]] = n;
          up[right[node]] = n;
          link_to(node) = n;
          up[node] = NO_NODE;
          return;
        }
      } else if (length == best_length && distance < best_distance) {
        best_distance = distance;
      }
    }
  }

  void remove(std::uint16_t x) {
    if (up[x] == NO_NODE) return;
    std::uint16_t y;
    if (right[x] == NO_NODE) {
      y = left[x];
    } else if (left[x] == NO_NODE) {
      y = right[x];
    } else {
      y = left[x];
      if (right[y] != NO_NODE) {
        while (right[y] != NO_NODE) y = right[y];
        right[up[y]] = left[y];
        up[left[y]] = up[y];
        left[y] = left[x];
        up[left[x]] = y;
      }
      right[y] = right[x];
      up[right[x]] = y;
    }
    up[y] = up[x];
    link_to(x) = y;
    up[x] = NO_NODE;
  }
};

// Whether the match finder's forest is the plain one, link for link; `why`
// says where it is not.
inline bool same_forest(const MatchFinder& f, const PlainFinder& p, std::string& why) {
  for (int x = 0; x < WINDOW_SIZE; ++x) {
    if (f.parent[x] != p.up[x]) {
      why = "parent of " + std::to_string(x);
      return false;
    }
    if (p.up[x] == NO_NODE) continue;
    if (f.left_child[x] != p.left[x] || f.right_child[x] != p.right[x]) {
      why = "children of " + std::to_string(x);
      return false;
    }
  }
  for (int r = MatchFinder::kFirstRoot; r < MatchFinder::kFirstRoot + 256; ++r) {
    if (f.right_child[r] != p.right[r]) {
      why = "root " + std::to_string(r);
      return false;
    }
  }
  return true;
}

}  // namespace vemto::testing
