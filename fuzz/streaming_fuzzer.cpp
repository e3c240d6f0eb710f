// SPDX-License-Identifier: MIT
// Drives the C++ Packer and Expander with drawn calls and demands the
// whole-buffer outcome.
//
// The fuzz input is plain bytes to pack and, as it stands, a packed file to
// expand; the calls are drawn from its tail: write() with a drawn piece of
// input into a drawn room (a vector of exactly that size, so that the
// sanitizer sees a write past it), write_appending(), a move of the object
// into a new one or over another, then finish() or finish_appending()
// until the run is done. The bytes, the status, result() and the progress
// counts must be those of pack() and expand() on the whole buffer (for a
// Packer told a wrong size, those of the same Packer fed all at once).
// Each call moves no more than it was given, and one given input and room
// moves something; result() always counts what has been handed out; once
// a call returns done, later calls move nothing and keep the status.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/draws.hpp"
#include "vemto/vemto.hpp"

namespace {

using vemto::fuzz::check;
using vemto::fuzz::Counts;
using vemto::fuzz::Draws;
using vemto::fuzz::record;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  vemto::Status status = vemto::Status::ok;
  Bytes bytes;
  vemto::Result result;
};

// Checks one call's Flow, adds its bytes and keeps the run's account.
struct Account {
  std::uint64_t produced = 0;
  bool done = false;
  vemto::Status status = vemto::Status::ok;

  void take(const vemto::Flow& flow, std::size_t piece, std::size_t room, bool appending) {
    check(flow.consumed <= piece, "a call takes no more input than it is given");
    check(appending || flow.produced <= room, "a call writes within its room");
    if (done) {
      check(flow.done && flow.consumed == 0 && flow.produced == 0, "after done, a call moves nothing");
      check(flow.status == status, "after done, the status stays");
    }
    if (!flow.done && !appending && piece > 0 && room > 0) {
      check(flow.consumed > 0 || flow.produced > 0, "a call given input and room moves something");
    }
    produced += flow.produced;
    done = flow.done;
    status = flow.status;
  }
};

// Runs `Stream` over `input` by drawn calls.
template <class Stream, class... Args>
Outcome drive(std::span<const std::uint8_t> input, Draws& draws, Args... args) {
  Outcome out;
  Stream stream(args...);
  Stream spare(args...);  // moved over, to show that a move carries the whole run
  Account account;
  std::size_t at = 0;
  const auto call = [&](bool finishing) {
    const std::size_t piece = finishing ? 0 : draws.between(0, input.size() - at, input.size() - at);
    const std::span<const std::uint8_t> given = input.subspan(at, piece);
    switch (draws.choice(4)) {
      case 1: {  // appending
        const std::size_t before = out.bytes.size();
        const vemto::Flow flow = finishing ? stream.finish_appending(out.bytes) : stream.write_appending(given, out.bytes);
        check(out.bytes.size() - before == flow.produced, "an appending call appends what it says");
        account.take(flow, piece, 0, true);
        at += flow.consumed;
        break;
      }
      case 2:  // a move into a new object, or over another
        if (draws.choice(2) == 0) {
          Stream moved(std::move(stream));
          stream = std::move(moved);
        } else {
          spare = std::move(stream);
          stream = std::move(spare);
        }
        [[fallthrough]];
      default: {
        Bytes room(draws.between(0, 300, 4096));
        const vemto::Flow flow = finishing ? stream.finish(room) : stream.write(given, room);
        account.take(flow, piece, room.size(), false);
        out.bytes.insert(out.bytes.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(flow.produced));
        at += flow.consumed;
        break;
      }
    }
    const vemto::Result so_far = stream.result();
    const std::uint64_t handed_out = std::is_same_v<Stream, vemto::Packer> ? so_far.packed_size : so_far.plain_size;
    check(handed_out == account.produced, "result() counts the bytes handed out");
    check(!account.done || so_far.status == account.status, "result() has the status of the run");
  };
  while (!account.done && at < input.size()) call(false);
  while (!account.done) call(true);
  call(draws.choice(2) == 0);  // after the end
  out.status = account.status;
  out.result = stream.result();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return -1;
  FuzzedDataProvider provider(data, size);
  Draws draws{provider};
  const auto [raw, plain, told] = vemto::fuzz::open_input(provider, data, size);

  // The Packer against pack().
  Bytes packed;
  Counts packing;
  const vemto::Result whole = vemto::pack(plain, packed, vemto::Progress{record, &packing}, {1});
  check(whole.ok(), "pack() succeeds");
  Counts counts;
  const Outcome streamed = drive<vemto::Packer>(plain, draws, told, vemto::Progress{record, &counts});
  if (told == plain.size()) {
    check(streamed.status == vemto::Status::ok && streamed.bytes == packed, "the Packer gives the packed file");
    check(streamed.result.status == whole.status && streamed.result.plain_size == whole.plain_size &&
              streamed.result.packed_size == whole.packed_size,
          "the Packer's result() is pack()'s");
    check(counts.done == packing.done && counts.total == packing.total, "the Packer reports pack()'s progress");
  } else {
    vemto::Packer at_once(told);
    Bytes expected;
    vemto::Flow flow = at_once.write_appending(plain, expected);
    while (!flow.done) flow = at_once.finish_appending(expected);
    check(streamed.status == flow.status &&
              streamed.status == (told > UINT32_MAX ? vemto::Status::too_large : vemto::Status::input_changed),
          "a Packer told a wrong size fails as one fed at once does");
    check(streamed.bytes == expected, "a Packer told a wrong size gives the bytes of one fed at once");
    const vemto::Result result = at_once.result();
    check(streamed.result.plain_size == result.plain_size && streamed.result.packed_size == result.packed_size,
          "a Packer told a wrong size has the result() of one fed at once");
  }

  // The Expander against expand(), over the packed file and the raw input.
  for (const std::span<const std::uint8_t> input : {std::span<const std::uint8_t>(packed), raw}) {
    Bytes expected;
    Counts expanding;
    const vemto::Result result = vemto::expand(input, expected, vemto::Progress{record, &expanding});
    Counts seen;
    const Outcome out = drive<vemto::Expander>(input, draws, vemto::Progress{record, &seen});
    check(out.status == result.status, "the Expander gives expand()'s status");
    check(out.bytes == expected, "the Expander gives expand()'s bytes");
    check(out.result.status == result.status && out.result.plain_size == result.plain_size &&
              out.result.packed_size == result.packed_size,
          "the Expander's result() is expand()'s");
    check(seen.done == expanding.done && seen.total == expanding.total, "the Expander reports expand()'s progress");
  }
  return 0;
}
