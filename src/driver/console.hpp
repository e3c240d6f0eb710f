// The console text of a run: progress lines that overwrite each other,
// printed by the drivers as they go, and the closing lines of a good run,
// printed by its caller once the output is complete and closed. Silent when
// no output is given.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "vemto/format.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

class Console {
 public:
  explicit Console(std::FILE* out) : out_(out) {}

  // Prints the count when it has passed the next threshold: once in the
  // first step, then once each time it first passes a multiple of 1024.
  void progress(std::uint64_t count) {
    if (count > next_report) {
      if (out_) std::fprintf(out_, "%12" PRIu64 "\r", count);
      next_report += PROGRESS_STEP;
    }
  }

  void final_count(std::uint64_t count) {
    if (out_) std::fprintf(out_, "%12" PRIu64 "\n", count);
  }

  void statistics(std::uint32_t plain_size, std::uint32_t packed_size) {
    if (!out_) return;
    std::fprintf(out_, "In : %" PRIu32 " bytes\n", plain_size);
    std::fprintf(out_, "Out: %" PRIu32 " bytes\n", packed_size);
    std::fprintf(out_, "Out/In: %.3f\n",
                 static_cast<double>(packed_size) / static_cast<double>(plain_size));
  }

  // What ends a good run that held any bytes: the statistics after packing,
  // the final count after expanding.
  void closing_lines(bool packing, const Result& result) {
    if (result.plain_size == 0) return;
    if (packing) {
      statistics(static_cast<std::uint32_t>(result.plain_size),
                 static_cast<std::uint32_t>(result.packed_size));
    } else {
      final_count(result.plain_size);
    }
  }

  std::uint64_t next_report = 0;

 private:
  std::FILE* out_;
};

}  // namespace vemto
