// SPDX-License-Identifier: MIT
// The library's entry points run their work through guarded(), so that
// memory that cannot be had for a run's buffers and tables is a Status, not
// an exception that leaves the library.
#pragma once

#include <new>

#include "platform/exceptions.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

template <class Work>
Result guarded(Work work) noexcept {
  VEMTO_TRY {
    return work();
  } VEMTO_CATCH(const std::bad_alloc&) {
    return {Status::out_of_memory};
  }
  return {Status::out_of_memory};  // not reached
}

}  // namespace vemto
