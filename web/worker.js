// SPDX-License-Identifier: MIT
// Packs or expands one file off the page's thread, so that the page stays
// responsive; tells the progress as it goes.
import { compress, decompress } from "../js/dist/index.js";

self.onmessage = async ({ data: { operation, file } }) => {
  const started = performance.now();
  let lastTold = 0;
  const onProgress = (done, total) => {
    const now = performance.now();
    if (done === total || now - lastTold > 50) {
      lastTold = now;
      self.postMessage({ kind: "progress", done, total });
    }
  };
  try {
    const input = new Uint8Array(await file.arrayBuffer());
    const output = await (operation === "pack" ? compress : decompress)(input, { onProgress });
    self.postMessage({ kind: "done", output, milliseconds: performance.now() - started, inputSize: input.length },
      [output.buffer]);
  } catch (error) {
    self.postMessage({ kind: "failed", status: error.status ?? "unknown_error", message: error.message });
  }
};
