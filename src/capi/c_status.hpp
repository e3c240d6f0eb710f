// SPDX-License-Identifier: MIT
// The C interface's number for each of the codec's outcomes, shared by the
// buffer calls (c_api.cpp) and the file calls (c_file_calls.cpp).
#pragma once

#include "driver/status_table.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto {

// A status the C header has no number for becomes VEMTO_UNKNOWN_ERROR.
inline vemto_status to_c(Status status) {
  const StatusEntry* const entry = status_entry(status);
  return entry != nullptr ? static_cast<vemto_status>(entry->number) : VEMTO_UNKNOWN_ERROR;
}

}  // namespace vemto
