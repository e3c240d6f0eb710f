// SPDX-License-Identifier: MIT
#include "bitstream/heap.hpp"
#include "driver/parallel_compress.hpp"

#include <algorithm>
#include <array>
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

// One worker's trees.
struct alignas(TreeWorkers::kCacheLine) TreeWorkers::Worker {
  MatchFinder finder;
  std::array<bool, 256> owns{};
};

TreeWorkers::TreeWorkers() = default;

TreeWorkers::~TreeWorkers() { stop(); }

bool TreeWorkers::start(ByteSource& in, std::uint32_t measured, unsigned workers) {
  in_ = &in;
  measured_ = measured;
  try {
    input_.assign(kInputSlots * kBlock, 0);
    blocks_done_.assign(workers, 0);
    cursor_.assign(workers, nullptr);
    answers_.assign(kSlots * kBlock, 0);
    offsets_.assign(kInputSlots * workers, 0);
    for (unsigned w = 0; w < workers; ++w) {
      workers_.push_back(std::make_unique<Worker>());
    }
    threads_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this, w] { work(w); });
  } catch (...) {  // no memory, or no thread to be had
    stop();
    return false;
  }
  return true;
}

void TreeWorkers::stop() {
  {
    std::lock_guard lock(mutex_);
    shared_stop_ = true;
  }
  to_workers_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

// The trees go to the workers by how often their first byte appears in the
// first block read, the most frequent first, each to the worker with the
// least so far. This balances the work; it cannot change an answer.
void TreeWorkers::share_trees() {
  std::array<std::uint64_t, 256> frequency{};
  const std::uint64_t sample = std::min<std::uint64_t>(filled_, kBlock);
  for (std::uint64_t i = 0; i < sample; ++i) ++frequency[input_[i]];
  std::array<int, 256> bytes{};
  std::iota(bytes.begin(), bytes.end(), 0);
  std::stable_sort(bytes.begin(), bytes.end(), [&](int a, int b) { return frequency[a] > frequency[b]; });
  std::vector<std::uint64_t> load(workers_.size(), 0);
  for (const int byte : bytes) {
    const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    // (An unseen byte still counts, so that the rare trees spread out too.)
    load[least] += frequency[byte] + 1;
    owner_[byte] = static_cast<std::uint8_t>(least);
    workers_[least]->owns[byte] = true;
  }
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
  if (block == 0) share_trees();
  // Each worker's answers for the block go to their own stretch of its
  // slot, in the order of the workers.
  std::array<std::uint32_t, kMaxThreads> owned{};
  for (std::uint64_t k = 0; k < got; ++k) ++owned[owner_[out[k]]];
  std::uint32_t* const offsets = offsets_.data() + (block % kInputSlots) * workers_.size();
  std::uint32_t offset = 0;
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    offsets[w] = offset;
    offset += owned[w];
  }
  {
    std::lock_guard lock(mutex_);
    shared_filled_ = filled_;
    shared_ended_ = ended_;
  }
  to_workers_.notify_all();
}

void TreeWorkers::enter_block(std::uint64_t block) {
  {
    std::lock_guard lock(mutex_);
    coder_block_ = block;
  }
  to_workers_.notify_all();
  // Input block b takes the place of block b - kInputSlots, which every
  // worker has finished, since they have all finished block - 1.
  while (!ended_ && read_blocks_ < block + kInputSlots - 1) read_block(read_blocks_);
  // Answers are there for the positions of the block that the input holds.
  std::unique_lock lock(mutex_);
  to_coder_.wait(lock, [&] {
    return std::all_of(blocks_done_.begin(), blocks_done_.end(), [&](std::uint64_t done) { return done > block; });
  });
  for (std::size_t w = 0; w < workers_.size(); ++w) {
    cursor_[w] = answers_.data() + (block % kSlots) * kBlock + offsets_[(block % kInputSlots) * workers_.size() + w];
  }
}

bool TreeWorkers::wait_for_block(std::uint64_t block, std::uint64_t& known_end) {
  // The block's positions store bytes up to 59 places past its end.
  const std::uint64_t needed = (block + 1) * kBlock + LOOKAHEAD - 1;
  std::unique_lock lock(mutex_);
  to_workers_.wait(lock, [&] {
    return shared_stop_ ||
           ((shared_ended_ || shared_filled_ >= needed) && block < coder_block_ + kSlots);
  });
  if (shared_stop_) return false;
  known_end = shared_ended_ ? shared_filled_ : UINT64_MAX;
  return true;
}

// The driver's sequence of tree operations, done for this worker's trees:
// the window set up with the spaces and the first look-ahead, then for each
// later position the oldest one removed, the byte 59 places ahead stored,
// and the position inserted.
void TreeWorkers::work(unsigned index) {
  Worker& me = *workers_[index];
  MatchFinder& finder = me.finder;
  auto& ring = finder.ring_buffer;
  const auto publish = [&](std::uint64_t blocks) {
    {
      std::lock_guard lock(mutex_);
      blocks_done_[index] = blocks;
    }
    to_coder_.notify_one();
  };
  const auto answers_of = [&](std::uint64_t block) {
    return answers_.data() + (block % kSlots) * kBlock + offsets_[(block % kInputSlots) * workers_.size() + index];
  };
  std::uint32_t* next_answer = nullptr;  // set once the first block is read
  const auto insert = [&](std::uint16_t pos) {
    finder.tree_insert(pos);
    *next_answer++ = static_cast<std::uint32_t>(finder.best_length) << 16 | finder.best_distance;
  };

  std::uint64_t end = 0;
  if (!wait_for_block(0, end)) return;
  const std::uint64_t count = std::min<std::uint64_t>(LOOKAHEAD, end);
  if (count == 0) return publish(UINT64_MAX);
  next_answer = answers_of(0);
  // (Held here, so that no store into the ring makes them be read again.)
  const std::uint8_t* const input = input_.data();
  const std::array<bool, 256> owns = me.owns;

  finder.tree_reset();
  for (int i = 0; i < WINDOW_FILL; ++i) ring[i] = SPACE;
  for (std::uint64_t i = 0; i < count; ++i) ring[WINDOW_FILL + i] = input[i];
  if (owns[SPACE]) {
    for (int i = 1; i <= LOOKAHEAD; ++i) finder.tree_insert_only(static_cast<std::uint16_t>(WINDOW_FILL - i));
  }
  std::uint16_t oldest = 0;
  std::uint16_t coding = WINDOW_FILL;
  if (owns[ring[coding]]) insert(coding);

  for (std::uint64_t block = 0;; ++block) {
    if (block > 0 && !wait_for_block(block, end)) return;
    if (block > 0) next_answer = answers_of(block);
    const std::uint64_t last = std::min((block + 1) * kBlock, end);
    for (std::uint64_t k = std::max<std::uint64_t>(block * kBlock, 1); k < last; ++k) {
      if (owns[ring[oldest]]) finder.tree_remove(oldest);
      if (k + LOOKAHEAD - 1 < end) finder.store(oldest, input[(k + LOOKAHEAD - 1) & kInputMask]);
      oldest = static_cast<std::uint16_t>((oldest + 1) & (WINDOW_SIZE - 1));
      coding = static_cast<std::uint16_t>((coding + 1) & (WINDOW_SIZE - 1));
      if (owns[ring[coding]]) insert(coding);
    }
    if (last == end) return publish(UINT64_MAX);
    publish(block + 1);
  }
}

bool compress_input_on_threads(unsigned threads, CompressState& s, ByteSource& in, std::uint32_t measured,
                               TokenEncoder& tokens, ProgressReport& progress, Status& status) {
  if (threads <= 1) return false;
  // On the heap, away from the lines of this thread's stack.
  const HeapPtr<TreeWorkers> workers = heap_new<TreeWorkers>();
  if (!workers) return false;
  if (!workers->start(in, measured, threads - 1)) return false;
  status = compress_input_parallel(*workers, s, in, measured, tokens, progress);
  return true;
}

}  // namespace vemto
