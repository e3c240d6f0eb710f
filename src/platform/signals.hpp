// SPDX-License-Identifier: MIT
// A file half made when the run is stopped: every signal whose default
// action ends the process and that can come from outside (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
// SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals) removes it,
// if its name still reaches the very file this run made, and then ends the
// process as the signal itself would, so the shell still sees the signal.
// SIGXFSZ (a file-size limit, `ulimit -f`) is ignored meanwhile, so that the
// write that passes the limit fails with EFBIG and the run reports a write
// failure. The handlers are installed only while such a file exists, and a
// signal that was ignored when the program started (under nohup, say) stays
// ignored. The faults of the program itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGSYS, SIGABRT) are left to their default action and to
// any debugging tool that watches them.
//
// There is one such file per process at a time: these are for a front-end
// program, which writes one file after another. SIGKILL cannot be caught.
#pragma once

#include <signal.h>
#include <sys/stat.h>

namespace vemto::platform {

// From now on, a stopping signal removes the file `path` names (a name of
// fewer than 4096 bytes, as every name that could be opened is), when that
// name still reaches the file `identity` describes.
void remove_on_signal(const char* path, const struct stat& identity);

// Stops removing it: the file is finished, renamed or already gone; the
// signals act as they did before.
void keep_on_signal();

// The stopping signals held back, in the calling thread, for the lifetime
// of this object: one that arrives meanwhile acts only afterwards, once the
// step in between (a rename, a copy) is whole. `active` false holds nothing.
class SignalsHeld {
 public:
  explicit SignalsHeld(bool active = true);
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  bool active_;
  sigset_t previous_;
};

}  // namespace vemto::platform
