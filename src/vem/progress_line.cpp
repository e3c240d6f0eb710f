// SPDX-License-Identifier: MIT
#include "vem/progress_line.hpp"

namespace vemto::vem {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedraw = std::chrono::milliseconds(100);

std::string seconds_text(double seconds) {
  // Rounds to the nearest second: 59.5 becomes 60 and shows as 1:00.
  const auto whole = static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  // 3725 seconds gives 1:02:05; below an hour the hours are dropped, so 125 gives 2:05.
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::string human_bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB. The bound on `unit` keeps the index inside kUnits, so larger values stay
  // in TiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  }
  return text;
}

ProgressLine::ProgressLine(std::FILE* out, const char* name)
    : out_(out), name_(name), start_(Clock::now()), last_(start_) {}

// `self` must point to a live ProgressLine. Being noexcept, it has to swallow what draw() throws,
// or the program would terminate.
void ProgressLine::report(void* self, std::uint64_t done, std::uint64_t total) noexcept {
  auto& line = *static_cast<ProgressLine*>(self);
  if (line.out_ == nullptr) return;
  const auto now = Clock::now();
  // last_ starts equal to start_, so the first 100 ms draw nothing and a short run leaves the
  // terminal untouched.
  if (now - line.last_ < kRedraw) return;
  line.last_ = now;
  try {
    line.draw(done, total);
  } catch (...) {
    // No memory for the text: this update is skipped.
  }
}

void ProgressLine::draw(std::uint64_t done, std::uint64_t total) {
  // Relies on report() having just set last_ to the current time; the rate is the average since
  // the start, not that of the latest interval.
  const double elapsed = std::chrono::duration<double>(last_ - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string line = std::string(name_) + ": ";
  // Without a total, or with `done` beyond it, there is no percentage or time left; the unsigned
  // total - done would wrap around.
  if (total > 0 && done <= total) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3u%% ",
                  static_cast<unsigned>(100 * static_cast<double>(done) / static_cast<double>(total)));
    line += percent + human_bytes(static_cast<double>(done)) + " / " + human_bytes(static_cast<double>(total));
    line += "  " + human_bytes(rate) + "/s";
    // With 30 of 120 MiB done in 10 s, the rate is 3 MiB/s and the remaining 90 MiB give 0:30
    // left. A zero rate would divide by zero.
    if (rate > 0) line += "  " + seconds_text(static_cast<double>(total - done) / rate) + " left";
  } else {
    line += human_bytes(static_cast<double>(done)) + "  " + human_bytes(rate) + "/s";
  }
  // Back to the line's start, the text, and the rest of the line cleared.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressLine::clear() {
  // Only draw() sets drawn_, and report() does not reach it when out_ is null, so the null stream
  // is not written to here either.
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

}  // namespace vemto::vem
