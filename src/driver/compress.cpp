#include "driver/compress.hpp"

#include <memory>
#include <new>

#include "bitstream/bit_stream.hpp"
#include "coder/encoder.hpp"
#include "driver/encoder_tokens.hpp"
#include "driver/parallel_compress.hpp"

namespace vemto {

namespace {

// Everything one packing run needs, allocated once before the coding loop.
struct PackJob {
  Models models;
  CompressState state;
};

}  // namespace

Result compress_file(ByteSource& in, ByteSink& out, std::FILE* console_out, const PackOptions& options) {
  Result result;
  const auto finish = [&](Status status) {
    if (!out.flush() && status == Status::ok) status = Status::write_error;
    result.status = status;
    result.packed_size = out.delivered();
    return result;
  };

  const std::optional<std::uint64_t> measured = in.measure();
  if (!measured) return finish(Status::read_error);
  if (*measured > UINT32_MAX) return finish(Status::too_large);
  const auto plain_size = static_cast<std::uint32_t>(*measured);

  BitWriter bits(out);
  if (!out.write_block(encode_header(plain_size))) return finish(Status::write_error);
  bits.packed_size += HEADER_SIZE;
  if (plain_size == 0) {
    // Some files measure empty and yet hold bytes (those of /proc, say):
    // packing them under a zero header would lose them.
    return finish(check_input_ended(in));
  }

  std::unique_ptr<PackJob> job;
  try {
    job = std::make_unique<PackJob>();
  } catch (const std::bad_alloc&) {
    return finish(Status::out_of_memory);
  }
  job->models.model_reset();
  Encoder encoder(job->models, bits);
  EncoderTokens tokens{encoder, out};
  Console console(console_out);

  Status status = Status::ok;
  if (!code_input_on_threads(thread_count(options.threads, plain_size), job->state, in, plain_size, tokens,
                             console, status)) {
    status = code_input(job->state, in, plain_size, tokens, console);
  }
  result.plain_size = job->state.plain_size;
  if (status != Status::ok) return finish(status);

  encoder.encode_finish();
  if (!out.flush()) return finish(Status::write_error);
  return finish(Status::ok);
}

}  // namespace vemto
