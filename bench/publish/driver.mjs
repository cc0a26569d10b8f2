// The publish benchmark's driver (started by measure.sh, which owns the emulator and the proxies).
// For each path (a proxy adding nothing, then one holding every answer back by DELAY_MS) and each
// kind of action (moves: send to "bench-dst", delete the original; copies: send only) it measures,
// RUNS times, in turn:
// - an AWS SDK for JavaScript client making the same calls through the same proxy on messages it
//   received beforehand (not timed): one action at a time, then ten at a time;
// - ombrel-cmd: "bench-src" with COUNT messages fetched whole, an action of that kind staged for
//   every cached message (rows written into cache.db while ombrel-cmd runs), and
//   "publish_staged_actions" timed.
// The proxy logs each call it forwards, so Ombrel's time splits into the time its SQS calls covered
// (from the proxy's receipt of a request to the end of its answer, held-back time included) and the
// rest. One more publish per path and kind runs under strace for the fsyncs and commits per action;
// before it, the same traced program makes a known number of commits, which the count must find.
// Every message is a JSON order of about BODY_BYTES bytes with three message attributes. Prints
// medians with their range and writes every run as JSON.
//
//   node driver.mjs --emulator URL --proxy URL --proxy-timings FILE
//                   --delayed-proxy URL --delayed-timings FILE --delay-ms MS
//                   --program OMBREL_CMD --work DIR --out FILE [--count N] [--body-bytes BYTES] [--runs N]
//                   [--kinds move,copy] [--paths both|plain|delayed] [--compare OTHER_OMBREL_CMD [--compare-label TEXT]] [--no-strace]
//
// --compare measures a second ombrel-cmd (another build, say main's) in the same runs, beside the
// same references.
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
const SHAPE = "order";
// The commits the traced program makes on purpose before its publish, to check the count.
const KNOWN_COMMITS = 50;

function options(argv) {
  const out = { count: 1000, size: 1536, strace: true, delayMs: 30, runs: 3, kinds: ["move", "copy"], paths: "both" };
  const flags = {
    "--emulator": "emulator",
    "--proxy": "proxy",
    "--proxy-timings": "proxyTimings",
    "--delayed-proxy": "delayedProxy",
    "--delayed-timings": "delayedTimings",
    "--program": "program",
    "--work": "work",
    "--out": "out",
    "--compare": "compare",
    "--compare-label": "compareLabel",
  };
  const numbers = { "--delay-ms": "delayMs", "--count": "count", "--body-bytes": "size", "--runs": "runs" };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    if (name === "--no-strace") {
      out.strace = false;
      continue;
    }
    if (name === "--paths") {
      out.paths = String(argv[++i] ?? "");
      if (!["both", "plain", "delayed"].includes(out.paths)) throw new Error("--paths takes both, plain or delayed");
      continue;
    }
    if (name === "--kinds") {
      out.kinds = String(argv[++i] ?? "").split(",").filter(Boolean);
      if (!out.kinds.length || out.kinds.some((kind) => kind !== "move" && kind !== "copy")) {
        throw new Error("--kinds takes move, copy or both");
      }
      continue;
    }
    if (!(name in flags) && !(name in numbers)) throw new Error(`unknown option ${name}`);
    if (i + 1 >= argv.length) throw new Error(`${name} needs a value`);
    const value = argv[++i];
    if (name in flags) out[flags[name]] = value;
    else out[numbers[name]] = Number(value);
  }
  for (const key of Object.values(flags)) {
    if (!out[key] && key !== "compare" && key !== "compareLabel") throw new Error(`a value for ${key} is required`);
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

// An action of `kind` for every cached message of `source` to `target` (a move: send, then delete
// the original; a copy: send), written the way the store writes a staged action.
function stageActions(folder, source, target, kind) {
  const db = openCache(folder);
  try {
    const ids = db.prepare("SELECT message_id FROM messages WHERE queue_id = ? ORDER BY rowid").all(source.id);
    const insert = db.prepare(
      "INSERT INTO staged_actions (id, queue_id, queue_name, queue_url, queue_region, message_id, action_type,\n" +
        "target_queue_id, target_queue_url, target_queue_name, edited_body, edited_attributes, delete_original,\n" +
        "operation_id, execution_state, deduplication_id, created_at, updated_at, last_status, last_reason,\n" +
        "last_attempted_at)\n" +
        `VALUES (?, ?, ?, ?, ?, ?, 'send', ?, ?, ?, NULL, NULL, ${kind === "move" ? 1 : 0}, ?, 'pending', ?, CURRENT_TIMESTAMP,\n` +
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

// The system calls the traced publish records: the syncs, and what tells the commits apart. The
// store names its files by their path or relative to the data folder's descriptor, so both forms
// of opening and deleting are traced.
const TRACED_CALLS = ["fsync", "fdatasync", "open", "openat", "unlink", "unlinkat", "close", "pwrite64"];

// The store's files by the name a call gives them: cache.db, its write-ahead log and its rollback
// journal, whether named by a path ("/…/ombrel/cache.db-wal") or relative to a descriptor of their
// folder (`openat(3, "cache.db-wal", …)`); the name's last component tells them apart.
function storeFile(name) {
  switch (path.posix.basename(name)) {
    case "cache.db":
      return "db";
    case "cache.db-wal":
      return "wal";
    case "cache.db-journal":
      return "journal";
    default:
      return null;
  }
}

// The first quoted argument of a traced call: the file name of open, openat, unlink and unlinkat.
const tracedName = (args) => /"((?:[^"\\]|\\.)*)"/.exec(args)?.[1] ?? "";

// One system call of a trace written by `strace -f -ttt -T` (pid, time, call, arguments, result,
// time in the call), with a call split by another thread ("<unfinished ...>" and "<... resumed>")
// joined again; null for anything else.
function tracedCalls(text) {
  const unfinished = new Map(); // pid -> the start of its split call
  const calls = [];
  for (const line of text.split("\n")) {
    const head = /^(\d+)\s+(\d+\.\d+)\s+(.*)$/.exec(line);
    if (!head) continue;
    const [, pid, at] = head;
    let rest = head[3];
    if (rest.endsWith("<unfinished ...>")) {
      unfinished.set(pid, { at: Number(at), text: rest.slice(0, -"<unfinished ...>".length) });
      continue;
    }
    let when = Number(at);
    const resumed = /^<\.\.\. \w+ resumed>(.*)$/.exec(rest);
    if (resumed) {
      const start = unfinished.get(pid);
      unfinished.delete(pid);
      if (!start) continue;
      rest = start.text + resumed[1];
      when = start.at;
    }
    // The result is the last " = N" of the line: a traced buffer may hold anything before it.
    const call = /^(\w+)\((.*)\)\s+=\s+(-?\d+)(?:\s+\w+\s+\([^)]*\))?\s+<(\d+\.\d+)>\s*$/.exec(rest);
    if (!call) continue;
    calls.push({ pid, at: when, name: call[1], args: call[2], result: Number(call[3]), seconds: Number(call[4]) });
  }
  return calls;
}

// What strace saw of the commits between two instants (seconds since the epoch): the time in
// fsync/fdatasync, the time in creating and deleting the rollback journal, and the commits. Each
// descriptor is known by the file it was opened on, so the count holds in either journal mode:
// - rollback journal (journal_mode DELETE): cache.db-journal is created and deleted at every
//   commit; each deletion is a commit;
// - write-ahead logging (`synchronous` FULL): a commit writes its frames to cache.db-wal and syncs
//   it. The log is also synced without a commit: after the header of a restarted log, and by a
//   checkpoint before it copies the log into cache.db. Only a sync that follows frames written
//   since the log's last sync is a commit (one writer at a time, so one count for the file).
function commitIo(traceFile, from, to) {
  if (!fs.existsSync(traceFile)) return null;
  const out = { syncSeconds: 0, syncCalls: 0, journalSeconds: 0, journalCalls: 0, commits: 0, journalModes: [] };
  const files = new Map(); // descriptor -> "db", "wal" or "journal"
  const modes = new Set();
  let framesUnsynced = false;
  const WAL_HEADER_BYTES = 32;
  for (const call of tracedCalls(fs.readFileSync(traceFile, "utf8"))) {
    const inside = call.at >= from && call.at <= to;
    const fd = Number.parseInt(call.args, 10);
    switch (call.name) {
      case "open":
      case "openat": {
        const file = storeFile(tracedName(call.args));
        if (call.result >= 0) {
          if (file) files.set(call.result, file);
          else files.delete(call.result);
        }
        if (inside && file === "journal") {
          out.journalSeconds += call.seconds;
          out.journalCalls += 1;
        }
        break;
      }
      case "close":
        if (call.result === 0) files.delete(fd);
        break;
      case "unlink":
      case "unlinkat":
        if (inside && storeFile(tracedName(call.args)) === "journal") {
          out.journalSeconds += call.seconds;
          out.journalCalls += 1;
          if (call.result === 0) {
            out.commits += 1;
            modes.add("rollback journal");
          }
        }
        break;
      case "pwrite64":
        // The last argument is the offset; a frame lies past the log's header.
        if (files.get(fd) === "wal" && Number(call.args.slice(call.args.lastIndexOf(",") + 1)) >= WAL_HEADER_BYTES) {
          framesUnsynced = true;
        }
        break;
      case "fsync":
      case "fdatasync":
        if (inside) {
          out.syncSeconds += call.seconds;
          out.syncCalls += 1;
        }
        if (files.get(fd) === "wal") {
          if (inside && framesUnsynced && call.result === 0) {
            out.commits += 1;
            modes.add("write-ahead log");
          }
          framesUnsynced = false;
        }
        break;
      default:
        break;
    }
  }
  out.journalModes = [...modes];
  return out;
}

// Makes KNOWN_COMMITS commits in the traced program, one after the other (each a saved view state
// of the queue that differs from the last, one statement), and gives the instants around them.
async function knownCommits(runner, queueId) {
  const from = wallMs();
  for (let i = 0; i < KNOWN_COMMITS; i++) {
    const answer = await runner.call("save_queue_ui_state", {
      request: { queue_id: queueId, active_mode: "browse", search_term: `commit ${i}`, inspector_open: false, facet_filter_open: false },
    });
    if (!("ok" in answer)) throw new Error(`save_queue_ui_state: ${JSON.stringify(answer)}`);
  }
  await pause(50);
  return { from, to: wallMs() };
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
async function ombrelPublish(opts, program, run, kind, label, traced) {
  const result = { status: "failed" };
  process.stderr.write(`[${run.path}${traced ? ", traced" : ""}] creating ${SOURCE} with ${opts.count} messages and ${TARGET}\n`);
  const source = await fill(opts.emulator, SOURCE, opts.count, opts.size, SHAPE);
  const target = await fill(opts.emulator, TARGET, 0, opts.size, SHAPE);
  const dataDir = fs.mkdtempSync(path.join(opts.work, `ombrel-${label}-`));
  const folder = Runner.dataFolder(dataDir);
  saveConnection(folder, run.endpoint);
  const traceFile = traced ? path.join(dataDir, "sync.trace") : null;
  const runner = new Runner(program, dataDir, traceFile, TRACED_CALLS);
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

    process.stderr.write(`[${run.path}${traced ? ", traced" : ""}] fetching ${SOURCE}, staging the ${kind === "move" ? "moves" : "copies"}\n`);
    result.fetched = await fetchAll(runner, src, opts.count);
    if (result.fetched !== opts.count) throw new Error(`the fetch cached ${result.fetched} of ${opts.count} messages`);
    result.staged = stageActions(folder, src, dst, kind);
    if (result.staged !== opts.count) throw new Error(`staged ${result.staged} of ${opts.count} ${kind}s`);
    const known = traceFile ? await knownCommits(runner, src.id) : null;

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
      result.knownCommitsCounted = commitIo(traceFile, known.from / 1000, known.to / 1000)?.commits ?? null;
    }
    result.queues = { [SOURCE]: await depth(opts.emulator, source.url), [TARGET]: await depth(opts.emulator, target.url) };
    result.cache = cacheCounts(folder, src);

    const problems = [];
    if (success !== opts.count || failed !== 0 || total !== opts.count) problems.push(`summary ${success}/${total} succeeded`);
    if (result.progressEvents !== opts.count) problems.push(`${result.progressEvents} publish-progress events`);
    const s = result.queues[SOURCE];
    const d = result.queues[TARGET];
    const left = kind === "move" ? 0 : opts.count;
    if (s.visible + s.inFlight + s.delayed !== left) problems.push(`${SOURCE} holds ${s.visible + s.inFlight + s.delayed}`);
    if (d.visible + d.inFlight + d.delayed !== opts.count) problems.push(`${TARGET} holds ${d.visible + d.inFlight + d.delayed}`);
    if (result.cache.messages !== left || result.cache.staged !== 0) {
      problems.push(`cache.db still holds ${result.cache.messages} messages, ${result.cache.staged} staged actions`);
    }
    const sends = sqsTime.byAction.SendMessage?.calls ?? 0;
    const deletes = sqsTime.byAction.DeleteMessage?.calls ?? 0;
    if (sends !== opts.count || deletes !== opts.count - left) {
      problems.push(`the proxy saw ${sends} sends, ${deletes} deletes`);
    }
    if (traceFile && result.knownCommitsCounted !== KNOWN_COMMITS) {
      problems.push(`the trace counted ${result.knownCommitsCounted} of ${KNOWN_COMMITS} known commits`);
    }
    result.problems = problems;
    result.status = problems.length ? "checks failed" : "ok";
    return result;
  } catch (error) {
    return recordFailure(result, error, runner);
  } finally {
    runner.kill();
    await runner.exited;
    await dropQueue(opts.emulator, source.url);
    await dropQueue(opts.emulator, target.url);
  }
}

// ---- the SDK reference: the same calls, no store ----

// The messages of a freshly filled queue, received straight from the emulator (not timed) and held
// for the run, as Ombrel's fetch holds them.
async function receiveAll(emulator, url, count) {
  const sdk = client(emulator);
  const messages = [];
  for (let round = 0; messages.length < count && round < count; round++) {
    const answer = await sdk.send(
      new sqs.ReceiveMessageCommand({
        QueueUrl: url,
        MaxNumberOfMessages: 10,
        WaitTimeSeconds: 0,
        VisibilityTimeout: VISIBILITY,
        MessageAttributeNames: ["All"],
      }),
    );
    messages.push(...(answer.Messages ?? []));
  }
  sdk.destroy();
  if (messages.length !== count) throw new Error(`received ${messages.length} of ${count} messages`);
  return messages;
}

// COUNT actions of `kind` made by an SDK client through `run.endpoint`, `width` at a time: for each
// message, SendMessage of its body and attributes to the target, then (a move) DeleteMessage of the
// original. Checked at the emulator afterwards.
async function sdkActions(opts, run, kind, width, label) {
  const stamp = `${label}-${Date.now()}`;
  const source = await fill(opts.emulator, `bench-sdk-src-${stamp}`, opts.count, opts.size, SHAPE);
  const target = await fill(opts.emulator, `bench-sdk-dst-${stamp}`, 0, opts.size, SHAPE);
  const result = { status: "failed", width };
  try {
    const messages = await receiveAll(opts.emulator, source.url, opts.count);
    const sdk = client(run.endpoint);
    let next = 0;
    async function worker() {
      while (next < messages.length) {
        const message = messages[next++];
        await sdk.send(
          new sqs.SendMessageCommand({ QueueUrl: target.url, MessageBody: message.Body, MessageAttributes: message.MessageAttributes }),
        );
        if (kind === "move") {
          await sdk.send(new sqs.DeleteMessageCommand({ QueueUrl: source.url, ReceiptHandle: message.ReceiptHandle }));
        }
      }
    }
    const from = wallMs();
    const start = process.hrtime.bigint();
    await Promise.all(Array.from({ length: width }, worker));
    result.seconds = seconds(start);
    const to = wallMs();
    sdk.destroy();
    result.rate = opts.count / result.seconds;
    await pause(300);
    // Calls that began within the run (the proxy stamps the last answer's end just after the client has it).
    result.proxyCalls = forwarded(run.timings, from, Infinity).filter((call) => call.start <= to).length;
    const s = await depth(opts.emulator, source.url);
    const d = await depth(opts.emulator, target.url);
    const problems = [];
    const left = kind === "move" ? 0 : opts.count;
    if (s.visible + s.inFlight + s.delayed !== left) problems.push(`the SDK's source holds ${s.visible + s.inFlight + s.delayed}`);
    if (d.visible + d.inFlight + d.delayed !== opts.count) problems.push(`the SDK's target holds ${d.visible + d.inFlight + d.delayed}`);
    const expectedCalls = kind === "move" ? 2 * opts.count : opts.count;
    if (result.proxyCalls !== expectedCalls) problems.push(`the proxy saw ${result.proxyCalls} of the SDK's ${expectedCalls} calls`);
    result.problems = problems;
    result.status = problems.length ? "checks failed" : "ok";
  } catch (error) {
    result.error = String(error?.stack ?? error);
  } finally {
    await dropQueue(opts.emulator, source.url);
    await dropQueue(opts.emulator, target.url);
  }
  return result;
}

// ---- report ----

function median(values) {
  const sorted = values.filter((v) => typeof v === "number" && Number.isFinite(v)).sort((a, b) => a - b);
  if (!sorted.length) return null;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function spread(values) {
  const kept = values.filter((v) => typeof v === "number" && Number.isFinite(v));
  return kept.length ? { median: median(kept), min: Math.min(...kept), max: Math.max(...kept), n: kept.length } : null;
}


// Every run of a set that its checks judge, each with whether it is a program's traced publish: the
// SDK's, each program's, and each program's traced publish.
function checkedRuns(set) {
  return [
    ...[...set.sdkOne, ...set.sdkTen].map((run) => ({ run, traced: false })),
    ...set.programs.flatMap((p) => [
      ...p.runs.map((run) => ({ run, traced: false })),
      ...(p.traced ? [{ run: p.traced, traced: true }] : []),
    ]),
  ];
}

const fixed = (value, digits) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(digits) : "-");

function table(results, opts) {
  const range = (m, digits) => (m ? `${fixed(m.median, digits)} (${fixed(m.min, digits)}-${fixed(m.max, digits)})` : "-");
  const rows = [["path", "kind", "client", "runs", "seconds: median (range)", "actions/s", "vs SDK 1 at a time", "vs SDK 10 at a time", "outside SQS / action", "fsyncs/action", "commits/action", "checks"]];
  for (const set of results.sets) {
    const one = spread(set.sdkOne.map((r) => r.seconds));
    const ten = spread(set.sdkTen.map((r) => r.seconds));
    // A program's traced publish is checked as well: its count of the known commits vouches for the
    // commits column.
    const status = (list, traced = null) => {
      const statuses = [...list.map((r) => r.status), ...(traced ? [`traced: ${traced.status}`] : [])];
      return list.every((r) => r.status === "ok") && (!traced || traced.status === "ok") ? "ok" : statuses.join(",");
    };
    const rate = (m) => (m ? fixed(opts.count / m.median, 0) : "-");
    rows.push([set.path, set.kind, "AWS SDK, 1 at a time", String(one?.n ?? 0), range(one, 2), rate(one), "1.00", "-", "-", "-", "-", status(set.sdkOne)]);
    rows.push([set.path, set.kind, "AWS SDK, 10 at a time", String(ten?.n ?? 0), range(ten, 2), rate(ten), one && ten ? fixed(one.median / ten.median, 2) : "-", "1.00", "-", "-", "-", status(set.sdkTen)]);
    for (const program of set.programs) {
      const ombrel = spread(program.runs.map((r) => r.seconds));
      const outside = spread(program.runs.map((r) => r.outsidePerActionMs));
      const t = program.traced;
      rows.push([
        set.path, set.kind, program.label, String(ombrel?.n ?? 0), range(ombrel, 2), rate(ombrel),
        one && ombrel ? fixed(one.median / ombrel.median, 2) : "-",
        ten && ombrel ? fixed(ten.median / ombrel.median, 2) : "-",
        outside ? `${fixed(outside.median, 2)} ms` : "-",
        t?.syncCalls == null ? "-" : fixed(t.syncCalls / opts.count, 2),
        t?.commits == null ? "-" : fixed(t.commits / opts.count, 2),
        status(program.runs, t),
      ]);
    }
  }
  const widths = rows[0].map((_, c) => Math.max(...rows.map((r) => r[c].length)));
  const lines = rows.map((r) => r.map((cell, c) => (c <= 2 || c === r.length - 1 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join("  "));
  lines.splice(1, 0, widths.map((w) => "-".repeat(w)).join("  "));
  lines.push("");
  lines.push(`${opts.count} actions on messages of about ${opts.size} bytes (JSON orders with 3 message attributes), all through a loopback proxy: a move sends to ${TARGET} and deletes the original, a copy sends.`);
  lines.push("vs SDK: the SDK client's median time over Ombrel's (above 1: Ombrel faster). outside SQS: Ombrel's time minus the time its calls covered at the proxy.");
  lines.push("fsyncs and commits per action: from one more publish under strace (fsync+fdatasync calls; commits: the rollback journal's deletions, or the write-ahead log's syncs after frames written).");
  for (const set of results.sets) {
    for (const program of set.programs) {
      const t = program.traced;
      if (!t) continue;
      lines.push(`${set.path} ${set.kind} ${program.label}: commits counted in ${t.journalModes?.join(" and ") || "no journal mode"}; ${t.knownCommitsCounted ?? "-"} counted of ${KNOWN_COMMITS} known commits before the publish.`);
    }
  }
  for (const set of results.sets) {
    for (const { run, traced } of checkedRuns(set)) {
      const where = `${set.path} ${set.kind}${traced ? " (traced)" : ""}`;
      if (run.error) lines.push(`${where}: ${run.error}`);
      for (const problem of run.problems ?? []) lines.push(`${where}: ${problem}`);
      for (const reason of run.reasons ?? []) lines.push(`${where}: failed action: ${reason}`);
      for (const line of run.stderrTail ?? []) lines.push(`  ${line}`);
    }
  }
  return lines.join("\n");
}

async function main() {
  const opts = options(process.argv.slice(2));
  const paths = [
    { path: "proxy 0 ms", endpoint: opts.proxy, timings: opts.proxyTimings, delayMs: 0 },
    { path: `proxy ${opts.delayMs} ms`, endpoint: opts.delayedProxy, timings: opts.delayedTimings, delayMs: opts.delayMs },
  ].filter((run) => opts.paths === "both" || (opts.paths === "plain") === (run.delayMs === 0));
  const results = {
    when: new Date().toISOString(),
    count: opts.count,
    messageBytes: opts.size,
    program: opts.program,
    compare: opts.compare ?? null,
    runs: opts.runs,
    sets: [],
  };
  const programs = [{ label: "Ombrel", program: opts.program }];
  if (opts.compare) programs.push({ label: `Ombrel (${opts.compareLabel ?? "compared"})`, program: opts.compare });
  let label = 0;
  for (const run of paths) {
    for (const kind of opts.kinds) {
      const set = {
        path: run.path,
        delayMs: run.delayMs,
        kind,
        sdkOne: [],
        sdkTen: [],
        programs: programs.map((program) => ({ ...program, runs: [] })),
      };
      for (let r = 0; r < opts.runs; r++) {
        process.stderr.write(`[${run.path}, ${kind} actions, run ${r + 1}/${opts.runs}] the SDK, 1 then 10 at a time\n`);
        set.sdkOne.push(await sdkActions(opts, run, kind, 1, `${label}-1`));
        set.sdkTen.push(await sdkActions(opts, run, kind, 10, `${label}-10`));
        for (const [index, program] of programs.entries()) {
          set.programs[index].runs.push(await ombrelPublish(opts, program.program, run, kind, `${label}-${r}-${index}`, false));
        }
      }
      if (opts.strace) {
        for (const [index, program] of programs.entries()) {
          const traced = await ombrelPublish(opts, program.program, run, kind, `${label}-traced-${index}`, true);
          set.programs[index].traced = {
            seconds: traced.seconds ?? null,
            syncCalls: traced.syncCalls ?? null,
            syncSeconds: traced.syncSeconds ?? null,
            commits: traced.commits ?? null,
            journalModes: traced.journalModes ?? null,
            knownCommitsCounted: traced.knownCommitsCounted ?? null,
            journalCalls: traced.journalCalls ?? null,
            status: traced.status,
            error: traced.error,
            problems: traced.problems,
            reasons: traced.reasons,
            stderrTail: traced.stderrTail,
          };
        }
      }
      results.sets.push(set);
      label += 1;
    }
  }
  const text = table(results, opts);
  fs.writeFileSync(opts.out, `${JSON.stringify(results, null, 2)}\n`);
  process.stdout.write(`${text}\n\nwritten to ${opts.out}\n`);
  if (results.sets.some((set) => checkedRuns(set).some(({ run }) => run.status !== "ok"))) {
    process.exitCode = 1;
  }
}

main().catch((error) => {
  process.stderr.write(`publish bench failed: ${error.stack ?? error}\n`);
  process.exit(1);
});
