// SPDX-License-Identifier: MIT
// The inputs of the native golden test (tests/golden_test.cpp), generated
// the same way byte for byte, and its digests of their packed files read
// from that file, which stays their one home.
import { readFileSync } from "node:fs";

const MASK = (1n << 64n) - 1n;

// The golden test's fixed 64-bit generator.
class Generator {
  constructor(seed) {
    this.state = (BigInt(seed) * 0x9e3779b97f4a7c15n + 1n) & MASK;
  }
  next() {
    let s = this.state;
    s ^= (s << 13n) & MASK;
    s ^= s >> 7n;
    s ^= (s << 17n) & MASK;
    this.state = s;
    return s;
  }
  below(bound) {
    return Number(this.next() % BigInt(bound));
  }
}

class Bytes {
  constructor() {
    this.bytes = new Uint8Array(1024);
    this.size = 0;
  }
  push(...values) {
    if (this.size + values.length > this.bytes.length) {
      const bigger = new Uint8Array(Math.max(this.bytes.length * 2, this.size + values.length));
      bigger.set(this.bytes.subarray(0, this.size));
      this.bytes = bigger;
    }
    for (const value of values) this.bytes[this.size++] = value & 0xff;
  }
  text(string) {
    for (let i = 0; i < string.length; ++i) this.push(string.charCodeAt(i));
  }
  cut(size) {
    return this.bytes.slice(0, size);
  }
}

function randomInput(size, seed) {
  const gen = new Generator(seed);
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; ++i) bytes[i] = Number(gen.next() >> 56n);
  return bytes;
}

function textInput(size, seed) {
  const gen = new Generator(seed);
  const words = [];
  for (let i = 0; i < 300; ++i) {
    let word = "";
    const letters = 1 + gen.below(9);
    for (let j = 0; j < letters; ++j) word += String.fromCharCode(97 + gen.below(26));
    words.push(word);
  }
  const out = new Bytes();
  let column = 0;
  let sentenceStart = true;
  while (out.size < size) {
    const first = gen.below(300);
    let word = words[Math.floor((first * gen.below(300)) / 300)];
    if (sentenceStart) word = word[0].toUpperCase() + word.slice(1);
    sentenceStart = false;
    const mark = gen.below(20);
    if (mark === 0) {
      word += ".";
      sentenceStart = true;
    } else if (mark === 1) {
      word += ",";
    }
    if (column + word.length > 72) {
      out.push(10);
      column = 0;
    } else if (column > 0) {
      out.push(32);
      ++column;
    }
    out.text(word);
    column += word.length;
  }
  return out.cut(size);
}

function runsInput(size, seed) {
  const gen = new Generator(seed);
  const out = new Bytes();
  while (out.size < size) {
    const byte = [0, 32, 97, 255][gen.below(4)];
    const length = 1 + gen.below(gen.below(2) ? 8 : 400);
    for (let i = 0; i < length; ++i) out.push(byte);
  }
  return out.cut(size);
}

function repeatedBlockInput(block, copies, seed) {
  const first = randomInput(block, seed);
  const gen = new Generator(seed + 1);
  const bytes = new Uint8Array(block * copies);
  for (let i = 0; i < copies; ++i) {
    const copy = first.slice();
    for (let j = 0; j < 3; ++j) copy[gen.below(block)] ^= 0x5a;
    bytes.set(copy, i * block);
  }
  return bytes;
}

function recordsInput(size, seed) {
  const gen = new Generator(seed);
  const out = new Bytes();
  for (let counter = 0; out.size < size; counter = (counter + 1 + gen.below(3)) >>> 0) {
    out.push(counter, counter >>> 8, counter >>> 16, counter >>> 24);
    const field = gen.below(1000);
    out.push(field, field >>> 8, field >>> 16, field >>> 24);
    out.text("REC\0tag!");
  }
  return out.cut(size);
}

function countersInput(size, width, start) {
  const out = new Bytes();
  for (let counter = BigInt(start); out.size < size; ++counter) {
    for (let i = width - 1; i >= 0; --i) out.push(Number((counter >> BigInt(8 * i)) & 0xffn));
  }
  return out.cut(size);
}

function tagCounterInput(size) {
  const out = new Bytes();
  for (let counter = 0; out.size < size; ++counter) out.push(84, 103, counter >>> 8, counter);
  return out.cut(size);
}

function sortedLinesInput(size, seed) {
  const gen = new Generator(seed);
  const out = new Bytes();
  for (let line = 0; out.size < size; line += 1 + gen.below(4)) {
    out.text(`key${1000000 + line} value ${gen.below(50)}\n`);
  }
  return out.cut(size);
}

function concat(...parts) {
  const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

const filled = (size, byte) => new Uint8Array(size).fill(byte);
const ascii = (text) => new TextEncoder().encode(text);

export const generators = {
  empty: () => new Uint8Array(0),
  one_byte: () => ascii("A"),
  text_60: () => textInput(60, 1),
  text_61: () => textInput(61, 2),
  spaces_120: () => filled(120, 32),
  spaces_59_then_byte: () => concat(filled(59, 32), ascii("x")),
  text_4035: () => textInput(4035, 3),
  text_4036: () => textInput(4036, 4),
  text_4037: () => textInput(4037, 5),
  text_4096: () => textInput(4096, 6),
  text_4097: () => textInput(4097, 7),
  text_4155: () => textInput(4155, 8),
  random_4036: () => randomInput(4036, 9),
  random_4096: () => randomInput(4096, 10),
  text_300k: () => textInput(300000, 11),
  runs_200k: () => runsInput(200000, 12),
  zeros_100k: () => filled(100000, 0),
  random_150k: () => randomInput(150000, 13),
  records_200k: () => recordsInput(200000, 14),
  block_5000_repeated: () => repeatedBlockInput(5000, 40, 15),
  block_4036_repeated: () => repeatedBlockInput(4036, 30, 16),
  block_4037_repeated: () => repeatedBlockInput(4037, 30, 17),
  block_60_repeated: () => repeatedBlockInput(60, 2000, 18),
  counters32_300k: () => countersInput(300000, 4, 0),
  counters32_from_16M_300k: () => countersInput(300000, 4, 0x00ffff00),
  counters64_300k: () => countersInput(300000, 8, 0x0123456789),
  counters16_200k: () => countersInput(200000, 2, 0),
  tag_counter_300k: () => tagCounterInput(300000),
  sorted_lines_300k: () => sortedLinesInput(300000, 19),
  mixed_1200k: () => {
    const parts = [];
    for (let i = 0; i < 12; ++i) {
      parts.push(textInput(60000, 100 + i), recordsInput(20000, 200 + i), runsInput(10000, 300 + i),
        randomInput(10000, 400 + i));
    }
    return concat(...parts);
  },
};

// [name, SHA-256 of the packed file] for every case of the native golden
// test, in its order.
export function goldenCases() {
  const source = readFileSync(new URL("../../tests/golden_test.cpp", import.meta.url), "utf8");
  const start = source.indexOf("golden_cases()");
  const table = source.slice(start, source.indexOf("return cases;", start));
  return [...table.matchAll(/\{"(\w+)",[\s\S]*?"([0-9a-f]{64})"/g)].map((match) => [match[1], match[2]]);
}
