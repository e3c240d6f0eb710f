#include "matcher/match_finder.hpp"

namespace vemto {

void MatchFinder::tree_reset() {
  for (int c = 0; c < 256; ++c) right_child[kFirstRoot + c] = NO_NODE;
  for (int x = 0; x < WINDOW_SIZE; ++x) parent[x] = NO_NODE;
}

std::uint16_t& MatchFinder::link_to(std::uint16_t node) {
  const std::uint16_t up = parent[node];
  // A root has only its right link, so a node under a root is always found
  // there.
  return right_child[up] == node ? right_child[up] : left_child[up];
}

void MatchFinder::tree_insert(std::uint16_t n) {
  left_child[n] = NO_NODE;
  right_child[n] = NO_NODE;
  best_length = 0;

  const std::uint8_t* const key = &ring_buffer[n];
  std::uint16_t node = static_cast<std::uint16_t>(kFirstRoot + key[0]);
  int difference = 1;
  for (;;) {
    std::uint16_t& link = difference >= 0 ? right_child[node] : left_child[node];
    if (link == NO_NODE) {
      link = n;
      parent[n] = node;
      return;
    }
    node = link;

    const std::uint8_t* const other = &ring_buffer[node];
    int length = 1;
    difference = 0;
    for (; length < LOOKAHEAD; ++length) {
      difference = key[length] - other[length];
      if (difference != 0) break;
    }

    if (length >= MIN_MATCH) {
      const auto distance = static_cast<std::uint16_t>((n - node) & (WINDOW_SIZE - 1));
      if (length > best_length) {
        best_distance = distance;
        best_length = static_cast<std::int16_t>(length);
        if (length == LOOKAHEAD) {
          replace_node(node, n);
          return;
        }
      } else if (length == best_length && distance < best_distance) {
        best_distance = distance;
      }
    }
  }
}

void MatchFinder::replace_node(std::uint16_t old_node, std::uint16_t new_node) {
  parent[new_node] = parent[old_node];
  left_child[new_node] = left_child[old_node];
  right_child[new_node] = right_child[old_node];
  parent[left_child[old_node]] = new_node;
  parent[right_child[old_node]] = new_node;
  link_to(old_node) = new_node;
  parent[old_node] = NO_NODE;
}

void MatchFinder::tree_remove(std::uint16_t x) {
  if (parent[x] == NO_NODE) return;

  std::uint16_t y;
  if (right_child[x] == NO_NODE) {
    y = left_child[x];
  } else if (left_child[x] == NO_NODE) {
    y = right_child[x];
  } else {
    y = left_child[x];
    if (right_child[y] != NO_NODE) {
      while (right_child[y] != NO_NODE) y = right_child[y];
      // y is x's in-order predecessor: unlink it and give it x's left subtree.
      right_child[parent[y]] = left_child[y];
      parent[left_child[y]] = parent[y];
      left_child[y] = left_child[x];
      parent[left_child[x]] = y;
    }
    right_child[y] = right_child[x];
    parent[right_child[x]] = y;
  }
  parent[y] = parent[x];
  link_to(x) = y;
  parent[x] = NO_NODE;
}

}  // namespace vemto
