// Starts the SQS/S3/STS emulator on a free loopback port for Ombrel's integration tests and prints
// its address as one line "listening http://127.0.0.1:<port>". It stops when its standard input
// closes (the test fixture dies or lets go of it) or on SIGTERM/SIGINT.
import { buildApp } from "fauxqs";

const app = buildApp({ logger: false, host: "localhost" });
await app.listen({ host: "127.0.0.1", port: 0 });
const { port } = app.server.address();
process.stdout.write(`listening http://127.0.0.1:${port}\n`);
// The fixture stops reading after this line; a later write must not crash the emulator.
process.stdout.on("error", () => {});
console.log = () => {};

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  try {
    await app.close();
  } finally {
    process.exit(0);
  }
}
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
