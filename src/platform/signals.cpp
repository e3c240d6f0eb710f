// SPDX-License-Identifier: MIT
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace vemto::platform {

namespace {

// The fixed ones, then the real-time signals, whose numbers are known only
// at run time.
constexpr int kFixed[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                          SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
#if defined(SIGPWR)
                          SIGPWR,
#endif
#if defined(SIGSTKFLT)
                          SIGSTKFLT,
#endif
                          SIGXFSZ};
constexpr int kFixedCount = sizeof kFixed / sizeof kFixed[0];
// Leaves 64 slots for real-time signals after the fixed ones. signal_at() gives 0 from this index
// on, so a loop over it stays inside g_previous and g_installed.
constexpr int kMaxSignals = kFixedCount + 64;

char g_path[4096];
// Goes to 0 before the path and identity below change and back to 1 once they are stored; the
// handler tests it before it reads them.
volatile sig_atomic_t g_armed = 0;
dev_t g_device = 0;
ino_t g_inode = 0;
struct sigaction g_previous[kMaxSignals];
// Slot i belongs to signal_at(i), and g_previous[i] means something only while g_installed[i] is
// true.
bool g_installed[kMaxSignals] = {};

// The signals handled, in a fixed order: `index` from 0 until it gives 0.
int signal_at(int index) {
  if (index < kFixedCount) return kFixed[index];
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // Index kFixedCount gives SIGRTMIN, the next one SIGRTMIN + 1, up to SIGRTMAX.
  const int realtime = SIGRTMIN + (index - kFixedCount);
  if (realtime <= SIGRTMAX && index < kMaxSignals) return realtime;
#endif
  return 0;
}

sigset_t stopping_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int i = 0; const int signal = signal_at(i); ++i) sigaddset(&set, signal);
  return set;
}

// Only async-signal-safe calls: lstat, unlink, sigaction, raise. The signal
// stays blocked until the handler returns, and then ends the process.
extern "C" void on_stopping_signal(int signal) {
  struct stat info {};
  // lstat, not stat: a symbolic link now standing at the path is compared as itself, not as the
  // file it points to.
  if (g_armed && ::lstat(g_path, &info) == 0 && info.st_dev == g_device && info.st_ino == g_inode) {
    ::unlink(g_path);
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::raise(signal);
}

}  // namespace

void remove_on_signal(const char* path, const struct stat& identity) {
  const std::size_t length = std::strlen(path);
  // The longest name taken is 4095 bytes plus its terminator. A longer one returns before anything
  // changes, so an earlier registration stays as it was.
  if (length >= sizeof g_path) return;
  g_armed = 0;
  std::memcpy(g_path, path, length + 1);
  g_device = identity.st_dev;
  g_inode = identity.st_ino;
  g_armed = 1;
  struct sigaction action {};
  action.sa_handler = on_stopping_signal;
  // Blocks the other stopping signals while the handler runs, so a second one cannot interrupt the
  // check and the unlink.
  action.sa_mask = stopping_set();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int i = 0; const int signal = signal_at(i); ++i) {
    // On a second call without keep_on_signal() between, the current action is already ours;
    // saving it again would overwrite the one to restore.
    if (g_installed[i]) continue;
    struct sigaction previous {};
    // Only reads the action, so an ignored signal is left alone without our handler ever having
    // been in place.
    if (::sigaction(signal, nullptr, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, signal == SIGXFSZ ? &ignore : &action, &g_previous[i]) == 0) g_installed[i] = true;
  }
}

void keep_on_signal() {
  // Disarmed before the loop, so a signal that still reaches the handler while the actions are
  // being put back removes nothing.
  g_armed = 0;
  for (int i = 0; const int signal = signal_at(i); ++i) {
    if (!g_installed[i]) continue;
    ::sigaction(signal, &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

SignalsHeld::SignalsHeld(bool active) : active_(active), previous_() {
  if (!active_) return;
  const sigset_t set = stopping_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsHeld::~SignalsHeld() {
  // Puts back the whole earlier mask instead of unblocking the set: signals blocked before this
  // object, by an outer SignalsHeld for example, stay blocked.
  if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vemto::platform
