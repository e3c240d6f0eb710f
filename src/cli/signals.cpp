// SPDX-License-Identifier: MIT
#include "cli/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace vemto::cli {

namespace {

constexpr int kStopping[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kCount = sizeof kStopping / sizeof kStopping[0];

char g_path[4096];
// Tells the handler that g_path holds a whole name to unlink; at 0 a stopping signal still ends
// the process but removes nothing.
volatile sig_atomic_t g_armed = 0;
struct sigaction g_previous[kCount];
bool g_installed[kCount] = {};

sigset_t stopping_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopping) sigaddset(&set, signal);
  return set;
}

// Only async-signal-safe calls: unlink, sigaction, raise. The signal stays
// blocked until the handler returns, and then ends the process.
extern "C" void on_stopping_signal(int signal) {
  if (g_armed) ::unlink(g_path);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

}  // namespace

void remove_on_signal(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= sizeof g_path) return;
  // Cleared during the copy, since handlers from an earlier call may still be installed and must
  // not unlink a half-written name.
  g_armed = 0;
  std::memcpy(g_path, path, length + 1);
  g_armed = 1;
  struct sigaction action {};
  action.sa_handler = on_stopping_signal;
  // Blocks the other stopping signals too while the handler runs, so a second one cannot interrupt
  // the removal.
  action.sa_mask = stopping_set();
  for (int i = 0; i < kCount; ++i) {
    // Asking again would save our own handler in g_previous, and keep_on_signal could no longer
    // restore the original action.
    if (g_installed[i]) continue;
    struct sigaction previous {};
    if (::sigaction(kStopping[i], nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(kStopping[i], &action, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

void keep_on_signal() {
  // Disarmed before the loop, because a signal may still reach a handler not yet restored and the
  // finished file must survive it.
  g_armed = 0;
  for (int i = 0; i < kCount; ++i) {
    if (!g_installed[i]) continue;
    ::sigaction(kStopping[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

SignalsHeld::SignalsHeld() : previous_() {
  const sigset_t set = stopping_set();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

// Restoring the saved mask, rather than unblocking all four, keeps blocked whatever was blocked
// before.
SignalsHeld::~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace vemto::cli
