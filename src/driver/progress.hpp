// SPDX-License-Identifier: MIT
// When a run reports its progress: after its first step, then after each
// step that first takes the count past a multiple of PROGRESS_STEP. The
// function it reports to is the caller's; the text, if any, is too.
#pragma once

#include <cstdint>

#include "vemto/vemto.hpp"

namespace vemto {

// Spacing of progress reports, in bytes: how the console shows a run, not
// part of the packed format.
inline constexpr std::uint32_t PROGRESS_STEP = 1024;

struct ProgressReport {
  Progress to;
  std::uint64_t total = 0;
  std::uint64_t next_report = 0;

  void progress(std::uint64_t count) noexcept {
    if (count > next_report) {
      if (to.function != nullptr) to.function(to.context, count, total);
      next_report += PROGRESS_STEP;
    }
  }
};

}  // namespace vemto
