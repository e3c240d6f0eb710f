// SPDX-License-Identifier: MIT
// The match finder: the walks of the forest of binary search trees over
// the window (forest.hpp), with the sorted lists of deep trees
// (deep_trees.hpp) standing in for the walks where those grow long.
//
// An insertion searches and inserts in one walk: every node on the path to
// the new leaf is compared with the new string, and the longest match seen
// (the nearest among equally long ones) is left in best_length and
// best_distance. A node whose string equals the new one over all 60 bytes can
// never give a better match than the new position will, so the new position
// takes its place in the tree, children and all, and the old one simply
// leaves: each distinct 60-byte string is indexed once, which keeps long
// runs of one byte from piling up in a tree.
//
// The trees are never rebalanced, so data that enters a tree's strings in
// ascending or descending order (counters, sorted lines) turns it into a
// chain that every walk goes all the way down. A tree whose walks grow long
// is therefore also kept as a sorted list of its positions, in blocks, which
// gives the same answers and the same links without the walk.
//
// The cost of an insertion
//
// Costs are counted in node visits: one string compared with the new one (at
// most 60 bytes, a word at a time). The window holds at most WINDOW_SIZE =
// 4096 positions in all its trees, and nothing below depends on a count that
// data can run out of: there is room for a sorted list for every tree that
// may need one at once (kLists, kBlocks), so a deep tree gets its list
// whatever the other trees are doing. Over any run of insertions and the
// window's removals, amortised per insertion:
//
// 1. A walk of kDeepWalk (72) nodes or fewer costs at most 73 visits.
// 2. Longer walks, in trees without a list: a tree's fourth long walk with no
//    gap of more than kLongWalkGap (1024) insertions between them builds its
//    list (no count can refuse it, see 5; only a stale position, which the
//    first turn alone can leave, puts it off), so in any 1024 insertions in
//    which a tree has no list it walks long at most 3 times, each at most its
//    size. The sizes of all trees over those 1024 insertions add up to at
//    most 4096 + 1024, so long walks cost at most 3 * 5120 / 1024 = 15 visits
//    per insertion.
// 3. Building a list costs 4s visits for a tree of s positions (s > 72),
//    and each build is paid for by s / 16 insertions or s / 2 removals of
//    its own tree (deep_trees.hpp, "The cost of a list", says why), and no
//    insertion pays for more than its tree's current build: at most
//    4s / (s / 16) = 64 visits per insertion. A tree near the switching
//    point therefore cannot flip between walk and list faster than that.
// 4. An insertion through a list finds its place by binary searches: at most
//    10 visits over the block heads, 6 within a block and 2 for the
//    neighbours, and then the nearest of the matches of the best length
//    among the run of strings that share that length: one visit to each
//    block head in that run, none past the first block once no moved node
//    of the list can be nearer, and at most 32 entries in each block that
//    may hold a nearer one (or whose sums a change left due, once per
//    change). That part is bounded by the run, not by a constant:
//    at most 482 block heads and 4096 entries, but read as independent
//    loads rather than as a chain of dependent ones.
// 5. Room: the lists of all trees fit in kLists lists and kBlocks blocks
//    whatever the data (deep_trees.hpp), so no build and no split is ever
//    refused.
//
// So an insertion costs at most 73 + 15 + 64 = 152 visits amortised while its
// tree is walked, and a constant 18 visits plus the run of equally long
// matches (4) while it has a list.
#pragma once

#include <array>
#include <cstdint>

#include "format/format.hpp"
#include "matcher/deep_trees.hpp"
#include "matcher/forest.hpp"

namespace vemto {

// The forest's arrays (ring_buffer, left_child, right_child, parent) and
// store() are public, as the packing driver fills the ring and the tests
// read the links; everything that keeps the forest and the lists in step is
// here.
class MatchFinder : public Forest {
 public:
  MatchFinder() { tree_reset(); }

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

  // Whether the insertions of `first` and then `second` may share one walk
  // (tree_insert_pair) when the one step between them takes `leaving` out of
  // its tree and stores a new byte there: when neither the second insertion
  // nor that removal touches the first one's tree. (The byte stored changes
  // only a string that is in no tree yet.) Then the pair does exactly what
  // the steps would have done one after the other.
  bool may_share_walk(std::uint16_t first, std::uint16_t second, std::uint16_t leaving) const {
    const std::uint8_t tree = ring_buffer[first];
    return ring_buffer[second] != tree && (parent[leaving] == NO_NODE || ring_buffer[leaving] != tree);
  }

  // Takes position x out of its tree, if it is in one.
  void tree_remove(std::uint16_t x);

  // The answer of the latest tree_insert.
  std::int16_t best_length = 0;
  std::uint16_t best_distance = 0;

  // The work each tree has taken since the count was last cleared, beyond
  // what a short walk takes: the nodes of each walk past kCountedWalk, and
  // kListWork for an insertion through its list. (Counting every walk would
  // cost the one-thread packer an add on every insertion.) It steers nothing
  // here; the threaded packer shares the trees out by it.
  static constexpr int kCountedWalk = 24;
  static constexpr std::uint32_t kListWork = 16;
  std::array<std::uint32_t, 256> work{};

  // A tree handed from one finder to another whose ring holds the same
  // bytes: its links, its top node, and which of its positions are stale.
  struct TreeHandoff {
    std::array<std::uint16_t, WINDOW_SIZE> left;
    std::array<std::uint16_t, WINDOW_SIZE> right;
    std::array<std::uint16_t, WINDOW_SIZE> up;
    std::array<std::uint8_t, WINDOW_SIZE> stale;
    std::array<std::uint16_t, 256> top;
  };
  // Writes tree c into `out` and empties it here.
  void tree_export(std::uint8_t c, TreeHandoff& out);
  // Takes tree c (empty here) from `in`; `latest` is the latest position
  // inserted into any tree of the finder that wrote it (a position this
  // finder's clock then reaches).
  void tree_import(std::uint8_t c, const TreeHandoff& in, std::uint16_t latest);

  // The accelerator, to be looked at: which trees have sorted lists now.
  // (The packing never asks; the tests and the fuzzer do, to know that
  // their inputs reach the lists. It is a view, so it stays here.)
  const DeepTrees& deep_trees() const { return deep_; }

 private:
  template <bool kRecord>
  struct Walk;
  template <bool kRecord>
  void insert(std::uint16_t n);
  void after_walk(std::uint8_t tree, int steps) {
    if (steps > kCountedWalk) [[unlikely]] {
      work[tree] += static_cast<std::uint32_t>(steps);
      if (steps > DeepTrees::kDeepWalk) deep_.long_walk(*this, tree);
    }
  }

  DeepTrees deep_;
};

}  // namespace vemto
