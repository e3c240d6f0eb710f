// SPDX-License-Identifier: MIT
// vemto for JavaScript: the codec's WebAssembly build behind promises and
// WHATWG streams. The same module runs in browsers, in workers and in
// Node 18 or later; it uses no Node-only API.
import wasmBase64 from "./vemto_wasm.js";

// The library's outcomes by number (those of vemto.h), as status names.
const STATUS_NAMES = new Map([
  [0, "ok"],
  [1, "read_error"],
  [2, "write_error"],
  [3, "damaged"],
  [4, "input_changed"],
  [5, "too_large"],
  [6, "out_of_memory"],
  [7, "trailing_data"],
  [8, "temporary_write_error"],
  [64, "output_too_small"],
  [65, "invalid_argument"],
  [127, "unknown_error"],
]);
const OK = 0;
const OUTPUT_TOO_SMALL = 64;
const INVALID_ARGUMENT = 65;
const OUT_OF_MEMORY = 6;
const UNKNOWN_ERROR = 127;

// Bytes handed to the module per call, and room for its output.
const PIECE = 1 << 16;

/** A failure of the codec: `status` is the library's status name. */
export class VemtoError extends Error {
  constructor(status, message) {
    super(message);
    this.name = "VemtoError";
    this.status = status;
  }
}

let loading = null;
// Progress functions of the running handles, by tag.
const listeners = new Map();
let nextTag = 1;

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function load() {
  loading ??= WebAssembly.instantiate(decodeBase64(wasmBase64), {
    vemto: {
      progress(tag, done, total) {
        listeners.get(tag)?.(done, total);
      },
    },
  }).then(({ instance }) => {
    instance.exports._initialize();
    return instance.exports;
  });
  return loading;
}

function cString(exports, pointer) {
  const memory = new Uint8Array(exports.memory.buffer);
  let end = pointer;
  while (memory[end] !== 0) ++end;
  return new TextDecoder().decode(memory.subarray(pointer, end));
}

function failure(exports, code) {
  return new VemtoError(STATUS_NAMES.get(code) ?? "unknown_error", cString(exports, exports.vemto_status_message(code)));
}

function bytesOf(exports, data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const error = failure(exports, INVALID_ARGUMENT);
  error.message += ": expected a Uint8Array, an ArrayBuffer or another view of bytes";
  throw error;
}

// One run of a packer or an expander: its handle and its buffers in the
// module's memory, fed from JavaScript and emptied into `emit`.
class Run {
  constructor(exports, packing, plainSize, onProgress) {
    this.exports = exports;
    this.prefix = packing ? "vemto_packer_" : "vemto_expander_";
    this.tag = 0;
    this.progressError = null;
    if (onProgress) {
      this.tag = nextTag++;
      this.onProgress = onProgress;
      this.told = [0, 0];
      listeners.set(this.tag, (done, total) => {
        if (this.progressError !== null) return;
        this.told = [done, total];
        try {
          onProgress(done, total);
        } catch (error) {
          // Held until the call returns: nothing is thrown through the codec.
          this.progressError = error;
        }
      });
    }
    this.input = exports.vemto_alloc(PIECE);
    this.output = exports.vemto_alloc(PIECE);
    this.sizes = exports.vemto_alloc(8);
    this.handle = packing ? exports.vemto_packer_new(plainSize, this.tag) : exports.vemto_expander_new(this.tag);
    if (!this.input || !this.output || !this.sizes || !this.handle) {
      this.close();
      throw failure(exports, OUT_OF_MEMORY);
    }
  }

  // Ends a call: the progress function's exception, or the status's failure,
  // closes the run and is thrown.
  check(code) {
    if (this.progressError !== null) {
      const error = this.progressError;
      this.close();
      throw error;
    }
    if (code !== OK && code !== OUTPUT_TOO_SMALL) {
      const error = failure(this.exports, code);
      this.close();
      throw error;
    }
  }

  // Output bytes the last call wrote, copied out of the module's memory.
  produced() {
    const count = new Uint32Array(this.exports.memory.buffer, this.sizes + 4, 1)[0];
    return new Uint8Array(this.exports.memory.buffer, this.output, count).slice();
  }

  feed(bytes, emit) {
    const feed = this.exports[this.prefix + "feed"];
    let offset = 0;
    for (;;) {
      const count = Math.min(PIECE, bytes.length - offset);
      new Uint8Array(this.exports.memory.buffer, this.input, count).set(bytes.subarray(offset, offset + count));
      const code = feed(this.handle, this.input, count, this.sizes, this.output, PIECE, this.sizes + 4);
      this.check(code);
      const consumed = new Uint32Array(this.exports.memory.buffer, this.sizes, 1)[0];
      const out = this.produced();
      if (out.length > 0) emit(out);
      offset += consumed;
      // Done with this piece once it is taken and the output had room left.
      if (offset >= bytes.length && out.length < PIECE) return;
      if (consumed === 0 && out.length === 0) {
        this.close();
        throw failure(this.exports, UNKNOWN_ERROR);
      }
    }
  }

  finish(emit) {
    const finish = this.exports[this.prefix + "finish"];
    for (;;) {
      const code = finish(this.handle, this.output, PIECE, this.sizes + 4);
      this.check(code);
      const out = this.produced();
      if (out.length > 0) emit(out);
      if (code === OK) {
        // The library tells the count at its own points; the last one told
        // here is always the whole.
        const [done, total] = this.tag ? this.told : [0, 0];
        this.close();
        if (done < total) this.onProgress(total, total);
        return;
      }
    }
  }

  close() {
    const exports = this.exports;
    if (this.handle) exports[this.prefix + "free"](this.handle);
    for (const pointer of [this.input, this.output, this.sizes]) if (pointer) exports.vemto_free(pointer);
    this.handle = this.input = this.output = this.sizes = 0;
    if (this.tag) listeners.delete(this.tag);
    this.tag = 0;
  }
}

function joined(parts) {
  let size = 0;
  for (const part of parts) size += part.length;
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

async function whole(packing, data, options = {}) {
  const exports = await load();
  const bytes = bytesOf(exports, data);
  const parts = [];
  const emit = (part) => parts.push(part);
  const run = new Run(exports, packing, bytes.length, options.onProgress);
  for (let offset = 0; offset < bytes.length; offset += PIECE) run.feed(bytes.subarray(offset, offset + PIECE), emit);
  run.finish(emit);
  return joined(parts);
}

/**
 * Packs `data` into a packed file; the same bytes as `vemto e` writes.
 * options.onProgress(done, total) is called as the plain bytes are read.
 */
export function compress(data, options) {
  return whole(true, data, options);
}

/**
 * Expands a packed file. Memory grows with the bytes actually expanded,
 * never with the size the header claims.
 */
export function decompress(data, options) {
  return whole(false, data, options);
}

// A stream's run is closed, its handle and buffers freed, on every way the
// stream can end: finished (flush), failed (a throw from a call, which also
// errors the stream), cancelled on the readable side or aborted on the
// writable side (the transformer's cancel), and cancelled before its start
// has made the run, which then makes none. Run.close() frees once however
// often it is called.
function stream(packing, plainSize, options = {}) {
  let run = null;
  let exports = null;
  let cancelled = false;
  const guarded = (work) => {
    try {
      work();
    } catch (error) {
      run?.close();
      throw error;
    }
  };
  return new TransformStream({
    async start() {
      exports = await load();
      if (cancelled) return;
      if (packing && !(Number.isInteger(plainSize) && plainSize >= 0)) {
        const error = failure(exports, INVALID_ARGUMENT);
        error.message += ": compressStream needs the plain size, a whole number of bytes";
        throw error;
      }
      run = new Run(exports, packing, packing ? plainSize : 0, options.onProgress);
    },
    transform(chunk, controller) {
      guarded(() => run.feed(bytesOf(exports, chunk), (part) => controller.enqueue(part)));
    },
    flush(controller) {
      guarded(() => run.finish((part) => controller.enqueue(part)));
    },
    cancel() {
      cancelled = true;
      run?.close();
    },
  });
}

/**
 * A TransformStream of plain bytes into a packed file of `plainSize` plain
 * bytes (the header holds the size, so it is told first). Fed fewer or more
 * bytes, it fails with VemtoError "input_changed".
 */
export function compressStream(plainSize, options) {
  return stream(true, plainSize, options);
}

/** A TransformStream of a packed file into its plain bytes. */
export function decompressStream(options) {
  return stream(false, 0, options);
}

/** The version of the codec in the module, "major.minor.patch". */
export async function version() {
  const exports = await load();
  return cString(exports, exports.vemto_version_string());
}
