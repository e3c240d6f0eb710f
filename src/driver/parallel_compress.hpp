// SPDX-License-Identifier: MIT
// Packing on several threads, to the very bytes of the one-thread driver:
// the steps of a CompressJob (ThreadedSteps) in one of two ways.
//
// On two threads a helper runs the one-thread steps themselves (the finder
// and the step decisions, compress_input) and hands their tokens over in
// chunks, which the job's thread encodes. The finder takes most of the
// work, so the two threads gain the encoder's share; they can never do more
// work than one thread does, whatever the data, and the tokens are those of
// one thread by construction. (Tree workers on two threads would be one
// worker doing a full search at every position, where one thread leaves the
// search out inside a match and shares walks: slower than one thread on
// long matches.)
//
// On more threads the finder's work itself is shared out, as follows.
// Which positions enter and leave the trees does not depend on the tokens:
// every position is inserted when it becomes the coding position (while
// look-ahead bytes remain) and removed when it is the oldest, and the ring's
// bytes at that moment are a function of the input alone. Each operation
// touches only the tree of its string's first byte. So the 256 trees can be
// shared out among worker threads: each keeps its own MatchFinder, replays
// every store into its own ring, and does the removals and insertions of
// the positions whose first byte it owns, recording for each of them the
// full answer of tree_insert (length and distance). The coding thread reads
// the input ahead in blocks, steps through it exactly as the one-thread
// driver does, and takes for each step the answer recorded for its
// position.
//
// Blocks of TreeWorkers::kBlock positions travel through two small rings of
// buffers, of input bytes and of answers (one per position, each worker's in
// a stretch of its own), so that memory stays the same whatever the size of
// the input and nearly whatever the number of threads. A worker may run
// ahead of the coding thread by at most kSlots blocks. The blocks are large
// so that a thread the system sets aside for a while holds up the others
// seldom.
//
// Which worker keeps a tree is decided for each block as its input is read
// (share_trees), from the work each tree is expected to take there: its
// bytes in the block times its work per insertion as the finders last
// measured it. A tree that changes hands at a block's start goes over whole
// (MatchFinder::tree_export and tree_import, through one of kSlots
// handoffs): the old worker writes it out once it has finished the block
// before, and the new one waits for that before it starts. Since the tree
// is the same, links and all, the answers are the same whoever keeps it;
// only the speed depends on the sharing.
//
// One tree's operations are sequential, so a tree that takes more than its
// share of the work would hold every block up to the time its one worker
// takes. Such a tree (up to kMostSplit of them at once) is split in time
// instead: each block's work on it goes to one of the first kSplitWorkers
// workers in turn, which does not wait for the tree as the block before
// left it but rebuilds it from nothing over the kWarmUp positions in front
// of the block (every position there is inserted, and every removal made,
// as always), does the block, and only then compares the tree it rebuilt
// with the one the block before really left, which comes through one of
// kTruthSlots handoffs. A tree is a function of its history, not of its
// positions alone (where a node moved, the removal that lifted a
// predecessor and the full-length replacement leave their mark), so the two
// may differ; then the block is done again from the real tree, and only
// time is lost. The answers are the coding thread's only once the block is
// done, compared and, where it had to be, done again: so they are those of
// one thread either way. Only deep trees are split (kSplitCost): counters,
// sorted lines and the like, whose deep trees take the work, forget their
// history within a few thousand positions, while the shallow trees of text
// keep the places near their roots for good. A tree whose rebuilt copies
// did not match twice in a row (or more often than each match halves) is
// left whole for a while (kRetryBlocks, doubled for each further
// mismatch), so that data whose trees remember do not pay for the
// guesses: while it is, a block of it costs what one worker would. A
// single mismatch costs one block done again; the blocks after it, shared
// out already, would each cost a whole block's wait if the tree were taken
// to remember at once, and trees that forget their history do miss now
// and then.
//
// A split tree's block takes its worker several blocks' time, so two
// things keep the others from waiting on it: its warm-up is done while
// the worker waits for the block's slot (warm_ahead), when the block's
// input is read by then; and no tree leaves that worker in the blocks
// after it, where the tree's new worker would wait at the block's start
// for it to come.
//
// On data whose trees are cheap (bytes that do not repeat, counters whose
// matches are short) the workers are done long before the coding thread,
// which steps and codes every token on its own. When every worker has been
// as far ahead as it may be (kSlots blocks) for kLendAfter blocks in a row,
// the last of them is lent to the steps: from the first block no worker
// may have begun it keeps no tree (its trees go to the others at that
// block's start, and the blocks already read after it are shared out
// again), and once it has given them up it is counted done with every
// block and takes the steps over from the job's thread, between two
// steps. It reads the input, takes the answers and counts each symbol in
// the model, sending the symbol's band (and each match's distance code,
// and the progress counts) in chunks of words; the job's thread only
// narrows the interval to them and writes the bits. The model's counts
// are those of one thread, counted in the same order, so the bands and the
// bits are too.
//
// From kLendTwoFrom workers, where most positions of the block before
// found no match (kLendTwoLiterals), a token comes with nearly every byte
// and the steps cost the most per byte: there the answers merely being
// there when the coding thread comes, for kLendAfter blocks in a row, are
// enough, or the first block alone (which the coding thread waits for in
// any case, while the workers start), and the last two workers are lent
// at once, the steps and the model apart: where the first block already
// tells, from the first block not yet read. The last reads the input and
// takes the answers, sending each token in chunks to the other, which
// counts it in the model and sends its bands on, so that three threads
// share what one did (on compressed input the steps and the model each
// took about as long as the coding). Where matches are common, a token
// covers many bytes, and the trees need the workers more.
//
// The lending is for the rest of the run; only the speed depends on when
// it comes. A source that only the caller's thread may read
// (ByteSource::read_on_any_thread) is never lent, nor given to the
// two-thread helper.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "bitstream/byte_stream.hpp"
#include "bitstream/heap.hpp"
#include "driver/compress.hpp"
#include "driver/progress.hpp"
#include "driver/token_encoder.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

// The thread count to use: `requested` (0 for one per usable core, at most
// kDefaultThreadCap), at most kMaxThreads, and 1 for an input too small to
// gain from more: under `parallel_minimum` bytes (a test may lower it; see
// compress_file).
inline constexpr unsigned kDefaultThreadCap = 8;
inline constexpr unsigned kMaxThreads = 32;
inline constexpr std::uint64_t kParallelMinimum = 256 * 1024;
unsigned thread_count(unsigned requested, std::uint64_t input_size,
                      std::uint64_t parallel_minimum = kParallelMinimum);

class alignas(64) TreeWorkers {
 public:
  static constexpr int kBlockBits = 16;
  static constexpr std::uint64_t kBlock = std::uint64_t{1} << kBlockBits;  // positions per block
  // Blocks of answers held at once: the workers' lead. (A split tree's
  // block takes its worker several blocks' time; with four, the blocks
  // after it waited for it on data whose deep tree is split.)
  static constexpr std::uint64_t kSlots = 5;
  static constexpr std::uint64_t kInputSlots = 8;   // blocks of input held at once
  static constexpr std::size_t kCacheLine = 64;
  // The split in time of a tree that takes more than its share (above):
  // the positions in front of a block over which its tree is rebuilt; the
  // share of the mean worker's load, in percent, past which a tree is split
  // (and the share under which it stops being split); the blocks a tree is
  // left whole for after a rebuilt copy did not match (the blocks read
  // ahead are shared out already, so a shorter wait would end before it
  // began).
  static constexpr std::uint64_t kWarmUp = 32 * 1024;
  static constexpr unsigned kSplitFrom = 150;
  static constexpr unsigned kSplitUntil = 100;
  static constexpr std::uint64_t kRetryBlocks = kInputSlots;
  static constexpr std::uint64_t kTruthSlots = kSlots + 1;
  static constexpr unsigned kSplitWorkers = 8;
  static constexpr unsigned kMostSplit = 2;  // trees split at once
  // The work per insertion (in 1/16 nodes) that a tree is taken to have
  // before its work is measured: a short walk's, which is not counted; and
  // the least work per insertion of a tree that is split.
  static constexpr std::uint32_t kShortWalk = 12 * 16;
  static constexpr std::uint32_t kSplitCost = 2 * kShortWalk;
  // Blocks of input the coding thread reads ahead of the block it is in, as
  // far as the ring of input blocks allows (the workers need kSlots); and
  // in the first block, before any tree's work is measured, only as many
  // as the workers need to do it and the next (so that a tree that takes
  // most of the work can be split from block 3 on, not from block 7).
  static constexpr std::uint64_t kReadAhead = kInputSlots - 2;
  static constexpr std::uint64_t kFirstReadAhead = 2;
  // The workers' lead, in blocks in a row, past which the last of them is
  // lent to the coding thread's steps, the fewest workers that lend, and
  // the fewest that lend two.
  static constexpr unsigned kLendAfter = 2;
  static constexpr unsigned kLendFrom = 3;
  static constexpr unsigned kLendTwoFrom = 5;
  static constexpr unsigned kLendTwoLiterals = 75;  // percent of the positions inserted

  TreeWorkers();
  TreeWorkers(const TreeWorkers&) = delete;
  TreeWorkers& operator=(const TreeWorkers&) = delete;
  ~TreeWorkers();

  // Takes from `memory` what `workers` workers (at most kMaxThreads) need;
  // false when there is no memory for it. On the calling thread, before
  // any worker starts; all of it goes back when this goes, after they are
  // joined.
  bool allocate(const Allocator& memory, unsigned workers);

  // Starts the workers allocated for `measured` bytes of `in`, reading
  // nothing yet. False, with no thread left running, when they cannot all
  // be had: the caller then packs on its own thread.
  bool start(ByteSource& in, std::uint32_t measured);

  // Moves the coding thread to block `block`: reads the input ahead as far
  // as the buffers allow, then waits for every worker's answers in the
  // block.
  void enter_block(std::uint64_t block);

  // The input bytes read so far; once the input has ended or failed, all
  // the bytes there are before that.
  std::uint64_t filled() const { return filled_; }

  // Input byte `i`, in the block entered.
  std::uint8_t byte(std::uint64_t i) const { return input_[i & kInputMask]; }

  // The coding thread passes every position of the input in order, and
  // takes the answer of tree_insert at those it codes from: its best_length
  // in the high half, its best_distance in the low one.
  std::uint32_t take(std::uint64_t i) {
    if ((i & (kBlock - 1)) == 0 && i != 0) enter_block(i >> kBlockBits);
    return *cursor_[owner_[byte(i)]]++;
  }
  void pass(std::uint64_t i) {
    if ((i & (kBlock - 1)) == 0 && i != 0) enter_block(i >> kBlockBits);
    ++cursor_[owner_[byte(i)]];
  }

  // Stops and joins the workers; they may be anywhere in the input. Or only
  // asks them to stop (any thread may, a worker lent to the steps among
  // them). Once stopped, a block entered has no answers (take() gives 0).
  void stop();
  void ask_stop();

  // Lending the last workers to the coding thread's steps (see the
  // essay): `job` is what each runs, with `context` and its role (0 for
  // the last worker, 1 for the one before), once it has given up its trees
  // (set before start()); lent() says they all have, and waits for
  // hand_steps(); wait_for_steps() is their wait, false when the workers
  // are to stop before the steps were handed over.
  using LentJob = void (*)(void* context, unsigned role);
  void set_lent_job(LentJob job, void* context) {
    lent_job_ = job;
    lent_context_ = context;
  }
  bool lent() const { return lent_.load(std::memory_order_acquire); }
  // The workers lent: one, or two (the steps, and the model apart from
  // them) from kLendTwoFrom workers on input whose positions mostly find
  // no match (kLendTwoLiterals), where a token comes with nearly every byte.
  unsigned lent_count() const { return lend_two_ ? 2 : 1; }
  void hand_steps();
  bool wait_for_steps();
  // For tests, before start(): the blocks in a row in which every worker
  // was as far ahead as it may be, after which a worker is lent (0: from
  // the second block entered, whatever the lead).
  void set_lend_after(unsigned blocks) { lend_after_ = blocks; }

  // Trees that have changed hands so far (for tests).
  std::uint64_t trees_moved() const { return trees_moved_; }

  // For tests, before start(): the warm-up of a split tree (0 rebuilds it
  // from nothing at the block's start, which nearly never matches) and the
  // share past which the heaviest tree is split (0: from the second block
  // on, whatever the work). Then, once stopped: the blocks whose work on a
  // tree was split, and those of them done again.
  void set_split(std::uint64_t warm_up, unsigned split_from) {
    warm_up_ = warm_up;
    split_from_ = split_from;
  }
  std::uint64_t blocks_split() const { return blocks_split_; }
  std::uint64_t splits_redone() const { return splits_redone_; }

 private:
  static constexpr std::uint64_t kInputMask = kInputSlots * kBlock - 1;
  // (The coding thread in block e holds the input of blocks e - 1 to
  // e + kInputSlots - 2; a worker is in one of e to e + kSlots - 1, reads
  // into the block after it, and for a split tree's warm-up into the one
  // before.)
  static_assert(kInputSlots >= kSlots + 2, "a worker reads into the block after its own");
  static_assert((kInputSlots & (kInputSlots - 1)) == 0, "input indices are masked");
  static_assert(kWarmUp + WINDOW_SIZE < kBlock, "a split tree's warm-up reads no further back than the block before");

  // What one of the first kSplitWorkers workers needs for a block of a
  // split tree: a finder of its own and the tree as rebuilt at the block's
  // start. (The blocks of a split tree go to those in turn, so that memory
  // stays flat in the thread count.)
  // (Aligned as malloc()'s blocks are, each a block of its own.)
  struct SplitFinder {
    MatchFinder finder;
    MatchFinder::TreeHandoff rebuilt;
    WindowPositions window;
    bool guessed = false;  // whether the block began from a rebuilt tree
    // The block and tree whose warm-up `finder` holds, done while the
    // worker waited for the block's slot (none: UINT64_MAX).
    std::uint64_t warmed_block = UINT64_MAX;
    int warmed_tree = -1;
  };
  static_assert(std::is_trivially_destructible_v<MatchFinder> && std::is_trivially_destructible_v<MatchFinder::TreeHandoff>);
  static_assert(alignof(MatchFinder) <= alignof(std::max_align_t) && alignof(SplitFinder) <= alignof(std::max_align_t),
                "built in blocks from take_memory()");
  SplitFinder& split_finder(unsigned index);

  void work(unsigned index);
  // A lent worker (the last, or the last two), its trees given up:
  // counted done for good, and lent.
  void lend(unsigned index);
  // Waits until a worker may work on `block` (its input is read, and a slot
  // for its answers free), leaving in `known_end` the input's size if it is
  // known by then; false when the worker is to stop.
  bool wait_for_block(std::uint64_t block, std::uint64_t& known_end, std::uint64_t& lend_block);
  void read_block(std::uint64_t block);
  void lay_out_answers(std::uint64_t block);
  // Decides which worker keeps each tree in `block`, whose bytes counted
  // `frequency`.
  void share_trees(std::uint64_t block, const std::array<std::uint32_t, 256>& frequency);
  // The start of each block after the first, for worker `index`: the trees
  // it gives up go to the block's handoff, and those it takes come from it;
  // false when the worker is to stop.
  bool hand_over(unsigned index, std::uint64_t block, std::array<std::uint8_t, 256>& held, MatchFinder& finder,
                 std::uint16_t latest);
  // Whether `tree` is split in `block`, whose work is `total` (`was`: it
  // was split in the block before).
  bool splits(std::uint64_t block, int tree, bool was, std::uint64_t expected, std::uint64_t total);
  // Worker `index`'s part of a block whose split tree `k` it has (`end` as
  // wait_for_block left it), in two parts: the guess, and then, once the
  // tree the block before left is there (at once if `wait`, else only if
  // it already is), the comparison and what follows from it.
  enum class Settled { done, later, stop };
  void split_guess(unsigned index, std::uint64_t block, std::uint64_t end, unsigned k);
  // The warm-up of a split tree's block: the tree rebuilt in the split
  // finder up to the block's start, and kept as it stands there.
  void split_warm(SplitFinder& split, std::uint8_t tree, std::uint64_t block, std::uint64_t end) const;
  // Before worker `index` waits for `block`: when its input is read but its
  // slot not yet free, and the block has a split tree for this worker to
  // guess, the warm-up is done in the meantime.
  void warm_ahead(unsigned index, std::uint64_t block);
  // The split trees' blocks that worker `index` has, guessed (and settled
  // if they can be) before its own trees, and settled after them; false
  // when the worker is to stop. (Kept out of the worker's loop, whose
  // registers they would take.)
  [[gnu::noinline]] bool split_first(unsigned index, std::uint64_t block, std::uint64_t end);
  [[gnu::noinline]] bool split_after(unsigned index, std::uint64_t block, std::uint64_t end);
  Settled split_settle(unsigned index, std::uint64_t block, std::uint64_t end, unsigned k, bool wait);
  // The split finder's window as it stands once position `at` is passed,
  // its trees empty; and its slides and insertions of `tree` over
  // positions from..to, recording answers when `answers` is given.
  void split_window(SplitFinder& split, std::uint64_t at, std::uint64_t end) const;
  void split_run(SplitFinder& split, std::uint8_t tree, std::uint64_t from, std::uint64_t to, std::uint64_t end,
                 std::uint32_t* answers) const;

  // Each group of members below starts a cache line of its own, so that
  // what one thread writes often never shares a line with what another
  // reads: fixed once the workers start; the coding thread's; the workers'
  // shared state (the last, padded to a whole line by the class's
  // alignment).
  alignas(kCacheLine) ByteSource* in_ = nullptr;
  std::uint32_t measured_ = 0;
  HeapArray<std::uint8_t> input_;
  unsigned worker_count_ = 0;
  // Each worker's finder, which holds its trees: its memory is taken here,
  // and the worker builds it when it starts, so that the threads touch
  // their pages side by side. (Each a block of its own.)
  std::array<void*, kMaxThreads> finder_blocks_{};
  Allocator memory_;
  std::array<void*, kSplitWorkers> split_blocks_{};
  std::array<SplitFinder*, kSplitWorkers> split_built_{};  // (each its worker's)
  std::array<std::array<bool, kMostSplit>, kMaxThreads> unsettled_{};  // (each its worker's)
  std::array<std::thread, kMaxThreads> threads_{};  // (as the runtime makes them)
  // The worker that keeps each tree, for each block of input held, and the
  // table of the block entered.
  // The k-th split tree's owner is split_owner(k), and split_tree_ and
  // split_worker_ say which tree it is (or -1) and which worker has it.
  std::uint8_t owners_[kInputSlots][256] = {};
  bool moves_[kInputSlots] = {};  // whether any tree changes hands at the block's start
  int split_tree_[kInputSlots][kMostSplit] = {};
  unsigned split_worker_[kInputSlots][kMostSplit] = {};
  std::uint8_t split_owner(unsigned k) const { return static_cast<std::uint8_t>(worker_count_ + k); }
  std::uint64_t warm_up_ = kWarmUp;
  unsigned split_from_ = kSplitFrom;
  const std::uint8_t* owner_ = owners_[0];
  // The work per insertion of each tree (nodes visited, in 1/16), as last
  // measured, and the blocks measured so far (all before the one entered,
  // at most).
  std::array<std::uint32_t, 256> cost_{};
  std::uint64_t measured_to_ = 0;
  std::uint64_t trees_moved_ = 0;
  std::uint64_t entered_ = 0;
  // Bytes of each value in each block of input held.
  std::array<std::array<std::uint32_t, 256>, kInputSlots> frequency_{};
  // The answers of tree_insert (length << 16 | distance) for kSlots blocks,
  // a block's in kBlock entries: those of each worker's positions in order,
  // the workers' one after another, starting at the offsets counted for
  // each block as it is read (kInputSlots blocks of one per worker, and one
  // per split tree after them).
  HeapArray<std::uint32_t> answers_;
  std::array<std::uint32_t, kInputSlots*(kMaxThreads + kMostSplit)> offsets_{};
  std::uint32_t* answers_of(std::uint64_t block, unsigned owner) {
    return answers_.data() + (block % kSlots) * kBlock +
           offsets_[(block % kInputSlots) * (worker_count_ + kMostSplit) + owner];
  }

  // The coding thread's own view; it alone reads the input.
  alignas(kCacheLine) std::uint64_t filled_ = 0;
  // For each worker (and split tree), its next answer in the block
  // entered.
  std::array<const std::uint32_t*, kMaxThreads + kMostSplit> cursor_{};
  std::uint64_t read_blocks_ = 0;
  bool ended_ = false;  // no more bytes to read: the end, or a failure

  // Shared, under mutex_.
  alignas(kCacheLine) std::mutex mutex_;
  std::condition_variable to_workers_;
  std::condition_variable to_coder_;
  std::uint64_t shared_filled_ = 0;
  bool shared_ended_ = false;
  bool shared_stop_ = false;
  std::uint64_t coder_block_ = 0;
  std::array<std::uint64_t, kMaxThreads> blocks_done_{};  // per worker
  // The work each tree took in each of the last kWorkRows blocks, written
  // by the tree's worker before it counts the block done.
  static constexpr std::uint64_t kWorkRows = kSlots + 1;
  std::array<std::array<std::uint32_t, 256>, kWorkRows> work_{};
  // The positions inserted in each of those blocks, and those of them
  // that found no match (under mutex_; a split tree's are not counted).
  std::array<std::uint32_t, kWorkRows> inserted_{};
  std::array<std::uint32_t, kWorkRows> unmatched_{};
  // The trees that change hands at the start of a block go through one of
  // kSlots handoffs (no two blocks a worker may be at hold the same one);
  // per worker, the latest block at whose start it has written its own.
  std::array<HeapPtr<MatchFinder::TreeHandoff>, kSlots> handoffs_{};
  std::array<std::uint64_t, kMaxThreads> handed_{};
  // The k-th split tree as the block before really left it, at a block's
  // start, goes through truth(k, block) (written by the split block before,
  // or by the tree's last worker), marked by truth_block_; per tree, the
  // block after the latest whose rebuilt copy did not match (0: none); the
  // counts for the tests.
  std::array<std::array<HeapPtr<MatchFinder::TreeHandoff>, kTruthSlots>, kMostSplit> truths_{};
  std::array<std::array<std::uint64_t, kTruthSlots>, kMostSplit> truth_block_{};
  MatchFinder::TreeHandoff& truth(unsigned k, std::uint64_t block) { return *truths_[k][block % kTruthSlots]; }
  std::array<std::uint64_t, 256> mismatched_{};
  std::array<std::uint8_t, 256> mismatches_{};  // rebuilt copies that did not match, halved by each that did
  static constexpr std::uint8_t kMostBackOff = 6;
  // Whether tree `tree` is taken to remember its history in `block` (under
  // mutex_): from two rebuilt copies that did not match (a copy that
  // matched halves the count), within kRetryBlocks of the latest, doubled
  // for each copy past two.
  bool remembers(std::uint8_t tree, std::uint64_t block) const {
    return mismatches_[tree] >= 2 && block < mismatched_[tree] + (kRetryBlocks << (mismatches_[tree] - 2));
  }
  // Whether the input that the positions of `block` store is read (under
  // mutex_): up to 59 places past the block's end, or to the input's end.
  bool block_read(std::uint64_t block) const {
    return shared_ended_ || shared_filled_ >= (block + 1) * kBlock + LOOKAHEAD - 1;
  }
  // Whether the block of the k-th split tree `tree` is to begin from a
  // rebuilt tree (under mutex_): not while it is taken to remember, nor
  // when the tree the block before left is there already.
  bool guesses(unsigned k, std::uint8_t tree, std::uint64_t block) const {
    return !remembers(tree, block) && truth_block_[k][block % kTruthSlots] != block;
  }
  std::uint64_t blocks_split_ = 0;
  std::uint64_t splits_redone_ = 0;
  // The lending of the last workers: from shared_lend_block_ on they keep
  // no tree; whether the steps went to them.
  std::uint64_t shared_lend_block_ = UINT64_MAX;
  bool steps_handed_ = false;
  unsigned lent_in_ = 0;  // lent workers that have given up their trees
  bool lend_two_ = false;

  // Fixed once the workers start.
  LentJob lent_job_ = nullptr;
  void* lent_context_ = nullptr;
  unsigned lend_after_ = kLendAfter;
  // The coding thread's: the block from which a worker is lent, the blocks
  // in a row whose answers were all there well ahead, and the workers the
  // block being shared goes to.
  std::uint64_t lend_block_ = UINT64_MAX;
  unsigned ahead_run_ = 0;
  bool coder_waited_ = false;  // for the answers of the block before
  unsigned sharing_ = 0;
  std::atomic<bool> lent_{false};
  std::array<std::uint32_t, LOOKAHEAD + 2> no_answers_{};
};

// The match source of the threaded packer's coding thread: the answers the
// tree workers recorded, taken position by position.
class RecordedSteps {
 public:
  RecordedSteps(TreeWorkers& workers, ByteSource& in, std::uint32_t measured)
      : workers_(&workers), in_(&in), measured_(measured) {}

  Status start() {
    workers_->enter_block(0);
    const int count = static_cast<int>(std::min<std::uint64_t>(LOOKAHEAD, workers_->filled()));
    bytes_read_ = static_cast<std::uint32_t>(count);
    if (count == 0) return stop_on_early_end();
    lookahead_ = count;
    answer_ = workers_->take(0);
    return Status::ok;
  }

  int lookahead() const { return lookahead_; }
  int best_length() const { return static_cast<int>(answer_ >> 16); }
  int best_distance() const { return static_cast<int>(answer_ & 0xFFFF); }
  std::uint8_t coding_byte() const { return workers_->byte(k_); }
  std::uint32_t bytes_read() const { return bytes_read_; }

  // The step reads as many bytes as it consumes, while the input lasts.
  Status advance(int length) {
    const auto wanted = std::min<std::uint32_t>(static_cast<std::uint32_t>(length), measured_ - bytes_read_);
    if (bytes_read_ + wanted > workers_->filled()) {
      bytes_read_ = static_cast<std::uint32_t>(workers_->filled());
      return stop_on_early_end();
    }
    bytes_read_ += wanted;
    lookahead_ -= length - static_cast<int>(wanted);
    for (int i = 1; i < length; ++i) workers_->pass(k_ + static_cast<std::uint64_t>(i));
    k_ += static_cast<std::uint64_t>(length);
    if (lookahead_ > 0) answer_ = workers_->take(k_);
    return Status::ok;
  }

  Status finish() {
    workers_->stop();
    return check_input_length(bytes_read_, *in_, measured_);
  }

 private:
  Status stop_on_early_end() {
    // (On whichever thread steps: the job's joins them at the end.)
    workers_->ask_stop();
    return input_ended_early(*in_);
  }

  TreeWorkers* workers_;
  ByteSource* in_;
  std::uint32_t measured_;
  std::uint64_t k_ = 0;           // the coding position, as an index into the input
  std::uint32_t answer_ = 0;      // the coding position's
  std::uint32_t bytes_read_ = 0;  // input bytes read so far
  int lookahead_ = 0;             // input bytes at and after the coding position
};

// compress_input on `workers`, which have been started over `in`: the same
// calls of `tokens`, the same progress and the same outcome, and the input
// bytes read left in s.bytes_read (its window unused).
template <class TokenSink>
Status compress_input_parallel(TreeWorkers& workers, CompressState& s, ByteSource& in, std::uint32_t measured,
                               TokenSink& tokens, ProgressReport& progress) {
  RecordedSteps source(workers, in, measured);
  const Status status = compress_run(source, tokens, progress);
  s.bytes_read = source.bytes_read();
  return status;
}

// The steps of a packing job on `threads` threads (more than one) over the
// `measured` bytes of `in`, which they read, left in `steps`. All their
// memory comes from `memory`, taken here on the calling thread before any
// thread starts and given back when they are destroyed, after the threads
// are joined; only the threads themselves are the system's. Out of memory,
// with nothing taken, started or read, when it cannot be had; no steps,
// with nothing read, when the threads cannot be. On two threads, one runs
// the one-thread steps while the job's encodes; on more, the tree workers
// take the finder's work. `progress` says whether the job reports any.
// (Compiled on their own, so that the one-thread driver's code is what it
// would be without them.)
// (`lend_after`: see compress_file.)
Status threaded_steps(unsigned threads, ByteSource& in, std::uint32_t measured, Progress progress,
                      const Allocator& memory, ThreadedStepsPtr& steps,
                      std::optional<unsigned> lend_after = std::nullopt);

}  // namespace vemto
