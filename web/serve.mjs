// SPDX-License-Identifier: MIT
// Serves the page and the JavaScript package's built module (js/dist/)
// from 127.0.0.1, read-only, and nothing else of the checkout:
//
//   node web/serve.mjs [PORT]      then open the address it prints
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(fileURLToPath(new URL("..", import.meta.url)));
const served = [join(root, "web") + sep, join(root, "js", "dist") + sep];
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

/** Listens on 127.0.0.1:`port` (0 for any free port); resolves to the server. */
export function serve(port = 0) {
  const server = createServer((request, response) => {
    let path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    if (path.endsWith("/")) path += "index.html";
    const file = resolve(root, "." + path);
    if (request.method !== "GET" || !served.some((folder) => file.startsWith(folder)) || !existsSync(file) ||
        !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });
  return new Promise((ready) => server.listen(port, "127.0.0.1", () => ready(server)));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!existsSync(join(root, "js", "dist", "index.js"))) {
    console.error("js/dist is not built: run npm ci && npm run build in js/ first");
    process.exit(1);
  }
  const server = await serve(Number(process.argv[2] ?? 8000));
  console.log(`http://127.0.0.1:${server.address().port}/web/`);
}
