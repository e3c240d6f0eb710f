// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "driver/parallel_compress.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <numeric>

#include "matcher/match_finder.hpp"
#include "platform/cores.hpp"

namespace vemto {

unsigned thread_count(unsigned requested, std::uint64_t input_size, std::uint64_t parallel_minimum) {
  // (An empty input has no window to share out: the one-thread driver
  // alone checks that nothing follows it.)
  if (input_size == 0 || input_size < parallel_minimum) return 1;
  if (requested == 0) {
    requested = std::min(platform::usable_cores(), kDefaultThreadCap);
  }
  return std::min(requested, kMaxThreads);
}

TreeWorkers::TreeWorkers() = default;

TreeWorkers::~TreeWorkers() {
  stop();
  // (Trivially destroyed, built or not.)
  for (void*& block : finder_blocks_) {
    give_back_memory(memory_, block, sizeof(MatchFinder));
    block = nullptr;
  }
  for (void*& block : split_blocks_) {
    give_back_memory(memory_, block, sizeof(SplitFinder));
    block = nullptr;
  }
}

TreeWorkers::SplitFinder& TreeWorkers::split_finder(unsigned index) {
  if (split_built_[index] == nullptr) split_built_[index] = ::new (split_blocks_[index]) SplitFinder();
  return *split_built_[index];
}

bool TreeWorkers::allocate(const Allocator& memory, unsigned workers) {
  if (workers > kMaxThreads) return false;
  // (The rings are written before they are read: their pages are touched
  // by the threads that fill them.)
  if (!input_.allocate(memory, kInputSlots * kBlock, HeapArray<std::uint8_t>::kUnset) ||
      !answers_.allocate(memory, kSlots * kBlock, HeapArray<std::uint32_t>::kUnset)) {
    return false;
  }
  for (auto& handoff : handoffs_) {
    handoff = heap_new<MatchFinder::TreeHandoff>(memory);
    if (!handoff) return false;
  }
  for (auto& kind : truths_) {
    for (auto& truth : kind) {
      truth = heap_new<MatchFinder::TreeHandoff>(memory);
      if (!truth) return false;
    }
  }
  memory_ = memory;
  for (unsigned w = 0; w < workers; ++w) {
    finder_blocks_[w] = take_memory(memory, sizeof(MatchFinder));
    if (finder_blocks_[w] == nullptr) return false;
  }
  // A split finder's memory is taken here, and built by its worker when
  // it first splits a tree: most inputs never need one, and so never
  // touch its pages.
  for (unsigned w = 0; w < std::min(workers, kSplitWorkers); ++w) {
    split_blocks_[w] = take_memory(memory, sizeof(SplitFinder));
    if (split_blocks_[w] == nullptr) return false;
  }
  worker_count_ = workers;
  return true;
}

bool TreeWorkers::start(ByteSource& in, std::uint32_t measured) {
  in_ = &in;
  measured_ = measured;
  try {
    for (unsigned w = 0; w < worker_count_; ++w) threads_[w] = std::thread([this, w] { work(w); });
  } catch (...) {  // no thread to be had
    stop();
    return false;
  }
  return true;
}

void TreeWorkers::ask_stop() {
  {
    std::lock_guard lock(mutex_);
    shared_stop_ = true;
  }
  to_workers_.notify_all();
  to_coder_.notify_all();
}

void TreeWorkers::stop() {
  ask_stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void TreeWorkers::hand_steps() {
  {
    std::lock_guard lock(mutex_);
    steps_handed_ = true;
  }
  to_workers_.notify_all();
}

bool TreeWorkers::wait_for_steps() {
  std::unique_lock lock(mutex_);
  to_workers_.wait(lock, [&] { return shared_stop_ || steps_handed_; });
  // (Steps once handed over run, stopped or not, so that their stream
  // ends: a stop asked by one lent worker must not leave the other's
  // reader waiting.)
  return steps_handed_;
}

// The trees go to the workers by the work they are expected to take in the
// block, the most first, each to the worker with the least so far: its
// bytes in the block times its work per insertion as last measured (the
// first blocks, before any is measured, by their bytes alone). This
// balances the work; it cannot change an answer, since a tree that changes
// hands goes over whole, links and all.
void TreeWorkers::share_trees(std::uint64_t block, const std::array<std::uint32_t, 256>& frequency) {
  if (block == 0) cost_.fill(kShortWalk);
  // The latest block that every worker has finished, once.
  if (entered_ > measured_to_) {
    const std::uint64_t done = entered_ - 1;
    const auto& work = work_[done % kWorkRows];
    const auto& bytes = frequency_[done % kInputSlots];
    for (int t = 0; t < 256; ++t) {
      if (bytes[t] != 0) cost_[t] = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                  std::uint64_t{work[t]} * 16 / bytes[t] + kShortWalk, UINT32_MAX));
    }
    measured_to_ = entered_;
  }
  std::array<std::uint64_t, 256> expected{};
  for (int t = 0; t < 256; ++t) expected[t] = std::uint64_t{frequency[t]} * cost_[t] + 1;
  // (From the block workers are lent on, the last, or the last two, keep
  // none.)
  sharing_ = block >= lend_block_ ? worker_count_ - lent_count() : worker_count_;
  const std::size_t workers = sharing_;
  std::uint8_t* const owner = owners_[block % kInputSlots];
  moves_[block % kInputSlots] = false;
  const auto split_workers = std::min<std::size_t>(workers, kSplitWorkers);
  for (unsigned k = 0; k < kMostSplit; ++k) {
    split_tree_[block % kInputSlots][k] = -1;
    split_worker_[block % kInputSlots][k] = static_cast<unsigned>((block + k * split_workers / kMostSplit) % split_workers);
  }
  std::array<std::uint64_t, kMaxThreads> load{};
  if (block == 0) {
    std::array<int, 256> trees{};
    std::iota(trees.begin(), trees.end(), 0);
    // (Ties in index order, as a stable sort would leave them; a stable
    // sort may take a buffer from operator new.)
    std::sort(trees.begin(), trees.end(), [&](int a, int b) {
      return expected[a] != expected[b] ? expected[a] > expected[b] : a < b;
    });
    for (const int t : trees) {
      const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.begin() + workers) - load.begin());
      load[least] += expected[t];
      owner[t] = static_cast<std::uint8_t>(least);
    }
    return;
  }
  // Later blocks keep the owners of the block before, unless the busiest
  // worker would take more than a quarter over the best that can be had
  // (the mean, or the heaviest tree when that is more); then a few trees
  // move from the busiest worker to the idlest while that narrows the gap
  // by more than an eighth of a share. (A tree that changes hands makes its
  // new worker wait at the block's start for the old one to finish the
  // block before, so that trees do not chase the noise of each block.)
  const std::uint8_t* const before = owners_[(block - 1) % kInputSlots];
  std::copy(before, before + 256, owner);
  // The heaviest trees are split in time when they take more than a share
  // each (splits), and then weigh nothing in the sharing of the others; a
  // tree split in the block before and not now goes to the idlest worker.
  // Each kind of split (k) keeps its tree while it splits, and takes a new
  // one only a block after it held none.
  std::uint64_t total = 0;
  for (int t = 0; t < 256; ++t) total += expected[t];
  const std::uint64_t whole = total;
  int* const split = split_tree_[block % kInputSlots];
  const int* const split_before = split_tree_[(block - 1) % kInputSlots];
  const auto take = [&](unsigned k, int tree) {
    split[k] = tree;
    if (owner[tree] != split_owner(k)) moves_[block % kInputSlots] = true;
    owner[tree] = split_owner(k);
    total -= expected[static_cast<std::size_t>(tree)];
    expected[static_cast<std::size_t>(tree)] = 0;
  };
  for (unsigned k = 0; k < kMostSplit; ++k) {
    if (split_before[k] >= 0 && splits(block, split_before[k], true, expected[split_before[k]], whole)) {
      take(k, split_before[k]);
    }
  }
  for (unsigned k = 0; k < kMostSplit; ++k) {
    if (split_before[k] >= 0) continue;
    int heaviest = -1;
    for (int t = 0; t < 256; ++t) {
      if (owner[t] < workers && (heaviest < 0 || expected[t] > expected[heaviest])) heaviest = t;
    }
    if (heaviest < 0 || !splits(block, heaviest, false, expected[heaviest], whole)) break;
    take(k, heaviest);
  }
  for (int t = 0; t < 256; ++t) {
    if (owner[t] < workers) load[owner[t]] += expected[t];
  }
  // The lent workers' trees go to the idlest, the heaviest first.
  if (block == lend_block_) {
    std::array<int, 256> trees{};
    int given = 0;
    for (int t = 0; t < 256; ++t) {
      if (owner[t] >= workers && owner[t] < worker_count_) trees[static_cast<std::size_t>(given++)] = t;
    }
    std::sort(trees.begin(), trees.begin() + given, [&](int a, int b) {
      return expected[a] != expected[b] ? expected[a] > expected[b] : a < b;
    });
    for (int g = 0; g < given; ++g) {
      const int t = trees[static_cast<std::size_t>(g)];
      const auto idlest = static_cast<std::size_t>(std::min_element(load.begin(), load.begin() + workers) - load.begin());
      owner[t] = static_cast<std::uint8_t>(idlest);
      load[idlest] += expected[t];
      moves_[block % kInputSlots] = true;
    }
  }
  for (unsigned k = 0; k < kMostSplit; ++k) {
    const int was_split = split_before[k];
    if (was_split < 0 || split[k] == was_split) continue;
    const auto idlest = static_cast<std::size_t>(std::min_element(load.begin(), load.begin() + workers) - load.begin());
    owner[was_split] = static_cast<std::uint8_t>(idlest);
    load[idlest] += expected[was_split];
    moves_[block % kInputSlots] = true;
  }
  const std::uint64_t share = total / workers;
  const std::uint64_t best = std::max(share, *std::max_element(expected.begin(), expected.end()));
  if (*std::max_element(load.begin(), load.begin() + workers) <= best + best / 4) return;
  constexpr int kMovesPerBlock = 8;
  const std::uint64_t slack = share / 8;
  // No tree leaves a worker that had a split tree's block in one of the
  // kSlots - 1 blocks before: that block took it several blocks' time, so
  // it comes to this one late (the others may be that far ahead), and the
  // tree's new worker would wait for it at the block's start. (With fewer
  // split workers than that, the blocks before look back only until each
  // but one has had its turn: that one has caught up. On 4 threads, where
  // every worker had had a split block, no tree moved, and moved_nodes
  // took 1.1 times as long.)
  std::array<bool, kMaxThreads> late{};
  for (std::uint64_t back = 1; back < kSlots && back < split_workers && back <= block; ++back) {
    for (unsigned k = 0; k < kMostSplit; ++k) {
      if (split_tree_[(block - back) % kInputSlots][k] >= 0) late[split_worker_[(block - back) % kInputSlots][k]] = true;
    }
  }
  for (int move = 0; move < kMovesPerBlock; ++move) {
    std::size_t busiest = workers;
    for (std::size_t w = 0; w < workers; ++w) {
      if (!late[w] && (busiest == workers || load[w] > load[busiest])) busiest = w;
    }
    if (busiest == workers) break;
    const auto idlest = static_cast<std::size_t>(std::min_element(load.begin(), load.begin() + workers) - load.begin());
    const std::uint64_t gap = load[busiest] - load[idlest];
    if (gap <= slack) break;
    // The tree whose move narrows the gap the most.
    int chosen = -1;
    std::uint64_t best_after = gap;
    for (int t = 0; t < 256; ++t) {
      if (owner[t] != busiest) continue;
      const std::uint64_t w = expected[t];
      const std::uint64_t after = 2 * w >= gap ? 2 * w - gap : gap - 2 * w;
      if (w < gap && after + slack < best_after) {
        best_after = after;
        chosen = t;
      }
    }
    if (chosen < 0) break;
    owner[chosen] = static_cast<std::uint8_t>(idlest);
    moves_[block % kInputSlots] = true;
    ++trees_moved_;
    load[busiest] -= expected[chosen];
    load[idlest] += expected[chosen];
  }
}

// Whether `tree` is split in `block` (not the first): past split_from_
// percent of the mean worker's load (of the `total` work), or still past
// kSplitUntil if it was split in the block before (`was`), on two workers
// or more, when its insertions go deep (kSplitCost; the shallow trees of
// text keep their history, as their places stay), and not while the tree
// is taken to remember its history (remembers).
bool TreeWorkers::splits(std::uint64_t block, int tree, bool was, std::uint64_t expected, std::uint64_t total) {
  if (block == 0 || sharing_ < 2) return false;
  const unsigned from = was ? std::min(split_from_, kSplitUntil) : split_from_;
  if (expected * 100 * sharing_ < std::uint64_t{from} * total) return false;
  if (split_from_ != 0 && cost_[static_cast<std::size_t>(tree)] < kSplitCost) return false;
  std::lock_guard lock(mutex_);
  return !remembers(static_cast<std::uint8_t>(tree), block);
}

void TreeWorkers::read_block(std::uint64_t block) {
  const std::uint64_t begin = block * kBlock;
  const std::uint64_t end = std::min<std::uint64_t>(begin + kBlock, measured_);
  // Eight bytes at a time gathered in a register, so that no store into
  // the ring can alias the source's buffer pointers and make them be read
  // again at every byte.
  ByteSource& in = *in_;
  std::uint8_t* const out = input_.data() + (begin & kInputMask);
  const std::uint64_t wanted = end - begin;
  std::uint64_t got = 0;
  bool short_read = false;
  while (got < wanted && !short_read) {
    const int room = static_cast<int>(std::min<std::uint64_t>(8, wanted - got));
    std::uint64_t word = 0;
    int n = 0;
    for (; n < room; ++n) {
      const int value = in.read_byte();
      if (value < 0) break;
      word |= static_cast<std::uint64_t>(value) << (8 * n);
    }
    for (int b = 0; b < n; ++b) out[got + static_cast<std::uint64_t>(b)] = static_cast<std::uint8_t>(word >> (8 * b));
    got += static_cast<std::uint64_t>(n);
    short_read = n < room;
  }
  const std::uint64_t i = begin + got;
  filled_ = i;
  ++read_blocks_;
  ended_ = i < end || i == measured_;
  std::array<std::uint32_t, 256> frequency{};
  for (std::uint64_t k = 0; k < got; ++k) ++frequency[out[k]];
  share_trees(block, frequency);
  frequency_[block % kInputSlots] = frequency;
  lay_out_answers(block);
  {
    std::lock_guard lock(mutex_);
    shared_filled_ = filled_;
    shared_ended_ = ended_;
  }
  to_workers_.notify_all();
}

// Each worker's answers for the block go to their own stretch of its
// slot, in the order of the workers.
void TreeWorkers::lay_out_answers(std::uint64_t block) {
  const std::uint8_t* const owner = owners_[block % kInputSlots];
  const auto& frequency = frequency_[block % kInputSlots];
  std::array<std::uint32_t, kMaxThreads + kMostSplit> owned{};
  for (int t = 0; t < 256; ++t) owned[owner[t]] += frequency[t];
  std::uint32_t* const offsets = offsets_.data() + (block % kInputSlots) * (worker_count_ + kMostSplit);
  std::uint32_t offset = 0;
  for (std::size_t w = 0; w < worker_count_ + kMostSplit; ++w) {
    offsets[w] = offset;
    offset += owned[w];
  }
}

void TreeWorkers::enter_block(std::uint64_t block) {
  entered_ = block;
  {
    std::lock_guard lock(mutex_);
    coder_block_ = block;
    // When every worker has been as far ahead as it may be for a few blocks
    // in a row, the steps are what holds the run up: the last worker is
    // lent to them from the first block no worker may have begun. Where
    // most positions find no match, the answers merely being there when
    // this thread comes are enough (from kLendTwoFrom workers): there the
    // steps cost the most per byte, and two workers are lent. Where most of
    // the first block's positions find none, they are lent at once, from
    // the first block not yet read (this thread waited for the first
    // answers while the workers started, which tells nothing).
    if (lend_block_ == UINT64_MAX && lent_job_ != nullptr && block > 0 && worker_count_ >= kLendFrom && !ended_) {
      const auto row = (block - 1) % kWorkRows;
      const bool literals = worker_count_ >= kLendTwoFrom &&
                            std::uint64_t{unmatched_[row]} * 100 >= std::uint64_t{inserted_[row]} * kLendTwoLiterals;
      const bool ahead = lend_after_ == 0 || (literals && !coder_waited_) ||
                         std::all_of(blocks_done_.begin(), blocks_done_.begin() + worker_count_,
                                     [&](std::uint64_t done) { return done >= block + kSlots - 1; });
      ahead_run_ = ahead ? ahead_run_ + 1 : 0;
      if (ahead_run_ >= std::max(lend_after_, 1u) || (block == 1 && literals)) {
        shared_lend_block_ = lend_block_ = std::min(read_blocks_, block + kSlots);
        lend_two_ = literals;
      }
    }
    // (Every worker is past block - 1: its row is free for block - 1 + kWorkRows.)
    if (block > 0) inserted_[(block - 1) % kWorkRows] = unmatched_[(block - 1) % kWorkRows] = 0;
  }
  to_workers_.notify_all();
  // The blocks read that no worker may have begun yet (a worker is at most
  // kSlots - 1 blocks past this one) are shared out again, without the
  // lent worker, in order.
  if (lend_block_ == block + kSlots) {
    for (std::uint64_t again = lend_block_; again < read_blocks_; ++again) {
      share_trees(again, frequency_[again % kInputSlots]);
      lay_out_answers(again);
    }
  }
  // Input block b takes the place of block b - kInputSlots, which every
  // worker has finished, since they have all finished block - 1. (At the
  // start only kFirstReadAhead blocks: those are shared out before any
  // tree's work is measured.)
  const std::uint64_t ahead = block == 0 ? kFirstReadAhead : kReadAhead;
  while (!ended_ && read_blocks_ < block + ahead + 1) read_block(read_blocks_);
  // Answers are there for the positions of the block that the input holds.
  std::unique_lock lock(mutex_);
  const auto there = [&] {
    return shared_stop_ || std::all_of(blocks_done_.begin(), blocks_done_.begin() + worker_count_,
                                       [&](std::uint64_t done) { return done > block; });
  };
  coder_waited_ = !there();
  to_coder_.wait(lock, there);
  if (shared_stop_) {
    // (The steps end within a step of here: what is left of it reads
    // zeros.)
    cursor_.fill(no_answers_.data());
    return;
  }
  owner_ = owners_[block % kInputSlots];
  for (unsigned w = 0; w < worker_count_ + kMostSplit; ++w) cursor_[w] = answers_of(block, w);
}

bool TreeWorkers::wait_for_block(std::uint64_t block, std::uint64_t& known_end, std::uint64_t& lend_block) {
  std::unique_lock lock(mutex_);
  to_workers_.wait(lock, [&] { return shared_stop_ || (block_read(block) && block < coder_block_ + kSlots); });
  if (shared_stop_) return false;
  known_end = shared_ended_ ? shared_filled_ : UINT64_MAX;
  lend_block = shared_lend_block_;
  return true;
}

bool TreeWorkers::hand_over(unsigned index, std::uint64_t block, std::array<std::uint8_t, 256>& held,
                            MatchFinder& finder, std::uint16_t latest) {
  const std::uint8_t* const owner = owners_[block % kInputSlots];
  MatchFinder::TreeHandoff& handoff = *handoffs_[block % kSlots];
  // A tree that is split from this block on goes as the split trees do.
  std::array<bool, kMostSplit> to_split{};
  for (int t = 0; t < 256; ++t) {
    if (held[t] != index || owner[t] == index) continue;
    const unsigned k = owner[t] - worker_count_;  // (large when not split)
    if (k < kMostSplit) to_split[k] = true;
    finder.tree_export(static_cast<std::uint8_t>(t), k < kMostSplit ? truth(k, block) : handoff);
  }
  {
    std::lock_guard lock(mutex_);
    handed_[index] = block;
    for (unsigned k = 0; k < kMostSplit; ++k) {
      if (to_split[k]) truth_block_[k][block % kTruthSlots] = block;
    }
  }
  to_workers_.notify_all();
  for (int t = 0; t < 256; ++t) {
    if (held[t] == index || owner[t] != index) continue;
    const unsigned from = held[t];
    const unsigned k = from - worker_count_;
    const bool from_split = k < kMostSplit;
    {
      std::unique_lock lock(mutex_);
      to_workers_.wait(lock, [&] {
        return shared_stop_ || (from_split ? truth_block_[k][block % kTruthSlots] == block : handed_[from] >= block);
      });
      if (shared_stop_) return false;
    }
    finder.tree_import(static_cast<std::uint8_t>(t), from_split ? truth(k, block) : handoff, latest);
  }
  std::copy(owner, owner + 256, held.begin());
  return true;
}

// The driver's sequence of tree operations, done for this worker's trees:
// the window set up with the spaces and the first look-ahead, then for each
// later position the oldest one removed, the byte 59 places ahead stored,
// and the position inserted. Each block starts with the trees changing
// hands, and ends with the work each of its trees took.
void TreeWorkers::work(unsigned index) {
  MatchFinder& finder = *::new (finder_blocks_[index]) MatchFinder();
  WindowPositions w;  // (here, so that they can stay in registers)
  auto& ring = finder.ring_buffer;
  std::array<std::uint8_t, 256> held{};  // the owners of the trees in the block worked on
  std::uint32_t inserted = 0;  // in the block, and of them without a match
  std::uint32_t unmatched = 0;
  const auto publish = [&](std::uint64_t block, std::uint64_t blocks) {
    auto& row = work_[block % kWorkRows];
    for (int t = 0; t < 256; ++t) {
      if (held[t] == index) row[t] = finder.work[t];
    }
    finder.work.fill(0);
    {
      std::lock_guard lock(mutex_);
      blocks_done_[index] = blocks;
      inserted_[block % kWorkRows] += inserted;
      unmatched_[block % kWorkRows] += unmatched;
    }
    inserted = unmatched = 0;
    to_coder_.notify_one();
  };
  std::uint32_t* next_answer = nullptr;  // set once the first block is read
  const auto insert = [&](std::uint16_t pos) {
    finder.tree_insert(pos);
    ++inserted;
    unmatched += finder.best_length < MIN_MATCH ? 1 : 0;
    *next_answer++ = static_cast<std::uint32_t>(finder.best_length) << 16 | finder.best_distance;
  };

  std::uint64_t end = 0;
  std::uint64_t lend_block = UINT64_MAX;
  if (!wait_for_block(0, end, lend_block)) return;
  const std::uint64_t count = std::min<std::uint64_t>(LOOKAHEAD, end);
  if (count == 0) return publish(0, UINT64_MAX);
  next_answer = answers_of(0, index);
  // (Held here, so that no store into the ring makes them be read again.)
  const std::uint8_t* const input = input_.data();
  std::copy(owners_[0], owners_[0] + 256, held.begin());
  std::array<bool, 256> owns{};
  for (int t = 0; t < 256; ++t) owns[t] = held[t] == index;
  const auto keeps = [&](std::uint8_t tree) { return owns[tree]; };

  fresh_window(finder, w);
  for (std::uint64_t i = 0; i < count; ++i) ring[WINDOW_FILL + i] = input[i];
  insert_set_up(finder, w, keeps);
  if (owns[ring[w.coding_pos]]) insert(w.coding_pos);

  for (std::uint64_t block = 0;; ++block) {
    if (block > 0) {
      warm_ahead(index, block);
      if (!wait_for_block(block, end, lend_block)) return;
      next_answer = answers_of(block, index);
      // (In a block where no tree moves, nobody waits for a handoff.)
      if (moves_[block % kInputSlots]) {
        if (!hand_over(index, block, held, finder, w.coding_pos)) return;
        for (int t = 0; t < 256; ++t) owns[t] = held[t] == index;
      }
      if (block >= lend_block && index >= worker_count_ - lent_count()) return lend(index);
    }
    // A split tree's block first, settled at once if it can be.
    if (!split_first(index, block, end)) return;
    const std::uint64_t last = std::min((block + 1) * kBlock, end);
    for (std::uint64_t k = std::max<std::uint64_t>(block * kBlock, 1); k < last; ++k) {
      slide(finder, w, k + LOOKAHEAD - 1 < end ? input[(k + LOOKAHEAD - 1) & kInputMask] : -1, keeps);
      if (owns[ring[w.coding_pos]]) insert(w.coding_pos);
    }
    if (!split_after(index, block, end)) return;
    if (last == end) return publish(block, UINT64_MAX);
    publish(block, block + 1);
  }
}

void TreeWorkers::lend(unsigned index) {
  bool all = false;
  {
    std::lock_guard lock(mutex_);
    blocks_done_[index] = UINT64_MAX;
    all = ++lent_in_ == lent_count();
  }
  to_coder_.notify_all();
  if (all) lent_.store(true, std::memory_order_release);
  lent_job_(lent_context_, worker_count_ - 1 - index);
}

// A block of a split tree, on the worker whose turn it is, in two parts.
// First (split_guess) the tree rebuilt over the warm-up in the worker's
// split finder, and the block's insertions into it with their answers;
// then (split_settle) the comparison with the tree as the block before
// left it, the block done again from that one if they differ, and the tree
// as this block leaves it passed on to the next block's worker (or the
// tree's next keeper) through truths_. A tree taken to remember its history
// is not rebuilt: its block waits for the tree the block before left, as it
// would on one worker. The worker does its own trees in between, unless
// that tree is there at once.

bool TreeWorkers::split_first(unsigned index, std::uint64_t block, std::uint64_t end) {
  for (unsigned k = 0; k < kMostSplit; ++k) {
    unsettled_[index][k] = false;
    if (split_tree_[block % kInputSlots][k] < 0 || split_worker_[block % kInputSlots][k] != index) continue;
    split_guess(index, block, end, k);
    const Settled settled = split_settle(index, block, end, k, false);
    if (settled == Settled::stop) return false;
    unsettled_[index][k] = settled == Settled::later;
  }
  return true;
}

bool TreeWorkers::split_after(unsigned index, std::uint64_t block, std::uint64_t end) {
  for (unsigned k = 0; k < kMostSplit; ++k) {
    if (unsettled_[index][k] && split_settle(index, block, end, k, true) == Settled::stop) return false;
  }
  return true;
}

void TreeWorkers::split_window(SplitFinder& split, std::uint64_t at, std::uint64_t end) const {
  // The window as it stands once position `at` is passed, with no tree in
  // it: the bytes from WINDOW_FILL places back to LOOKAHEAD - 1 ahead,
  // where those past the input's end are still the ones a turn before.
  const std::uint8_t* const input = input_.data();
  split.finder.tree_reset();
  for (std::uint64_t j = at - WINDOW_FILL; j < at + LOOKAHEAD; ++j) {
    const std::uint64_t from = j < end ? j : j - WINDOW_SIZE;
    split.finder.store(static_cast<std::uint16_t>((WINDOW_FILL + j) & (WINDOW_SIZE - 1)), input[from & kInputMask]);
  }
  split.window.coding_pos = static_cast<std::uint16_t>((WINDOW_FILL + at) & (WINDOW_SIZE - 1));
  split.window.oldest_pos = static_cast<std::uint16_t>(at & (WINDOW_SIZE - 1));
}

void TreeWorkers::split_run(SplitFinder& split, std::uint8_t tree, std::uint64_t from, std::uint64_t to,
                            std::uint64_t end, std::uint32_t* answers) const {
  MatchFinder& finder = split.finder;
  WindowPositions w = split.window;
  const std::uint8_t* const input = input_.data();
  const auto keeps = [tree](std::uint8_t t) { return t == tree; };
  for (std::uint64_t k = from; k < to; ++k) {
    slide(finder, w, k + LOOKAHEAD - 1 < end ? input[(k + LOOKAHEAD - 1) & kInputMask] : -1, keeps);
    if (finder.ring_buffer[w.coding_pos] != tree) continue;
    if (answers == nullptr) {
      finder.tree_insert_only(w.coding_pos);
    } else {
      finder.tree_insert(w.coding_pos);
      *answers++ = static_cast<std::uint32_t>(finder.best_length) << 16 | finder.best_distance;
    }
  }
  split.window = w;
}

void TreeWorkers::split_guess(unsigned index, std::uint64_t block, std::uint64_t end, unsigned k) {
  SplitFinder& split = split_finder(index);
  MatchFinder& finder = split.finder;
  const auto tree = static_cast<std::uint8_t>(split_tree_[block % kInputSlots][k]);
  {
    std::lock_guard lock(mutex_);
    split.guessed = guesses(k, tree, block);
  }
  if (!split.guessed) return;
  if (split.warmed_block != block || split.warmed_tree != tree) split_warm(split, tree, block, end);
  split.warmed_block = UINT64_MAX;
  finder.work[tree] = 0;
  const std::uint64_t begin = block * kBlock;
  split_run(split, tree, begin, std::min(begin + kBlock, end), end, answers_of(block, split_owner(k)));
}

void TreeWorkers::split_warm(SplitFinder& split, std::uint8_t tree, std::uint64_t block, std::uint64_t end) const {
  MatchFinder& finder = split.finder;
  const std::uint64_t begin = block * kBlock;
  const std::uint64_t from = begin - 1 - warm_up_;
  split_window(split, from, end);
  if (finder.ring_buffer[split.window.coding_pos] == tree) finder.tree_insert_only(split.window.coding_pos);
  split_run(split, tree, from + 1, begin, end, nullptr);
  // The rebuilt tree, kept as it stands at the block's start.
  MatchFinder::TreeHandoff& rebuilt = split.rebuilt;
  const std::uint16_t root = Forest::root_of_tree(tree);
  rebuilt.top[tree] = finder.right_child[root];
  for_each_node(rebuilt.top[tree], root, finder.left_child, finder.right_child, finder.parent, [&](std::uint16_t x) {
    rebuilt.left[x] = finder.left_child[x];
    rebuilt.right[x] = finder.right_child[x];
    rebuilt.up[x] = finder.parent[x];
  });
  split.warmed_block = block;
  split.warmed_tree = tree;
}

void TreeWorkers::warm_ahead(unsigned index, std::uint64_t block) {
  int tree = -1;
  std::uint64_t end = UINT64_MAX;
  {
    std::lock_guard lock(mutex_);
    // (The blocks from the one workers are lent on may be shared out
    // again, by the coding thread, outside the lock.)
    if (shared_stop_ || block >= shared_lend_block_ || block < coder_block_ + kSlots || !block_read(block)) return;
    for (unsigned k = 0; k < kMostSplit; ++k) {
      const int t = split_tree_[block % kInputSlots][k];
      if (t < 0 || split_worker_[block % kInputSlots][k] != index) continue;
      if (guesses(k, static_cast<std::uint8_t>(t), block)) tree = t;
    }
    if (shared_ended_) end = shared_filled_;
  }
  if (tree >= 0) split_warm(split_finder(index), static_cast<std::uint8_t>(tree), block, end);
}

TreeWorkers::Settled TreeWorkers::split_settle(unsigned index, std::uint64_t block, std::uint64_t end, unsigned k,
                                               bool wait) {
  SplitFinder& split = split_finder(index);
  MatchFinder& finder = split.finder;
  const auto tree = static_cast<std::uint8_t>(split_tree_[block % kInputSlots][k]);
  const std::uint64_t begin = block * kBlock;
  const std::uint64_t last = std::min(begin + kBlock, end);
  {
    std::unique_lock lock(mutex_);
    const auto there = [&] { return shared_stop_ || truth_block_[k][block % kTruthSlots] == block; };
    if (!wait && !there()) return Settled::later;
    to_workers_.wait(lock, there);
    if (shared_stop_) return Settled::stop;
  }
  const MatchFinder::TreeHandoff& was = truth(k, block);
  // The same top node and the same links at every node reached from it
  // make the same tree: whatever is reached in one is reached in the other.
  const MatchFinder::TreeHandoff& rebuilt = split.rebuilt;
  const std::uint16_t root = Forest::root_of_tree(tree);
  bool same = split.guessed && was.top[tree] == rebuilt.top[tree];
  if (same) {
    for_each_node(rebuilt.top[tree], root, rebuilt.left, rebuilt.right, rebuilt.up, [&](std::uint16_t x) {
      same = same && was.left[x] == rebuilt.left[x] && was.right[x] == rebuilt.right[x] && was.up[x] == rebuilt.up[x];
    });
  }
  if (!same) {
    split_window(split, begin - 1, end);
    finder.tree_import(tree, was, split.window.coding_pos);
    finder.work[tree] = 0;
    split_run(split, tree, begin, last, end, answers_of(block, split_owner(k)));
  }
  work_[block % kWorkRows][tree] = finder.work[tree];
  if (last < end) finder.tree_export(tree, truth(k, block + 1));
  {
    std::lock_guard lock(mutex_);
    truth_block_[k][(block + 1) % kTruthSlots] = block + 1;
    ++blocks_split_;
    if (split.guessed && !same) {
      ++splits_redone_;
      mismatched_[tree] = block + 1;
      if (mismatches_[tree] < kMostBackOff) ++mismatches_[tree];
    } else if (split.guessed) {
      mismatches_[tree] = static_cast<std::uint8_t>(mismatches_[tree] / 2);
    }
  }
  to_workers_.notify_all();
  return Settled::done;
}

namespace {

// Chunks of 32-bit words from one thread to the job's, in order, through a
// ring of kChunks: the producer (a Writer) fills one while the job's thread
// (a Reader) reads another. Words below kProgress are the stream's own;
// kProgress is followed by a progress count, which the job's thread
// reports, and kEnd ends the stream with the producer's outcome.
class ChunkRing {
 public:
  // (128 KiB a ring: the two of two lent workers take what one took
  // before them.)
  static constexpr std::size_t kChunkWords = std::size_t{1} << 12;
  static constexpr std::size_t kChunks = 8;
  static constexpr std::uint32_t kProgress = 0xA0000000;
  static constexpr std::uint32_t kEnd = 0xB0000000;

  // The producer's side. `read_at` (if given) is the input bytes it has
  // read, handed over with each chunk.
  class Writer {
   public:
    Writer(ChunkRing& ring, const std::uint32_t* read_at) : ring_(ring), read_at_(read_at), chunk_(ring.words_.data()) {}

    void put(std::uint32_t word) {
      if (used_ == kChunkWords) [[unlikely]] publish();
      chunk_[used_++] = word;
    }
    // The progress function of the producer's ProgressReport, which has
    // the counts reported on the job's thread.
    static void send_progress(void* writer, std::uint64_t count, std::uint64_t) noexcept {
      Writer& to = *static_cast<Writer*>(writer);
      // (Both words in one chunk.)
      if (to.used_ + 2 > kChunkWords) to.publish();
      to.put(kProgress);
      to.put(static_cast<std::uint32_t>(count));
    }
    // The end of the stream, with how the producer's work went.
    void end(Status status, std::exception_ptr error) {
      ring_.status_ = status;
      ring_.error_ = std::move(error);
      put(kEnd);
      publish();
    }
    // Whether the job's thread has stopped reading.
    bool failed() const { return ring_.stopped(); }

   private:
    void publish() {
      chunk_ = ring_.publish(chunk_, used_, read_at_ != nullptr ? *read_at_ : 0);
      used_ = 0;
    }

    ChunkRing& ring_;
    const std::uint32_t* read_at_;
    std::uint32_t* chunk_;
    std::size_t used_ = 0;
  };

  // The job's side: the stream read while `out` holds less than `limit`
  // bytes, each word of its own to `take` (tokens.failed() stopping the
  // run with a write error), until its end, whose outcome it returns (and
  // whose exception it throws).
  class Reader {
   public:
    explicit Reader(ChunkRing& ring) : ring_(ring) {}

    template <class Take>
    Status read(TokenEncoder& tokens, ProgressReport& progress, const PendingSink& out, std::size_t limit, Take take) {
      return read_while(
          [&](std::uint32_t word) {
            take(word);
            return !tokens.failed();
          },
          [&](std::uint32_t count) { progress.progress(count); }, [&] { return out.pending_size() < limit; });
    }
    // The same for any reader: while `more()` (asked before each word),
    // each word of the stream's own to `take` (false from it stopping the
    // run with a write error), each progress count to `count`.
    template <class Take, class Count, class More>
    Status read_while(Take take, Count count, More more) {
      while (!done_) {
        if (!more()) return Status::ok;
        if (cur_ == end_) {
          ring_.next(cur_, end_, read_at_);
          continue;
        }
        const std::uint32_t word = *cur_++;
        if (word < kProgress) {
          if (!take(word)) return Status::write_error;
        } else if (word == kProgress) {
          count(*cur_++);
        } else {
          done_ = true;
          if (ring_.error_) std::rethrow_exception(ring_.error_);
          return ring_.status_;
        }
      }
      return Status::ok;
    }
    bool done() const { return done_; }
    std::uint32_t read_at() const { return read_at_; }

   private:
    ChunkRing& ring_;
    const std::uint32_t* cur_ = nullptr;
    const std::uint32_t* end_ = nullptr;
    bool done_ = false;
    std::uint32_t read_at_ = 0;
  };

  // Ends the producer's waits, and has it stop.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true, std::memory_order_relaxed);
    }
    to_writer_.notify_all();
  }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }

 private:
  // Hands over the `used` words of `chunk`, and returns the next chunk to
  // fill once one is free (once stopped, the same one again: nobody reads
  // it).
  std::uint32_t* publish(std::uint32_t* chunk, std::size_t used, std::uint32_t read_at) {
    std::unique_lock lock(mutex_);
    used_[produced_ % kChunks] = used;
    read_at_[produced_ % kChunks] = read_at;
    ++produced_;
    to_reader_.notify_one();
    to_writer_.wait(lock, [&] { return produced_ - consumed_ < kChunks || stop_.load(std::memory_order_relaxed); });
    if (stop_.load(std::memory_order_relaxed)) return chunk;
    return words_.data() + (produced_ % kChunks) * kChunkWords;
  }

  // Frees the chunk read (if any), and waits for the next.
  void next(const std::uint32_t*& cur, const std::uint32_t*& end, std::uint32_t& read_at) {
    std::unique_lock lock(mutex_);
    if (reading_) {
      ++consumed_;
      to_writer_.notify_one();
    }
    to_reader_.wait(lock, [&] { return produced_ > consumed_; });
    reading_ = true;
    const std::size_t slot = consumed_ % kChunks;
    cur = words_.data() + slot * kChunkWords;
    end = cur + used_[slot];
    read_at = read_at_[slot];
  }

  // (The words, what the job's thread alone touches, and what both do, each
  // on lines of their own: the producer tests stop_ at every step.)
  std::array<std::uint32_t, kChunks * kChunkWords> words_;
  alignas(TreeWorkers::kCacheLine) bool reading_ = false;  // the job's
  // The outcome, written before the last chunk is handed over.
  Status status_ = Status::ok;
  std::exception_ptr error_;
  alignas(TreeWorkers::kCacheLine) std::mutex mutex_;
  std::condition_variable to_writer_;
  std::condition_variable to_reader_;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  std::array<std::size_t, kChunks> used_{};
  std::array<std::uint32_t, kChunks> read_at_{};
  std::atomic<bool> stop_{false};
};
static_assert(alignof(ChunkRing) == TreeWorkers::kCacheLine);

// Tokens as words of a ring's stream: a literal's byte; a match's length
// << 16 | its distance code (the length MIN_MATCH or more).
struct TokenWords {
  ChunkRing::Writer& to;
  void literal(std::uint8_t byte) { to.put(byte); }
  void match(int length, std::uint16_t distance_code) {
    to.put(static_cast<std::uint32_t>(length) << 16 | distance_code);
  }
  bool failed() const { return to.failed(); }
  // The token of `word`, to `tokens`.
  template <class Tokens>
  static void take(Tokens& tokens, std::uint32_t word) {
    if (word < FIRST_LENGTH_SYMBOL) {
      tokens.literal(static_cast<std::uint8_t>(word));
    } else {
      tokens.match(static_cast<int>(word >> 16), static_cast<std::uint16_t>(word & 0xFFFF));
    }
  }
};
static_assert((std::uint32_t{LOOKAHEAD} << 16 | (WINDOW_SIZE - 1)) < ChunkRing::kProgress);

// The tree workers' steps: the coding thread (this one) takes their
// recorded answers and codes the tokens. When the steps are what holds
// the run up (TreeWorkers lends a worker), they go on on that worker, which
// also counts the symbols in the model; the job's thread then only narrows
// the interval to the bands that come over and writes the bits. When two
// are lent, the steps send their tokens through a ring of their own to the
// second, which counts them in the model and sends the bands on.
class WorkerSteps final : public ThreadedSteps {
 public:
  // (`lend`: whether a worker may take the steps over, and read the input.)
  WorkerSteps(ByteSource& in, std::uint32_t measured, const Allocator& memory, bool lend)
      : memory_(memory), source_(workers_, in, measured) {
    if (lend) workers_.set_lent_job(&WorkerSteps::run_lent, this);
  }
  WorkerSteps(const WorkerSteps&) = delete;
  WorkerSteps& operator=(const WorkerSteps&) = delete;
  ~WorkerSteps() {
    ring_.stop();
    tokens_.stop();
    workers_.stop();
  }
  bool allocate(unsigned workers) { return workers_.allocate(memory_, workers); }
  bool start_workers(ByteSource& in, std::uint32_t measured) { return workers_.start(in, measured); }
  void set_lend_after(unsigned blocks) { workers_.set_lend_after(blocks); }

  Status start() override { return source_.start(); }
  Status steps(TokenEncoder& tokens, ProgressReport& progress, const PendingSink& out, std::size_t limit) override {
    if (!handed_) {
      const Status status = compress_steps(source_, tokens, progress,
                                           [&] { return out.pending_size() < limit && !workers_.lent(); });
      if (status != Status::ok || source_.lookahead() == 0 || !workers_.lent()) return status;
      hand_over(tokens, progress);
    }
    Encoder& encoder = tokens.encoder;
    return reader_.read(tokens, progress, out, limit, [&](std::uint32_t word) {
      if (word < kDistance) {
        encoder.encode_band(word >> 16, word & 0xFFFF, total_);
        ++total_;
      } else if (word < kTotal) {
        encoder.encode_distance(static_cast<std::uint16_t>(word & 0xFFFF));
      } else {
        total_ = word & 0xFFFF;
      }
    });
  }
  int lookahead() const override { return !handed_ ? source_.lookahead() : reader_.done() ? 0 : 1; }
  // (Once handed over, the steps' state comes back before their end.)
  Status finish() override { return source_.finish(); }
  std::uint32_t bytes_read() const override {
    return !handed_ || reader_.done() ? source_.bytes_read() : std::max(read_at_handover_, reader_.read_at());
  }
  void destroy() noexcept override {
    const Allocator memory = memory_;
    HeapDelete<WorkerSteps>{memory}(this);
  }

 private:
  // Words of the stream of the lent worker: a symbol's band (cum_high << 16
  // | cum_low, below kDistance), whose total is one more than the last
  // band's unless a kTotal word says it; kDistance | a distance code.
  static constexpr std::uint32_t kDistance = 0x80000000;
  static constexpr std::uint32_t kTotal = 0x90000000;
  static_assert(kTotal < ChunkRing::kProgress);

  // The lent worker's side: the tokens of the steps counted in the model,
  // into the ring.
  struct Sink {
    ChunkRing::Writer& to;
    Models& models;
    std::uint32_t total = 0;  // the next band's, as the job's thread takes it

    void symbol(std::uint16_t symbol) {
      const int slot = models.symbol_to_slot[symbol];
      const Models::Band band = models.band_at(slot);
      if (band.total != total) to.put(kTotal | band.total);
      to.put(std::uint32_t{band.cum_high} << 16 | band.cum_low);
      models.model_update(slot);
      total = band.total + 1u;
    }
    void literal(std::uint8_t byte) { symbol(byte); }
    void match(int length, std::uint16_t distance_code) {
      symbol(symbol_of_length(length));
      to.put(kDistance | distance_code);
    }
    bool failed() const { return to.failed(); }
  };

  // The job's thread, between two steps: the steps, the model and the
  // progress count as they stand go to the lent worker (the model as a copy
  // of its own, which the job may outlive: a job that stops early goes
  // before its steps are joined).
  void hand_over(TokenEncoder& tokens, ProgressReport& progress) {
    models_ = tokens.encoder.models();
    progress_ = progress;
    read_at_handover_ = source_.bytes_read();
    handed_ = true;
    workers_.hand_steps();
  }

  // Role 0 is the steps, role 1 (when two are lent) the model.
  static void run_lent(void* context, unsigned role) {
    WorkerSteps& steps = *static_cast<WorkerSteps*>(context);
    if (!steps.workers_.wait_for_steps()) return;
    if (role != 0) return steps.count_lent();
    if (steps.workers_.lent_count() == 1) {
      ChunkRing::Writer writer(steps.ring_, nullptr);
      Sink sink{writer, steps.models_};
      steps.step_lent(steps.ring_, writer, sink);
    } else {
      ChunkRing::Writer writer(steps.tokens_, nullptr);
      TokenWords sink{writer};
      steps.step_lent(steps.tokens_, writer, sink);
    }
  }
  template <class LentSink>
  void step_lent(const ChunkRing& to, ChunkRing::Writer& writer, LentSink& sink) {
    ProgressReport progress{
        Progress{progress_.to.function != nullptr ? ChunkRing::Writer::send_progress : nullptr, &writer},
        progress_.total, progress_.next_report};
    Status status = Status::ok;
    std::exception_ptr error;
    try {
      status = compress_steps(source_, sink, progress, [&] { return !to.stopped(); });
    } catch (...) {
      error = std::current_exception();
    }
    writer.end(status, std::move(error));
  }
  // The second lent worker's: the steps' tokens counted in the model, and
  // their progress counts and outcome passed on. (Once the job's thread
  // stops reading, the steps are stopped too.)
  void count_lent() {
    ChunkRing::Writer writer(ring_, nullptr);
    Sink sink{writer, models_};
    Status status = Status::ok;
    std::exception_ptr error;
    try {
      status = tokens_reader_.read_while(
          [&](std::uint32_t word) {
            TokenWords::take(sink, word);
            return true;
          },
          [&](std::uint32_t count) { ChunkRing::Writer::send_progress(&writer, count, 0); },
          [&] { return !ring_.stopped(); });
    } catch (...) {
      error = std::current_exception();
    }
    tokens_.stop();
    writer.end(status, std::move(error));
  }

  Allocator memory_;
  ChunkRing ring_;
  // From the lent steps to the lent model, when two are lent.
  ChunkRing tokens_;
  alignas(TreeWorkers::kCacheLine) ChunkRing::Reader tokens_reader_{tokens_};
  // Handed over to the lent worker (and the steps' state back at their
  // end, before the last chunk).
  alignas(TreeWorkers::kCacheLine) Models models_;
  ProgressReport progress_;
  // The job's thread's.
  alignas(TreeWorkers::kCacheLine) ChunkRing::Reader reader_{ring_};
  bool handed_ = false;
  std::uint32_t read_at_handover_ = 0;
  std::uint32_t total_ = 0;
  TreeWorkers workers_;
  RecordedSteps source_;
};

// Two threads: a helper runs the one-thread steps (the finder and the step
// decisions, reading the input), and the job's thread encodes the tokens
// they make, which come over in chunks through a ring. The tokens are those
// of one thread by construction, and so are the progress counts: the
// helper's ProgressReport decides when a count is due and sends it on in
// the stream, and the job's thread reports it.
class SplitSteps final : public ThreadedSteps {
 public:
  SplitSteps(ByteSource& in, std::uint32_t measured, const Allocator& memory)
      : memory_(memory), in_(in), measured_(measured) {}
  SplitSteps(const SplitSteps&) = delete;
  SplitSteps& operator=(const SplitSteps&) = delete;
  ~SplitSteps() {
    ring_.stop();
    if (helper_.joinable()) helper_.join();
  }

  // False, with no thread left running, when the helper cannot be had.
  bool start_helper(Progress progress_wanted) {
    try {
      helper_ = std::thread([this, progress_wanted] { help(progress_wanted); });
    } catch (...) {
      return false;
    }
    return true;
  }

  // (The helper has started the window by now, or will; how it went comes
  // at the end of the stream.)
  Status start() override { return Status::ok; }

  Status steps(TokenEncoder& tokens, ProgressReport& progress, const PendingSink& out, std::size_t limit) override {
    return reader_.read(tokens, progress, out, limit, [&](std::uint32_t word) { TokenWords::take(tokens, word); });
  }
  int lookahead() const override { return reader_.done() ? 0 : 1; }
  // (The helper has checked the input's end before it ended the stream.)
  Status finish() override { return Status::ok; }
  std::uint32_t bytes_read() const override { return reader_.read_at(); }
  void destroy() noexcept override {
    const Allocator memory = memory_;
    HeapDelete<SplitSteps>{memory}(this);
  }

 private:

  void help(Progress progress_wanted) {
    ChunkRing::Writer writer(ring_, &s_.bytes_read);
    TokenWords sink{writer};
    ProgressReport progress{
        Progress{progress_wanted.function != nullptr ? ChunkRing::Writer::send_progress : nullptr, &writer},
        measured_};
    Status status = Status::ok;
    std::exception_ptr error;
    try {
      status = compress_input(s_, in_, measured_, sink, progress);
    } catch (...) {
      error = std::current_exception();
    }
    writer.end(status, std::move(error));
  }

  Allocator memory_;
  ByteSource& in_;
  std::uint32_t measured_;
  std::thread helper_;  // (as the runtime makes it)
  CompressState s_;  // the helper's
  ChunkRing ring_;
  alignas(TreeWorkers::kCacheLine) ChunkRing::Reader reader_{ring_};  // the job's thread's
};

}  // namespace

Status threaded_steps(unsigned threads, ByteSource& in, std::uint32_t measured, Progress progress,
                      const Allocator& memory, ThreadedStepsPtr& steps, std::optional<unsigned> lend_after) {
  steps.reset();
  if (threads <= 1) return Status::ok;
  // A source the caller reads on its own thread only is read by the tree
  // workers' coding thread, the job's: on two threads, where the helper
  // would read it, the job packs alone, and no worker takes the steps
  // over.
  const bool any_thread = in.read_on_any_thread();
  if (threads == 2 && !any_thread) return Status::ok;
  if (threads == 2) {
    HeapPtr<SplitSteps> split = heap_new<SplitSteps>(memory, in, measured, memory);
    if (!split) return Status::out_of_memory;
    if (split->start_helper(progress)) steps.reset(split.release());
    return Status::ok;
  }
  // On the heap, away from the lines of this thread's stack.
  HeapPtr<WorkerSteps> workers = heap_new<WorkerSteps>(memory, in, measured, memory, any_thread);
  if (!workers || !workers->allocate(threads - 1)) return Status::out_of_memory;
  if (lend_after) workers->set_lend_after(*lend_after);
  if (workers->start_workers(in, measured)) steps.reset(workers.release());
  return Status::ok;
}

}  // namespace vemto
