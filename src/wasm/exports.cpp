// SPDX-License-Identifier: MIT
// The WebAssembly module's face, for the JavaScript package (js/): the C
// interface's streaming handles, with memory for the buffers the caller
// passes and a progress function that calls back into the host.
//
// Sizes cross as doubles, which hold every size a packed file can declare
// exactly (JavaScript numbers are doubles). The host supplies one import,
// vemto.progress(tag, done, total), called from inside the feed and finish
// calls of a handle made with a nonzero tag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vemto.h"

#define VEMTO_WASM_EXPORT(name) extern "C" __attribute__((export_name(#name)))

extern "C" __attribute__((import_module("vemto"), import_name("progress"))) void vemto_host_progress(
    std::uint32_t tag, double done, double total);

namespace {

void relay(void* context, std::uint64_t done, std::uint64_t total) {
  vemto_host_progress(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)),
                      static_cast<double>(done), static_cast<double>(total));
}

// A size from the host; one that no 64-bit count holds saturates, which
// every call refuses as too large.
std::uint64_t size_from(double size) {
  if (!(size >= 0)) return 0;
  if (size >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(size);
}

void* context_of(std::uint32_t tag) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag)); }

}  // namespace

VEMTO_WASM_EXPORT(vemto_alloc) void* vemto_alloc(std::size_t size) { return std::malloc(size); }
VEMTO_WASM_EXPORT(vemto_free) void vemto_free(void* bytes) { std::free(bytes); }

VEMTO_WASM_EXPORT(vemto_packer_new) vemto_packer* packer_new(double plain_size, std::uint32_t tag) {
  return vemto_packer_new(size_from(plain_size), tag != 0 ? relay : nullptr, context_of(tag));
}
VEMTO_WASM_EXPORT(vemto_packer_feed) vemto_status packer_feed(vemto_packer* packer, const void* input,
                                                              std::size_t input_size, std::size_t* consumed,
                                                              void* output, std::size_t output_capacity,
                                                              std::size_t* produced) {
  return vemto_packer_feed(packer, input, input_size, consumed, output, output_capacity, produced);
}
VEMTO_WASM_EXPORT(vemto_packer_finish) vemto_status packer_finish(vemto_packer* packer, void* output,
                                                                  std::size_t output_capacity,
                                                                  std::size_t* produced) {
  return vemto_packer_finish(packer, output, output_capacity, produced);
}
VEMTO_WASM_EXPORT(vemto_packer_free) void packer_free(vemto_packer* packer) { vemto_packer_free(packer); }

VEMTO_WASM_EXPORT(vemto_expander_new) vemto_expander* expander_new(std::uint32_t tag) {
  return vemto_expander_new(tag != 0 ? relay : nullptr, context_of(tag));
}
VEMTO_WASM_EXPORT(vemto_expander_feed) vemto_status expander_feed(vemto_expander* expander, const void* input,
                                                                  std::size_t input_size, std::size_t* consumed,
                                                                  void* output, std::size_t output_capacity,
                                                                  std::size_t* produced) {
  return vemto_expander_feed(expander, input, input_size, consumed, output, output_capacity, produced);
}
VEMTO_WASM_EXPORT(vemto_expander_finish) vemto_status expander_finish(vemto_expander* expander, void* output,
                                                                      std::size_t output_capacity,
                                                                      std::size_t* produced) {
  return vemto_expander_finish(expander, output, output_capacity, produced);
}
VEMTO_WASM_EXPORT(vemto_expander_free) void expander_free(vemto_expander* expander) {
  vemto_expander_free(expander);
}

VEMTO_WASM_EXPORT(vemto_status_message) const char* status_message(int status) {
  return vemto_status_message(static_cast<vemto_status>(status));
}
VEMTO_WASM_EXPORT(vemto_version_string) const char* version_string() { return vemto_version_string(); }
