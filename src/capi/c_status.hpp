// SPDX-License-Identifier: MIT
// The C interface's number for each of the codec's outcomes, shared by the
// buffer calls (c_api.cpp) and the file calls (c_file_calls.cpp).
#pragma once

#include "vemto.h"
#include "vemto/vemto.hpp"

namespace vemto {

// A status the C header has no number for yet becomes VEMTO_UNKNOWN_ERROR
// (and -Wswitch names it here).
inline vemto_status to_c(Status status) {
  switch (status) {
    case Status::ok: return VEMTO_OK;
    case Status::read_error: return VEMTO_READ_ERROR;
    case Status::write_error: return VEMTO_WRITE_ERROR;
    case Status::damaged: return VEMTO_DAMAGED;
    case Status::input_changed: return VEMTO_INPUT_CHANGED;
    case Status::too_large: return VEMTO_TOO_LARGE;
    case Status::trailing_data: return VEMTO_TRAILING_DATA;
    case Status::out_of_memory: return VEMTO_OUT_OF_MEMORY;
    case Status::temporary_write_error: return VEMTO_TEMPORARY_WRITE_ERROR;
  }
  return VEMTO_UNKNOWN_ERROR;
}

}  // namespace vemto
