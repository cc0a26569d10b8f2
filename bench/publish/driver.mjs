// The publish benchmark's driver (started by measure.sh, which owns the emulator and the proxies).
// For each path (a proxy adding nothing, then one holding every answer back by DELAY_MS) it creates
// "bench-src" with COUNT messages and an empty "bench-dst", has ombrel-cmd fetch bench-src whole,
// stages a move of every cached message to bench-dst (rows written into cache.db while ombrel-cmd
// runs) and times "publish_staged_actions". The proxy logs each call it forwards, so the run's time
// splits into the time its SQS calls took (from the proxy's receipt of a request to the end of its
// answer, held-back time included) and the rest, spent in Ombrel itself. Prints a table and writes
// it as JSON.
//
//   node driver.mjs --emulator URL --proxy URL --proxy-timings FILE
//                   --delayed-proxy URL --delayed-timings FILE --delay-ms MS
//                   --program OMBREL_CMD --work DIR --out FILE [--count N] [--size BYTES] [--no-strace]
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { DatabaseSync } from "node:sqlite";

import { REGION, Runner, client, dropQueue, fetchRequest, fill, recordFailure, seconds, sqs } from "../common/ombrel.mjs";

const SOURCE = "bench-src";
const TARGET = "bench-dst";
const VISIBILITY = 900; // seconds: nothing fetched comes back during a run
const FETCH_ROUNDS = 20;
const PUBLISH_LIMIT_MS = 20 * 60 * 1000;

// The ombrel-cmd being driven, stopped with the driver.
let active = null;
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    active?.kill();
    process.exit(128 + (signal === "SIGTERM" ? 15 : 2));
  });
}

function options(argv) {
  const out = { count: 1000, size: 300, strace: true, delayMs: 30 };
  const flags = {
    "--emulator": "emulator",
    "--proxy": "proxy",
    "--proxy-timings": "proxyTimings",
    "--delayed-proxy": "delayedProxy",
    "--delayed-timings": "delayedTimings",
    "--program": "program",
    "--work": "work",
    "--out": "out",
  };
  const numbers = { "--delay-ms": "delayMs", "--count": "count", "--size": "size" };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (name === "--no-strace") {
      out.strace = false;
      continue;
    }
    if (!(name in flags) && !(name in numbers)) throw new Error(`unknown option ${name}`);
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    const value = argv[++i];
    if (name in flags) out[flags[name]] = value;
    else out[numbers[name]] = Number(value);
  }
  for (const key of Object.values(flags)) {
    if (!out[key]) throw new Error(`a value for ${key} is required`);
  }
  for (const url of [out.emulator, out.proxy, out.delayedProxy]) {
    if (new URL(url).hostname !== "127.0.0.1") throw new Error(`${url} is not on 127.0.0.1`);
  }
  return out;
}

const wallMs = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Messages in a queue, visible, in flight and delayed, counted without receiving them.
async function depth(emulator, url) {
  const sdk = client(emulator);
  const answer = await sdk.send(
    new sqs.GetQueueAttributesCommand({
      QueueUrl: url,
      AttributeNames: ["ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible", "ApproximateNumberOfMessagesDelayed"],
    }),
  );
  sdk.destroy();
  const a = answer.Attributes;
  return {
    visible: Number(a.ApproximateNumberOfMessages),
    inFlight: Number(a.ApproximateNumberOfMessagesNotVisible),
    delayed: Number(a.ApproximateNumberOfMessagesDelayed ?? 0),
  };
}

// The connection ombrel-cmd finds saved at start, in the shape the application writes.
function saveConnection(folder, endpoint) {
  fs.mkdirSync(folder, { recursive: true });
  const config = {
    target: "aws_compatible",
    endpoint_url: endpoint,
    region: REGION,
    access_key_id: "bench",
    secret_access_key: "bench-secret",
    preset: "localstack",
  };
  fs.writeFileSync(path.join(folder, "preferences.json"), JSON.stringify({ saved_config: config, last_used_profile: null }));
}

function openCache(folder) {
  const db = new DatabaseSync(path.join(folder, "cache.db"));
  // ombrel-cmd writes the same file meanwhile: wait for its locks rather than fail.
  db.exec("PRAGMA busy_timeout = 30000");
  return db;
}

// A move of every cached message of `source` to `target` (send, then delete the original), written
// the way the store writes a staged action.
function stageMoves(folder, source, target) {
  const db = openCache(folder);
  try {
    const ids = db.prepare("SELECT message_id FROM messages WHERE queue_id = ? ORDER BY rowid").all(source.id);
    const insert = db.prepare(
      "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type,\n" +
        "target_queue_id, target_queue_url, target_queue_name, edited_body, edited_attributes, delete_original,\n" +
        "operation_id, execution_state, deduplication_id, created_at, updated_at, last_status, last_reason,\n" +
        "last_attempted_at)\n" +
        "VALUES (?, ?, ?, ?, ?, ?, 'send', ?, ?, ?, NULL, NULL, 1, ?, 'pending', ?, CURRENT_TIMESTAMP,\n" +
        "CURRENT_TIMESTAMP, NULL, NULL, NULL)",
    );
    db.exec("BEGIN IMMEDIATE");
    for (const { message_id: messageId } of ids) {
      const operation = randomUUID();
      insert.run(randomUUID(), source.id, source.name, source.url, REGION, messageId, target.id, target.url, target.name,
        operation, operation);
    }
    db.exec("COMMIT");
    return ids.length;
  } finally {
    db.close();
  }
}

function cacheCounts(folder, source) {
  const db = new DatabaseSync(path.join(folder, "cache.db"), { readOnly: true });
  db.exec("PRAGMA busy_timeout = 30000");
  try {
    const one = (sql, ...args) => Object.values(db.prepare(sql).get(...args))[0];
    return {
      messages: one("SELECT COUNT(*) FROM messages WHERE queue_id = ?", source.id),
      staged: one("SELECT COUNT(*) FROM staged_actions WHERE queue_id = ?", source.id),
      history: one("SELECT COUNT(*) FROM staged_action_history WHERE queue_id = ?", source.id),
      runs: db.prepare("SELECT status, COUNT(*) AS n FROM publish_runs WHERE queue_id = ? GROUP BY status").all(source.id)
        .map((row) => `${row.status}:${row.n}`).join(","),
    };
  } finally {
    db.close();
  }
}

// The proxy's lines for the calls that arrived and ended between `from` and `to` (ms since the epoch).
function forwarded(timingsFile, from, to) {
  const calls = [];
  if (!fs.existsSync(timingsFile)) return calls;
  for (const line of fs.readFileSync(timingsFile, "utf8").split("\n")) {
    if (!line) continue;
    const call = JSON.parse(line);
    if (call.start >= from && call.end <= to) calls.push(call);
  }
  return calls;
}

// The time the calls covered: their union, so that overlapping calls (none in a sequential run)
// are not counted twice; also their sum, and per operation.
function callTime(calls) {
  const byAction = {};
  let sum = 0;
  for (const call of calls) {
    const spent = call.end - call.start;
    sum += spent;
    const entry = (byAction[call.action ?? "?"] ??= { calls: 0, seconds: 0, upstreamSeconds: 0, failed: 0 });
    entry.calls += 1;
    entry.seconds += spent / 1000;
    entry.upstreamSeconds += (call.upstreamMs ?? 0) / 1000;
    if (call.status >= 400) entry.failed += 1;
  }
  const sorted = [...calls].sort((a, b) => a.start - b.start);
  let covered = 0;
  let reach = -Infinity;
  for (const call of sorted) {
    const from = Math.max(call.start, reach);
    if (call.end > from) covered += call.end - from;
    reach = Math.max(reach, call.end);
  }
  return { calls: calls.length, seconds: covered / 1000, sumSeconds: sum / 1000, byAction };
}

// Where the time outside SQS calls went along the run: before the first SendMessage (claiming,
// ordering, the visibility extension), in each tenth of the actions (one action: from its
// SendMessage to the next one's, the last to the answer), in ms per action.
function outsideAlongTheRun(calls, from, to, tenths = 10) {
  const sorted = [...calls].sort((a, b) => a.start - b.start);
  const sends = sorted.filter((call) => call.action === "SendMessage").map((call) => call.start);
  if (sends.length === 0) return null;
  const inCalls = (a, b) =>
    sorted.reduce((sum, call) => sum + Math.max(0, Math.min(call.end, b) - Math.max(call.start, a)), 0);
  const outside = (a, b) => b - a - inCalls(a, b);
  const perTenth = [];
  for (let t = 0; t < tenths; t++) {
    const first = Math.floor((t * sends.length) / tenths);
    const last = Math.floor(((t + 1) * sends.length) / tenths);
    if (last <= first) continue;
    const end = last < sends.length ? sends[last] : to;
    perTenth.push(outside(sends[first], end) / (last - first));
  }
  return { beforeFirstSendMs: outside(from, sends[0]), perActionMsByTenth: perTenth };
}

// What strace saw of the commits between two instants (seconds since the epoch): the time in
// fsync/fdatasync, and in creating and deleting the rollback journal (journal_mode DELETE makes
// and removes cache.db-journal at every commit).
function commitIo(traceFile, from, to) {
  if (!fs.existsSync(traceFile)) return null;
  const out = { syncSeconds: 0, syncCalls: 0, journalSeconds: 0, journalCalls: 0 };
  for (const line of fs.readFileSync(traceFile, "utf8").split("\n")) {
    const match = /^\d+\s+(\d+\.\d+)\s+(?:<\.\.\.\s+)?(fsync|fdatasync|unlink|openat)\b(.*)<(\d+\.\d+)>\s*$/.exec(line);
    if (!match) continue;
    const at = Number(match[1]);
    if (at < from || at > to) continue;
    if (match[2] === "fsync" || match[2] === "fdatasync") {
      out.syncSeconds += Number(match[4]);
      out.syncCalls += 1;
    } else if (match[3].includes("-journal")) {
      out.journalSeconds += Number(match[4]);
      out.journalCalls += 1;
    }
  }
  return out;
}

async function fetchAll(runner, queue, count) {
  const { request } = fetchRequest(queue, count, VISIBILITY);
  let persisted = 0;
  for (let round = 0; round < FETCH_ROUNDS && persisted < count; round++) {
    const answer = await runner.call("fetch_messages", { request: { ...request, max_messages: count - persisted } }, 300_000);
    if (!("ok" in answer)) throw new Error(`fetch_messages: ${JSON.stringify(answer)}`);
    if (answer.ok.error) throw new Error(`fetch_messages: ${JSON.stringify(answer.ok.error)}`);
    persisted += answer.ok.persisted_count;
  }
  return persisted;
}

// One publish of COUNT moves through `endpoint`; under strace when `traced` (the trace slows the
// program, so a traced run gives the fsync share and nothing else).
async function ombrelPublish(opts, run, label, traced) {
  const result = { status: "failed" };
  process.stderr.write(`[${run.path}${traced ? ", traced" : ""}] creating ${SOURCE} with ${opts.count} messages and ${TARGET}\n`);
  const source = await fill(opts.emulator, SOURCE, opts.count, opts.size);
  const target = await fill(opts.emulator, TARGET, 0, opts.size);
  const dataDir = fs.mkdtempSync(path.join(opts.work, `ombrel-${label}-`));
  const folder = Runner.dataFolder(dataDir);
  saveConnection(folder, run.endpoint);
  const traceFile = traced ? path.join(dataDir, "sync.trace") : null;
  const runner = new Runner(opts.program, dataDir, traceFile, ["fsync", "fdatasync", "unlink", "openat"]);
  active = runner;
  try {
    const listed = await runner.call("list_queues", { request: { region: REGION } });
    if (!("ok" in listed)) throw new Error(`list_queues: ${JSON.stringify(listed)}`);
    const find = (name) => {
      const queue = listed.ok.find((q) => q.name === name);
      if (!queue) throw new Error(`list_queues did not list ${name}`);
      return { id: queue.id, name: queue.name, url: queue.url };
    };
    const src = find(SOURCE);
    const dst = find(TARGET);

    process.stderr.write(`[${run.path}${traced ? ", traced" : ""}] fetching ${SOURCE}, staging the moves\n`);
    result.fetched = await fetchAll(runner, src, opts.count);
    if (result.fetched !== opts.count) throw new Error(`the fetch cached ${result.fetched} of ${opts.count} messages`);
    result.staged = stageMoves(folder, src, dst);
    if (result.staged !== opts.count) throw new Error(`staged ${result.staged} of ${opts.count} moves`);

    process.stderr.write(`[${run.path}${traced ? ", traced" : ""}] publish_staged_actions\n`);
    runner.events.length = 0;
    const from = wallMs();
    const start = process.hrtime.bigint();
    const answer = await runner.call("publish_staged_actions", { request: { queue_id: src.id } }, PUBLISH_LIMIT_MS);
    const elapsed = seconds(start);
    const to = wallMs();
    result.seconds = elapsed;
    result.rate = opts.count / elapsed;
    result.progressEvents = runner.events.filter((e) => e.event === "publish-progress").length;
    if (!("ok" in answer)) throw new Error(`publish_staged_actions: ${JSON.stringify(answer.err)}`);
    const { total, success, failed } = answer.ok;
    result.summary = { total, success, failed };
    const reasons = [...new Set(answer.ok.details.filter((d) => d.status !== "success").map((d) => d.reason))];
    if (reasons.length) result.reasons = reasons.slice(0, 3);

    // The proxy writes a call's line just after its answer: give the last one a moment.
    await pause(300);
    const calls = forwarded(run.timings, from, to);
    const sqsTime = callTime(calls);
    result.sqs = sqsTime;
    result.along = outsideAlongTheRun(calls, from, to);
    result.outsideSeconds = elapsed - sqsTime.seconds;
    result.outsideShare = result.outsideSeconds / elapsed;
    result.outsidePerActionMs = (result.outsideSeconds * 1000) / opts.count;

    await runner.finish();
    if (traceFile) {
      const io = commitIo(traceFile, from / 1000, to / 1000);
      if (io) {
        Object.assign(result, io);
        result.syncShare = io.syncSeconds / elapsed;
        result.journalShare = io.journalSeconds / elapsed;
      }
    }
    result.queues = { [SOURCE]: await depth(opts.emulator, source.url), [TARGET]: await depth(opts.emulator, target.url) };
    result.cache = cacheCounts(folder, src);

    const problems = [];
    if (success !== opts.count || failed !== 0 || total !== opts.count) problems.push(`summary ${success}/${total} succeeded`);
    if (result.progressEvents !== opts.count) problems.push(`${result.progressEvents} publish-progress events`);
    const s = result.queues[SOURCE];
    const d = result.queues[TARGET];
    if (s.visible + s.inFlight + s.delayed !== 0) problems.push(`${SOURCE} holds ${s.visible + s.inFlight + s.delayed}`);
    if (d.visible + d.inFlight + d.delayed !== opts.count) problems.push(`${TARGET} holds ${d.visible + d.inFlight + d.delayed}`);
    if (result.cache.messages !== 0 || result.cache.staged !== 0) {
      problems.push(`cache.db still holds ${result.cache.messages} messages, ${result.cache.staged} staged actions`);
    }
    const sends = sqsTime.byAction.SendMessage?.calls ?? 0;
    const deletes = sqsTime.byAction.DeleteMessage?.calls ?? 0;
    if (sends !== opts.count || deletes !== opts.count) problems.push(`the proxy saw ${sends} sends, ${deletes} deletes`);
    result.problems = problems;
    result.status = problems.length ? "checks failed" : "ok";
    return result;
  } catch (error) {
    return recordFailure(result, error, runner);
  } finally {
    runner.kill();
    await runner.exited;
    active = null;
    await dropQueue(opts.emulator, source.url);
    await dropQueue(opts.emulator, target.url);
  }
}

// ---- report ----

const fixed = (value, digits) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "-");

function table(results, opts) {
  const rows = [["path", "actions", "seconds", "actions/s", "SQS calls", "in SQS s", "outside s", "outside", "per action", "traced: outside", "fsync", "journal", "fsyncs/action", "checks"]];
  for (const run of results.runs) {
    const p = run.publish;
    rows.push([
      run.path,
      p.summary ? `${p.summary.success}/${p.summary.total}` : "-",
      fixed(p.seconds, 2),
      fixed(p.rate, 0),
      p.sqs ? String(p.sqs.calls) : "-",
      fixed(p.sqs?.seconds, 2),
      fixed(p.outsideSeconds, 2),
      p.outsideShare == null ? "-" : `${fixed(p.outsideShare * 100, 1)}%`,
      p.outsidePerActionMs == null ? "-" : `${fixed(p.outsidePerActionMs, 2)} ms`,
      p.traced?.outsideShare == null ? "-" : `${fixed(p.traced.outsideShare * 100, 1)}%`,
      p.traced?.syncShare == null ? "-" : `${fixed(p.traced.syncShare * 100, 1)}%`,
      p.traced?.journalShare == null ? "-" : `${fixed(p.traced.journalShare * 100, 1)}%`,
      p.traced?.syncCalls == null ? "-" : fixed(p.traced.syncCalls / opts.count, 1),
      p.status,
    ]);
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  const lines = rows.map((r) => r.map((cell, c) => (c === 0 || c === r.length - 1 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
  lines.splice(1, 0, widths.map((w) => "-".repeat(w)).join("  "));
  lines.push("");
  lines.push(`${opts.count} moves (send to ${TARGET}, delete the original) of messages of about ${opts.size} bytes, all through a loopback proxy.`);
  lines.push("in SQS: from the proxy's receipt of each call to the end of its answer (held-back time included); outside: the rest of the publish's time.");
  lines.push("traced: a second publish under strace (slower; its shares are of its own wall time): the share outside SQS calls, the share in");
  lines.push("fsync+fdatasync, the share in creating and deleting cache.db-journal (one of each per commit), and the fsyncs per action.");
  for (const run of results.runs) {
    const calls = Object.entries(run.publish.sqs?.byAction ?? {})
      .map(([action, e]) => `${action} ${e.calls} x ${fixed((e.seconds / e.calls) * 1000, 2)} ms${e.failed ? ` (${e.failed} failed)` : ""}`)
      .join(", ");
    if (calls) lines.push(`${run.path}: ${calls}`);
    const along = run.publish.along;
    if (along) {
      lines.push(`${run.path}: outside SQS calls: ${fixed(along.beforeFirstSendMs, 0)} ms before the first send; per action, by tenth of the run: ` +
        along.perActionMsByTenth.map((ms) => fixed(ms, 1)).join(" ") + " ms");
    }
    if (run.publish.error) lines.push(`${run.path}: ${run.publish.error}`);
    for (const problem of run.publish.problems ?? []) lines.push(`${run.path}: ${problem}`);
    for (const reason of run.publish.reasons ?? []) lines.push(`${run.path}: failed action: ${reason}`);
    for (const line of run.publish.stderrTail ?? []) lines.push(`  ${line}`);
  }
  for (const run of results.runs) {
    const share = run.publish.outsideShare;
    if (share != null) lines.push(`aim at ${run.path}: under 10% of the time outside SQS calls: ${share < 0.1 ? "met" : "NOT met"} (${fixed(share * 100, 1)}%)`);
  }
  return lines.join("\n");
}

async function main() {
  const opts = options(process.argv.slice(2));
  const paths = [
    { path: "proxy 0 ms", endpoint: opts.proxy, timings: opts.proxyTimings, delayMs: 0 },
    { path: `proxy ${opts.delayMs} ms`, endpoint: opts.delayedProxy, timings: opts.delayedTimings, delayMs: opts.delayMs },
  ];
  const results = {
    when: new Date().toISOString(),
    count: opts.count,
    messageBytes: opts.size,
    program: opts.program,
    runs: [],
  };
  for (const [index, run] of paths.entries()) {
    const publish = await ombrelPublish(opts, run, index, false);
    if (opts.strace) {
      const traced = await ombrelPublish(opts, run, `${index}-traced`, true);
      publish.traced = {
        seconds: traced.seconds ?? null,
        outsideShare: traced.outsideShare ?? null,
        syncSeconds: traced.syncSeconds ?? null,
        syncCalls: traced.syncCalls ?? null,
        syncShare: traced.syncShare ?? null,
        journalSeconds: traced.journalSeconds ?? null,
        journalCalls: traced.journalCalls ?? null,
        journalShare: traced.journalShare ?? null,
      };
      if (traced.status !== "ok") publish.tracedError = traced.error ?? traced.problems;
    }
    const { timings, endpoint, ...shown } = run;
    results.runs.push({ ...shown, publish });
  }
  const text = table(results, opts);
  fs.writeFileSync(opts.out, `${JSON.stringify(results, null, 2)}\n`);
  process.stdout.write(`${text}\n\nwritten to ${opts.out}\n`);
  if (results.runs.some((run) => run.publish.status !== "ok")) process.exitCode = 1;
}

main().catch((error) => {
  process.stderr.write(`publish bench failed: ${error.stack ?? error}\n`);
  process.exit(1);
});
