// SPDX-License-Identifier: MIT
// The host's allocator, through the shared library as a host meets it.
//
// Every call is made twice over: once with an allocator that counts, which
// must see every block given back when the call returns (success and
// failure alike) and, outside the sanitizers, see the library take nothing
// from malloc or operator new meanwhile; then once for each of those
// allocations with an allocator that refuses just that one, which must give
// VEMTO_OUT_OF_MEMORY, leave nothing taken, and leave the output promised
// untouched.
//   c_api_allocator_test PLAIN PACKED_OF_PLAIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "vemto.h"

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

// malloc and operator new taken inside the library's calls while `watching`
// is set are counted in `foreign`: a run with the host's allocator must take
// none. The test's own code (the host's allocator, the callbacks) runs
// unwatched. Under a sanitizer, whose runtime owns malloc, nothing is
// counted.
bool watching = false;
int foreign = 0;

// Runs `call` (one call of the library) watched.
template <class Call>
auto watched(Call call) {
  watching = true;
  const auto result = call();
  watching = false;
  return result;
}

// Runs the test's own code inside a call unwatched.
struct Unwatched {
  bool was = watching;
  Unwatched() { watching = false; }
  ~Unwatched() { watching = was; }
};

// The host's allocator: counts what it gives and takes back, and refuses
// the allocation numbered `refuse` (from 0), if any.
struct Host {
  int calls = 0;
  int refuse = -1;
  long long balance = 0;  // bytes given and not back
  int wrong_sizes = 0;    // releases whose size is not the one given
  std::map<void*, std::size_t> live;

  static void* allocate(void* context, std::size_t size) {
    const Unwatched own;
    auto& host = *static_cast<Host*>(context);
    if (host.calls++ == host.refuse) return nullptr;
    void* const block = std::malloc(size);
    if (block != nullptr) {
      host.live[block] = size;
      host.balance += static_cast<long long>(size);
    }
    return block;
  }
  static void release(void* context, void* block, std::size_t size) {
    const Unwatched own;
    auto& host = *static_cast<Host*>(context);
    const auto it = host.live.find(block);
    if (it == host.live.end() || it->second != size) {
      ++host.wrong_sizes;
    } else {
      host.live.erase(it);
    }
    host.balance -= static_cast<long long>(size);
    std::free(block);
  }
};

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_realloc(void* block, std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
}  // namespace
extern "C" void* malloc(std::size_t size) {
  if (watching) ++foreign;
  return __libc_malloc(size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  if (watching) ++foreign;
  return __libc_realloc(block, size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (watching) ++foreign;
  return __libc_calloc(count, size);
}
void* operator new(std::size_t size) {
  if (watching) ++foreign;
  if (void* block = __libc_malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
namespace {
#endif

vemto_options options_for(Host& host) {
  vemto_options options{};
  options.struct_size = sizeof options;
  options.allocate = Host::allocate;
  options.release = Host::release;
  options.allocator_context = &host;
  return options;
}

std::vector<unsigned char> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of a call with the host's allocator: its status, and whether the
// output it promised is as it was before (for a failed run).
struct Outcome {
  vemto_status status;
  bool output_untouched;
  bool output_right;
};

struct Case {
  const char* name;
  // The file layer's own bookkeeping (names, say) is no codec buffer, and
  // may take from malloc.
  bool file_layer;
  std::function<Outcome(const vemto_options&)> run;
};

std::string temporary(const char* name) { return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vemto_allocator_" + std::to_string(getpid()) + "_" + name; }

std::vector<unsigned char> file_bytes(const std::string& path) { return read_file(path.c_str()); }

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Collected {
  std::vector<unsigned char> bytes;
  bool flushed = false;
  static vemto_status write(void* self, const void* bytes, size_t size) {
    const Unwatched own;
    auto& out = *static_cast<Collected*>(self);
    if (size == 0) {
      out.flushed = true;
    } else {
      const auto* const from = static_cast<const unsigned char*>(bytes);
      out.bytes.insert(out.bytes.end(), from, from + size);
    }
    return VEMTO_OK;
  }
};

struct Given {
  const std::vector<unsigned char>* bytes;
  size_t at = 0;
  static vemto_status read(void* self, void* buffer, size_t capacity, size_t* got) {
    auto& in = *static_cast<Given*>(self);
    const size_t count = std::min(capacity, in.bytes->size() - in.at);
    std::memcpy(buffer, in.bytes->data() + in.at, count);
    in.at += count;
    *got = count;
    return VEMTO_OK;
  }
};

// Feeds a streaming handle its input in pieces of 1000 bytes with 700
// bytes of room, then finishes; the output and the last status.
template <class Handle, class Feed, class Finish>
vemto_status stream_through(Handle* handle, Feed feed, Finish finish, const std::vector<unsigned char>& input,
                            std::vector<unsigned char>& output) {
  unsigned char room[700];
  size_t at = 0;
  vemto_status status = VEMTO_OK;
  while (at < input.size() && status == VEMTO_OK) {
    size_t consumed = 0, produced = 0;
    status = watched([&] {
      return feed(handle, input.data() + at, std::min<size_t>(1000, input.size() - at), &consumed, room, sizeof room,
                  &produced);
    });
    at += consumed;
    output.insert(output.end(), room, room + produced);
  }
  while (status == VEMTO_OK || status == VEMTO_OUTPUT_TOO_SMALL) {
    size_t produced = 0;
    status = watched([&] { return finish(handle, room, sizeof room, &produced); });
    output.insert(output.end(), room, room + produced);
    if (status == VEMTO_OK) break;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::puts("usage: c_api_allocator_test PLAIN PACKED_OF_PLAIN");
    return 2;
  }
  const std::vector<unsigned char> plain = read_file(argv[1]);
  const std::vector<unsigned char> packed = read_file(argv[2]);
  check(!plain.empty() && !packed.empty(), "the fixtures are read");
  const std::string plain_path = temporary("plain");
  const std::string packed_path = temporary("packed");
  const std::string out_path = temporary("out");
  write_file(plain_path, plain);
  write_file(packed_path, packed);

  const std::vector<Case> cases = {
      {"vemto_pack_with_options", false,
       [&](const vemto_options& options) {
         std::vector<unsigned char> out(vemto_packed_size_bound(plain.size()), 0xAB);
         size_t size = 99;
         const vemto_status status = watched(
             [&] { return vemto_pack_with_options(plain.data(), plain.size(), out.data(), out.size(), &size, &options); });
         out.resize(size);
         return Outcome{status, size == 0, out == packed};
       }},
      {"vemto_expand_with_options", false,
       [&](const vemto_options& options) {
         std::vector<unsigned char> out(plain.size(), 0xAB);
         size_t size = 99;
         const vemto_status status = watched([&] {
           return vemto_expand_with_options(packed.data(), packed.size(), out.data(), out.size(), &size, &options);
         });
         const bool untouched = size == 0 && out == std::vector<unsigned char>(plain.size(), 0xAB);
         return Outcome{status, untouched, out == plain};
       }},
      {"vemto_pack_stream", false,
       [&](const vemto_options& options) {
         Given in{&plain};
         Collected out;
         vemto_sizes sizes{1, 1};
         const vemto_status status = watched(
             [&] { return vemto_pack_stream(Given::read, &in, plain.size(), Collected::write, &out, &options, &sizes); });
         return Outcome{status, out.bytes.empty() && sizes.packed_size == 0, out.bytes == packed && out.flushed};
       }},
      {"vemto_expand_stream", false,
       [&](const vemto_options& options) {
         Given in{&packed};
         Collected out;
         vemto_sizes sizes{1, 1};
         const vemto_status status =
             watched([&] { return vemto_expand_stream(Given::read, &in, Collected::write, &out, &options, &sizes); });
         return Outcome{status, out.bytes.empty() && sizes.plain_size == 0, out.bytes == plain && out.flushed};
       }},
      {"vemto_packer in pieces", false,
       [&](const vemto_options& options) {
         vemto_packer* const packer = watched([&] { return vemto_packer_new_with_options(plain.size(), &options); });
         if (packer == nullptr) return Outcome{VEMTO_OUT_OF_MEMORY, true, false};
         std::vector<unsigned char> out;
         const vemto_status status = stream_through(packer, vemto_packer_feed, vemto_packer_finish, plain, out);
         watched([&] {
           vemto_packer_free(packer);
           return 0;
         });
         return Outcome{status, out.empty(), out == packed};
       }},
      {"vemto_expander in pieces", false,
       [&](const vemto_options& options) {
         vemto_expander* const expander = watched([&] { return vemto_expander_new_with_options(&options); });
         if (expander == nullptr) return Outcome{VEMTO_OUT_OF_MEMORY, true, false};
         std::vector<unsigned char> out;
         const vemto_status status =
             stream_through(expander, vemto_expander_feed, vemto_expander_finish, packed, out);
         watched([&] {
           vemto_expander_free(expander);
           return 0;
         });
         return Outcome{status, out.empty(), out == plain};
       }},
      {"vemto_pack_fd from a pipe (the spool)", false,
       [&](const vemto_options& options) {
         int pipe_fds[2];
         if (pipe(pipe_fds) != 0) return Outcome{VEMTO_UNKNOWN_ERROR, false, false};
         // Small enough for the pipe's buffer: written whole before the call.
         if (write(pipe_fds[1], plain.data(), plain.size()) != static_cast<ssize_t>(plain.size())) {
           return Outcome{VEMTO_UNKNOWN_ERROR, false, false};
         }
         close(pipe_fds[1]);
         const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         const vemto_status status = watched([&] { return vemto_pack_fd(pipe_fds[0], out, &options, nullptr); });
         close(out);
         close(pipe_fds[0]);
         const std::vector<unsigned char> written = file_bytes(out_path);
         return Outcome{status, written.empty(), written == packed};
       }},
      {"vemto_expand_fd", false,
       [&](const vemto_options& options) {
         const int in = open(packed_path.c_str(), O_RDONLY);
         const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         const vemto_status status = watched([&] { return vemto_expand_fd(in, out, &options, nullptr); });
         close(out);
         close(in);
         const std::vector<unsigned char> written = file_bytes(out_path);
         return Outcome{status, written.empty(), written == plain};
       }},
      {"vemto_pack_file", true,
       [&](const vemto_options& options) {
         unlink(out_path.c_str());
         vemto_file_options file_options{};
         file_options.struct_size = sizeof file_options;
         file_options.allocate = options.allocate;
         file_options.release = options.release;
         file_options.allocator_context = options.allocator_context;
         const vemto_status status = vemto_pack_file(plain_path.c_str(), out_path.c_str(), &file_options, nullptr);
         struct stat info;
         const bool gone = stat(out_path.c_str(), &info) != 0;
         return Outcome{status, gone, !gone && file_bytes(out_path) == packed};
       }},
  };

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The watch sees what it is meant to.
  foreign = 0;
  void* const seen = watched([] { return std::malloc(16); });
  std::free(seen);
  check(foreign == 1, "a malloc inside a watched call is counted");
#endif

  for (const Case& c : cases) {
    Host counting;
    const vemto_options options = options_for(counting);
    foreign = 0;
    const Outcome done = c.run(options);
    const std::string name = c.name;
    if (!c.file_layer) {
      check(foreign == 0, name + " takes " + std::to_string(foreign) + " blocks from malloc or operator new");
    }
    check(done.status == VEMTO_OK && done.output_right, name + " with a counting allocator gives the right bytes");
    check(counting.calls > 0, name + " takes its memory from the host");
    check(counting.balance == 0 && counting.live.empty() && counting.wrong_sizes == 0,
          name + " gives back every block, with its size (balance " + std::to_string(counting.balance) + ")");
    for (int k = 0; k < counting.calls; ++k) {
      Host refusing;
      refusing.refuse = k;
      const Outcome failed = c.run(options_for(refusing));
      const std::string which = name + " with allocation " + std::to_string(k) + " of " +
                                std::to_string(counting.calls) + " refused";
      check(failed.status == VEMTO_OUT_OF_MEMORY,
            which + " gives VEMTO_OUT_OF_MEMORY, not " + vemto_status_message(failed.status));
      check(refusing.balance == 0 && refusing.live.empty(), which + " gives back all it took");
      check(failed.output_untouched, which + " leaves the output untouched");
    }
  }

  // Zeroed options and the old calls take from malloc as before.
  std::vector<unsigned char> out(vemto_packed_size_bound(plain.size()));
  size_t size = 0;
  check(vemto_pack(plain.data(), plain.size(), out.data(), out.size(), &size) == VEMTO_OK && size == packed.size() &&
            std::memcmp(out.data(), packed.data(), size) == 0,
        "vemto_pack without an allocator");

  unlink(plain_path.c_str());
  unlink(packed_path.c_str());
  unlink(out_path.c_str());
  if (failures == 0) std::puts("every run takes its memory from the host and gives it all back, every refusal is VEMTO_OUT_OF_MEMORY");
  return failures == 0 ? 0 : 1;
}
