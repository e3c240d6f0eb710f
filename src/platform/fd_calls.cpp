// SPDX-License-Identifier: MIT
// The entry points over open file descriptors, pack_fd() and expand_fd():
// the drivers behind FdSource and FdSink, with the spool for an input whose
// size cannot be known in advance.
#include <unistd.h>

#include "driver/compress.hpp"
#include "driver/expand.hpp"
#include "driver/guarded.hpp"
#include "format/format.hpp"
#include "platform/fd_stream.hpp"
#include "platform/spool.hpp"
#include "vemto/vemto.hpp"

namespace vemto {

Result pack_fd(int in_fd, int out_fd, Progress progress, const PackOptions& options) noexcept {
  return guarded([&] {
    FdSink out(out_fd);
    if (!out.allocated()) return Result{Status::out_of_memory};
    if (!size_is_unknown(in_fd)) {
      FdSource in(in_fd);
      if (!in.allocated()) return Result{Status::out_of_memory};
      return compress_file(in, out, progress, options);
    }
    int held = -1;
    const Status status = hold_in_temporary(in_fd, MAX_PLAIN_SIZE, held);
    if (status != Status::ok) return Result{status};
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{held};
    FdSource whole(held);
    if (!whole.allocated()) return Result{Status::out_of_memory};
    return compress_file(whole, out, progress, options);
  });
}

Result expand_fd(int in_fd, int out_fd, Progress progress, const ExpandOptions& options) noexcept {
  return guarded([&] {
    FdSource in(in_fd);
    FdSink out(out_fd);
    if (!in.allocated() || !out.allocated()) return Result{Status::out_of_memory};
    return expand_file_with(in, out, progress, options);
  });
}

Result expand_fd(int in_fd, int out_fd, Progress progress) noexcept { return expand_fd(in_fd, out_fd, progress, {}); }

}  // namespace vemto
