// SPDX-License-Identifier: MIT
// Where vem gets its file rules: the one home of how a file is written,
// replaced, and removed after a failure or a stopping signal. Every use of
// them in vem goes through these names.
#pragma once

#include "platform/output_file.hpp"

namespace vemto::vem {

using OutputFile = platform::OutputFile;

}  // namespace vemto::vem
