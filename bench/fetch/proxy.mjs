// A loopback HTTP proxy for the fetch benchmark: forwards every request to UPSTREAM and holds each
// answer back for DELAY_MS before sending it, so that a client on 127.0.0.1 sees round trips like
// those of a real region. Prints "listening http://127.0.0.1:<port>" once ready; stops when its
// standard input closes or on SIGTERM/SIGINT.
//
//   node proxy.mjs UPSTREAM_URL DELAY_MS
import http from "node:http";

const [upstreamText, delayText] = process.argv.slice(2);
if (!upstreamText || delayText === undefined) {
  process.stderr.write("usage: node proxy.mjs UPSTREAM_URL DELAY_MS\n");
  process.exit(2);
}
const upstream = new URL(upstreamText);
if (upstream.hostname !== "127.0.0.1") {
  process.stderr.write("the proxy forwards to 127.0.0.1 only\n");
  process.exit(2);
}
const delayMs = Number(delayText);
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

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

const server = http.createServer(async (req, res) => {
  try {
    const body = await readAll(req);
    const headers = endToEnd(req.headers);
    headers["content-length"] = String(body.length);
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
    await new Promise((resolve) => setTimeout(resolve, delayMs));
    const outHeaders = endToEnd(answer.headers);
    outHeaders["content-length"] = String(answer.body.length);
    res.writeHead(answer.status, outHeaders);
    res.end(answer.body);
  } catch (error) {
    if (!res.headersSent) res.writeHead(502, { "content-type": "text/plain" });
    res.end(`proxy: ${error.message}`);
  }
});
server.keepAliveTimeout = 60_000;

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening http://127.0.0.1:${server.address().port}\n`);
});
process.stdout.on("error", () => {});

function stop() {
  server.closeAllConnections?.();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 1000).unref();
}
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
