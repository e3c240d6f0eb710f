// SPDX-License-Identifier: MIT
// A stream frees its packer or expander in the module however it ends:
// finished, cancelled on the readable side, aborted on the writable side,
// cancelled before it has started, failed on damaged input, on a chunk that
// is not bytes or on an upstream error. The module's exports are watched
// through WebAssembly.instantiate, wrapped before the package loads: every
// handle a test makes must be freed exactly once, and the module's memory must not
// grow over many abandoned runs.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

const live = new Set();
const doubleFrees = [];
let memory = null;

const instantiate = WebAssembly.instantiate;
WebAssembly.instantiate = async (...args) => {
  const { instance, module } = await instantiate(...args);
  const exports = { ...instance.exports };
  memory = exports.memory;
  for (const kind of ["packer", "expander"]) {
    const make = exports[`vemto_${kind}_new`];
    const free = exports[`vemto_${kind}_free`];
    exports[`vemto_${kind}_new`] = (...made) => {
      const handle = make(...made);
      if (handle) live.add(handle);
      return handle;
    };
    exports[`vemto_${kind}_free`] = (handle) => {
      if (!live.delete(handle)) doubleFrees.push(handle);
      free(handle);
    };
  }
  return { instance: { exports }, module };
};
const { compress, compressStream, decompressStream } = await import("vemto");

const plain = new Uint8Array(300_000).map((_, i) => (i * 7 + (i >> 9)) & 0xff);
const packed = await compress(plain);
const damaged = packed.slice();
damaged[40] ^= 0x5a;

const settle = (promise) => promise.then(() => "done", () => "failed");
const pause = () => new Promise((resolve) => setTimeout(resolve, 0));

// Feeds the first half of `input` and waits until some output came out, so
// that the run is in its middle.
async function midway(stream, input) {
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  writer.write(input.subarray(0, input.length >> 1)).catch(() => {});
  await reader.read().catch(() => {});
  return { writer, reader };
}

const ends = [
  ["run to its end", async (make, input) => {
    await settle(new Blob([input]).stream().pipeThrough(make()).pipeTo(new WritableStream()));
  }],
  ["readable side cancelled midway", async (make, input) => {
    const { reader } = await midway(make(), input);
    await reader.cancel(new Error("enough"));
  }],
  ["writable side aborted midway", async (make, input) => {
    const { writer } = await midway(make(), input);
    await writer.abort(new Error("gone"));
  }],
  ["cancelled before its start", async (make) => {
    await make().readable.cancel();
    await pause();
  }],
  ["upstream failing midway", async (make, input) => {
    const source = new ReadableStream({
      pull(controller) {
        controller.enqueue(input.subarray(0, 1000));
        controller.error(new Error("upstream failed"));
      },
    });
    await settle(source.pipeThrough(make()).pipeTo(new WritableStream()));
  }],
  ["a chunk that is not bytes", async (make, input) => {
    const source = new ReadableStream({
      start(controller) {
        controller.enqueue(input.subarray(0, 1000));
        controller.enqueue("not bytes");
        controller.close();
      },
    });
    await settle(source.pipeThrough(make()).pipeTo(new WritableStream()));
  }],
];

const directions = [
  ["compressStream", () => compressStream(plain.length), plain],
  ["decompressStream", () => decompressStream(), packed],
  ["decompressStream on damaged input", () => decompressStream(), damaged],
];

describe("a stream frees its handle exactly once", () => {
  for (const [direction, make, input] of directions) {
    for (const [end, run] of ends) {
      test(`${direction}, ${end}`, async () => {
        live.clear();
        doubleFrees.length = 0;
        await run(make, input);
        assert.equal(live.size, 0, "a handle was left in the module");
        assert.deepEqual(doubleFrees, [], "a handle was freed twice");
      });
    }
  }

  test("many cancelled and aborted runs leave the module's memory as it was", async () => {
    live.clear();
    const before = memory.buffer.byteLength;
    for (let i = 0; i < 40; ++i) {
      const { reader, writer } = await midway(i % 2 ? compressStream(plain.length) : decompressStream(),
                                              i % 2 ? plain : packed);
      await (i % 4 < 2 ? reader.cancel() : writer.abort());
    }
    assert.equal(memory.buffer.byteLength, before);
    assert.equal(live.size, 0);
  });
});
