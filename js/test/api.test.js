// SPDX-License-Identifier: MIT
// The package as its users call it: whole buffers and streams cut into
// random pieces give the same bytes, every failure is a VemtoError with the
// library's status, a header's claim costs no memory, and progress is told.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { VemtoError, compress, compressStream, decompress, decompressStream, version } from "vemto";
import { generators } from "./golden_inputs.js";

// A fixed generator for the cut points, so a failure can be run again.
function pieces(bytes, seed, largest) {
  let state = seed;
  const random = () => {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    return state / 2 ** 32;
  };
  const parts = [];
  for (let at = 0; at < bytes.length;) {
    const size = Math.min(bytes.length - at, Math.floor(random() * largest));
    parts.push(bytes.subarray(at, at + size));
    at += size;
  }
  return parts;
}

async function throughStream(parts, transform) {
  const source = new ReadableStream({
    start(controller) {
      for (const part of parts) controller.enqueue(part);
      controller.close();
    },
  });
  const chunks = [];
  for await (const chunk of source.pipeThrough(transform)) chunks.push(chunk);
  return Buffer.concat(chunks);
}

const rejectsWith = (promise, status) =>
  assert.rejects(promise, (error) => {
    assert.ok(error instanceof VemtoError, `not a VemtoError: ${error}`);
    assert.equal(error.name, "VemtoError");
    assert.equal(error.status, status);
    return true;
  });

const text = generators.mixed_1200k().subarray(0, 400_000);

describe("round trips", () => {
  test("streams fed random pieces give the bytes of the whole-buffer calls", async () => {
    // Pieces of a byte or two on a shorter input: each piece costs a turn
    // of the stream, whatever its size.
    for (const [seed, largest, input] of [[1, 3, text.subarray(0, 20_000)], [2, 700, text], [3, 70_000, text],
                                          [4, 300_000, text]]) {
      const packed = await compress(input);
      const plainParts = pieces(input, seed, largest);
      const streamed = await throughStream(plainParts, compressStream(input.length));
      assert.ok(streamed.equals(packed), `packing in pieces of up to ${largest} bytes`);
      const back = await throughStream(pieces(packed, seed + 10, largest), decompressStream());
      assert.ok(back.equals(input), `expanding in pieces of up to ${largest} bytes`);
    }
  });

  test("an ArrayBuffer, a view into a larger buffer and a Buffer are taken as their bytes", async () => {
    const plain = text.subarray(1000, 5000);
    const packed = await compress(plain);
    const inside = new Uint8Array(plain.length + 20);
    inside.set(plain, 7);
    for (const input of [plain.slice().buffer, new DataView(inside.buffer, 7, plain.length), Buffer.from(plain)]) {
      assert.deepEqual(await compress(input), packed);
    }
    assert.deepEqual(await decompress(packed.slice().buffer), plain);
    assert.ok((await compress(new Uint8Array(0))).every((byte) => byte === 0));
  });

  test("the version is the library's", async () => {
    assert.match(await version(), /^\d+\.\d+\.\d+$/);
  });
});

describe("failures", () => {
  const packedPromise = compress(text.subarray(0, 50_000));

  test("damaged, cut, short and extended packed files reject with the library's status and text", async () => {
    const packed = await packedPromise;
    const damaged = packed.slice();
    damaged[4] ^= 0xff;
    damaged[100] ^= 0x55;
    const cases = [
      ["damaged", damaged, "Damaged Packed File"],
      ["damaged", packed.subarray(0, packed.length - 40), "Damaged Packed File"],
      ["read_error", packed.subarray(0, 3), "Read Error"],
      ["trailing_data", Buffer.concat([packed, Buffer.from("more")]), "Trailing Data After Packed File"],
    ];
    for (const [status, input, message] of cases) {
      await rejectsWith(decompress(input), status);
      await assert.rejects(decompress(input), { message });
      await rejectsWith(throughStream(pieces(input, 5, 999), decompressStream()), status);
    }
  });

  test("a packing stream fed other than the size it was told is input_changed", async () => {
    const plain = text.subarray(0, 10_000);
    await rejectsWith(throughStream([plain], compressStream(plain.length + 1)), "input_changed");
    await rejectsWith(throughStream([plain], compressStream(plain.length - 1)), "input_changed");
    await rejectsWith(throughStream([plain], compressStream(-1)), "invalid_argument");
    await rejectsWith(throughStream([], compressStream(2 ** 32)), "too_large");
  });

  test("what is not bytes is invalid_argument", async () => {
    for (const input of ["text", 42, null, [1, 2, 3]]) await rejectsWith(compress(input), "invalid_argument");
    await rejectsWith(throughStream(["text"], decompressStream()), "invalid_argument");
  });

  test("a header that claims 4 GiB costs no memory: the missing bytes are damage", async () => {
    const packed = await packedPromise;
    const claim = packed.slice(0, 200);
    claim.set([0xff, 0xff, 0xff, 0xff], 0);
    const before = process.memoryUsage().arrayBuffers;
    await rejectsWith(decompress(claim), "damaged");
    await rejectsWith(throughStream([claim], decompressStream()), "damaged");
    const grown = process.memoryUsage().arrayBuffers - before;
    assert.ok(grown < 16 * 2 ** 20, `memory grew by ${grown} bytes`);
  });
});

describe("progress", () => {
  test("each direction tells the bytes done, rising to the total", async () => {
    const packed = await compress(text);
    for (const [name, run] of [
      ["compress", (onProgress) => compress(text, { onProgress })],
      ["decompress", (onProgress) => decompress(packed, { onProgress })],
      ["compressStream", (onProgress) => throughStream(pieces(text, 9, 5000), compressStream(text.length, { onProgress }))],
      ["decompressStream", (onProgress) => throughStream(pieces(packed, 9, 5000), decompressStream({ onProgress }))],
    ]) {
      const calls = [];
      await run((done, total) => calls.push([done, total]));
      // The library's points: the first step, then each multiple of 1024.
      assert.ok(calls.length >= Math.floor(text.length / 1024), `${name}: ${calls.length} calls`);
      assert.ok(calls.every(([, total]) => total === text.length), `${name}: totals`);
      assert.ok(calls.every(([done], i) => i === 0 || done > calls[i - 1][0]), `${name}: not rising`);
      assert.equal(calls.at(-1)[0], text.length, `${name}: last call`);
    }
  });

  test("a progress function that throws rejects the call with its error, and the next call works", async () => {
    const plain = text.subarray(0, 20_000);
    const stop = new Error("stop here");
    let calls = 0;
    const onProgress = () => {
      ++calls;
      throw stop;
    };
    await assert.rejects(compress(plain, { onProgress }), stop);
    assert.equal(calls, 1, "called again after it threw");
    assert.deepEqual(await decompress(await compress(plain)), plain);
  });
});
