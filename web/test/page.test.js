// SPDX-License-Identifier: MIT
// The page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, with the page served from 127.0.0.1 by web/serve.mjs as
// the README starts it. A file is chosen
// from the keyboard, packed, and its download compared with what the native
// program writes; the download is expanded back to the file; a damaged
// file shows the library's error; nothing is sent anywhere; and the page
// fits a phone-sized window, of which a screenshot is kept.
//
// Settings: CHROMIUM (the browser; else chromium on PATH), VEMTO_BINARY (the
// native program; else build/default/vemto), VEMTO_SCREENSHOT_DIR (where the
// screenshots go; else build/web).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { delimiter, join, resolve, sep } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import puppeteer from "puppeteer-core";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));

function findOnPath(names) {
  for (const folder of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of names) {
      const candidate = join(folder, name);
      if (folder && existsSync(candidate) && statSync(candidate).isFile()) return candidate;
    }
  }
  return null;
}

const chromium = process.env.CHROMIUM || findOnPath(["chromium", "chromium-browser"]);
const nativeBinary = process.env.VEMTO_BINARY || join(root, "build", "default", "vemto");
const shots = resolve(process.env.VEMTO_SCREENSHOT_DIR || join(root, "build", "web"));

let server;
let address;
let browser;
let page;
let work;
const requests = [];

before(async () => {
  assert.ok(chromium, "no chromium on PATH; set CHROMIUM to the browser");
  assert.ok(existsSync(nativeBinary), `no native vemto at ${nativeBinary}; set VEMTO_BINARY`);
  assert.ok(existsSync(join(root, "js", "dist", "index.js")), "js/dist is not built: run npm run build in js/");
  work = mkdtempSync(join(tmpdir(), "vemto-page-"));
  mkdirSync(join(work, "downloads"));
  // The README's command, on a free port: it prints the page's address.
  server = spawn(process.execPath, [join(root, "web", "serve.mjs"), "0"], { stdio: ["ignore", "pipe", "inherit"] });
  address = await new Promise((found, failed) => {
    server.stdout.once("data", (line) => found(String(line).trim()));
    server.once("exit", (code) => failed(new Error(`web/serve.mjs ended with status ${code}`)));
  });
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/web\/$/);
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${join(work, "profile")}`];
  // Chromium's sandbox cannot run as root; anyone else keeps it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium, ignoreDefaultArgs: true, pipe: true, args });
  page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844 });
  page.on("request", (request) => requests.push([request.method(), request.url()]));
  const session = await page.createCDPSession();
  await session.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: join(work, "downloads") });
  const response = await page.goto(address, { waitUntil: "load" });
  assert.equal(response.status(), 200, "the page was not served");
});

after(async () => {
  await browser?.close();
  server?.kill();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Chooses `path` through the file dialog, opened from the keyboard: Tab to
// the drop zone, Enter.
async function chooseFromKeyboard(path) {
  await page.evaluate(() => document.activeElement?.blur());
  await page.focus("body");
  let focused = "";
  for (let i = 0; i < 5 && focused !== "drop"; ++i) {
    await page.keyboard.press("Tab");
    focused = await page.evaluate(() => document.activeElement?.id ?? "");
  }
  assert.equal(focused, "drop", "Tab does not reach the drop zone");
  // The dialog is intercepted from the waiting call on; a round trip to
  // the page makes sure that has reached it before the key does.
  const chooserShown = page.waitForFileChooser({ timeout: 10_000 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));
  await page.keyboard.press("Enter");
  const chooser = await chooserShown;
  await chooser.accept([path]);
  await page.waitForFunction((name) => document.getElementById("chosen").textContent.startsWith(name), {},
    path.split(sep).at(-1));
}

// Runs `button` (pack or expand) and waits for the result or the error.
async function run(button) {
  await page.click(`#${button}`);
  await page.waitForFunction(
    () => !document.getElementById("result").hidden || document.getElementById("error").textContent !== "",
    { timeout: 60_000 });
}

// Downloads the result through its link, as a user would, and returns the
// bytes of the file the browser saved.
async function downloadResult() {
  const name = await page.$eval("#download", (link) => link.download);
  const target = join(work, "downloads", name);
  rmSync(target, { force: true });
  await page.click("#download");
  for (let i = 0; i < 200; ++i) {
    const partial = readdirSync(join(work, "downloads")).some((entry) => entry.endsWith(".crdownload"));
    if (existsSync(target) && !partial) return [name, readFileSync(target)];
    await new Promise((wait) => setTimeout(wait, 50));
  }
  assert.fail(`the browser saved no ${name}`);
}

const text = (selector) => page.$eval(selector, (element) => element.textContent);

test("a file packs to the native bytes, expands back, and damage shows the error", async () => {
  const plain = Buffer.concat([readFileSync(join(root, "README.md")), readFileSync(nativeBinary).subarray(0, 200_000)]);
  const plainPath = join(work, "notes.txt");
  writeFileSync(plainPath, plain);
  execFileSync(nativeBinary, ["e", plainPath, join(work, "native.vem")], { stdio: "ignore" });
  const native = readFileSync(join(work, "native.vem"));

  await chooseFromKeyboard(plainPath);
  await run("pack");
  assert.equal(await text("#error"), "");
  const [packedName, packed] = await downloadResult();
  assert.equal(packedName, "notes.txt.vem");
  assert.ok(packed.equals(native), `the page packed ${packed.length} bytes, vemto e ${native.length}`);
  assert.match(await text("#size-in"), new RegExp(`\\(${plain.length.toLocaleString("en")} bytes\\)`));
  assert.match(await text("#size-out"), new RegExp(`${native.length.toLocaleString("en")} bytes`));
  assert.match(await text("#time"), /^\d+\.\d{3} s$/);
  assert.equal(await page.$eval("#progress", (bar) => bar.value / bar.max), 1);
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "page-packed.png"), fullPage: true });

  const packedPath = join(work, "downloaded.vem");
  writeFileSync(packedPath, packed);
  await chooseFromKeyboard(packedPath);
  await run("expand");
  const [plainName, back] = await downloadResult();
  assert.equal(plainName, "downloaded");
  assert.ok(back.equals(plain), "the page did not expand the file back");

  const damagedPath = join(work, "damaged.vem");
  writeFileSync(damagedPath, packed.subarray(0, packed.length >> 1));
  await chooseFromKeyboard(damagedPath);
  await run("expand");
  assert.equal(await text("#error"), "Could not expand damaged.vem: Damaged Packed File.");
  assert.ok(await page.$eval("#result", (section) => section.hidden), "a result is offered for a damaged file");
  await page.screenshot({ path: join(shots, "page-damaged.png"), fullPage: true });
});

test("a file dropped on the drop zone is the one packed", async () => {
  await page.evaluate(() => {
    const file = new File([new TextEncoder().encode("dropped ".repeat(500))], "dropped.txt");
    const transfer = new DataTransfer();
    transfer.items.add(file);
    const zone = document.getElementById("drop");
    for (const type of ["dragenter", "dragover", "drop"]) {
      zone.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  });
  assert.equal(await text("#chosen"), "dropped.txt, 3.9 KiB (4,000 bytes)");
  await run("pack");
  const [name, packed] = await downloadResult();
  assert.equal(name, "dropped.txt.vem");
  const plainPath = join(work, "dropped.txt");
  writeFileSync(plainPath, "dropped ".repeat(500));
  execFileSync(nativeBinary, ["e", plainPath, join(work, "dropped-native.vem")], { stdio: "ignore" });
  assert.ok(packed.equals(readFileSync(join(work, "dropped-native.vem"))));
});

test("the page says nothing leaves the machine, sends nothing, and fits a phone's width", async () => {
  assert.match(await text("#privacy"), /Nothing leaves this machine\./);
  const origin = new URL(address).origin + "/";
  const elsewhere = requests.filter(([method, url]) => method !== "GET" || !(url.startsWith(origin) || url.startsWith("blob:")));
  assert.deepEqual(elsewhere, []);
  const [scrollWidth, width] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  assert.ok(scrollWidth <= width, `the page is ${scrollWidth} px wide in a ${width} px window`);
});
