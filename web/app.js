// SPDX-License-Identifier: MIT
// The page: a file chosen or dropped, packed or expanded in a worker, and a
// link to download the result.
const $ = (id) => document.getElementById(id);
const drop = $("drop");
const input = $("file");
const packButton = $("pack");
const expandButton = $("expand");
const progress = $("progress");
const status = $("status");
const error = $("error");
const result = $("result");
const download = $("download");

const SUFFIX = ".vem";
let file = null;
let worker = null;
let downloadUrl = null;

const units = ["bytes", "KiB", "MiB", "GiB"];
function describeSize(bytes) {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  const exact = `${bytes.toLocaleString("en")} bytes`;
  return unit === 0 ? exact : `${value.toFixed(1)} ${units[unit]} (${exact})`;
}

function choose(chosen) {
  if (!chosen) return;
  file = chosen;
  $("chosen").textContent = `${file.name}, ${describeSize(file.size)}`;
  packButton.disabled = expandButton.disabled = false;
  error.textContent = status.textContent = "";
  progress.value = 0;
  result.hidden = true;
  // The likelier direction first.
  (file.name.endsWith(SUFFIX) ? expandButton : packButton).focus();
}

function outputName(operation) {
  if (operation === "pack") return file.name + SUFFIX;
  return file.name.endsWith(SUFFIX) && file.name.length > SUFFIX.length ? file.name.slice(0, -SUFFIX.length) : file.name + ".out";
}

function run(operation) {
  if (!file || worker) return;
  const name = outputName(operation);
  packButton.disabled = expandButton.disabled = true;
  error.textContent = "";
  result.hidden = true;
  progress.value = 0;
  status.textContent = operation === "pack" ? `Packing ${file.name}…` : `Expanding ${file.name}…`;
  worker = new Worker(new URL("worker.js", import.meta.url), { type: "module" });
  worker.onmessage = ({ data }) => {
    if (data.kind === "progress") {
      progress.max = data.total || 1;
      progress.value = data.done;
      return;
    }
    worker.terminate();
    worker = null;
    packButton.disabled = expandButton.disabled = false;
    if (data.kind === "failed") {
      status.textContent = "";
      error.textContent = `Could not ${operation} ${file.name}: ${data.message}.`;
      progress.value = 0;
      return;
    }
    progress.max = 1;
    progress.value = 1;
    if (downloadUrl) URL.revokeObjectURL(downloadUrl);
    downloadUrl = URL.createObjectURL(new Blob([data.output], { type: "application/octet-stream" }));
    download.href = downloadUrl;
    download.download = name;
    download.textContent = `Download ${name}`;
    $("size-in").textContent = describeSize(data.inputSize);
    $("size-out").textContent =
      describeSize(data.output.length) + (data.inputSize > 0 ? `, ${((100 * data.output.length) / data.inputSize).toFixed(1)}% of the input` : "");
    $("time").textContent = `${(data.milliseconds / 1000).toFixed(3)} s`;
    status.textContent = operation === "pack" ? "Packed." : "Expanded.";
    result.hidden = false;
    download.focus();
  };
  worker.onerror = (event) => {
    event.preventDefault();
    worker?.terminate();
    worker = null;
    packButton.disabled = expandButton.disabled = false;
    status.textContent = "";
    error.textContent = `Could not ${operation} ${file.name}: the worker failed (${event.message || "no reason given"}).`;
  };
  worker.postMessage({ operation, file });
}

input.addEventListener("change", () => choose(input.files[0]));
drop.addEventListener("keydown", (event) => {
  if (event.target === drop && (event.key === "Enter" || event.key === " ")) {
    event.preventDefault();
    input.click();
  }
});
drop.addEventListener("click", (event) => {
  if (event.target === drop) input.click();
});
for (const type of ["dragenter", "dragover"]) {
  drop.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
}
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  choose(event.dataTransfer.files[0]);
});
packButton.addEventListener("click", () => run("pack"));
expandButton.addEventListener("click", () => run("expand"));
