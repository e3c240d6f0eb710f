// SPDX-License-Identifier: MIT
// Compiled, not run, by types.test.js: the declarations accept what the
// package takes and give what it returns.
import { VemtoError, compress, compressStream, decompress, decompressStream, version } from "vemto";
import type { Options, VemtoStatus } from "vemto";

const options: Options = { onProgress: (done: number, total: number) => void (done / total) };
const packed: Promise<Uint8Array> = compress(new Uint8Array(3), options);
const fromBuffer: Promise<Uint8Array> = decompress(new ArrayBuffer(8));
const packing: TransformStream<Uint8Array | ArrayBuffer | ArrayBufferView, Uint8Array> = compressStream(3);
const expanding = new Blob([]).stream().pipeThrough(decompressStream({}));
const text: Promise<string> = version();

function statusOf(error: unknown): VemtoStatus | undefined {
  return error instanceof VemtoError ? error.status : undefined;
}

export { packed, fromBuffer, packing, expanding, text, statusOf };
