// The fetch benchmark's driver (started by measure.sh, which owns the emulator and the proxy).
// First it makes the store every run starts from: two other queues' messages (--seed in all)
// fetched by ombrel-cmd into one data folder. Then, --runs times for each path (straight to the
// emulator, then through the delaying proxy), it fills a Standard queue and receives it with the
// AWS SDK for JavaScript the way the fetch receives, fills another queue and fetches it with
// ombrel-cmd into a copy of that store, and (straight path) has fetch_commit_floor commit the very
// messages the fetch cached into another copy of the store, in the fetch's groups: the store's own
// commit floor. Every message is a JSON order of about --size bytes with three message attributes.
// It prints each run and the medians with their ranges, and writes them as JSON.
//
//   node driver.mjs --emulator URL --proxy URL --delay-ms MS --program OMBREL_CMD --floor FLOOR
//                   --work DIR --out FILE [--count N] [--size BYTES] [--runs N] [--seed N]
//                   [--no-strace]
import fs from "node:fs";
import path from "node:path";
import { DatabaseSync } from "node:sqlite";

import { spawnSync } from "node:child_process";

import { REGION, Runner, client, dropQueue, fetchRequest, fill, recordFailure, seconds, sqs, status } from "../common/ombrel.mjs";

const CONCURRENCY = 4; // receive calls in flight, as the fetch keeps them
const PER_CALL = 10;
const VISIBILITY = 900; // seconds: nothing comes back during a run
const FETCH_LIMIT_MS = 10 * 60 * 1000;
const GROUP = 50; // messages per group the fetch hands to the ingestion
const GROUPS_IN_FLIGHT = 8; // groups in the ingestion at once
const SHAPE = "order";

function options(argv) {
  const out = { count: 10000, size: 1500, runs: 3, seed: 20000, strace: true };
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
    else if (name === "--floor") out.floor = next();
    else if (name === "--runs") out.runs = Number(next());
    else if (name === "--seed") out.seed = Number(next());
    else if (name === "--no-strace") out.strace = false;
    else throw new Error(`unknown option ${name}`);
  }
  for (const key of ["emulator", "proxy", "program", "floor", "work", "out"]) {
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

// Sets ombrel-cmd's connection to `endpoint` and finds the queue `name` in its list.
async function connect(runner, endpoint, name) {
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
  const queue = listed.ok.find((q) => q.name === name);
  if (!queue) throw new Error(`list_queues did not list ${name}`);
  return queue;
}

// The store every run starts from: the messages of two other queues, fetched by ombrel-cmd into
// the data folder `dir` (not measured).
async function seedStore(opts, dir) {
  const names = ["bench-seed-orders", "bench-seed-refunds"];
  const runner = new Runner(opts.program, dir, null);
  try {
    for (const [index, name] of names.entries()) {
      const count = Math.floor(opts.seed / names.length) + (index === 0 ? opts.seed % names.length : 0);
      if (count === 0) continue;
      const filled = await fill(opts.emulator, name, count, opts.size, SHAPE);
      const queue = await connect(runner, opts.emulator, name);
      for (let left = count; left > 0; ) {
        const answer = await runner.call("fetch_messages", fetchRequest(queue, Math.min(left, 10000), VISIBILITY), FETCH_LIMIT_MS);
        if (!("ok" in answer) || answer.ok.persisted_count === 0) throw new Error(`seeding ${name}: ${JSON.stringify(answer)}`);
        left -= answer.ok.persisted_count;
      }
      await dropQueue(opts.emulator, filled.url);
    }
    await runner.finish();
  } catch (error) {
    throw new Error(`seeding the store failed: ${recordFailure({}, error, runner).error}`);
  } finally {
    runner.kill();
    await runner.exited;
  }
  return path.join(Runner.dataFolder(dir), "cache.db");
}

// A new data folder inside the work folder holding a copy of the seeded store. The copy is made
// durable here: otherwise the first commit of whatever runs next would wait for the copy's few
// hundred megabytes to reach the disk, a cost of the set-up that is not the program's.
function seededFolder(opts, seeded, label) {
  const dataDir = fs.mkdtempSync(path.join(opts.work, `ombrel-${label}-`));
  fs.mkdirSync(Runner.dataFolder(dataDir), { recursive: true });
  const copy = path.join(Runner.dataFolder(dataDir), "cache.db");
  fs.copyFileSync(seeded, copy);
  const fd = fs.openSync(copy, "r+");
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  return dataDir;
}

// One fetch of the whole queue by ombrel-cmd, into a copy of the seeded store; under strace when
// `traced` (the trace slows the program, so a traced run gives the COMMIT share and nothing else).
async function ombrelFetch(opts, seeded, endpoint, queueName, label, traced) {
  const dataDir = seededFolder(opts, seeded, label);
  const traceFile = traced ? path.join(dataDir, "sync.trace") : null;
  const runner = new Runner(opts.program, dataDir, traceFile);
  const result = { status: "failed", dataDir };
  try {
    const queue = await connect(runner, endpoint, queueName);
    result.queueUrl = queue.url;
    const pid = runner.pid();
    const before = pid ? status(pid) : null;
    const wallFrom = (performance.timeOrigin + performance.now()) / 1000;
    const start = process.hrtime.bigint();
    const answer = await runner.call("fetch_messages", fetchRequest(queue, opts.count, VISIBILITY), FETCH_LIMIT_MS);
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
    result.cacheDb = path.join(Runner.dataFolder(dataDir), "cache.db");
    const db = new DatabaseSync(result.cacheDb, { readOnly: true });
    result.rows = db.prepare("SELECT COUNT(*) AS n FROM messages WHERE queue_id = ?").get(queue.id).n;
    db.close();

    if (!("ok" in answer)) {
      result.status = "failed";
      result.error = JSON.stringify(answer.err);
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
  }
}

// The store's commit floor: fetch_commit_floor writes the messages the fetch cached again, in the
// fetch's groups, into another copy of the seeded store.
function commitFloor(opts, seeded, fetched, label) {
  const dataDir = seededFolder(opts, seeded, label);
  const run = spawnSync(
    opts.floor,
    ["--source", fetched.cacheDb, "--queue-url", fetched.queueUrl, "--store", path.join(Runner.dataFolder(dataDir), "cache.db"),
     "--group", String(GROUP), "--in-flight", String(GROUPS_IN_FLIGHT)],
    { encoding: "utf8", timeout: FETCH_LIMIT_MS },
  );
  fs.rmSync(dataDir, { recursive: true, force: true });
  if (run.status !== 0) return { status: "failed", error: `${run.stderr || run.error || run.status}`.trim() };
  const floor = JSON.parse(run.stdout.trim().split("\n").at(-1));
  return { status: "ok", messages: floor.written, seconds: floor.seconds, rate: floor.rate };
}

// ---- report ----

const fixed = (value, digits) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "-");

function median(values) {
  const sorted = values.filter((v) => typeof v === "number" && Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function spread(values, digits) {
  const known = values.filter((v) => typeof v === "number" && Number.isFinite(v));
  if (known.length === 0) return "-";
  const text = fixed(median(known), digits);
  return known.length === 1 ? text : `${text} (${fixed(Math.min(...known), digits)}-${fixed(Math.max(...known), digits)})`;
}

function render(rows) {
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  const lines = rows.map((r) => r.map((cell, c) => (c < 2 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
  lines.splice(1, 0, widths.map((w) => "-".repeat(w)).join("  "));
  return lines;
}

function table(results, opts) {
  const rows = [["path", "client", "messages", "seconds", "msg/s", "vs SDK", "vs floor", "COMMIT (fsync)", "peak RSS MB"]];
  for (const run of results.runs) {
    const label = `${run.path} #${run.run + 1}`;
    rows.push([label, "AWS SDK loop", String(run.sdk.received), fixed(run.sdk.seconds, 2), fixed(run.sdk.rate, 0), "1.00", "-", "-", "-"]);
    const f = run.fetch;
    const measured = f.status === "ok" || f.status === "incomplete";
    rows.push([
      label,
      measured ? `ombrel fetch${f.status === "ok" ? "" : " (incomplete)"}` : `ombrel fetch: ${f.status}`,
      f.rows == null ? "-" : `${f.persisted ?? "-"}/${f.rows}`,
      fixed(f.seconds, 2),
      measured ? fixed(f.rate, 0) : "-",
      measured ? fixed(run.ratio, 2) : "-",
      measured && run.floorRatio != null ? fixed(run.floorRatio, 2) : "-",
      f.commitShare == null ? "-" : `${fixed(f.commitShare * 100, 1)}%`,
      fixed(f.peakRssKb / 1024, 1),
    ]);
    if (run.floor) {
      const ok = run.floor.status === "ok";
      rows.push([label, ok ? "store commit floor" : "store commit floor: failed", ok ? String(run.floor.messages) : "-",
                 fixed(run.floor.seconds, 2), ok ? fixed(run.floor.rate, 0) : "-", "-", "1.00", "-", "-"]);
    }
  }
  const lines = render(rows);
  lines.push("");
  const summary = [["path", "median (range) of", "AWS SDK loop msg/s", "store commit floor msg/s", "ombrel fetch msg/s", "fetch vs floor", "fetch vs SDK"]];
  for (const path of [...new Set(results.runs.map((run) => run.path))]) {
    const runs = results.runs.filter((run) => run.path === path);
    summary.push([
      path,
      `${runs.length} run(s)`,
      spread(runs.map((run) => run.sdk.rate), 0),
      spread(runs.map((run) => run.floor?.rate), 0),
      spread(runs.map((run) => run.fetch.rate), 0),
      spread(runs.map((run) => run.floorRatio), 2),
      spread(runs.map((run) => run.ratio), 2),
    ]);
  }
  lines.push(...render(summary));
  lines.push("");
  lines.push(`messages: ${opts.count} JSON orders of about ${opts.size} bytes with 3 message attributes; ${CONCURRENCY} receive calls of ${PER_CALL} in flight, wait 0, visibility ${VISIBILITY} s.`);
  lines.push(`store: ${opts.seed} messages of two other queues already cached before each fetch (and before each floor run).`);
  lines.push(`store commit floor: the messages the fetch cached, written again by Database::cache_messages in groups of ${GROUP}, at most ${GROUPS_IN_FLIGHT} groups at once, into a copy of the same store, right after the fetch.`);
  lines.push("messages column of the fetch: persisted count in its answer / rows in cache.db.");
  lines.push("COMMIT (fsync): fsync+fdatasync time that strace saw in ombrel-cmd during a traced fetch (first run of each path), over that fetch's wall time (the other columns come from the untraced fetch).");
  for (const run of results.runs) {
    if (run.fetch.error) lines.push(`${run.path} #${run.run + 1}: ${run.fetch.error}`);
    if (run.floor?.error) lines.push(`${run.path} #${run.run + 1} floor: ${run.floor.error}`);
    for (const line of run.fetch.stderrTail ?? []) lines.push(`  ${line}`);
  }
  const delayed = results.runs.filter((run) => run.delayMs > 0);
  const delayedRatio = median(delayed.map((run) => run.ratio));
  if (delayedRatio != null) {
    lines.push(`aim at ${delayed[0].delayMs} ms: the fetch at least 0.9x the SDK loop: ${delayedRatio >= 0.9 ? "met" : "NOT met"} (median ${fixed(delayedRatio, 2)}x)`);
  }
  const floorRatio = median(results.runs.map((run) => run.floorRatio));
  if (floorRatio != null) {
    lines.push(`aim straight to the emulator: the fetch at the store's commit floor: median ${fixed(floorRatio, 2)}x of the floor`);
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
    seedMessages: opts.seed,
    program: opts.program,
    runs: [],
  };
  process.stderr.write(`seeding the store with ${opts.seed} messages of two other queues\n`);
  const seeded = await seedStore(opts, fs.mkdtempSync(path.join(opts.work, "ombrel-seed-")));
  for (const [index, run] of paths.entries()) {
    for (let r = 0; r < opts.runs; r++) {
      const tag = `${index}-${r}`;
      process.stderr.write(`[${run.path} #${r + 1}] filling a queue for the SDK loop\n`);
      const sdkQueue = await fill(opts.emulator, `bench-sdk-${tag}-${stamp}`, opts.count, opts.size, SHAPE);
      process.stderr.write(`[${run.path} #${r + 1}] SDK loop\n`);
      const sdk = await sdkLoop(run.endpoint, sdkQueue.url, opts.count);
      await dropQueue(opts.emulator, sdkQueue.url);
      if (sdk.received !== opts.count) throw new Error(`the SDK loop received ${sdk.received} of ${opts.count}`);

      const fetchName = `bench-fetch-${tag}-${stamp}`;
      process.stderr.write(`[${run.path} #${r + 1}] filling a queue for the fetch\n`);
      const fetchQueue = await fill(opts.emulator, fetchName, opts.count, opts.size, SHAPE);
      process.stderr.write(`[${run.path} #${r + 1}] ombrel fetch\n`);
      const fetch = await ombrelFetch(opts, seeded, run.endpoint, fetchName, tag, false);
      await dropQueue(opts.emulator, fetchQueue.url);
      let floor = null;
      if (run.delayMs === 0 && fetch.status === "ok") {
        process.stderr.write(`[${run.path} #${r + 1}] store commit floor\n`);
        floor = commitFloor(opts, seeded, fetch, `${tag}-floor`);
      }
      fs.rmSync(fetch.dataDir, { recursive: true, force: true });
      if (opts.strace && r === 0) {
        const tracedName = `bench-traced-${tag}-${stamp}`;
        process.stderr.write(`[${run.path} #${r + 1}] filling a queue for the traced fetch\n`);
        const tracedQueue = await fill(opts.emulator, tracedName, opts.count, opts.size, SHAPE);
        process.stderr.write(`[${run.path} #${r + 1}] ombrel fetch under strace\n`);
        const traced = await ombrelFetch(opts, seeded, run.endpoint, tracedName, `${tag}-traced`, true);
        fs.rmSync(traced.dataDir, { recursive: true, force: true });
        await dropQueue(opts.emulator, tracedQueue.url);
        fetch.commitShare = traced.commitShare ?? null;
        fetch.syncSeconds = traced.syncSeconds ?? null;
        fetch.syncCalls = traced.syncCalls ?? null;
        fetch.tracedSeconds = traced.seconds ?? null;
      }
      delete fetch.dataDir;
      delete fetch.cacheDb;
      const ratio = fetch.rate ? fetch.rate / sdk.rate : null;
      const floorRatio = fetch.rate && floor?.rate ? fetch.rate / floor.rate : null;
      results.runs.push({ ...run, run: r, sdk, fetch, floor, ratio, floorRatio });
    }
  }
  const text = table(results, opts);
  fs.writeFileSync(opts.out, `${JSON.stringify(results, null, 2)}\n`);
  process.stdout.write(`${text}\n\nwritten to ${opts.out}\n`);
}

main().catch((error) => {
  process.stderr.write(`fetch bench failed: ${error.stack ?? error}\n`);
  process.exit(1);
});
