// SPDX-License-Identifier: MIT
// Checks an installed vemto library against the installed program:
//
//   vemto_consumer PLAIN PACKED
//
// where PACKED is what `vemto e PLAIN PACKED` wrote. The library must pack
// PLAIN to exactly those bytes, from memory, from a stream and in pieces,
// expand them back to PLAIN, and report a packed file cut short as a status.
#include <vemto/vemto.hpp>
#include <vemto.h>

#if __has_include("bitstream/byte_stream.hpp") || __has_include("driver/compress.hpp") || \
    __has_include("format/format.hpp") || __has_include(<vemto/format.hpp>)
#error "the codec's private headers are visible to a program that embeds it"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Replaces whatever `bytes` held. False means the file could not be opened; an empty file gives
// true and an empty vector, so an empty PLAIN is still tested.
bool read_file(const char* name, Bytes& bytes) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Raised only by check(); main turns it into the closing line and the exit status.
int failures = 0;

// A failed check is counted and the run goes on, so one run prints a line for every check instead
// of stopping at the first failure.
void check(bool good, const char* what) {
  std::printf("%s: %s\n", good ? "ok" : "FAILED", what);
  if (!good) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: vemto_consumer PLAIN PACKED\n");
    // Exit status 2 means the checks never ran, apart from 1 for checks that ran and failed.
    return 2;
  }
  Bytes plain, expected;
  if (!read_file(argv[1], plain) || !read_file(argv[2], expected)) {
    std::printf("cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }

  Bytes packed;
  const vemto::Result packing = vemto::pack(plain, packed);
  check(packing.ok() && packing.plain_size == plain.size() && packing.packed_size == packed.size(),
        "pack from memory");
  check(packed == expected, "packed bytes equal what vemto e wrote");

  Bytes back;
  check(vemto::expand(packed, back).ok() && back == plain, "expand in memory gives the plain bytes");

  // Binary mode matters: newline translation on some platforms would change the bytes packed and
  // break the comparison with PACKED.
  std::ifstream plain_stream(argv[1], std::ios::binary);
  std::ostringstream packed_stream;
  check(vemto::pack(plain_stream, packed_stream).ok() &&
            packed_stream.str() == std::string(expected.begin(), expected.end()),
        "pack from a file stream equals what vemto e wrote");

  // Expands what the stream packer just wrote, not PACKED, so this check also depends on the one
  // before it.
  std::istringstream packed_in(packed_stream.str());
  std::ostringstream plain_out;
  check(vemto::expand(packed_in, plain_out).ok() &&
            plain_out.str() == std::string(plain.begin(), plain.end()),
        "expand between streams gives the plain bytes");

  // The streaming objects, fed in pieces of 1000 bytes.
  vemto::Packer packer(plain.size());
  Bytes streamed;
  // The last piece is cut to what is left, since subspan must not reach past the end: 2500 bytes
  // go as 1000, 1000 and 500. An empty PLAIN skips the loop, and finish_appending alone must then
  // complete the output.
  for (std::size_t at = 0; at < plain.size(); at += 1000) {
    const std::size_t size = plain.size() - at < 1000 ? plain.size() - at : 1000;
    (void)packer.write_appending(std::span(plain).subspan(at, size), streamed);
  }
  const vemto::Flow packed_end = packer.finish_appending(streamed);
  check(packed_end.done && packed_end.status == vemto::Status::ok && streamed == expected,
        "a Packer fed in pieces equals what vemto e wrote");
  // Unlike the Packer, it is given no size: the packed header carries it.
  vemto::Expander expander;
  Bytes expanded;
  (void)expander.write_appending(expected, expanded);
  const vemto::Flow expanded_end = expander.finish_appending(expanded);
  check(expanded_end.done && expanded_end.status == vemto::Status::ok && expanded == plain,
        "an Expander gives the plain bytes");
  check(vemto::version() == VEMTO_VERSION_STRING && vemto::version() == vemto_version_string(),
        "the library, its C interface and the headers have one version");
  // Reads the size from the packed bytes alone, without expanding them.
  const vemto::Result announced = vemto::plain_size_of(expected);
  check(announced.ok() && announced.plain_size == plain.size(), "plain_size_of reads the header");
  check(packed.size() <= vemto::packed_size_bound(plain.size()), "the packed size is within the bound");

  // Even an empty file packs to a 4-byte header, so a cut after 3 bytes falls inside the header
  // whatever PLAIN holds.
  const Bytes cut(expected.begin(), expected.begin() + 3);
  Bytes ignored;
  const vemto::Result short_result = vemto::expand(cut, ignored);
  check(short_result.status == vemto::Status::read_error &&
            vemto::message(short_result.status) == "Read Error",
        "a packed file shorter than its header is a Read Error");

  std::printf("%zu bytes, packed into %zu: %s\n", plain.size(), packed.size(),
              failures == 0 ? "all checks passed" : "some checks FAILED");
  return failures == 0 ? 0 : 1;
}
