// SPDX-License-Identifier: MIT
// The C interface when the codec cannot allocate its working state: every
// allocation fails while `failing` is set, and each call must come back as
// VEMTO_OUT_OF_MEMORY (or, for a streaming handle, no handle), with no
// exception escaping into the C caller.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "vemto.h"

namespace {
bool failing = false;
int allowed = -1;  // allocations that still succeed while failing; -1: none

[[maybe_unused]] bool refused() { return failing && allowed-- <= 0; }
}  // namespace

// The codec takes its working state and buffers from malloc, and its
// handles from operator new: both fail while `failing` is set. (Not under
// the address sanitizer, whose runtime owns malloc.)
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* malloc(std::size_t size) { return refused() ? nullptr : __libc_malloc(size); }
extern "C" void* realloc(void* block, std::size_t size) {
  return refused() ? nullptr : __libc_realloc(block, size);
}

void* operator new(std::size_t size) {
  if (refused()) throw std::bad_alloc();
  if (void* block = __libc_malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Not inlined into its callers, where the compiler would take free() after
// operator new for a mismatch.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
#endif

int main() {
#if defined(__SANITIZE_ADDRESS__)
  std::puts("skipped: the address sanitizer owns malloc");
  return 77;  // CTest's SKIP_RETURN_CODE
#endif
  std::vector<unsigned char> plain(5000, 'a');
  std::vector<unsigned char> packed(vemto_packed_size_bound(plain.size()));
  size_t packed_size = 0;
  if (vemto_pack(plain.data(), plain.size(), packed.data(), packed.size(), &packed_size) != VEMTO_OK) {
    std::puts("FAILED: packing with memory to spare");
    return 1;
  }
  std::vector<unsigned char> back(plain.size());
  size_t back_size = 0;

  failing = true;
  size_t ignored = 0;
  const vemto_status pack_status = vemto_pack(plain.data(), plain.size(), packed.data(), packed.size(), &ignored);
  const vemto_status expand_status =
      vemto_expand(packed.data(), packed_size, back.data(), back.size(), &back_size);
  failing = false;

  int failures = 0;
  for (const auto& [what, status] : {std::pair{"vemto_pack", pack_status}, std::pair{"vemto_expand", expand_status}}) {
    if (status != VEMTO_OUT_OF_MEMORY) {
      std::printf("FAILED: %s without memory gave %d (%s), not VEMTO_OUT_OF_MEMORY\n", what,
                  static_cast<int>(status), vemto_status_message(status));
      ++failures;
    }
  }
  // The streaming handles: none is made when the handle itself, or the
  // object's state inside it, cannot be allocated.
  for (const int succeeding : {0, 1}) {
    failing = true;
    allowed = succeeding;
    vemto_packer* packer = vemto_packer_new(plain.size(), nullptr, nullptr);
    allowed = succeeding;
    vemto_expander* expander = vemto_expander_new(nullptr, nullptr);
    failing = false;
    if (packer != nullptr || expander != nullptr) {
      std::printf("FAILED: a streaming handle was made with %d allocation(s) granted\n", succeeding);
      ++failures;
    }
    vemto_packer_free(packer);
    vemto_expander_free(expander);
  }
  if (failures == 0) std::puts("every call reports VEMTO_OUT_OF_MEMORY or makes no handle");
  return failures == 0 ? 0 : 1;
}
