// SPDX-License-Identifier: MIT
// Drives the C interface as a careless caller would.
//
// The fuzz input is plain bytes to pack and, as it stands, a packed file to
// expand; sizes and choices are drawn from its tail. The C++ whole-buffer
// calls give the expected outcome of each run.
//
//  - Whole buffers: vemto_pack() into every capacity below the packed size
//    (all of them for small outputs, the edges and drawn ones otherwise)
//    must be VEMTO_OUTPUT_TOO_SMALL, having written a prefix of the packed
//    bytes and no more than the capacity; from the packed size up to the
//    bound it succeeds. vemto_expand() below the header's count is
//    VEMTO_OUTPUT_TOO_SMALL having written nothing, and at the count gives
//    the C++ outcome. Every buffer is a heap block of exactly its capacity,
//    so that the sanitizer sees a write past it.
//  - Streaming: a packer (told the true size, or a wrong one) and an
//    expander take their input in drawn pieces, with drawn output room,
//    count pointers that may be NULL, and calls with a NULL buffer and a
//    size, which must be refused without changing the run. Their bytes,
//    status and progress must be those of the whole-buffer run. A call
//    given input and room must take or give something. After a failure or
//    the end, every call gives the same status and moves nothing.
//  - Callbacks: vemto_pack_stream() and vemto_expand_stream() fed by a
//    read function that gives drawn short pieces (and now and then an
//    empty one that is the end, or a failure), into a write function that
//    may fail: the bytes written are a prefix of the whole run's, the
//    status that of the whole run or of the failure, and a run that read
//    every byte gives the whole run's bytes and status.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "support/draws.hpp"
#include "vemto.h"
#include "vemto/vemto.hpp"

namespace {

using vemto::fuzz::check;
using vemto::fuzz::Counts;
using vemto::fuzz::Draws;
using vemto::fuzz::record;
using Bytes = std::vector<std::uint8_t>;

vemto_status to_c(vemto::Status status) {
  switch (status) {
    case vemto::Status::ok: return VEMTO_OK;
    case vemto::Status::read_error: return VEMTO_READ_ERROR;
    case vemto::Status::write_error: return VEMTO_WRITE_ERROR;
    case vemto::Status::damaged: return VEMTO_DAMAGED;
    case vemto::Status::input_changed: return VEMTO_INPUT_CHANGED;
    case vemto::Status::too_large: return VEMTO_TOO_LARGE;
    case vemto::Status::trailing_data: return VEMTO_TRAILING_DATA;
    case vemto::Status::out_of_memory: return VEMTO_OUT_OF_MEMORY;
    case vemto::Status::temporary_write_error: return VEMTO_TEMPORARY_WRITE_ERROR;
  }
  return VEMTO_UNKNOWN_ERROR;
}

// A heap block of exactly `size` bytes (none for 0), filled with `fill`.
struct Block {
  explicit Block(std::size_t size, std::uint8_t fill = 0xA7)
      : bytes(size > 0 ? new std::uint8_t[size] : nullptr), size(size) {
    if (size > 0) std::memset(bytes.get(), fill, size);
  }
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

// What a whole-buffer run gives: its status, bytes and progress.
struct Expected {
  vemto_status status;
  Bytes bytes;
  Counts counts;
};

// ------------------------------------------------------------ whole buffers

void pack_into_every_capacity(std::span<const std::uint8_t> plain, const Bytes& packed, Draws& draws) {
  const std::uint64_t bound = vemto_packed_size_bound(plain.size());
  check(bound >= packed.size(), "the bound holds the packed file");
  std::vector<std::size_t> capacities;
  if (packed.size() <= 48) {
    for (std::size_t c = 0; c <= packed.size(); ++c) capacities.push_back(c);
  } else {
    for (std::size_t c : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                          packed.size() - 2, packed.size() - 1, packed.size()}) {
      capacities.push_back(c);
    }
    for (int i = 0; i < 6; ++i) capacities.push_back(draws.between(0, packed.size() - 1, 0));
  }
  capacities.push_back(static_cast<std::size_t>(bound));
  capacities.push_back(draws.between(packed.size(), static_cast<std::size_t>(bound), packed.size()));

  for (const std::size_t capacity : capacities) {
    Block out(capacity);
    std::size_t written = 12345;
    const vemto_status status = vemto_pack(plain.data(), plain.size(), out.bytes.get(), capacity,
                                           draws.sometimes() ? nullptr : &written);
    if (written == 12345) continue;  // the size went to no pointer
    check(written <= capacity, "vemto_pack writes within the capacity");
    check(written == 0 || std::memcmp(out.bytes.get(), packed.data(), written) == 0,
          "vemto_pack writes a prefix of the packed file");
    if (capacity < packed.size()) {
      check(status == VEMTO_OUTPUT_TOO_SMALL, "too little room is VEMTO_OUTPUT_TOO_SMALL");
    } else {
      check(status == VEMTO_OK && written == packed.size(), "room enough packs the whole file");
    }
  }
}

// Expands `packed` whole through the C interface, against `expected`.
void expand_into_capacities(std::span<const std::uint8_t> packed, const Expected& expected, Draws& draws) {
  std::uint64_t announced = 99;
  const vemto_status header = vemto_plain_size_of(packed.data(), packed.size(), &announced);
  if (packed.size() < 4) {
    check(header == VEMTO_READ_ERROR && announced == 0, "a short header is VEMTO_READ_ERROR");
    std::size_t written = 99;
    check(vemto_expand(packed.data(), packed.size(), nullptr, 0, &written) == VEMTO_READ_ERROR && written == 0,
          "a short header expands to VEMTO_READ_ERROR");
    return;
  }
  check(header == VEMTO_OK, "a header is read");
  // Below the count: refused before anything is written.
  const std::size_t shortfalls[] = {1, draws.between(1, 64, 1), draws.between(1, 1 << 20, 1)};
  for (const std::size_t shortfall : shortfalls) {
    if (shortfall > announced) continue;
    const auto capacity = static_cast<std::size_t>(announced - shortfall);
    if (capacity > (1u << 20)) continue;
    Block out(capacity);
    std::size_t written = 99;
    check(vemto_expand(packed.data(), packed.size(), out.bytes.get(), capacity, &written) == VEMTO_OUTPUT_TOO_SMALL,
          "room below the header's count is VEMTO_OUTPUT_TOO_SMALL");
    check(written == 0, "too small a buffer is given nothing");
    for (std::size_t i = 0; i < capacity; ++i) check(out.bytes[i] == 0xA7, "too small a buffer is left untouched");
  }
  if (announced > (1u << 20)) return;
  // At the count, and a little above it.
  for (const std::size_t extra : {std::size_t{0}, draws.between(1, 100, 1)}) {
    const auto capacity = static_cast<std::size_t>(announced) + extra;
    Block out(capacity);
    std::size_t written = 99;
    const vemto_status status = vemto_expand(packed.data(), packed.size(), out.bytes.get(), capacity, &written);
    check(status == expected.status, "vemto_expand gives the C++ status");
    check(written == expected.bytes.size() &&
              (written == 0 || std::memcmp(out.bytes.get(), expected.bytes.data(), written) == 0),
          "vemto_expand gives the C++ bytes");
    for (std::size_t i = written; i < capacity; ++i) check(out.bytes[i] == 0xA7, "nothing written past the bytes");
  }
}

// ---------------------------------------------------------------- streaming

// A feed or finish function of either handle, bound to it.
template <class Handle>
struct Calls {
  vemto_status (*feed)(Handle*, const void*, size_t, size_t*, void*, size_t, size_t*);
  vemto_status (*finish)(Handle*, void*, size_t, size_t*);
};

// Feeds `input` in drawn pieces and finishes, collecting the output; the
// handle's final status.
template <class Handle>
vemto_status stream(Handle* handle, Calls<Handle> calls, std::span<const std::uint8_t> input, Bytes& output,
                    Draws& draws) {
  std::size_t at = 0;
  vemto_status status = VEMTO_OK;
  while (status == VEMTO_OK && at < input.size()) {
    const std::size_t piece = draws.between(0, input.size() - at, input.size() - at);
    const std::size_t room = draws.between(0, 300, 4096);
    if (draws.sometimes()) {  // a NULL buffer with a size: refused, the run unchanged
      std::size_t consumed = 7;
      std::size_t produced = 7;
      Block out(room);
      const vemto_status refused = piece > 0 ? calls.feed(handle, nullptr, piece, &consumed, out.bytes.get(), room, &produced)
                                             : calls.feed(handle, input.data() + at, 0, &consumed, nullptr, 1, &produced);
      check(refused == VEMTO_INVALID_ARGUMENT && consumed == 0 && produced == 0,
            "a NULL buffer with a size is VEMTO_INVALID_ARGUMENT, moving nothing");
    }
    if (draws.sometimes()) {  // no counts wanted, in a call that can move nothing
      status = calls.feed(handle, nullptr, 0, nullptr, nullptr, 0, nullptr);
      if (status != VEMTO_OK) break;
    }
    Block out(room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    status = calls.feed(handle, piece > 0 ? input.data() + at : nullptr, piece, &consumed, out.bytes.get(), room,
                        &produced);
    check(consumed <= piece && produced <= room, "a feed moves no more than it was given");
    output.insert(output.end(), out.bytes.get(), out.bytes.get() + produced);
    at += consumed;
    if (status == VEMTO_OK && piece > 0 && room > 0) {
      check(consumed > 0 || produced > 0, "a feed given input and room moves something");
    }
  }
  if (status != VEMTO_OK) return status;
  for (;;) {
    const std::size_t room = draws.between(0, 300, 4096);
    Block out(room);
    std::size_t produced = 0;
    status = calls.finish(handle, out.bytes.get(), room, &produced);
    check(produced <= room, "a finish writes within its room");
    output.insert(output.end(), out.bytes.get(), out.bytes.get() + produced);
    if (status != VEMTO_OUTPUT_TOO_SMALL) return status;
    check(room == 0 || produced > 0, "a finish given room and more to give gives some");
  }
}

// After the run is over: the same status, and nothing taken or given.
template <class Handle>
void check_over(Handle* handle, Calls<Handle> calls, vemto_status final_status) {
  std::uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[64];
  std::size_t consumed = 7;
  std::size_t produced = 7;
  const vemto_status again = calls.feed(handle, in, sizeof in, &consumed, out, sizeof out, &produced);
  if (again != final_status || consumed != 0 || produced != 0) {
    std::fprintf(stderr, "after status %d: a feed gave %d, took %zu, gave %zu bytes\n", final_status, again, consumed,
                 produced);
  }
  check(again == final_status, "a feed after the end gives the final status");
  check(consumed == 0 && produced == 0, "a feed after the end moves nothing");
  produced = 7;
  check(calls.finish(handle, out, sizeof out, &produced) == final_status, "a finish after the end gives the final status");
  check(produced == 0, "a finish after the end gives nothing");
}

// ---------------------------------------------------------------- callbacks

// Gives its bytes in drawn pieces; a drawn failure, when asked, at a drawn
// point.
struct PieceReader {
  std::span<const std::uint8_t> left;
  Draws& draws;
  std::size_t fail_after;  // bytes given before reads fail; SIZE_MAX: never
  std::size_t given = 0;
  bool failed = false;
  static vemto_status read(void* self, void* buffer, std::size_t capacity, std::size_t* got) {
    auto& reader = *static_cast<PieceReader*>(self);
    *got = 0;
    if (reader.given >= reader.fail_after) {
      reader.failed = true;
      return VEMTO_READ_ERROR;
    }
    const std::size_t most = std::min({capacity, reader.left.size(), reader.fail_after - reader.given});
    const std::size_t count = most == 0 ? 0 : reader.draws.between(1, most, most);
    std::memcpy(buffer, reader.left.data(), count);
    reader.left = reader.left.subspan(count);
    reader.given += count;
    *got = count;
    return VEMTO_OK;
  }
};

// Takes bytes until it has taken `room`, then fails with `failure`.
struct RoomWriter {
  Bytes bytes;
  std::size_t room;
  vemto_status failure;
  int calls_after_failure = 0;
  bool full = false;
  static vemto_status write(void* self, const void* data, std::size_t size) {
    auto& writer = *static_cast<RoomWriter*>(self);
    if (writer.full) ++writer.calls_after_failure;
    if (size > writer.room - std::min(writer.room, writer.bytes.size())) {
      writer.full = true;
      return writer.failure;
    }
    const auto* const from = static_cast<const std::uint8_t*>(data);
    writer.bytes.insert(writer.bytes.end(), from, from + size);
    return VEMTO_OK;
  }
};

void through_callbacks(bool packing, std::span<const std::uint8_t> input, const Expected& expected, Draws& draws) {
  const bool reads_fail = draws.sometimes();
  const bool writes_fail = draws.sometimes();
  PieceReader reader{input, draws, reads_fail ? draws.between(0, input.size(), 0) : SIZE_MAX};
  RoomWriter writer{{}, writes_fail ? draws.between(0, expected.bytes.size(), 0) : SIZE_MAX,
                    draws.sometimes() ? VEMTO_OUT_OF_MEMORY : VEMTO_WRITE_ERROR};
  vemto_sizes sizes{};
  const vemto_status status =
      packing ? vemto_pack_stream(PieceReader::read, &reader, input.size(), RoomWriter::write, &writer, nullptr, &sizes)
              : vemto_expand_stream(PieceReader::read, &reader, RoomWriter::write, &writer, nullptr, &sizes);
  check(writer.calls_after_failure == 0, "a write function that failed is not called again");
  check(writer.bytes.size() <= expected.bytes.size() &&
            std::equal(writer.bytes.begin(), writer.bytes.end(), expected.bytes.begin()),
        "the bytes written through the callback are a prefix of the whole run's");
  check((packing ? sizes.packed_size : sizes.plain_size) == writer.bytes.size(),
        "the sizes say what the write function took");
  if (writer.full && reader.failed) {
    check(status == writer.failure || status == VEMTO_READ_ERROR || status == VEMTO_INPUT_CHANGED,
          "a run whose read and write both failed gives one of the two");
  } else if (writer.full) {
    check(status == writer.failure, "a failed write is the run's status (out of memory kept)");
  } else if (reader.failed) {
    check(status != VEMTO_OK, "a failed read fails the run");
  } else {
    check(status == expected.status && writer.bytes == expected.bytes,
          "read whole through the callbacks, the run gives the whole run's bytes and status");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16 * 1024) return -1;
  FuzzedDataProvider provider(data, size);
  Draws draws{provider};
  const auto [raw, plain, told] = vemto::fuzz::open_input(provider, data, size);

  // The expected outcomes, from the C++ whole-buffer calls.
  Expected packing;
  const vemto::Result packed = vemto::pack(plain, packing.bytes, vemto::Progress{record, &packing.counts}, {1});
  check(packed.ok(), "the C++ pack succeeds");
  packing.status = VEMTO_OK;
  Expected round_trip;
  round_trip.status = to_c(vemto::expand(packing.bytes, round_trip.bytes, vemto::Progress{record, &round_trip.counts}).status);
  check(round_trip.status == VEMTO_OK && std::equal(round_trip.bytes.begin(), round_trip.bytes.end(), plain.begin(), plain.end()),
        "the C++ round trip gives the plain bytes back");
  Expected raw_expanded;
  raw_expanded.status = to_c(vemto::expand(raw, raw_expanded.bytes, vemto::Progress{record, &raw_expanded.counts}).status);

  pack_into_every_capacity(plain, packing.bytes, draws);
  expand_into_capacities(packing.bytes, round_trip, draws);
  expand_into_capacities(raw, raw_expanded, draws);

  // The streaming packer, told the true size or another.
  {
    Counts counts;
    vemto_packer* packer = vemto_packer_new(told, record, &counts);
    check(packer != nullptr, "a packer is made");
    Bytes output;
    const Calls<vemto_packer> calls{vemto_packer_feed, vemto_packer_finish};
    const vemto_status status = stream(packer, calls, plain, output, draws);
    check_over(packer, calls, status);
    if (told == plain.size()) {
      check(status == VEMTO_OK && output == packing.bytes, "the packer in pieces gives the packed file");
      check(counts.done == packing.counts.done && counts.total == packing.counts.total,
            "the packer in pieces reports the whole run's progress");
    } else {
      // The same wrong size told, all at once: the same bytes and status.
      vemto::Packer whole(told);
      Bytes expected;
      vemto::Flow flow = whole.write_appending(plain, expected);
      while (!flow.done) flow = whole.finish_appending(expected);
      check(status == to_c(flow.status) && status != VEMTO_OK, "the packer told a wrong size fails as a whole run does");
      check(output == expected, "the packer told a wrong size gives the whole run's bytes");
    }
    vemto_packer_free(packer);
  }

  // The streaming expander, over the packed file and over the raw input.
  const std::span<const std::uint8_t> packed_inputs[] = {packing.bytes, raw};
  const Expected* expectations[] = {&round_trip, &raw_expanded};
  for (int i = 0; i < 2; ++i) {
    Counts counts;
    const bool reported = !draws.sometimes();
    vemto_expander* expander = vemto_expander_new(reported ? record : nullptr, &counts);
    check(expander != nullptr, "an expander is made");
    Bytes output;
    const Calls<vemto_expander> calls{vemto_expander_feed, vemto_expander_finish};
    const vemto_status status = stream(expander, calls, packed_inputs[i], output, draws);
    check_over(expander, calls, status);
    check(status == expectations[i]->status, "the expander in pieces gives the whole run's status");
    check(output == expectations[i]->bytes, "the expander in pieces gives the whole run's bytes");
    check(reported ? counts.done == expectations[i]->counts.done : counts.done.empty(),
          "the expander in pieces reports the whole run's progress");
    vemto_expander_free(expander);
  }

  through_callbacks(true, plain, packing, draws);
  through_callbacks(false, packing.bytes, round_trip, draws);
  through_callbacks(false, raw, raw_expanded, draws);

  // No handle at all.
  std::size_t moved = 7;
  check(vemto_packer_feed(nullptr, nullptr, 0, &moved, nullptr, 0, nullptr) == VEMTO_INVALID_ARGUMENT && moved == 0,
        "a NULL packer is VEMTO_INVALID_ARGUMENT");
  check(vemto_expander_finish(nullptr, nullptr, 0, nullptr) == VEMTO_INVALID_ARGUMENT,
        "a NULL expander is VEMTO_INVALID_ARGUMENT");
  return 0;
}
