// SPDX-License-Identifier: MIT
// The host's allocator, through the shared library as a host meets it.
//
// Every call is made twice over: once with an allocator that counts, which
// must see every block given back when the call returns (success and
// failure alike) and, outside the sanitizers, see the library take nothing
// from malloc or operator new meanwhile; then once for each of those
// allocations with an allocator that refuses just that one, which must give
// VEMTO_OUT_OF_MEMORY, leave nothing taken, and leave the output promised
// untouched. Packing on 2 and on 4 threads is among the calls: their
// threads' state comes from the host too, and the host's functions are
// called from the calling thread alone. What the system takes to start a
// thread is allowed: anything inside pthread_create, and the one object
// the C++ runtime makes for each std::thread it starts.
//   c_api_allocator_test PLAIN PACKED_OF_PLAIN
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <thread>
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
// is set, on any thread, are counted in `foreign`: a run with the host's
// allocator must take none. The test's own code (the host's allocator, the
// callbacks) runs unwatched. Inside pthread_create nothing is counted, and
// operator new is counted apart in `foreign_new`, so that the objects the
// C++ runtime makes for the threads it starts can be told from the rest.
// Under a sanitizer, whose runtime owns malloc, nothing is counted.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kWatching = true;
#else
constexpr bool kWatching = false;
#endif
std::atomic<bool> watching{false};
std::atomic<int> foreign{0};
std::atomic<int> foreign_new{0};
thread_local bool own_code = false;         // the test's code, inside a call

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
  bool was = own_code;
  Unwatched() { own_code = true; }
  ~Unwatched() { own_code = was; }
};

// The thread that makes the calls; the host's functions are called on it
// alone, or counted in `off_thread`.
std::thread::id calling_thread;
std::atomic<int> off_thread{0};

// The host's allocator: counts what it gives and takes back, and refuses
// the allocation numbered `refuse` (from 0), if any.
struct Host {
  int calls = 0;
  int refuse = -1;
  long long balance = 0;  // bytes given and not back
  int wrong_sizes = 0;    // releases whose size is not the one given
  std::map<void*, std::size_t> live;

  static void* allocate(void* context, std::size_t size) {
    if (std::this_thread::get_id() != calling_thread) ++off_thread;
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
    if (std::this_thread::get_id() != calling_thread) ++off_thread;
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
thread_local bool creating_thread = false;  // inside pthread_create
bool counted() { return watching.load() && !own_code && !creating_thread; }
using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
PthreadCreate real_pthread_create = nullptr;  // found before anything is watched
}  // namespace
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  creating_thread = true;
  const int result = real_pthread_create(thread, attributes, start, argument);
  creating_thread = false;
  return result;
}
extern "C" void* malloc(std::size_t size) {
  if (counted()) ++foreign;
  return __libc_malloc(size);
}
extern "C" void* realloc(void* block, std::size_t size) {
  if (counted()) ++foreign;
  return __libc_realloc(block, size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) {
  if (counted()) ++foreign;
  return __libc_calloc(count, size);
}
void* operator new(std::size_t size) {
  if (counted()) ++foreign_new;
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
  std::string name;
  // The file layer's own bookkeeping (names, say) is no codec buffer, and
  // may take from malloc.
  bool file_layer;
  std::function<Outcome(const vemto_options&)> run;
  // Threads the call starts, each with its one object from operator new.
  int threads_started = 0;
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
    if (std::this_thread::get_id() != calling_thread) ++off_thread;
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
    if (std::this_thread::get_id() != calling_thread) ++off_thread;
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

  calling_thread = std::this_thread::get_id();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  real_pthread_create = reinterpret_cast<PthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
  check(real_pthread_create != nullptr, "the system's pthread_create is found");
#endif
  // An input large enough to be packed on threads, of lines unlike each
  // other, and its bytes packed on one thread.
  std::vector<unsigned char> large;
  for (int line = 0; large.size() < 300 * 1024; ++line) {
    const std::string text = std::to_string(line * 7919 % 100003) + " " + std::to_string(line) + ": ";
    large.insert(large.end(), text.begin(), text.end());
    large.insert(large.end(), plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(line % plain.size()));
  }
  std::vector<unsigned char> large_packed(vemto_packed_size_bound(large.size()));
  size_t large_size = 0;
  check(vemto_pack(large.data(), large.size(), large_packed.data(), large_packed.size(), &large_size) == VEMTO_OK,
        "the large input packs");
  large_packed.resize(large_size);
  const auto on_threads = [&](unsigned threads) {
    return Case{"vemto_pack_with_options on " + std::to_string(threads) + " threads", false,
                [&, threads](vemto_options options) {
                  options.threads = threads;
                  std::vector<unsigned char> out(vemto_packed_size_bound(large.size()), 0xAB);
                  size_t size = 99;
                  const vemto_status status = watched([&] {
                    return vemto_pack_with_options(large.data(), large.size(), out.data(), out.size(), &size,
                                                   &options);
                  });
                  out.resize(size);
                  return Outcome{status, size == 0, out == large_packed};
                },
                static_cast<int>(threads) - 1};
  };

  // The read and write functions, too, on the calling thread alone,
  // whatever the thread count.
  const auto stream_on_threads = [&](unsigned threads) {
    return Case{"vemto_pack_stream on " + std::to_string(threads) + " threads", false,
                [&, threads](vemto_options options) {
                  options.threads = threads;
                  Given in{&large};
                  Collected out;
                  vemto_sizes sizes{1, 1};
                  const vemto_status status = watched([&] {
                    return vemto_pack_stream(Given::read, &in, large.size(), Collected::write, &out, &options, &sizes);
                  });
                  return Outcome{status, out.bytes.empty() && sizes.packed_size == 0,
                                 out.bytes == large_packed && out.flushed};
                },
                // (On two threads the helper would read: the call packs alone.)
                threads == 2 ? 0 : static_cast<int>(threads) - 1};
  };

  std::vector<Case> cases = {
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
  cases.push_back(on_threads(2));
  cases.push_back(on_threads(4));
  cases.push_back(stream_on_threads(2));
  cases.push_back(stream_on_threads(4));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The watch sees what it is meant to: on the calling thread and on
  // others, but not inside pthread_create.
  foreign = 0;
  void* const seen = watched([] { return std::malloc(16); });
  std::free(seen);
  check(foreign == 1, "a malloc inside a watched call is counted");
  foreign = 0;
  watched([] {
    void* taken = nullptr;  // (kept, so that the compiler cannot leave the malloc out)
    std::thread([&taken] { taken = std::malloc(16); }).join();
    std::free(taken);
    return 0;
  });
  check(foreign == 1, "a malloc on another thread is counted, and none inside pthread_create");
#endif

  for (const Case& c : cases) {
    Host counting;
    const vemto_options options = options_for(counting);
    foreign = 0;
    foreign_new = 0;
    off_thread = 0;
    const Outcome done = c.run(options);
    const std::string name = c.name;
    if (!c.file_layer) {
      const int thread_objects = kWatching ? c.threads_started : 0;
      check(foreign == 0 && foreign_new == thread_objects,
            name + " takes " + std::to_string(foreign) + " blocks from malloc and " + std::to_string(foreign_new) +
                " from operator new (" + std::to_string(thread_objects) + " for its threads)");
    }
    check(off_thread == 0, name + " calls the host's functions from another thread");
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
      check(off_thread == 0, which + " calls the host's functions from another thread");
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
