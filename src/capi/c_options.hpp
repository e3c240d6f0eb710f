// SPDX-License-Identifier: MIT
// The C calls' options read once, and the runs between a byte source and a
// byte sink that the buffer, callback and descriptor calls share.
#pragma once

#include "bitstream/byte_stream.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto {

// The caller's C progress function, reported to through the codec's.
struct CProgress {
  vemto_progress_fn function = nullptr;
  void* context = nullptr;

  static void relay(void* self, std::uint64_t done, std::uint64_t total) noexcept {
    const auto* const progress = static_cast<const CProgress*>(self);
    progress->function(progress->context, done, total);
  }
  // Valid while this object is.
  Progress progress() const { return {function != nullptr ? relay : nullptr, const_cast<CProgress*>(this)}; }
};

struct CallOptions {
  PackOptions pack{};
  ExpandOptions expand{};
  CProgress progress{};
  bool read_on_any_thread = false;  // the caller's read function, on a library thread
};

// The caller's options, as far as its struct_size reaches, into `out`
// (the defaults past that, and for NULL); false for options the library
// cannot take.
bool read_options(const vemto_options* options, CallOptions& out) noexcept;

// Packs or expands `in` into `out`, storing what was done in `sizes` (may
// be null); the status as the C interface gives it.
vemto_status pack_between(ByteSource& in, ByteSink& out, const CallOptions& options, vemto_sizes* sizes) noexcept;
vemto_status expand_between(ByteSource& in, ByteSink& out, const CallOptions& options, vemto_sizes* sizes) noexcept;

}  // namespace vemto
