// A loopback HTTP proxy for the benchmarks: forwards every request to UPSTREAM and holds each
// answer back for DELAY_MS before sending it, so that a client on 127.0.0.1 sees round trips like
// those of a real region. Prints "listening http://127.0.0.1:<port>" once ready; stops when its
// standard input closes or on SIGTERM/SIGINT.
//
// With --timings FILE it appends one JSON line per forwarded request to FILE, once its answer has
// gone out: {"action", "status", "start", "end", "upstreamMs", "heldMs"}. "start" and "end" are
// wall-clock milliseconds since the epoch (fractional) of the request's arrival and of the end of
// its answer, so the time the call spent outside the client is end - start; "upstreamMs" is the
// time of that spent waiting on UPSTREAM, "heldMs" the time spent held back.
//
//   node proxy.mjs UPSTREAM_URL DELAY_MS [--timings FILE]
import fs from "node:fs";
import http from "node:http";

const [upstreamText, delayText, ...rest] = process.argv.slice(2);
let timingsFile = null;
if (rest.length === 2 && rest[0] === "--timings") timingsFile = rest[1];
if (!upstreamText || delayText === undefined || (rest.length > 0 && !timingsFile)) {
  process.stderr.write("usage: node proxy.mjs UPSTREAM_URL DELAY_MS [--timings FILE]\n");
  process.exit(2);
}
const upstream = new URL(upstreamText);
if (upstream.hostname !== "127.0.0.1") {
  process.stderr.write("the proxy forwards to 127.0.0.1 only\n");
  process.exit(2);
}
const delayMs = Number(delayText);
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
const timings = timingsFile ? fs.createWriteStream(timingsFile, { flags: "a" }) : null;
const now = () => performance.timeOrigin + performance.now();

// Headers that belong to one connection, not to the message.
const hopByHop = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "trailer"]);

function endToEnd(headers) {
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    if (!hopByHop.has(name.toLowerCase())) out[name] = value;
  }
  return out;
}

function readAll(stream) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    stream.on("data", (chunk) => chunks.push(chunk));
    stream.on("end", () => resolve(Buffer.concat(chunks)));
    stream.on("error", reject);
  });
}

// The SQS operation of a request: the JSON protocol names it in X-Amz-Target, the query protocol in
// its Action parameter.
function actionOf(req, body) {
  const target = req.headers["x-amz-target"];
  if (typeof target === "string") return target.slice(target.lastIndexOf(".") + 1);
  const query = new URL(req.url, "http://proxy").searchParams.get("Action");
  if (query) return query;
  const form = /(?:^|&)Action=([^&]*)/.exec(body.toString("latin1"));
  return form ? decodeURIComponent(form[1]) : null;
}

const server = http.createServer(async (req, res) => {
  const start = now();
  let upstreamMs = null;
  let heldMs = null;
  let action = null;
  try {
    const body = await readAll(req);
    if (timings) action = actionOf(req, body);
    const headers = endToEnd(req.headers);
    headers["content-length"] = String(body.length);
    const sent = now();
    const answer = await new Promise((resolve, reject) => {
      const out = http.request(
        { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers, agent },
        async (upstreamRes) => {
          try {
            resolve({ status: upstreamRes.statusCode, headers: upstreamRes.headers, body: await readAll(upstreamRes) });
          } catch (error) {
            reject(error);
          }
        },
      );
      out.on("error", reject);
      out.end(body);
    });
    const answered = now();
    upstreamMs = answered - sent;
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    heldMs = now() - answered;
    const outHeaders = endToEnd(answer.headers);
    outHeaders["content-length"] = String(answer.body.length);
    res.writeHead(answer.status, outHeaders);
    res.end(answer.body);
  } catch (error) {
    if (!res.headersSent) res.writeHead(502, { "content-type": "text/plain" });
    res.end(`proxy: ${error.message}`);
  }
  if (timings) {
    // Written once the answer is out, so the line costs the client nothing.
    const end = now();
    timings.write(`${JSON.stringify({ action, status: res.statusCode, start, end, upstreamMs, heldMs })}\n`);
  }
});
server.keepAliveTimeout = 60_000;

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);
});
process.stdout.on("error", () => {});

function stop() {
  server.closeAllConnections?.();
  server.close(() => {
    if (timings) timings.end(() => process.exit(0));
    else process.exit(0);
  });
  setTimeout(() => process.exit(0), 1000).unref();
}
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
