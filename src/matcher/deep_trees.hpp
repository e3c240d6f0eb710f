// SPDX-License-Identifier: MIT
// Deep trees: the match finder's accelerator for trees that its walks go
// down too far.
//
// The trees are never rebalanced, so data that enters a tree's strings in
// ascending or descending order (counters, sorted lines) turns it into a
// chain that every walk goes all the way down. A tree whose walks grow long
// is therefore also kept as a sorted list of its positions, in blocks, that
// gives the walk's answers and the walk's links without the walk. This file
// holds that structure and its argument; the forest itself (forest.hpp) and
// the walks (match_finder.hpp) do not depend on it, beyond calling its
// hooks: insert, remove, replace (a full-length match) and the bookkeeping
// of stamps.
//
// Ranks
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
//
// A worked example, one letter per string and the rank beside it. Six
// insertions, m d t g p e, made this tree, and its sorted list:
//
//              m1                     sorted:  d2 e6 g4 | m1 p5 t3
//            /    \                   block:   oldest 2 | oldest 1
//          d2      t3
//            \    /                   Insert h (rank 7): it falls between
//            g4  p5                   g4 and m1. Leftward: g4 is next to
//           /                         it (on the path); e6 is younger than
//         e6                          g4, which stands between (off); d2 is
//                                     older than e6 and g4 (on). Rightward:
// m1 (on); p5 and t3 are younger than m1 (off). The path is m1 d2 g4, the
// walk's own: m1, left to d2, right to g4, right to nothing. h hangs from
// the younger of g4 and m1, on g4's right. A block whose oldest rank is no
// older than one already passed on the way out holds no node of the path,
// so the search steps over it whole.
//
// Any ranks under which every node out-ranks its subtree describe the same
// tree, so a list works them out from the tree's shape when it is built
// (the earliest stamp below each node, which is at most its own stamp and
// equal to it when it counts as unmoved) and keeps them from then on. It
// keeps, per block, the oldest rank and the nearest moved node, so that a
// block that cannot hold the answer is passed over whole (a removal or a
// split that may have changed them leaves them to be worked out again when
// a search first reads them, which most blocks never are); and for the whole
// list the nearest moved node, so that once the best so far is nearer the
// search goes no further than the block it began in.
//
// Stamps
//
// Stamps are the ring positions counted on without wrapping, so a larger
// stamp is nearer as long as no position stays in a tree for a whole turn
// of the ring. One that does is marked stale, and a tree holding one is
// searched by its walk. (So no stamp needs keeping: a position's is the
// latest count that is the position modulo WINDOW_SIZE.)
//
// The cost of a list (its part in the finder's bound, see match_finder.hpp)
//
// - Building a list walks round the tree's outline, passing each node at
//   most three times, and reads each block once more to sum it up: 4s
//   visits for a tree of s positions. The list then lives until its tree
//   holds fewer than kDropSize positions, which takes at least s - 31 > s / 2
//   removals from it, or until its sampled paths stay short, which is looked
//   at only after s / 16 insertions through it, or until a position goes
//   stale, which the window's removal of every position within a turn of
//   its insertion allows only in the first turn. So each build is paid for
//   by s / 16 insertions or s / 2 removals of its own tree: at most 64
//   visits per insertion.
// - An insertion through a list finds its place by binary searches: at most
//   10 visits over the block heads (a list spans at most 482 blocks), 6
//   within a block and 2 for the neighbours; its shifts move at most 32
//   entries within a block, and a split (once per 16 insertions into a
//   block at least) at most 483 block numbers. The nearest of the matches
//   of the best length is then sought among the strings that share that
//   length, outward from the neighbours: one visit to each block head in
//   that run (a block that cannot hold a nearer candidate is passed over
//   whole, and none is visited past the first once no moved node of the
//   list can be nearer), and at most 32 entries in each block that may
//   (or whose sums a change left due: 32 entries once per change).
//   That part is bounded by the run, not by a constant: at most 482 block
//   heads and 4096 entries, but read as independent loads rather than as a
//   chain of dependent ones.
// - Room: a list serves a tree of at least kDropSize positions, so at most
//   4096 / 32 = 128 lists exist at once; any two neighbouring blocks of a
//   list hold more than 16 positions between them (the blocks join as soon
//   as they do not, see list_erase), so a list of s positions spans at most
//   2s / 17 + 1 blocks, and all lists together at most 2 * 4096 / 17 + 128
//   = 610. kLists and kBlocks hold that much, so no build and no split is
//   ever refused, whatever the other trees are doing.
#pragma once

#include <array>
#include <cstdint>

#include "format/format.hpp"
#include "matcher/forest.hpp"

namespace vemto {

class DeepTrees {
 public:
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
  // Room for every list the window can call for at once (see "The cost of
  // a list" above), with one more block while a block splits.
  static constexpr int kLists = WINDOW_SIZE / kDropSize;                              // 128
  static constexpr int kListBlocks = 2 * WINDOW_SIZE / (kListBlockSize / 2 + 1) + 2;  // 483
  static constexpr int kBlocks = kListBlocks + kLists;                                // 611

  // Forgets every list, stale mark and stamp (with the forest emptied).
  void reset();

  // --- stamps, around every insertion ---------------------------------------

  // The usual case takes one test: n is the next position the clock counts
  // and nothing is special, and n has its stamp; otherwise nothing is done
  // and false returned, and the caller goes the long way (take_stamp, then
  // a look at the tree).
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
  void take_stamp(Forest& f, std::uint16_t n) {
    const std::uint64_t next = clock() + 1;
    if ((next & (WINDOW_SIZE - 1)) != n) [[unlikely]] {
      mark_passed(f, next + ((n - next) & (WINDOW_SIZE - 1)));
      return;
    }
    set_clock(next);
  }
  // Whether the insertion of n goes into a sorted list; stamps n on the way.
  bool stamp_and_look(Forest& f, std::uint16_t n) {
    if (stamp_next(n)) [[likely]] return false;
    take_stamp(f, n);
    return listed(f, n);
  }
  // Whether some tree has a list or a stale position.
  bool any_special() const { return (clock_word_ & kSpecial) != 0; }
  // Whether the tree of position n is searched through a sorted list.
  bool listed(const Forest& f, std::uint16_t n) const {
    return any_special() && (special_[f.ring_buffer[n]] & kHasList) != 0;
  }
  // Whether tree c is searched through a sorted list now.
  bool has_list(std::uint8_t c) const { return list_of_[c] != kNoList; }

  // --- the hooks of the walks -------------------------------------------------

  // Inserts n (stamped) into its tree through the tree's list, links and
  // all; with `record`, leaves the walk's answer in length (0 when no match
  // of MIN_MATCH bytes or more) and distance.
  void insert(Forest& f, std::uint16_t n, bool record, std::int16_t& length, std::uint16_t& distance);
  // Takes x out of its tree while some tree is special.
  void remove(Forest& f, std::uint16_t x);
  // The walk's full-length match: n takes old_node's place, and its rank.
  void replace(Forest& f, std::uint16_t old_node, std::uint16_t n) {
    if (any_special() && (special_[f.ring_buffer[old_node]] & kHasStale) != 0) [[unlikely]] leave(f, old_node);
    f.take_place(old_node, n);
  }
  // A walk in `tree` that passed kDeepWalk nodes.
  void long_walk(Forest& f, std::uint8_t tree);

  // --- trees handed between finders -----------------------------------------

  // Drops tree c's list, if it has one.
  void forget_list(std::uint8_t c) {
    if (has_list(c)) drop_list(c);
  }
  bool stale(std::uint16_t x) const { return stale_[x] != 0; }
  void mark_stale(const Forest& f, std::uint16_t p);
  // A position leaving the trees is no longer stale.
  void leave(const Forest& f, std::uint16_t x) {
    if (stale_[x] != 0) {
      stale_[x] = 0;
      const std::uint8_t tree = f.ring_buffer[x];
      count_special(-1);
      if (--stale_count_[tree] == 0) special_[tree] &= static_cast<std::uint8_t>(~kHasStale);
    }
  }
  // Moves the clock on to `latest` (a position), marking whatever it passes.
  void catch_up(const Forest& f, std::uint16_t latest) {
    const std::uint64_t now = clock();
    const std::uint64_t target = now + ((latest - now) & (WINDOW_SIZE - 1));
    if (target != now) mark_passed(f, target);
  }

 private:
  struct Found;
  static constexpr std::uint8_t kNoList = 0xFF;
  static constexpr std::uint16_t kFreeList = 0xFFFF;
  // The latest stamp, with kSpecial set while any tree has a sorted list or
  // a stale position: one word that every insertion loads and stores
  // anyway, so that one test of it tells an insertion that it is the next
  // the clock counts and that its tree needs no look, and tells a removal
  // that its tree needs none.
  static constexpr std::uint64_t kSpecial = std::uint64_t{1} << 63;
  // Per tree, what the walks must look out for, in one byte they load.
  static constexpr std::uint8_t kHasList = 1;
  static constexpr std::uint8_t kHasStale = 2;
  // Ranks are kept for the positions of sorted lists only: the time of the
  // place above kDepthBits bits that tell a node from those below it.
  static constexpr int kDepthBits = 13;

  std::uint64_t clock() const { return clock_word_ & ~kSpecial; }
  void set_clock(std::uint64_t stamp) { clock_word_ = stamp | (clock_word_ & kSpecial); }
  // Counts a list or a stale position in or out.
  void count_special(int change) {
    specials_ += change;
    clock_word_ = specials_ != 0 ? clock_word_ | kSpecial : clock_word_ & ~kSpecial;
  }
  // The stamp of a position in a tree that is not stale: the latest number
  // that is the position modulo WINDOW_SIZE.
  std::uint64_t stamp_of(std::uint16_t x) const {
    const std::uint64_t now = clock();
    return now - ((now - x) & (WINDOW_SIZE - 1));
  }
  bool moved(std::uint16_t x) const { return (rank_[x] >> kDepthBits) != stamp_of(x); }
  void mark_passed(const Forest& f, std::uint64_t stamp);

  void build_list(Forest& f, std::uint8_t tree);
  void drop_list(std::uint8_t tree);
  Found find(const Forest& f, std::uint8_t tree, std::uint16_t n) const;
  bool list_add(int list, int at, int slot, std::uint16_t n);
  void list_erase(int list, int at, int slot);
  void list_remove(Forest& f, std::uint16_t x);
  void refresh_block(int block);
  void nearest_on_side(const Forest& f, int list, int at, int slot, int step, int length, std::uint16_t n,
                       std::uint64_t& best_stamp, std::uint16_t& best);
  void sample_depth(const Forest& f, std::uint8_t tree, std::uint16_t leaf_parent);

  struct Block {
    std::uint64_t oldest = 0;         // the smallest rank in the block
    std::uint64_t nearest_moved = 0;  // the largest stamp of a moved node in it, or 0
    std::uint16_t at = 0;             // its index in its list
    std::uint8_t count = 0;
    bool sums_due = false;  // oldest and nearest_moved to be worked out before they are read
    std::array<std::uint16_t, kListBlockSize> pos{};
  };
  struct List {
    std::uint16_t blocks = 0;
    std::uint16_t size = 0;     // positions in the list
    std::uint16_t last_at = 0;  // where the last insertion went
    std::uint16_t shallow = 0;  // sampled shallow paths in a row
    std::uint16_t samples = 0;
    std::uint16_t young = 0;    // insertions it must take before its paths are sampled
    std::uint64_t nearest_moved = 0;  // at least the largest stamp of a moved node in it
    std::array<std::uint16_t, kListBlocks> block{};
  };

  std::uint64_t clock_word_ = 0;
  std::array<std::uint64_t, WINDOW_SIZE> rank_{};    // rank of a listed node's place
  std::array<std::uint8_t, 256> long_walks_{};       // long walks lately
  std::array<std::uint64_t, 256> last_long_walk_{};  // the clock at the latest
  std::array<std::uint16_t, 256> stale_count_{};
  std::array<std::uint8_t, WINDOW_SIZE> stale_{};
  std::array<std::uint8_t, 256> list_of_{};  // a tree's sorted list, or kNoList
  std::array<std::uint8_t, 256> special_{};  // kHasList | kHasStale
  std::uint32_t specials_ = 0;               // lists and stale positions in all (kSpecial when not 0)
  std::array<std::uint16_t, WINDOW_SIZE> block_of_{};
  std::array<List, kLists> lists_{};
  std::array<std::uint16_t, kLists> list_tree_{};  // the tree a list serves, or kFreeList
  std::array<Block, kBlocks> blocks_{};
  std::array<std::uint16_t, kBlocks> free_blocks_{};
  int free_count_ = 0;
};

}  // namespace vemto
