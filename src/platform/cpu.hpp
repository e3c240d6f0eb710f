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
//   a conditional move for them by themselves.
// - A byte swap (byte_swap64), by the compilers' builtin: words of the ring
//   read most significant byte first.
// - An add over eight lanes at a time (add_one_below), by the compilers'
//   vector extensions: the update of the adaptive model.
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(VEMTO_DISABLE_ASM) && defined(__GNUC__) && defined(__x86_64__)
#define VEMTO_X86_64_ASM 1
#endif
#if !defined(VEMTO_DISABLE_ASM) && defined(__GNUC__)
#define VEMTO_GNU_BUILTINS 1
#endif

namespace vemto::platform {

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
  if (key_first > node_first || (key_first == node_first && key_second > node_second)) child = other_child;
#endif
}

// The eight bytes of a word in the opposite order.
inline std::uint64_t byte_swap64(std::uint64_t word) {
#if VEMTO_GNU_BUILTINS
  return __builtin_bswap64(word);
#else
  std::uint64_t swapped = 0;
  for (int i = 0; i < 8; ++i) swapped = swapped << 8 | ((word >> (8 * i)) & 0xFF);
  return swapped;
#endif
}

// Adds 1 to cum[0..count). The increments are independent, so any grouping
// gives the same table. The fast version adds eight entries at a time: whole
// groups of eight, then the group after them with only its lanes below
// `count` counted (none when count is a multiple of eight), so it reads and
// writes back up to cum[count + 7], unchanged past count - 1: the caller's
// table reaches that far.
inline void add_one_below(std::uint16_t* cum, int count) {
#if VEMTO_GNU_BUILTINS
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  constexpr Lanes kLane = {0, 1, 2, 3, 4, 5, 6, 7};
  constexpr Lanes kOne = {1, 1, 1, 1, 1, 1, 1, 1};
  const auto add = [cum](int start, Lanes amount) {
    Lanes lanes;
    std::memcpy(&lanes, cum + start, sizeof lanes);
    lanes += amount;
    std::memcpy(cum + start, &lanes, sizeof lanes);
  };
  int done = 0;
  for (; done + 8 <= count; done += 8) add(done, kOne);
  add(done, reinterpret_cast<Lanes>(kLane < static_cast<std::uint16_t>(count - done)) & kOne);
#else
  for (int i = 0; i < count; ++i) ++cum[i];
#endif
}

}  // namespace vemto::platform
