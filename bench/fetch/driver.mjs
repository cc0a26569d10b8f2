// The fetch benchmark's driver (started by measure.sh, which owns the emulator and the proxy).
// For each path (straight to the emulator, then through the delaying proxy) it fills a Standard
// queue, receives it with the AWS SDK for JavaScript the way the fetch receives, fills another
// queue and fetches it with ombrel-cmd; then it prints a table and writes it as JSON.
//
//   node driver.mjs --emulator URL --proxy URL --delay-ms MS --program OMBREL_CMD --work DIR
//                   --out FILE [--count N] [--size BYTES] [--no-strace]
import fs from "node:fs";
import path from "node:path";
import { DatabaseSync } from "node:sqlite";

import { REGION, Runner, client, dropQueue, fill, recordFailure, seconds, sqs, status } from "../common/ombrel.mjs";

const CONCURRENCY = 4; // receive calls in flight, as the fetch keeps them
const PER_CALL = 10;
const VISIBILITY = 900; // seconds: nothing comes back during a run
const FETCH_LIMIT_MS = 10 * 60 * 1000;

// The ombrel-cmd being driven, stopped with the driver.
let active = null;
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    active?.kill();
    process.exit(128 + (signal === "SIGTERM" ? 15 : 2));
  });
}

function options(argv) {
  const out = { count: 10000, size: 1500, strace: true };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
      return argv[++i];
    };
    if (name === "--emulator") out.emulator = next();
    else if (name === "--proxy") out.proxy = next();
    else if (name === "--delay-ms") out.delayMs = Number(next());
    else if (name === "--program") out.program = next();
    else if (name === "--work") out.work = next();
    else if (name === "--out") out.out = next();
    else if (name === "--count") out.count = Number(next());
    else if (name === "--size") out.size = Number(next());
    else if (name === "--no-strace") out.strace = false;
    else throw new Error(`unknown option ${name}`);
  }
  for (const key of ["emulator", "proxy", "program", "work", "out"]) {
    if (!out[key]) throw new Error(`--${key} is required`);
  }
  for (const url of [out.emulator, out.proxy]) {
    if (new URL(url).hostname !== "127.0.0.1") throw new Error(`${url} is not on 127.0.0.1`);
  }
  return out;
}

// ---- the SDK loop: receive like the fetch, store nothing ----

async function sdkLoop(endpoint, url, count) {
  const sdk = client(endpoint);
  let received = 0;
  let scheduled = 0;
  let calls = 0;
  let dry = false;
  const inFlight = new Map();
  let nextCall = 0;
  const start = process.hrtime.bigint();
  for (;;) {
    while (!dry && inFlight.size < CONCURRENCY && received + scheduled < count) {
      const asked = Math.min(PER_CALL, count - received - scheduled);
      scheduled += asked;
      calls += 1;
      const id = nextCall++;
      const call = sdk
        .send(
          new sqs.ReceiveMessageCommand({
            QueueUrl: url,
            MaxNumberOfMessages: asked,
            WaitTimeSeconds: 0,
            VisibilityTimeout: VISIBILITY,
            MessageSystemAttributeNames: ["All"],
            MessageAttributeNames: ["All"],
          }),
        )
        .then((answer) => ({ id, asked, messages: answer.Messages ?? [] }));
      inFlight.set(id, call);
    }
    if (inFlight.size === 0) break;
    const done = await Promise.race(inFlight.values());
    inFlight.delete(done.id);
    scheduled -= done.asked;
    received += done.messages.length;
    if (done.messages.length === 0) dry = true;
  }
  const elapsed = seconds(start);
  sdk.destroy();
  return { received, calls, seconds: elapsed, rate: received / elapsed };
}

// Sum of the fsync/fdatasync time that strace saw between two wall-clock instants (seconds since
// the epoch). With journal_mode DELETE and synchronous FULL, these syncs are what a commit waits on.
function syncTime(traceFile, from, to) {
  let total = 0;
  let calls = 0;
  if (!fs.existsSync(traceFile)) return null;
  for (const line of fs.readFileSync(traceFile, "utf8").split("\n")) {
    const match = /^\d+\s+(\d+\.\d+)\s+(?:<\.\.\.\s+)?(fsync|fdatasync)\b.*<(\d+\.\d+)>\s*$/.exec(line);
    if (!match) continue;
    const at = Number(match[1]);
    if (at < from || at > to) continue;
    total += Number(match[3]);
    calls += 1;
  }
  return { seconds: total, calls };
}

// One fetch of the whole queue by ombrel-cmd; under strace when `traced` (the trace slows the
// program, so a traced run gives the COMMIT share and nothing else).
async function ombrelFetch(opts, endpoint, queueName, label, traced) {
  const dataDir = fs.mkdtempSync(path.join(opts.work, `ombrel-${label}-`));
  const traceFile = traced ? path.join(dataDir, "sync.trace") : null;
  const runner = new Runner(opts.program, dataDir, traceFile);
  active = runner;
  const result = { status: "failed" };
  try {
    const saved = await runner.call("set_aws_credentials", {
      awsConfig: {
        target: "aws_compatible",
        endpoint_url: endpoint,
        region: REGION,
        access_key_id: "bench",
        secret_access_key: "bench-secret",
        preset: null,
      },
    });
    if (!("ok" in saved)) throw new Error(`set_aws_credentials: ${JSON.stringify(saved)}`);
    const listed = await runner.call("list_queues", { request: { region: REGION } });
    if (!("ok" in listed)) throw new Error(`list_queues: ${JSON.stringify(listed)}`);
    const queue = listed.ok.find((q) => q.name === queueName);
    if (!queue) throw new Error(`list_queues did not list ${queueName}`);

    const pid = runner.pid();
    const before = pid ? status(pid) : null;
    const request = {
      queue_id: queue.id,
      queue_name: queue.name,
      queue_url: queue.url,
      region: REGION,
      max_messages: opts.count,
      visibility_timeout: VISIBILITY,
    };
    const wallFrom = (performance.timeOrigin + performance.now()) / 1000;
    const start = process.hrtime.bigint();
    const answer = await runner.call("fetch_messages", { request }, FETCH_LIMIT_MS);
    const elapsed = seconds(start);
    const wallTo = (performance.timeOrigin + performance.now()) / 1000;
    const after = pid ? status(pid) : null;
    result.seconds = elapsed;
    result.peakRssKb = after?.hwmKb ?? null;
    result.rssBeforeKb = before?.rssKb ?? null;
    await runner.finish();
    if (traceFile) {
      const sync = syncTime(traceFile, wallFrom, wallTo);
      result.syncSeconds = sync?.seconds ?? null;
      result.syncCalls = sync?.calls ?? null;
      result.commitShare = sync ? sync.seconds / elapsed : null;
    }
    const db = new DatabaseSync(path.join(Runner.dataFolder(dataDir), "cache.db"), { readOnly: true });
    result.rows = db.prepare("SELECT COUNT(*) AS n FROM messages WHERE queue_id = ?").get(queue.id).n;
    db.close();

    if (!("ok" in answer)) {
      const text = JSON.stringify(answer.err);
      result.status = "failed";
      result.error = text;
      return result;
    }
    const response = answer.ok;
    result.response = response;
    result.received = response.received_count;
    result.persisted = response.persisted_count;
    result.rate = response.received_count / elapsed;
    const complete = response.persisted_count === opts.count && result.rows === opts.count && response.error === null;
    result.status = complete ? "ok" : "incomplete";
    return result;
  } catch (error) {
    return recordFailure(result, error, runner);
  } finally {
    runner.kill();
    await runner.exited;
    active = null;
  }
}

// ---- report ----

const fixed = (value, digits) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "-");

function table(results, opts) {
  const rows = [["path", "client", "messages", "seconds", "msg/s", "vs SDK", "COMMIT (fsync)", "peak RSS MB"]];
  for (const run of results.runs) {
    rows.push([run.path, "AWS SDK loop", String(run.sdk.received), fixed(run.sdk.seconds, 2), fixed(run.sdk.rate, 0), "1.00", "-", "-"]);
    const f = run.fetch;
    const measured = f.status === "ok" || f.status === "incomplete";
    rows.push([
      run.path,
      measured ? `ombrel fetch${f.status === "ok" ? "" : " (incomplete)"}` : `ombrel fetch: ${f.status}`,
      f.rows == null ? "-" : `${f.persisted ?? "-"}/${f.rows}`,
      fixed(f.seconds, 2),
      measured ? fixed(f.rate, 0) : "-",
      measured ? fixed(run.ratio, 2) : "-",
      f.commitShare == null ? "-" : `${fixed(f.commitShare * 100, 1)}%`,
      fixed(f.peakRssKb / 1024, 1),
    ]);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  const lines = rows.map((r) => r.map((cell, c) => (c < 2 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
  lines.splice(1, 0, widths.map((w) => "-".repeat(w)).join("  "));
  lines.push("");
  lines.push(`messages: ${opts.count} of about ${opts.size} bytes; ${CONCURRENCY} receive calls of ${PER_CALL} in flight, wait 0, visibility ${VISIBILITY} s.`);
  lines.push("messages column of the fetch: persisted count in its answer / rows in cache.db.");
  lines.push("COMMIT (fsync): fsync+fdatasync time that strace saw in ombrel-cmd during a second, traced fetch, over that fetch's wall time (the other columns come from the untraced fetch).");
  for (const run of results.runs) {
    if (run.fetch.error) lines.push(`${run.path}: ${run.fetch.error}`);
    for (const line of run.fetch.stderrTail ?? []) lines.push(`  ${line}`);
  }
  const delayed = results.runs.find((run) => run.delayMs > 0);
  if (delayed?.ratio != null) {
    lines.push(`aim at ${delayed.delayMs} ms: the fetch at least 0.9x the SDK loop: ${delayed.ratio >= 0.9 ? "met" : "NOT met"} (${fixed(delayed.ratio, 2)}x)`);
  }
  return lines.join("\n");
}

async function main() {
  const opts = options(process.argv.slice(2));
  const paths = [
    { path: "direct", endpoint: opts.emulator, delayMs: 0 },
    { path: `proxy ${opts.delayMs} ms`, endpoint: opts.proxy, delayMs: opts.delayMs },
  ];
  const stamp = Date.now().toString(36);
  const results = {
    when: new Date().toISOString(),
    count: opts.count,
    messageBytes: opts.size,
    program: opts.program,
    runs: [],
  };
  for (const [index, run] of paths.entries()) {
    process.stderr.write(`[${run.path}] filling a queue for the SDK loop\n`);
    const sdkQueue = await fill(opts.emulator, `bench-sdk-${index}-${stamp}`, opts.count, opts.size);
    process.stderr.write(`[${run.path}] SDK loop\n`);
    const sdk = await sdkLoop(run.endpoint, sdkQueue.url, opts.count);
    await dropQueue(opts.emulator, sdkQueue.url);
    if (sdk.received !== opts.count) throw new Error(`the SDK loop received ${sdk.received} of ${opts.count}`);

    const fetchName = `bench-fetch-${index}-${stamp}`;
    process.stderr.write(`[${run.path}] filling a queue for the fetch\n`);
    const fetchQueue = await fill(opts.emulator, fetchName, opts.count, opts.size);
    process.stderr.write(`[${run.path}] ombrel fetch\n`);
    const fetch = await ombrelFetch(opts, run.endpoint, fetchName, index, false);
    await dropQueue(opts.emulator, fetchQueue.url);
    if (opts.strace) {
      const tracedName = `bench-traced-${index}-${stamp}`;
      process.stderr.write(`[${run.path}] filling a queue for the traced fetch\n`);
      const tracedQueue = await fill(opts.emulator, tracedName, opts.count, opts.size);
      process.stderr.write(`[${run.path}] ombrel fetch under strace\n`);
      const traced = await ombrelFetch(opts, run.endpoint, tracedName, `${index}-traced`, true);
      await dropQueue(opts.emulator, tracedQueue.url);
      fetch.commitShare = traced.commitShare ?? null;
      fetch.syncSeconds = traced.syncSeconds ?? null;
      fetch.syncCalls = traced.syncCalls ?? null;
      fetch.tracedSeconds = traced.seconds ?? null;
    }
    const ratio = fetch.rate ? fetch.rate / sdk.rate : null;
    results.runs.push({ ...run, sdk, fetch, ratio });
  }
  const text = table(results, opts);
  fs.writeFileSync(opts.out, `${JSON.stringify(results, null, 2)}\n`);
  process.stdout.write(`${text}\n\nwritten to ${opts.out}\n`);
}

main().catch((error) => {
  process.stderr.write(`fetch bench failed: ${error.stack ?? error}\n`);
  process.exit(1);
});
