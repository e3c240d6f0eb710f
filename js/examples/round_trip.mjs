// SPDX-License-Identifier: MIT
// Packs bytes with the vemto package, expands them whole and as a stream,
// and shows the error for damaged data.
import { compress, decompress, decompressStream, VemtoError } from "vemto";

const plain = new TextEncoder().encode("The same bytes in every host. ".repeat(100));
const packed = await compress(plain, { onProgress: (done, total) => console.log(`${done} of ${total}`) });
const back = await decompress(packed);
console.log(`${plain.length} bytes packed to ${packed.length}, back to ${back.length}`);

// Streams, as from a file in a browser: blob.stream().pipeThrough(decompressStream())
const expanded = await new Response(new Blob([packed]).stream().pipeThrough(decompressStream())).arrayBuffer();
console.log(`streamed back to ${expanded.byteLength} bytes`);

try {
  await decompress(packed.subarray(0, 20));
} catch (error) {
  if (!(error instanceof VemtoError)) throw error;
  console.log(`${error.status}: ${error.message}`); // damaged: Damaged Packed File
}
