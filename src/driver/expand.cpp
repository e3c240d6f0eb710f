#include "driver/expand.hpp"

#include <memory>

#include "bitstream/bit_stream.hpp"
#include "bitstream/stream_end.hpp"
#include "coder/decoder.hpp"
#include "driver/console.hpp"

namespace vemto {

namespace {

struct ExpandJob {
  Models models;
  ExpandState state;
};

Status status_of(StreamEnd end) {
  switch (end) {
    case StreamEnd::whole: return Status::ok;
    case StreamEnd::damaged: return Status::damaged;
    case StreamEnd::followed_by_more: return Status::trailing_data;
    case StreamEnd::unreadable: return Status::read_error;
  }
  return Status::damaged;
}

}  // namespace

Result expand_file(ByteSource& in, ByteSink& out, std::FILE* console_out) {
  Result result;
  auto job = std::make_unique<ExpandJob>();
  ExpandState& s = job->state;
  BitReader bits(in);
  const auto finish = [&](Status status) {
    s.hand_over(out);
    bits.hand_back_unread();
    if (!out.flush() && status == Status::ok) status = Status::write_error;
    if (out.failed()) status = Status::write_error;
    result.status = status;
    result.plain_size = out.delivered();
    result.packed_size = in.consumed();
    return result;
  };

  Header header{};
  if (!in.read_block(header)) return finish(Status::read_error);
  s.plain_size = decode_header(header);
  if (s.plain_size == 0) return finish(status_of(check_nothing_follows(in)));

  Decoder decoder(job->models, bits);
  decoder.decode_start();
  job->models.model_reset();
  // A failed read stops the run at once, before anything decoded from the
  // bits that stand in for the missing ones is written.
  const auto damaged = [&] {
    return bits.bits_past_end() > MAX_BITS_PAST_END || in.failed();
  };
  const auto damage = [&] { return in.failed() ? Status::read_error : Status::damaged; };
  if (damaged()) return finish(damage());

  s.window_reset();
  Console console(console_out);

  while (s.bytes_out < s.plain_size) {
    const int symbol = decoder.decode_symbol();
    if (symbol < 256) {
      if (damaged()) return finish(damage());
      s.put(static_cast<std::uint8_t>(symbol));
    } else {
      const int length = symbol - 253;
      const int code = decoder.decode_distance();
      if (damaged() || s.bytes_out + static_cast<std::uint64_t>(length) > s.plain_size) {
        return finish(damage());
      }
      s.copy(static_cast<std::size_t>(code) + 1, length);
    }
    console.progress(s.bytes_out);
    s.keep_window(out);
    if (out.failed()) return finish(Status::write_error);
  }
  s.hand_over(out);
  const Status end =
      status_of(check_stream_end(bits, in, decoder.interval.closing_bit(), decoder.pending_bits));
  if (end != Status::ok) return finish(end);
  if (!out.flush()) return finish(Status::write_error);
  return finish(Status::ok);
}

}  // namespace vemto
