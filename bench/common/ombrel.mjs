// What the benchmarks' Node drivers share: the AWS SDK for JavaScript of the test peers and a client
// of it, filling a queue with varied messages, and an ombrel-cmd child driven over its JSON lines
// (isolated from the developer's own set-up; its answers and events collected).
import { spawn } from "node:child_process";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
// The SDK is pinned in the test peers' tree; resolve it from there.
const require = createRequire(path.join(repo, "tests/peers/package.json"));
export const sqs = require("@aws-sdk/client-sqs");

export const REGION = "us-east-1";

export function client(endpoint) {
  return new sqs.SQSClient({
    region: REGION,
    endpoint,
    credentials: { accessKeyId: "bench", secretAccessKey: "bench-secret" },
  });
}

export const seconds = (startNs) => Number(process.hrtime.bigint() - startNs) / 1e9;

// ---- queue filling (always straight to the emulator: not measured) ----

const PER_BATCH = 10; // entries of one SendMessageBatch

export function body(index, size) {
  // Printable, varied text, so that compression or deduplication anywhere has nothing to gain.
  const head = JSON.stringify({ order: index, note: "" }).slice(0, -2);
  let text = head;
  let state = (index * 2654435761) >>> 0;
  const alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ";
  while (text.length < size - 2) {
    state = (state * 1103515245 + 12345) >>> 0;
    text += alphabet[state % alphabet.length];
  }
  return `${text}"}`;
}

// A message as a service sends it: a JSON order of about `size` bytes (nested fields, an item
// array, free text) and three message attributes.
const WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"];
const TIERS = ["gold", "silver", "bronze"];

export function orderMessage(index, size) {
  let state = (index * 2654435761) >>> 0;
  const next = (n) => {
    state = (state * 1103515245 + 12345) >>> 0;
    return state % n;
  };
  const order = {
    orderId: `ORD-${String(index).padStart(8, "0")}`,
    createdAt: new Date(Date.UTC(2026, 0, 1) + index * 1000).toISOString(),
    customer: { id: `C${next(5000)}`, tier: TIERS[index % 3], region: `eu-west-${1 + (index % 3)}` },
    items: Array.from({ length: 1 + (index % 4) }, () => ({ sku: `SKU-${next(977)}`, qty: 1 + next(9), price: next(20000) / 100 })),
    status: ["placed", "paid", "shipped", "cancelled"][index % 4],
    tags: [WORDS[next(10)], WORDS[next(10)]],
    notes: "",
  };
  let notes = "";
  const room = size - JSON.stringify(order).length;
  while (notes.length < room) notes += `${WORDS[next(10)]} `;
  order.notes = notes.slice(0, Math.max(room, 0));
  return {
    body: JSON.stringify(order),
    attributes: {
      eventType: { DataType: "String", StringValue: `order.${order.status}` },
      tenant: { DataType: "String", StringValue: `tenant-${index % 7}` },
      schemaVersion: { DataType: "Number", StringValue: String(1 + (index % 2)) },
    },
  };
}

// Fills a new queue with `count` messages: the plain shape (a printable body, two attributes) or,
// with shape "order", orderMessage's.
export async function fill(emulator, name, count, size, shape = "plain") {
  const sdk = client(emulator);
  const { QueueUrl: url } = await sdk.send(new sqs.CreateQueueCommand({ QueueName: name }));
  let next = 0;
  async function worker() {
    while (next < count) {
      const first = next;
      next = Math.min(count, next + PER_BATCH);
      const entries = [];
      for (let i = first; i < next; i++) {
        if (shape === "order") {
          const message = orderMessage(i, size);
          entries.push({ Id: `m${i}`, MessageBody: message.body, MessageAttributes: message.attributes });
          continue;
        }
        entries.push({
          Id: `m${i}`,
          MessageBody: body(i, size),
          MessageAttributes: {
            source: { DataType: "String", StringValue: "bench" },
            sequence: { DataType: "Number", StringValue: String(i) },
          },
        });
      }
      const sent = await sdk.send(new sqs.SendMessageBatchCommand({ QueueUrl: url, Entries: entries }));
      if (sent.Failed?.length) throw new Error(`SendMessageBatch failed: ${JSON.stringify(sent.Failed[0])}`);
    }
  }
  await Promise.all(Array.from({ length: 16 }, worker));
  const attributes = await sdk.send(
    new sqs.GetQueueAttributesCommand({ QueueUrl: url, AttributeNames: ["ApproximateNumberOfMessages"] }),
  );
  const held = Number(attributes.Attributes.ApproximateNumberOfMessages);
  if (held !== count) throw new Error(`queue ${name} holds ${held} messages, not ${count}`);
  sdk.destroy();
  return { url };
}

export async function dropQueue(emulator, url) {
  const sdk = client(emulator);
  await sdk.send(new sqs.DeleteQueueCommand({ QueueUrl: url }));
  sdk.destroy();
}

// ---- ombrel-cmd ----

// The arguments of "fetch_messages" for `count` messages of a listed queue.
export function fetchRequest(queue, count, visibility) {
  return {
    request: {
      queue_id: queue.id,
      queue_name: queue.name,
      queue_url: queue.url,
      region: REGION,
      max_messages: count,
      visibility_timeout: visibility,
    },
  };
}

export function status(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? NaN);
    return { hwmKb: kb("VmHWM"), rssKb: kb("VmRSS") };
  } catch {
    return null;
  }
}

// The child of `parent` (ombrel-cmd under strace).
function childOf(parent) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === parent) return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// ombrel-cmd on a data folder inside `dataDir` (Runner.dataFolder(dataDir), made when missing), under
// strace when `traceFile` is given (the system calls `traced`, fsync and fdatasync unless told,
// with their durations).
// A run that failed: its error, and the end of the program's log (the data folder goes with the run).
export function recordFailure(result, error, runner) {
  result.error = String(error.message ?? error);
  try {
    result.stderrTail = fs.readFileSync(runner.stderrFile, "utf8").trimEnd().split("\n").slice(-5);
  } catch {
    // no log
  }
  return result;
}

// Every ombrel-cmd a driver has started and not yet seen end: stopped with the driver.
const running = new Set();
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.on(signal, () => {
    for (const runner of running) runner.kill();
    process.exit(128 + (signal === "SIGTERM" ? 15 : 2));
  });
}

export class Runner {
  static dataFolder(dataDir) {
    return path.join(dataDir, "ombrel");
  }

  constructor(program, dataDir, traceFile, traced = ["fsync", "fdatasync"]) {
    const home = path.join(dataDir, "home");
    fs.mkdirSync(home, { recursive: true });
    // Nothing of the developer's own set-up is read, and no AWS call can leave the loopback.
    const env = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_DATA_HOME: path.join(home, "data"),
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      AWS_CONFIG_FILE: path.join(dataDir, "no-config"),
      AWS_SHARED_CREDENTIALS_FILE: path.join(dataDir, "no-credentials"),
      AWS_EC2_METADATA_DISABLED: "true",
      NO_PROXY: "127.0.0.1",
    };
    const args = ["--data-dir", Runner.dataFolder(dataDir)];
    const [command, argv] = traceFile
      ? ["strace", ["-f", "--seccomp-bpf", "-qq", "-e", "signal=none", "-T", "-ttt", "-e", `trace=${traced.join(",")}`,
                    "-o", traceFile, program, ...args]]
      : [program, args];
    this.stderrFile = path.join(dataDir, "ombrel-cmd.stderr");
    const err = fs.openSync(this.stderrFile, "w");
    this.child = spawn(command, argv, { env, stdio: ["pipe", "pipe", err] });
    this.child.stdin.on("error", () => {}); // it ended; the exit handler reports that
    fs.closeSync(err);
    this.traced = Boolean(traceFile);
    this.waiting = new Map();
    this.events = [];
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    running.add(this);
    this.exited.then(({ code, signal }) => {
      running.delete(this);
      for (const [, settle] of this.waiting) settle(null, `ombrel-cmd ended (${signal ?? code})`);
      this.waiting.clear();
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if ("event" in message) this.events.push(message);
      else if (this.waiting.has(message.id)) {
        const resolve = this.waiting.get(message.id);
        this.waiting.delete(message.id);
        resolve(message);
      }
    });
  }

  // The pid of ombrel-cmd itself (under strace it is strace's child).
  pid() {
    if (!this.traced) return this.child.pid;
    for (let i = 0; i < 200 && !this.programPid; i++) this.programPid = childOf(this.child.pid);
    return this.programPid;
  }

  call(cmd, args = {}, limitMs = 60_000) {
    const id = this.nextId++;
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return Promise.reject(new Error("ombrel-cmd has ended"));
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no answer to ${cmd} within ${limitMs} ms`)), limitMs);
      this.waiting.set(id, (message, failure) => {
        clearTimeout(timer);
        if (failure) reject(new Error(failure));
        else resolve(message);
      });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  async finish() {
    this.child.stdin.end();
    const limit = new Promise((resolve) => setTimeout(() => resolve(null), 30_000));
    const done = await Promise.race([this.exited, limit]);
    if (!done) this.kill();
    return done;
  }

  kill() {
    this.child.stdin.destroy();
    if (this.programPid) {
      try {
        process.kill(this.programPid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
  }
}
