// SPDX-License-Identifier: MIT
// Measures how well the expander's end check tells a whole packed file from
// one cut short: packs many random inputs (random sizes; random bytes, runs,
// text-like words and mixtures of them), expands each packed file whole and
// cut by 1, 2, 3, 4, 5..8 and a random number of bytes, and counts the runs
// that end with status ok.
//
//   cut_survey [files [seed [threads]]]      defaults: 100000 1 8
//
// Prints the figures and exits 1 when a whole file is rejected, when a cut
// of 2 bytes or more is accepted, or when 1 in 100 000 one-byte cuts or more
// is accepted (the last only from 100 000 files up, where it can be seen).
//
// Measured with the end check of this tree: 300 000 files (seed 2): 0 of
// 299 750 one-byte cuts and 0 of 1 428 252 longer cuts accepted, no whole
// file rejected; 100 000 files (seed 1): 0 of 99 906 and 0 of 476 100.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vemto/vemto.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

std::size_t random_size(Random& r) {
  switch (r.below(4)) {
    case 0: return r.below(301);
    case 1: return r.below(4000);
    case 2: return r.below(30000);
    default: return r.below(1) + (std::size_t{1} << r.below(17));
  }
}

void append_random(Bytes& out, std::size_t n, Random& r) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(r.next()));
}

void append_run(Bytes& out, std::size_t n, Random& r) {
  const auto byte = static_cast<std::uint8_t>(r.below(4) == 0 ? 0 : r.next());
  out.insert(out.end(), n, byte);
}

void append_text(Bytes& out, std::size_t n, Random& r) {
  static const char* const words[] = {"the", "of", "packed", "window", "a", "and", "file",
                                      "bytes", "to", "match", "is", "coder", "in", "tree"};
  for (std::size_t start = out.size(); out.size() - start < n;) {
    const std::string word = words[r.below(std::size(words))];
    out.insert(out.end(), word.begin(), word.end());
    out.push_back(r.below(9) == 0 ? '\n' : ' ');
  }
}

void append_small_alphabet(Bytes& out, std::size_t n, Random& r) {
  const std::size_t letters = 2 + r.below(6);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>('a' + r.below(letters)));
}

Bytes random_input(Random& r) {
  const std::size_t size = random_size(r);
  Bytes out;
  const std::size_t kind = r.below(5);
  while (out.size() < size) {
    const std::size_t piece = kind == 4 ? 1 + r.below(200) : size - out.size();
    switch (kind == 4 ? r.below(4) : kind) {
      case 0: append_random(out, piece, r); break;
      case 1: append_run(out, piece, r); break;
      case 2: append_text(out, piece, r); break;
      default: append_small_alphabet(out, piece, r); break;
    }
  }
  out.resize(size);
  return out;
}

struct Tally {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> whole_rejected{0};
  std::atomic<std::uint64_t> one_byte_cuts{0};
  std::atomic<std::uint64_t> one_byte_accepted{0};
  std::atomic<std::uint64_t> longer_cuts{0};
  std::atomic<std::uint64_t> longer_accepted{0};
};

bool expands(std::span<const std::uint8_t> packed) {
  Bytes plain;
  return vemto::expand(packed, plain).ok();
}

void survey(std::uint64_t first, std::uint64_t count, std::uint64_t seed, Tally& tally) {
  for (std::uint64_t i = first; i < first + count; ++i) {
    Random r{seed * 0x100000001B3ull + i};
    const Bytes plain = random_input(r);
    Bytes packed;
    if (!vemto::pack(plain, packed).ok()) std::abort();
    Bytes back;
    if (!vemto::expand(packed, back).ok() || back != plain) {
      if (tally.whole_rejected++ < 20) std::fprintf(stderr, "whole file rejected: input %" PRIu64 " of %zu bytes\n", i, plain.size());
    }
    ++tally.files;
    const std::span<const std::uint8_t> all(packed);
    const std::size_t coded = packed.size() - 4;  // the header alone is not cut here
    if (coded >= 1) {
      ++tally.one_byte_cuts;
      if (expands(all.first(packed.size() - 1))) ++tally.one_byte_accepted;
    }
    std::vector<std::size_t> cuts = {2, 3, 4, 5 + r.below(4)};
    if (coded > 8) cuts.push_back(9 + r.below(coded - 8));
    for (const std::size_t cut : cuts) {
      if (cut > coded) continue;
      ++tally.longer_cuts;
      if (expands(all.first(packed.size() - cut))) {
        if (tally.longer_accepted++ < 20) std::fprintf(stderr, "cut of %zu bytes accepted: input %" PRIu64 "\n", cut, i);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 8;

  Tally tally;
  std::vector<std::thread> workers;
  const std::uint64_t share = (files + threads - 1) / threads;
  for (unsigned t = 0; t < threads; ++t) {
    const std::uint64_t first = t * share;
    if (first >= files) break;
    workers.emplace_back(survey, first, std::min(share, files - first), seed, std::ref(tally));
  }
  for (std::thread& worker : workers) worker.join();

  const double one_share = tally.one_byte_cuts ? static_cast<double>(tally.one_byte_accepted) /
                                                     static_cast<double>(tally.one_byte_cuts)
                                               : 0.0;
  std::printf("packed files:           %" PRIu64 "\n", tally.files.load());
  std::printf("whole files rejected:   %" PRIu64 "\n", tally.whole_rejected.load());
  std::printf("1-byte cuts accepted:   %" PRIu64 " of %" PRIu64 " (%.6f%%)\n",
              tally.one_byte_accepted.load(), tally.one_byte_cuts.load(), 100.0 * one_share);
  std::printf("longer cuts accepted:   %" PRIu64 " of %" PRIu64 "\n", tally.longer_accepted.load(),
              tally.longer_cuts.load());
  const bool one_byte_fails = tally.one_byte_cuts >= 100000 && one_share >= 1e-5;
  return tally.whole_rejected == 0 && tally.longer_accepted == 0 && !one_byte_fails ? 0 : 1;
}
