// A loopback HTTPS file server for Ombrel's self-updater tests. It serves the files of a folder and
// prints its address as one line "listening https://127.0.0.1:<port>". It stops when its standard
// input closes (the test fixture dies or lets go of it) or on SIGTERM/SIGINT.
//
//   node update_server.mjs --cert <pem> --key <pem> --root <folder>
//
// GET (and HEAD) of /<path> answers the file <root>/<path> as application/octet-stream
// (application/json for .json) with its Content-Length; 404 when there is no such file, 403 for a
// path that leaves the root. Every request's path (as sent, query included) is appended as one line
// to <root>/requests.log before it is answered.
//
// Stalling: when <root>/<path>.stall exists, the answer to <path> sends the headers with the full
// Content-Length and the first 1024 bytes of the body (fewer when the file is that small: never the
// whole body), then nothing more; the connection stays open until the client gives up.
import { appendFileSync, existsSync, readFileSync, statSync } from "node:fs";
import { readFile } from "node:fs/promises";
import https from "node:https";
import path from "node:path";
import { parseArgs } from "node:util";

const { values } = parseArgs({
  options: {
    cert: { type: "string" },
    key: { type: "string" },
    root: { type: "string" },
  },
  strict: true,
});
if (!values.cert || !values.key || !values.root) {
  process.stderr.write("usage: update_server.mjs --cert <pem> --key <pem> --root <folder>\n");
  process.exit(2);
}
const root = path.resolve(values.root);
const log = path.join(root, "requests.log");
const STALL_BYTES = 1024;

function contentType(file) {
  return file.endsWith(".json") ? "application/json" : "application/octet-stream";
}

// The file a request path names, or null when the path leaves the root.
function resolve(requestPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(requestPath);
  } catch {
    return null;
  }
  if (decoded.includes("\0") || decoded.split("/").includes("..")) return null;
  const file = path.resolve(root, "." + path.posix.normalize("/" + decoded));
  const relative = path.relative(root, file);
  if (relative.startsWith("..") || path.isAbsolute(relative)) return null;
  return file;
}

function answer(response, status, text) {
  response.writeHead(status, { "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(text) });
  response.end(text);
}

const sockets = new Set();

async function handle(request, response) {
  const target = request.url ?? "/";
  appendFileSync(log, target + "\n");
  if (request.method !== "GET" && request.method !== "HEAD") {
    response.setHeader("Allow", "GET, HEAD");
    return answer(response, 405, "method not allowed\n");
  }
  const file = resolve(target.split("?")[0]);
  if (file === null) return answer(response, 403, "outside the root\n");
  let stat;
  try {
    stat = statSync(file);
  } catch {
    return answer(response, 404, "not found\n");
  }
  if (!stat.isFile()) return answer(response, 404, "not found\n");

  const body = await readFile(file);
  response.writeHead(200, { "Content-Type": contentType(file), "Content-Length": body.length });
  if (request.method === "HEAD") return response.end();
  if (existsSync(file + ".stall")) {
    // Part of the body, then silence: the response never ends.
    const sent = Math.max(0, Math.min(STALL_BYTES, body.length - 1));
    response.write(body.subarray(0, sent));
    return;
  }
  response.end(body);
}

const server = https.createServer(
  { cert: readFileSync(values.cert), key: readFileSync(values.key) },
  (request, response) => {
    handle(request, response).catch((error) => {
      if (!response.headersSent) answer(response, 500, String(error) + "\n");
      else response.destroy();
    });
  },
);
// A stalled answer must not be cut off by the server's own timers.
server.requestTimeout = 0;
server.headersTimeout = 0;
server.keepAliveTimeout = 0;
server.timeout = 0;
server.on("connection", (socket) => {
  sockets.add(socket);
  socket.on("close", () => sockets.delete(socket));
});
// Clients that refuse the certificate end the handshake; that is what some tests want.
server.on("tlsClientError", () => {});

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  process.stdout.write(`listening https://127.0.0.1:${port}\n`);
});
// The fixture stops reading after the first line; a later write must not crash the server.
process.stdout.on("error", () => {});

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  for (const socket of sockets) socket.destroy();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
