// SPDX-License-Identifier: MIT
// The C calls over open file descriptors, vemto_pack_fd() and
// vemto_expand_fd(): the runs behind FdSource and FdSink, with the spool for
// an input whose size cannot be known in advance. The operating system's
// part of the interface, beside the core's calls (c_api.cpp).
#include <unistd.h>

#include "capi/c_options.hpp"
#include "format/format.hpp"
#include "platform/fd_stream.hpp"
#include "platform/spool.hpp"
#include "vemto.h"
#include "capi/c_status.hpp"

extern "C" {

vemto_status vemto_pack_fd(int in_fd, int out_fd, const vemto_options* options, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  vemto::CallOptions known;
  if (!vemto::read_options(options, known)) return VEMTO_INVALID_ARGUMENT;
  const vemto::Allocator& memory = known.pack.allocator;
  vemto::FdSink out(out_fd, memory);
  if (!out.allocated()) return VEMTO_OUT_OF_MEMORY;
  if (!vemto::size_is_unknown(in_fd)) {
    vemto::FdSource in(in_fd, memory);
    if (!in.allocated()) return VEMTO_OUT_OF_MEMORY;
    return vemto::pack_between(in, out, known, sizes);
  }
  int held = -1;
  const vemto::Status status = vemto::hold_in_temporary(in_fd, vemto::MAX_PLAIN_SIZE, held, memory);
  if (status != vemto::Status::ok) return vemto::to_c(status);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  vemto::FdSource whole(held, memory);
  if (!whole.allocated()) return VEMTO_OUT_OF_MEMORY;
  return vemto::pack_between(whole, out, known, sizes);
}

vemto_status vemto_expand_fd(int in_fd, int out_fd, const vemto_options* options, vemto_sizes* sizes) {
  if (sizes != nullptr) *sizes = {};
  vemto::CallOptions known;
  if (!vemto::read_options(options, known)) return VEMTO_INVALID_ARGUMENT;
  vemto::FdSource in(in_fd, known.expand.allocator);
  vemto::FdSink out(out_fd, known.expand.allocator);
  if (!in.allocated() || !out.allocated()) return VEMTO_OUT_OF_MEMORY;
  return vemto::expand_between(in, out, known, sizes);
}

}  // extern "C"
