// SPDX-License-Identifier: MIT
// The bookkeeping of ranks and stamps, and the sorted lists that stand in
// for the walk in deep trees (see deep_trees.hpp).
#include "matcher/deep_trees.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "matcher/words.hpp"

namespace vemto {

using words::compare_strings;
using words::Order;

namespace {

constexpr int kFillOnBuild = 24;   // positions per block when a list is built
// (Six in a row, one every eight insertions: a list that has stopped
// paying, as when a tree's deep stretch gives way to scattered strings,
// goes within 48 insertions of it, while the few shallow paths of a tree
// that stays deep do not end its list: with five, chains of some seventy
// positions lost their lists too often. Each sample climbs at most
// kShallowPath links, so the samples cost at most 4.5 visits per insertion;
// sampling every four insertions cost the lists' trees 5 to 15 %.)
constexpr int kSampleEvery = 8;    // insertions between two samples of a path's length
constexpr int kShallowPath = 36;   // a sampled path shorter than this counts as shallow
constexpr int kShallowSamples = 6; // shallow samples in a row that end a list

}  // namespace

void DeepTrees::reset() {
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

struct DeepTrees::Found {
  int at = 0;     // the block (its index in the list) the new position goes to
  int slot = 0;   // and its place there
  bool equal = false;  // the entry at that place holds the same 60 bytes
  std::uint16_t pred = NO_NODE;
  std::uint16_t succ = NO_NODE;
  int pred_length = 0;  // the bytes each shares with the new string
  int succ_length = 0;
};

// Positions are stamped with the ring position counted on: the next number
// past the latest stamp that is the position modulo WINDOW_SIZE. A position
// that the count passes over while it is in a tree has stayed there a whole
// turn of the ring, and its stamp no longer tells how near it is.
void DeepTrees::mark_stale(const Forest& f, std::uint16_t p) {
  if (stale_[p] != 0) return;
  const std::uint8_t tree = f.ring_buffer[p];
  if (list_of_[tree] != kNoList) drop_list(tree);
  stale_[p] = 1;
  ++stale_count_[tree];
  special_[tree] |= kHasStale;
  count_special(+1);
}

// A short jump is checked position by position. The set-up insertions go
// backwards, each passing over nearly the whole ring while the trees hold a
// few dozen positions, so a long jump is checked against the trees' members
// instead, found by walking each tree in order.
void DeepTrees::mark_passed(const Forest& f, std::uint64_t stamp) {
  const std::uint64_t first = clock() + 1;
  const auto passed = static_cast<std::uint32_t>(stamp - first);
  set_clock(stamp);
  if (passed <= 256) {
    for (std::uint32_t i = 0; i < passed; ++i) {
      const auto p = static_cast<std::uint16_t>((first + i) & (WINDOW_SIZE - 1));
      if (f.parent[p] != NO_NODE) mark_stale(f, p);
    }
    return;
  }
  for (int c = 0; c < 256; ++c) {
    std::uint16_t node = f.right_child[Forest::root_of_tree(static_cast<std::uint8_t>(c))];
    if (node == NO_NODE) continue;
    while (f.left_child[node] != NO_NODE) node = f.left_child[node];
    while (node != NO_NODE) {
      if (((node - first) & (WINDOW_SIZE - 1)) < passed) mark_stale(f, node);
      node = f.successor(node);
    }
  }
}

void DeepTrees::long_walk(Forest& f, std::uint8_t tree) {
  if (clock() - last_long_walk_[tree] > kLongWalkGap) long_walks_[tree] = 0;
  last_long_walk_[tree] = clock();
  if (++long_walks_[tree] >= kDeepWalks) {
    long_walks_[tree] = 0;
    if (stale_count_[tree] == 0) build_list(f, tree);
  }
}

void DeepTrees::refresh_block(int block) {
  Block& b = blocks_[block];
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t nearest = 0;
  for (int i = 0; i < b.count; ++i) {
    const std::uint16_t p = b.pos[i];
    oldest = std::min(oldest, rank_[p]);
    if (moved(p)) nearest = std::max(nearest, stamp_of(p));
  }
  b.oldest = oldest;
  b.nearest_moved = nearest;
  b.sums_due = false;
}

// One walk round the tree's outline reads its positions in order, each as
// the walk passes beneath it between its two subtrees, and ranks each as the
// walk leaves it. Any ranks that make every node older than its subtree
// describe the same tree; these also leave each rank at or below its node's
// stamp, and equal to it for a node whose stamp is the oldest of its
// subtree: the earliest stamp in the node's subtree, with the depth to tell
// a node from those below it that share that stamp.
void DeepTrees::build_list(Forest& f, std::uint8_t tree) {
  int list = 0;
  while (list < kLists && list_tree_[list] != kFreeList) ++list;
  if (list == kLists) return;
  List& l = lists_[list];
  l.blocks = 0;
  l.size = 0;
  l.last_at = 0;
  l.shallow = 0;
  l.samples = 0;
  // Appends a position; false when the blocks run out. (The block being
  // filled, its count and the list's counts are kept here, and written
  // once a block is full and at the end.)
  int blocks = 0;
  int size = 0;
  std::uint16_t filling = 0;
  int count = kFillOnBuild;
  const auto append = [&](std::uint16_t node) {
    if (count == kFillOnBuild) {
      if (blocks == kListBlocks || free_count_ == 0) return false;
      if (blocks > 0) blocks_[filling].count = kFillOnBuild;
      filling = free_blocks_[--free_count_];
      blocks_[filling].at = static_cast<std::uint16_t>(blocks);
      l.block[static_cast<std::size_t>(blocks++)] = filling;
      count = 0;
    }
    blocks_[filling].pos[static_cast<std::size_t>(count++)] = node;
    block_of_[node] = filling;
    ++size;
    return true;
  };

  // (Ranks left behind by a walk that gave up are never read: only the
  // positions of lists have ranks that count.)
  const std::uint16_t root = Forest::root_of_tree(tree);
  std::uint16_t node = f.right_child[root];
  std::uint16_t from = root;
  std::uint64_t depth = 0;
  while (node != root) {
    const std::uint16_t left = f.left_child[node];
    const std::uint16_t right = f.right_child[node];
    const bool down = from == f.parent[node];
    if (down && left != NO_NODE) {
      from = node;
      node = left;
      ++depth;
      continue;
    }
    if (down || from == left) {
      if (!append(node)) {
        for (int i = 0; i < blocks; ++i) free_blocks_[free_count_++] = l.block[i];
        return;
      }
      if (right != NO_NODE) {
        from = node;
        node = right;
        ++depth;
        continue;
      }
    }
    std::uint64_t earliest = stamp_of(node);
    if (left != NO_NODE) earliest = std::min(earliest, rank_[left] >> kDepthBits);
    if (right != NO_NODE) earliest = std::min(earliest, rank_[right] >> kDepthBits);
    rank_[node] = earliest << kDepthBits | depth;
    from = node;
    node = f.parent[node];
    --depth;
  }
  blocks_[filling].count = static_cast<std::uint8_t>(count);
  l.blocks = static_cast<std::uint16_t>(blocks);
  l.size = static_cast<std::uint16_t>(size);
  l.nearest_moved = 0;
  for (int i = 0; i < l.blocks; ++i) {
    refresh_block(l.block[i]);
    l.nearest_moved = std::max(l.nearest_moved, blocks_[l.block[i]].nearest_moved);
  }
  l.young = static_cast<std::uint16_t>(l.size / 16);
  list_tree_[list] = tree;
  list_of_[tree] = static_cast<std::uint8_t>(list);
  special_[tree] |= kHasList;
  count_special(+1);
}

void DeepTrees::drop_list(std::uint8_t tree) {
  const int list = list_of_[tree];
  List& l = lists_[list];
  for (int i = 0; i < l.blocks; ++i) free_blocks_[free_count_++] = l.block[i];
  l.blocks = 0;
  list_tree_[list] = kFreeList;
  list_of_[tree] = kNoList;
  special_[tree] &= static_cast<std::uint8_t>(~kHasList);
  count_special(-1);
}

DeepTrees::Found DeepTrees::find(const Forest& f, std::uint8_t tree, std::uint16_t n) const {
  const List& l = lists_[list_of_[tree]];
  const std::uint8_t* const key = &f.ring_buffer[n];
  const auto first_of = [&](int at) { return blocks_[l.block[at]].pos[0]; };
  const auto not_below = [&](std::uint16_t v) {
    const Order order = compare_strings(key, &f.ring_buffer[v]);
    return order.greater || order.length == LOOKAHEAD;
  };

  // The last block whose first string is not above the new one (or the
  // first block): tried first where the last insertion went.
  const int last = l.blocks - 1;
  int at = std::min<int>(l.last_at, last);
  if (!(not_below(first_of(at)) && (at == last || !not_below(first_of(at + 1))))) {
    int low = 0;
    int high = last;
    while (low < high) {
      const int mid = (low + high + 1) / 2;
      if (not_below(first_of(mid))) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    at = low;
  }

  Found found;
  found.at = at;
  const Block& b = blocks_[l.block[at]];
  int low = 0;
  int high = b.count;
  while (low < high) {
    const int mid = (low + high) / 2;
    const Order order = compare_strings(key, &f.ring_buffer[b.pos[mid]]);
    if (order.length == LOOKAHEAD) {
      found.slot = mid;
      found.equal = true;
      return found;
    }
    if (order.greater) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  found.slot = low;
  if (low > 0) {
    found.pred = b.pos[low - 1];
  } else if (at > 0) {
    const Block& before = blocks_[l.block[at - 1]];
    found.pred = before.pos[before.count - 1];
  }
  if (low < b.count) {
    found.succ = b.pos[low];
  } else if (at < last) {
    found.succ = first_of(at + 1);
  }
  if (found.pred != NO_NODE) found.pred_length = compare_strings(key, &f.ring_buffer[found.pred]).length;
  if (found.succ != NO_NODE) found.succ_length = compare_strings(key, &f.ring_buffer[found.succ]).length;
  return found;
}

// Goes outward from the neighbour at (at, slot), one way (step -1 or +1),
// through the strings that share `length` bytes with n: a node there is on
// the path when its place is older than all before it, and the nearest such
// node is kept in best (by its stamp in best_stamp). Past the first block, a
// block whose places are all younger than the oldest seen holds no path
// node, and one whose moved nodes are all farther than the best holds no
// better one (those that never moved are farther than the first node): nor
// does any block past the first once no moved node of the list is nearer.
void DeepTrees::nearest_on_side(const Forest& f, int list, int at, int slot, int step, int length,
                                std::uint16_t n, std::uint64_t& best_stamp, std::uint16_t& best) {
  const List& l = lists_[list];
  const std::uint8_t* const key = &f.ring_buffer[n];
  const auto shares = [&](std::uint16_t v) { return compare_strings(key, &f.ring_buffer[v]).length >= length; };
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  const auto scan = [&](const Block& b, int from, int to) {
    for (int i = from;; i += step) {
      const std::uint16_t p = b.pos[i];
      const std::uint64_t rank = rank_[p];
      if (rank < oldest) {
        oldest = rank;
        const std::uint64_t stamp = stamp_of(p);
        if (stamp > best_stamp) {
          best_stamp = stamp;
          best = p;
        }
      }
      if (i == to) break;
    }
  };

  for (bool first = true; at >= 0 && at < l.blocks; at += step, first = false) {
    // Past the first block only a moved node can be nearer than the best.
    if (!first && l.nearest_moved <= best_stamp) return;
    const Block& b = blocks_[l.block[at]];
    const int end = step < 0 ? 0 : b.count - 1;
    if (!first) slot = step < 0 ? b.count - 1 : 0;
    if (shares(b.pos[end])) {
      if (!first) {
        if (b.sums_due) refresh_block(l.block[at]);
        if (b.oldest >= oldest) continue;
        if (b.nearest_moved <= best_stamp) {
          oldest = b.oldest;
          continue;
        }
      }
      scan(b, slot, end);
      continue;
    }
    // The run of shared strings ends in this block.
    if (!first && !shares(b.pos[slot])) return;
    int good = slot;
    int bad = end;
    while (good - bad > 1 || bad - good > 1) {
      const int mid = (good + bad) / 2;
      if (shares(b.pos[mid])) {
        good = mid;
      } else {
        bad = mid;
      }
    }
    scan(b, slot, good);
    return;
  }
}

void DeepTrees::insert(Forest& f, std::uint16_t n, bool record, std::int16_t& length, std::uint16_t& distance) {
  const std::uint8_t tree = f.ring_buffer[n];
  const int list = list_of_[tree];
  const Found found = find(f, tree, n);
  f.left_child[n] = NO_NODE;
  f.right_child[n] = NO_NODE;
  List& l = lists_[list];
  l.last_at = static_cast<std::uint16_t>(found.at);

  if (found.equal) {
    const std::uint16_t block = l.block[found.at];
    Block& b = blocks_[block];
    const std::uint16_t v = b.pos[found.slot];
    if (record) {
      length = LOOKAHEAD;
      distance = static_cast<std::uint16_t>((n - v) & (WINDOW_SIZE - 1));
    }
    replace(f, v, n);
    rank_[n] = rank_[v];
    b.pos[found.slot] = n;
    block_of_[n] = block;
    b.nearest_moved = std::max(b.nearest_moved, clock());
    l.nearest_moved = std::max(l.nearest_moved, clock());
    return;
  }

  if (record) {
    const int longest = std::max(found.pred_length, found.succ_length);
    if (longest < MIN_MATCH) {
      length = 0;
    } else {
      std::uint64_t best_stamp = 0;
      std::uint16_t best = NO_NODE;
      if (found.pred_length == longest) {
        const bool here = found.slot > 0;
        const int at = here ? found.at : found.at - 1;
        const int slot = here ? found.slot - 1 : blocks_[l.block[at]].count - 1;
        nearest_on_side(f, list, at, slot, -1, longest, n, best_stamp, best);
      }
      if (found.succ_length == longest) {
        const bool here = found.slot < blocks_[l.block[found.at]].count;
        nearest_on_side(f, list, here ? found.at : found.at + 1, here ? found.slot : 0, +1, longest, n, best_stamp,
                        best);
      }
      length = static_cast<std::int16_t>(longest);
      distance = static_cast<std::uint16_t>((n - best) & (WINDOW_SIZE - 1));
    }
  }

  // The new leaf hangs from the younger of its two neighbours, and is the
  // youngest of all.
  rank_[n] = clock() << kDepthBits | ((1u << kDepthBits) - 1);
  std::uint16_t up;
  if (found.pred != NO_NODE && (found.succ == NO_NODE || rank_[found.pred] > rank_[found.succ])) {
    up = found.pred;
    f.right_child[up] = n;
  } else {
    up = found.succ;
    f.left_child[up] = n;
  }
  f.parent[n] = up;
  if (list_add(list, found.at, found.slot, n)) sample_depth(f, tree, up);
}

bool DeepTrees::list_add(int list, int at, int slot, std::uint16_t n) {
  List& l = lists_[list];
  std::uint16_t block = l.block[at];
  if (blocks_[block].count == kListBlockSize) {
    if (free_count_ == 0 || l.blocks == kListBlocks) {
      drop_list(static_cast<std::uint8_t>(list_tree_[list]));
      return false;
    }
    const std::uint16_t upper = free_blocks_[--free_count_];
    for (int i = l.blocks; i > at + 1; --i) {
      l.block[i] = l.block[i - 1];
      blocks_[l.block[i]].at = static_cast<std::uint16_t>(i);
    }
    l.block[at + 1] = upper;
    blocks_[upper].at = static_cast<std::uint16_t>(at + 1);
    ++l.blocks;
    constexpr int kHalf = kListBlockSize / 2;
    Block& low = blocks_[block];
    Block& high = blocks_[upper];
    high.count = kListBlockSize - kHalf;
    std::copy(low.pos.begin() + kHalf, low.pos.end(), high.pos.begin());
    low.count = kHalf;
    for (int i = 0; i < high.count; ++i) block_of_[high.pos[i]] = upper;
    low.sums_due = true;
    high.sums_due = true;
    if (slot > kHalf) {
      block = upper;
      slot -= kHalf;
      ++at;
    }
  }
  Block& b = blocks_[block];
  std::copy_backward(b.pos.begin() + slot, b.pos.begin() + b.count, b.pos.begin() + b.count + 1);
  b.pos[slot] = n;
  ++b.count;
  block_of_[n] = block;
  b.oldest = std::min(b.oldest, rank_[n]);
  l.last_at = static_cast<std::uint16_t>(at);
  ++l.size;
  return true;
}

void DeepTrees::list_erase(int list, int at, int slot) {
  List& l = lists_[list];
  const std::uint16_t block = l.block[at];
  Block& b = blocks_[block];
  const std::uint16_t x = b.pos[slot];
  std::copy(b.pos.begin() + slot + 1, b.pos.begin() + b.count, b.pos.begin() + slot);
  --b.count;
  --l.size;

  const auto unlist = [&](int index) {
    free_blocks_[free_count_++] = l.block[index];
    for (int i = index; i + 1 < l.blocks; ++i) {
      l.block[i] = l.block[i + 1];
      blocks_[l.block[i]].at = static_cast<std::uint16_t>(i);
    }
    --l.blocks;
    if (l.last_at >= l.blocks && l.blocks > 0) l.last_at = static_cast<std::uint16_t>(l.blocks - 1);
  };
  if (b.count == 0) {
    unlist(at);
    return;
  }
  if (rank_[x] <= b.oldest || stamp_of(x) == b.nearest_moved) b.sums_due = true;

  // A block joins a neighbour as soon as the two hold no more than half a
  // block between them, the one before first: so any two neighbours hold
  // more than half a block, which bounds the blocks a list spans (see
  // kListBlocks). (Joining the one before cannot break the rule with the
  // one after: those two then hold all of this block and more.)
  const auto join = [&](int left) {
    Block& into = blocks_[l.block[left]];
    const Block& from = blocks_[l.block[left + 1]];
    const std::uint16_t into_block = l.block[left];
    std::copy(from.pos.begin(), from.pos.begin() + from.count, into.pos.begin() + into.count);
    for (int i = 0; i < from.count; ++i) block_of_[from.pos[i]] = into_block;
    into.count = static_cast<std::uint8_t>(into.count + from.count);
    unlist(left + 1);
    into.sums_due = true;
  };
  constexpr int kJoin = kListBlockSize / 2;
  if (at > 0 && blocks_[l.block[at - 1]].count + b.count <= kJoin) {
    join(at - 1);
  } else if (at + 1 < l.blocks && b.count + blocks_[l.block[at + 1]].count <= kJoin) {
    join(at);
  } else if (b.count <= kListBlockSize / 4 && l.blocks > 1) {
    // A block left nearly empty also joins a neighbour when both fit in
    // three quarters of one, which keeps the lists short.
    const int left = at > 0 ? at - 1 : at;
    if (blocks_[l.block[left]].count + blocks_[l.block[left + 1]].count <= kListBlockSize * 3 / 4) join(left);
  }
}

void DeepTrees::remove(Forest& f, std::uint16_t x) {
  const std::uint8_t special = special_[f.ring_buffer[x]];
  if ((special & kHasList) != 0) {
    list_remove(f, x);
    return;
  }
  f.unlink(x, f.parent[x]);
  if ((special & kHasStale) != 0) leave(f, x);
}

void DeepTrees::list_remove(Forest& f, std::uint16_t x) {
  const std::uint8_t tree = f.ring_buffer[x];
  const int list = list_of_[tree];
  List& l = lists_[list];
  const Block& b = blocks_[block_of_[x]];
  const int at = b.at;
  int slot = 0;
  while (b.pos[slot] != x) ++slot;

  const std::uint16_t up = f.parent[x];
  const std::uint16_t left = f.left_child[x];
  const std::uint16_t right = f.right_child[x];
  std::uint16_t y = right == NO_NODE ? left : right;
  if (left != NO_NODE && right != NO_NODE) {
    // x's predecessor takes its place, and its rank.
    if (slot > 0) {
      y = b.pos[slot - 1];
    } else {
      const Block& before = blocks_[l.block[at - 1]];
      y = before.pos[before.count - 1];
    }
    f.lift_predecessor(y, left, right);
    rank_[y] = rank_[x];
    Block& moved = blocks_[block_of_[y]];
    moved.oldest = std::min(moved.oldest, rank_[y]);
    if (this->moved(y)) {
      const std::uint64_t stamp = stamp_of(y);
      moved.nearest_moved = std::max(moved.nearest_moved, stamp);
      l.nearest_moved = std::max(l.nearest_moved, stamp);
    }
  }
  f.parent[y] = up;
  f.link_to(x) = y;
  f.parent[x] = NO_NODE;
  list_erase(list, at, slot);
  leave(f, x);
  if (l.size < kDropSize) drop_list(tree);
}

// Now and then the length of the path is measured up the links from the
// new leaf's parent, as far as it takes to tell it shallow or not; a list
// whose tree has grown shallow again is dropped.
void DeepTrees::sample_depth(const Forest& f, std::uint8_t tree, std::uint16_t leaf_parent) {
  List& l = lists_[list_of_[tree]];
  if (l.young > 0) {
    --l.young;
    return;
  }
  if (++l.samples < kSampleEvery) return;
  l.samples = 0;
  int depth = 0;
  for (std::uint16_t node = leaf_parent; node < WINDOW_SIZE && depth < kShallowPath; node = f.parent[node]) ++depth;
  if (depth >= kShallowPath) {
    l.shallow = 0;
  } else if (++l.shallow >= kShallowSamples) {
    drop_list(tree);
  }
}

}  // namespace vemto
