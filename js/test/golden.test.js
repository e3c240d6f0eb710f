// SPDX-License-Identifier: MIT
// The WebAssembly build packs every input of the native golden test to the
// very bytes pinned there, and expands them back.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";

import { compress, decompress } from "vemto";
import { generators, goldenCases } from "./golden_inputs.js";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

test("the golden table is read whole, and every case has its input here", () => {
  const names = goldenCases().map(([name]) => name);
  assert.ok(names.includes("empty") && names.includes("mixed_1200k"), `read only ${names.join(", ")}`);
  assert.deepEqual(names.filter((name) => !(name in generators)), []);
  assert.deepEqual(Object.keys(generators).filter((name) => !names.includes(name)), []);
});

test("packed bytes equal the native golden digests", async (t) => {
  for (const [name, digest] of goldenCases()) {
    await t.test(name, async () => {
      const plain = generators[name]();
      const packed = await compress(plain);
      assert.equal(sha256(packed), digest, `packed ${name}: ${packed.length} bytes`);
      assert.ok(Buffer.from(await decompress(packed)).equals(plain), `${name} did not expand back`);
    });
  }
});
