// SPDX-License-Identifier: MIT
// A file half made when the run is stopped: SIGINT, SIGTERM, SIGHUP or
// SIGPIPE remove it and then end the process as the signal itself would, so
// the shell still sees the signal. The handlers are installed only while
// such a file exists, and a signal that was ignored when the program started
// (under nohup, say) stays ignored.
#pragma once

#include <signal.h>

namespace vemto::cli {

// From now on, a stopping signal removes the file `path` names (a name of
// fewer than 4096 bytes, as every name that could be opened is).
void remove_on_signal(const char* path);

// Stops removing it: the file is finished, renamed or already gone; the
// signals act as they did before.
void keep_on_signal();

// The stopping signals held back for the lifetime of this object: one that
// arrives meanwhile acts only afterwards, once the step in between (a
// rename, a copy) is whole.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace vemto::cli
