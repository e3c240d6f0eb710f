// SPDX-License-Identifier: MIT
// The TypeScript declarations compile against a use of every export
// (test/types/usage.ts), strictly, and reject a wrong one.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
const config = fileURLToPath(new URL("types/tsconfig.json", import.meta.url));
const compile = (project) => execFileSync(process.execPath, [tsc, "-p", project], { encoding: "utf8", stdio: "pipe" });

test("the declarations type a use of every export", () => {
  compile(config);
});

test("the declarations refuse a string for bytes and a number for a status", () => {
  const folder = mkdtempSync(join(fileURLToPath(new URL("types/", import.meta.url)), "wrong-"));
  try {
    writeFileSync(join(folder, "wrong.ts"),
      'import { compress, VemtoError } from "vemto";\n' +
      'compress("text");\n' +
      'const status: number = (null as unknown as VemtoError).status;\n');
    writeFileSync(join(folder, "tsconfig.json"),
      JSON.stringify({ extends: "../tsconfig.json", files: ["wrong.ts"] }));
    assert.throws(() => compile(join(folder, "tsconfig.json")), (error) => {
      assert.match(error.stdout, /wrong\.ts\(2,\d+\): error TS2345/);
      assert.match(error.stdout, /wrong\.ts\(3,\d+\): error TS2322/);
      return true;
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
