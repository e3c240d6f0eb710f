// SPDX-License-Identifier: MIT
// The JavaScript package as a command, for timing it beside the native
// program on the benchmark's inputs (js/ built first):
//
//   node bench/js_codec.mjs e|d INPUT OUTPUT
//
// It reads the whole input, packs or expands it with compress() or
// decompress(), and writes the result, as `vemto e|d` does for a file.
import { readFileSync, writeFileSync } from "node:fs";

import { compress, decompress } from "../js/dist/index.js";

const [command, input, output] = process.argv.slice(2);
if (!["e", "d"].includes(command) || !output) {
  console.error("usage: node bench/js_codec.mjs e|d INPUT OUTPUT");
  process.exit(2);
}
const bytes = readFileSync(input);
writeFileSync(output, await (command === "e" ? compress : decompress)(bytes));
