// SPDX-License-Identifier: MIT
// The steps of the codec written for one processor or compiler, each beside
// its portable version in plain C++, which gives exactly the same results.
//
// The fast version of each is chosen by the compiler and the processor it
// builds for; defining VEMTO_DISABLE_ASM (the CMake option of that name)
// builds the portable versions everywhere, so that they can be tested on any
// machine. Nothing here may change a packed byte: the golden test passes on
// both.
//
// - Conditional moves (choose_if_equal, turn_right_if_greater), in x86-64
//   assembly under GCC and clang: the turns of the match finder's walks are
//   coin tosses for a branch predictor, and compilers do not reliably choose
//   a conditional move for them by themselves. The portable versions are
//   written as selects, which WebAssembly has.
// - A byte swap (byte_swap64), by the compilers' builtin (by a shuffle of
//   vector bytes in WebAssembly with SIMD): words of the ring read most
//   significant byte first.
// - An add over sixteen lanes at a time (add_one_below), by the compilers'
//   vector extensions: the update of the adaptive model.
// - The high half of a 64-bit product (multiply_high), by the compilers'
//   128-bit integers: the decoder's division through a reciprocal.
// - A conditional move (choose_if_above), in x86-64 assembly: the last
//   steps of the decoder's searches.
// - A second build of the hot loops for x86-64-v3 processors, under GCC.
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(VEMTO_DISABLE_ASM) && defined(__GNUC__) && defined(__x86_64__)
#define VEMTO_X86_64_ASM 1
#endif
#if !defined(VEMTO_DISABLE_ASM) && defined(__GNUC__)
#define VEMTO_GNU_BUILTINS 1
#endif
#if !defined(VEMTO_DISABLE_ASM) && defined(__clang__) && defined(__wasm_simd128__)
#define VEMTO_WASM_SIMD 1
#endif

// The hot loops can be built a second time for x86-64 processors with the
// later instruction sets (x86-64-v3: shifts by any register and leading-zero
// counts of one cycle, three-operand bit and vector operations), and run so
// when the processor has them. VEMTO_LATER_X86 marks that second build;
// later_x86() says whether this processor runs it. A job chooses its
// LoopBuild once, when it is made, and holds the loops of that build (the
// tests make jobs of both and hold them to each other). The portable build
// has one version only, and later_x86() is false, as in a build with
// VEMTO_NO_X86_64_V3_LOOPS (CMake option VEMTO_X86_64_V3_LOOPS=OFF).
#if VEMTO_X86_64_ASM && !defined(__clang__) && !defined(VEMTO_NO_X86_64_V3_LOOPS)
#define VEMTO_LATER_X86_BUILD 1
#define VEMTO_LATER_X86 __attribute__((target("arch=x86-64-v3")))
#define VEMTO_INLINE_BODY inline __attribute__((always_inline))
#else
#define VEMTO_LATER_X86_BUILD 0
#define VEMTO_LATER_X86
#define VEMTO_INLINE_BODY inline
#endif

// A hot loop's function starts on a cache line of its own, so that where
// the linker happens to place it does not move the loop's speed.
#if VEMTO_GNU_BUILTINS
#define VEMTO_HOT_LOOP __attribute__((aligned(64)))
#else
#define VEMTO_HOT_LOOP
#endif

namespace vemto::platform {

#if VEMTO_LATER_X86_BUILD
inline const bool kLaterX86 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3") != 0;
}();
#endif

inline bool later_x86() {
#if VEMTO_LATER_X86_BUILD
  return kLaterX86;
#else
  return false;
#endif
}

// The builds of the hot loops a job may run.
enum class LoopBuild {
  baseline,   // for every x86-64 processor (and the only one elsewhere)
  later_x86,  // for x86-64-v3; the baseline where this build has no second one
};

// The build a job runs unless told otherwise: the later one where this
// processor has it.
inline LoopBuild best_loop_build() { return later_x86() ? LoopBuild::later_x86 : LoopBuild::baseline; }

// a == b ? if_equal : otherwise, by a conditional move: for choices that a
// branch predictor could only guess.
inline std::uint64_t choose_if_equal(std::uint64_t a, std::uint64_t b, std::uint64_t if_equal,
                                     std::uint64_t otherwise) {
#if VEMTO_X86_64_ASM
  asm("cmpq %[b], %[a]\n\t"
      "cmove %[if_equal], %[otherwise]"
      : [otherwise] "+r"(otherwise)
      : [a] "r"(a), [b] "r"(b), [if_equal] "r"(if_equal)
      : "cc");
  return otherwise;
#else
  return a == b ? if_equal : otherwise;
#endif
}

// value > threshold ? if_above : otherwise, by a conditional move.
inline std::uint32_t choose_if_above(std::uint32_t value, std::uint32_t threshold, std::uint32_t if_above,
                                     std::uint32_t otherwise) {
#if VEMTO_X86_64_ASM
  asm("cmpl %[threshold], %[value]\n\t"
      "cmova %[if_above], %[otherwise]"
      : [otherwise] "+r"(otherwise)
      : [value] "r"(value), [threshold] "r"(threshold), [if_above] "r"(if_above)
      : "cc");
  return otherwise;
#else
  return value > threshold ? if_above : otherwise;
#endif
}

// If key > node, sets child to other_child and head to other_head.
inline void turn_right_if_greater(std::uint64_t key, std::uint64_t node, std::uint32_t& child,
                                  std::uint32_t other_child, std::uint64_t& head, std::uint64_t other_head) {
#if VEMTO_X86_64_ASM
  asm("cmpq %[node], %[key]\n\t"
      "cmova %[other_child], %[child]\n\t"
      "cmova %[other_head], %[head]"
      : [child] "+r"(child), [head] "+r"(head)
      : [key] "r"(key), [node] "r"(node), [other_child] "r"(other_child), [other_head] "r"(other_head)
      : "cc");
#else
  if (key > node) {
    child = other_child;
    head = other_head;
  }
#endif
}

// A turn decided by 16 bytes, which sets the child alone: key > node
// compares the two 128-bit numbers first:second.
inline void turn_right_if_greater(std::uint64_t key_first, std::uint64_t key_second, std::uint64_t node_first,
                                  std::uint64_t node_second, std::uint32_t& child, std::uint32_t other_child) {
#if VEMTO_X86_64_ASM
  // node - key over 128 bits borrows exactly when key > node.
  asm("cmpq %[key_second], %[node_second]\n\t"
      "sbbq %[key_first], %[node_first]\n\t"
      "cmovc %[other_child], %[child]"
      : [child] "+r"(child), [node_first] "+r"(node_first)
      : [key_first] "r"(key_first), [key_second] "r"(key_second), [node_second] "r"(node_second),
        [other_child] "r"(other_child)
      : "cc");
#else
  // Written without && and ||, whose second test compilers turn into a
  // branch: so the turn stays a select where there is one (WebAssembly's).
  const bool greater = (key_first > node_first) | ((key_first == node_first) & (key_second > node_second));
  child = greater ? other_child : child;
#endif
}

// Bits 64 up of x * m, for m below 2^57: one 64 by 64 bit multiplication
// in the fast version, two of 32 by 32 bits in the portable one (neither
// they nor their sum overflow). The fast one only on 64-bit targets: on
// 32-bit ones (WebAssembly among them) a 128-bit product is a library call,
// slower than the portable version.
constexpr std::uint32_t multiply_high(std::uint32_t x, std::uint64_t m) {
#if VEMTO_GNU_BUILTINS && UINTPTR_MAX > 0xFFFFFFFFu
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::uint32_t>((static_cast<Wide>(x) * m) >> 64);
#else
  const std::uint64_t low = static_cast<std::uint64_t>(x) * static_cast<std::uint32_t>(m);
  const std::uint64_t high = static_cast<std::uint64_t>(x) * (m >> 32);
  return static_cast<std::uint32_t>(((low >> 32) + high) >> 32);
#endif
}

// The eight bytes of a word in the opposite order.
inline std::uint64_t byte_swap64(std::uint64_t word) {
#if VEMTO_WASM_SIMD
  // WebAssembly has no byte swap: the builtin becomes some twenty shifts,
  // masks and ors, twice at every node of a walk. One shuffle of a vector's
  // bytes does it.
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  using Words = std::uint64_t __attribute__((vector_size(16)));
  const Words words = {word, 0};
  const Bytes swapped = __builtin_shufflevector(reinterpret_cast<Bytes>(words), reinterpret_cast<Bytes>(words), 7,
                                                6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
  return reinterpret_cast<Words>(swapped)[0];
#elif VEMTO_GNU_BUILTINS
  return __builtin_bswap64(word);
#else
  std::uint64_t swapped = 0;
  for (int i = 0; i < 8; ++i) swapped = swapped << 8 | ((word >> (8 * i)) & 0xFF);
  return swapped;
#endif
}

// Adds 1 to cum[0..count). The increments are independent, so any grouping
// gives the same table. The fast version adds sixteen entries at a time
// (one instruction on processors with 256-bit vectors, two otherwise):
// whole groups of sixteen, then the group after them with only its lanes
// below `count` counted (none when count is a multiple of sixteen), so it
// reads and writes back up to cum[count + 15], unchanged past count - 1:
// the caller's table reaches that far.
inline constexpr int kAddGroup = 16;
inline void add_one_below(std::uint16_t* cum, int count) {
#if VEMTO_GNU_BUILTINS
  using Lanes = std::uint16_t __attribute__((vector_size(2 * kAddGroup)));
  constexpr Lanes kLane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  constexpr Lanes kOne = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const auto add = [cum](int start, const Lanes& amount) {
    Lanes lanes;
    std::memcpy(&lanes, cum + start, sizeof lanes);
    lanes += amount;
    std::memcpy(cum + start, &lanes, sizeof lanes);
  };
  int done = 0;
  for (; done + kAddGroup <= count; done += kAddGroup) add(done, kOne);
  add(done, reinterpret_cast<Lanes>(kLane < static_cast<std::uint16_t>(count - done)) & kOne);
#else
  for (int i = 0; i < count; ++i) ++cum[i];
#endif
}

}  // namespace vemto::platform
