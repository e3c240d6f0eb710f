// SPDX-License-Identifier: MIT
// The README's JavaScript example is examples/round_trip.mjs word for word,
// and it runs as shown.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const example = fileURLToPath(new URL("../examples/round_trip.mjs", import.meta.url));

test("the README shows the example as it stands, and it runs", () => {
  const readme = readFileSync(new URL("../../README.md", import.meta.url), "utf8");
  assert.ok(readme.includes("```js\n" + readFileSync(example, "utf8") + "```\n"),
    "README.md does not show js/examples/round_trip.mjs; copy the file into its code block");
  const output = execFileSync(process.execPath, [example], { encoding: "utf8" });
  assert.match(output, /^3000 bytes packed to \d+, back to 3000$/m);
  assert.match(output, /^streamed back to 3000 bytes$/m);
  assert.match(output, /^damaged: Damaged Packed File$/m);
  assert.match(output, /^3000 of 3000$/m);
});
