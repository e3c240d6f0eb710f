// SPDX-License-Identifier: MIT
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
//
// The trees are never rebalanced, so data that enters a tree's strings in
// ascending or descending order (counters, sorted lines) turns it into a
// chain that every walk goes all the way down. A tree whose walks grow long
// is therefore also kept as a sorted list of its positions, in blocks, which
// gives the same answers without the walk; see "Deep trees" below.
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
// 3. Building a list walks round the tree's outline, passing each node at
//    most three times, and reads each block once more to sum it up: 4s visits
//    for a tree of s positions (s > 72). The list then lives until its tree
//    holds fewer than kDropSize (32) positions, which takes at least s - 31 >
//    s / 2 removals from it, or until its sampled paths stay short, which is
//    looked at only after s / 16 insertions through it, or until a position
//    goes stale, which the window's removal of every position within a turn
//    of its insertion allows only in the first turn. So each build is paid
//    for by s / 16 insertions or s / 2 removals of its own tree, and no
//    insertion pays for more than its tree's current build: at most 4s / (s /
//    16) = 64 visits per insertion. A tree near the switching point therefore
//    cannot flip between walk and list faster than that.
// 4. An insertion through a list finds its place by binary searches: at most
//    10 visits over the block heads (a list spans at most 482 blocks), 6
//    within a block and 2 for the neighbours; its shifts move at most 32
//    entries within a block, and a split (once per 16 insertions into a block
//    at least) at most 483 block numbers. The nearest of the matches of the
//    best length is then sought among the strings that share that length,
//    outward from the neighbours: one visit to each block head in that run (a
//    block that cannot hold a nearer candidate is passed over whole), and at
//    most 32 entries in each block that may. That part is bounded by the run,
//    not by a constant: at most 482 block heads and 4096 entries, but read as
//    independent loads rather than as a chain of dependent ones.
// 5. Room: a list serves a tree of at least kDropSize positions, so at most
//    4096 / 32 = 128 lists exist at once; any two neighbouring blocks of a
//    list hold more than 16 positions between them (the blocks join as soon
//    as they do not, see list_erase), so a list of s positions spans at most
//    2s / 17 + 1 blocks, and all lists together at most 2 * 4096 / 17 + 128 =
//    610. kLists and kBlocks hold that much, so no build and no split is ever
//    refused.
//
// So an insertion costs at most 73 + 15 + 64 = 152 visits amortised while its
// tree is walked, and a constant 18 visits plus the run of equally long
// matches (4) while it has a list.
#pragma once

#include <array>
#include <cstdint>

#include "format/format.hpp"

namespace vemto {

struct MatchFinder {
  static constexpr int kRingBytes = WINDOW_SIZE + LOOKAHEAD - 1;  // 4155
  static constexpr int kFirstRoot = WINDOW_SIZE + 1;              // root of byte 0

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
  // The latest stamp (see "Deep trees" below), with kSpecial set while any
  // tree has a sorted list or a stale position: one word that every
  // insertion loads and stores anyway, so that one test of it tells an
  // insertion that it is the next the clock counts and that its tree needs
  // no look, and tells a removal that its tree needs none.
  static constexpr std::uint64_t kSpecial = std::uint64_t{1} << 63;
  std::uint64_t clock_word_ = 0;

 public:

  // Deep trees.
  //
  // A tree built by insertions alone is the one whose in-order is the order
  // of the strings and in which every node is older than the nodes below it:
  // each node has a rank, the time its place in the tree was made, and the
  // tree is the only one in which every node out-ranks its subtree. The
  // relinking keeps that true when a node moves into another's place (the
  // full-length replacement, or the removal that lifts a predecessor), if the
  // node takes over that place's rank. So:
  // - the path of an insertion is the set of nodes that are older than every
  //   node between them and the new string in the sorted order; the new
  //   string's predecessor and successor are on it, and the younger of the
  //   two is the node the new leaf hangs from;
  // - the longest match on the path is at the predecessor or the successor,
  //   and the nodes of that length on it are those older than everything
  //   between them and the new string among the run of strings that share
  //   that many bytes with it;
  // - nearness follows a position's own time of insertion (its stamp),
  //   which is its place's time unless the node has moved. Going outward
  //   from the predecessor, the path's nodes are ever older places, so a
  //   node that never moved is farther than the one before it: only the
  //   first node and the nodes that moved can be the nearest.
  // Any ranks under which every node out-ranks its subtree describe the same
  // tree, so a list works them out from the tree's shape when it is built
  // (the earliest stamp below each node, which is at most its own stamp and
  // equal to it when it counts as unmoved) and keeps them from then on. It
  // keeps, per block, the oldest rank and the nearest moved node, so that a
  // block that cannot hold the answer is passed over whole.
  //
  // Stamps are the ring positions counted on without wrapping, so a larger
  // stamp is nearer as long as no position stays in a tree for a whole turn
  // of the ring. One that does is marked stale, and a tree holding one is
  // searched by its walk. (So no stamp needs keeping: a position's is the
  // latest count that is the position modulo WINDOW_SIZE.)
  static constexpr int kListBlockSize = 32;  // positions per block of a sorted list
  // A tree gets a sorted list when kDeepWalks walks in it pass kDeepWalk
  // nodes, each within kLongWalkGap insertions of the one before, and loses
  // it when it holds fewer than kDropSize positions, when one of its
  // positions goes stale, or when its sampled paths stay short once the
  // list has taken a sixteenth as many insertions as its tree held when it
  // was built.
  static constexpr int kDeepWalk = 72;
  static constexpr int kDeepWalks = 4;
  static constexpr int kLongWalkGap = 1024;
  static constexpr int kDropSize = 32;
  // Room for every list the window can call for at once, so that no data
  // can use it up (see "The cost of an insertion" above): a
  // list serves a tree of kDropSize positions or more, and the trees hold
  // at most WINDOW_SIZE positions between them; any two neighbouring blocks
  // of a list hold more than kListBlockSize / 2 between them, so a list of s
  // positions spans at most 2s / 17 + 1 blocks, and all the lists together
  // at most 2 * 4096 / 17 + 128, with one more while a block splits.
  static constexpr int kLists = WINDOW_SIZE / kDropSize;                          // 128
  static constexpr int kListBlocks = 2 * WINDOW_SIZE / (kListBlockSize / 2 + 1) + 2;  // 483
  static constexpr int kBlocks = kListBlocks + kLists;                            // 611
  static constexpr std::uint8_t kNoList = 0xFF;
  static constexpr std::uint16_t kFreeList = 0xFFFF;

  // Whether tree c is searched through a sorted list now (for tests).
  bool has_list(std::uint8_t c) const { return list_of_[c] != kNoList; }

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

 private:
  struct Descent;
  struct Found;
  struct List;
  void replace_node(std::uint16_t old_node, std::uint16_t new_node);
  // The start of every walk that enters n: n has no children yet, and the
  // walk begins at the top node of its tree, which is returned; an empty
  // tree takes n as its top node at once, and NO_NODE says the walk is over.
  std::uint32_t walk_start(std::uint16_t n) {
    left_child[n] = NO_NODE;
    right_child[n] = NO_NODE;
    const auto root = static_cast<std::uint16_t>(kFirstRoot + ring_buffer[n]);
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
  // The link of `node`'s parent that points at it.
  std::uint16_t& link_to(std::uint16_t node);
  // Takes x out of its tree, whose link `up` points at it.
  void unlink(std::uint16_t x, std::uint16_t up);
  // tree_remove while some tree is special.
  void remove_special(std::uint16_t x);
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

  // The stamp and list bookkeeping around every insertion. The usual case
  // takes one test: n is the next position the clock counts and nothing is
  // special, and n has its stamp; otherwise nothing is done and false
  // returned, and the caller goes the long way (take_stamp, then a look at
  // the tree).
  bool stamp_next(std::uint16_t n) {
    const std::uint64_t next = clock_word_ + 1;
    if (((next ^ n) & (kSpecial | (WINDOW_SIZE - 1))) != 0) [[unlikely]] return false;
    clock_word_ = next;
    return true;
  }
  // The same for a, then b.
  bool stamp_next_two(std::uint16_t a, std::uint16_t b) {
    const std::uint64_t next = clock_word_ + 1;
    if ((((next ^ a) | ((next + 1) ^ b)) & (kSpecial | (WINDOW_SIZE - 1))) != 0) [[unlikely]] return false;
    clock_word_ = next + 1;
    return true;
  }
  void take_stamp(std::uint16_t n) {
    const std::uint64_t next = clock() + 1;
    if ((next & (WINDOW_SIZE - 1)) != n) [[unlikely]] {
      mark_passed(next + ((n - next) & (WINDOW_SIZE - 1)));
      return;
    }
    set_clock(next);
  }
  std::uint64_t clock() const { return clock_word_ & ~kSpecial; }
  void set_clock(std::uint64_t stamp) { clock_word_ = stamp | (clock_word_ & kSpecial); }
  bool any_special() const { return (clock_word_ & kSpecial) != 0; }
  // Counts a list or a stale position in or out.
  void count_special(int change) {
    specials_ += change;
    clock_word_ = specials_ != 0 ? clock_word_ | kSpecial : clock_word_ & ~kSpecial;
  }
  // Whether the insertion of n goes into a sorted list; stamps n on the way.
  bool stamp_and_look(std::uint16_t n) {
    if (stamp_next(n)) [[likely]] return false;
    take_stamp(n);
    return any_special() && (special_[ring_buffer[n]] & kHasList) != 0;
  }
  // The stamp of a position in a tree that is not stale: the latest number
  // that is the position modulo WINDOW_SIZE.
  std::uint64_t stamp_of(std::uint16_t x) const {
    const std::uint64_t now = clock();
    return now - ((now - x) & (WINDOW_SIZE - 1));
  }
  void mark_passed(std::uint64_t stamp);
  void mark_stale(std::uint16_t p);
  std::uint16_t successor(std::uint16_t node) const;
  void after_walk(std::uint8_t tree, int steps) {
    if (steps > kCountedWalk) [[unlikely]] note_walk(tree, steps);
  }
  void note_walk(std::uint8_t tree, int steps) {
    work[tree] += static_cast<std::uint32_t>(steps);
    if (steps > kDeepWalk) long_walk(tree);
  }
  void long_walk(std::uint8_t tree);
  // A position leaving the trees is no longer stale.
  void leave(std::uint16_t x) {
    if (stale_[x] != 0) {
      stale_[x] = 0;
      const std::uint8_t tree = ring_buffer[x];
      count_special(-1);
      if (--stale_count_[tree] == 0) special_[tree] &= static_cast<std::uint8_t>(~kHasStale);
    }
  }
  // Ranks are kept for the positions of sorted lists only: the time of the
  // place above kDepthBits bits that tell a node from those below it.
  static constexpr int kDepthBits = 13;
  bool moved(std::uint16_t x) const { return (rank_[x] >> kDepthBits) != stamp_of(x); }

  // The sorted lists.
  void build_list(std::uint8_t tree);
  void drop_list(std::uint8_t tree);
  Found find(std::uint8_t tree, std::uint16_t n) const;
  void list_insert(std::uint16_t n, bool with_result);
  void list_remove(std::uint16_t x);
  bool list_add(int list, int at, int slot, std::uint16_t n);
  void list_erase(int list, int at, int slot);
  void refresh_block(int block);
  void nearest_on_side(int list, int at, int slot, int step, int length, std::uint16_t n,
                       std::uint64_t& best_stamp, std::uint16_t& best) const;
  void sample_depth(std::uint8_t tree, std::uint16_t leaf_parent);

  struct Block {
    std::uint64_t oldest = 0;        // the smallest rank in the block
    std::uint64_t nearest_moved = 0; // the largest stamp of a moved node in it, or 0
    std::uint16_t at = 0;            // its index in its list
    std::uint8_t count = 0;
    std::array<std::uint16_t, kListBlockSize> pos{};
  };
  struct List {
    std::uint16_t blocks = 0;
    std::uint16_t size = 0;          // positions in the list
    std::uint16_t last_at = 0;       // where the last insertion went
    std::uint16_t shallow = 0;       // sampled shallow paths in a row
    std::uint16_t samples = 0;
    std::uint16_t young = 0;         // insertions it must take before its paths are sampled
    std::array<std::uint16_t, kListBlocks> block{};
  };

  std::array<std::uint64_t, WINDOW_SIZE> rank_{};   // rank of a listed node's place
  std::array<std::uint8_t, 256> long_walks_{};      // long walks lately
  std::array<std::uint64_t, 256> last_long_walk_{}; // the clock at the latest
  std::array<std::uint16_t, 256> stale_count_{};
  std::array<std::uint8_t, WINDOW_SIZE> stale_{};
  std::array<std::uint8_t, 256> list_of_{};         // a tree's sorted list, or kNoList
  // Per tree, what the walks must look out for, in one byte they load.
  static constexpr std::uint8_t kHasList = 1;
  static constexpr std::uint8_t kHasStale = 2;
  std::array<std::uint8_t, 256> special_{};
  std::uint32_t specials_ = 0;  // lists and stale positions in all (kSpecial when not 0)
  std::array<std::uint16_t, WINDOW_SIZE> block_of_{};
  std::array<List, kLists> lists_{};
  std::array<std::uint16_t, kLists> list_tree_{};   // the tree a list serves, or kFreeList
  std::array<Block, kBlocks> blocks_{};
  std::array<std::uint16_t, kBlocks> free_blocks_{};
  int free_count_ = 0;
};

}  // namespace vemto
