// Megolm decryptions per second by the JS SDK's crypto (matrix-sdk-crypto-wasm, the Rust crypto matrix-js-sdk runs
// on), over the events megolm_bench_events wrote. Run by hand from a folder where `npm ci` installed the peer:
//
//   node megolm_decrypt_bench.mjs EVENTS.json [ROUNDS]
//
// Each round decrypts every event once: on a fresh machine (new events) and again on one that has seen them. A
// warm-up round is not counted.

import { readFileSync } from "node:fs";

import * as wasm from "@matrix-org/matrix-sdk-crypto-wasm";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const rounds = Number(process.argv[3] ?? 20);

await wasm.initAsync();
const roomId = new wasm.RoomId(input.room_id);
const settings = new wasm.DecryptionSettings(wasm.TrustRequirement.Untrusted);
const events = input.events.map((event) => JSON.stringify(event));

async function machineWithKey() {
  const machine = await wasm.OlmMachine.initialize(new wasm.UserId("@bob:example.org"), new wasm.DeviceId("BOB"));
  const imported = await machine.importExportedRoomKeys(JSON.stringify(input.keys), () => {});
  if (imported.importedCount !== input.keys.length) throw new Error("the room key was not imported");
  return machine;
}

// Seconds to decrypt every event once.
async function pass(machine) {
  const start = process.hrtime.bigint();
  for (const event of events) {
    const decrypted = await machine.decryptRoomEvent(event, roomId, settings);
    if (!JSON.parse(decrypted.event).content.body) throw new Error("an event decrypted to nothing");
  }
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function print(what, count, seconds) {
  console.log(`${what}: ${count} in ${seconds.toFixed(3)} s = ${Math.round(count / seconds)}/s ` +
    `(${((seconds / count) * 1e6).toFixed(1)} µs each)`);
}

// Warm-up, so that the WebAssembly is compiled and optimised before anything is counted.
await pass(await machineWithKey());

let fresh = 0;
for (let i = 0; i < rounds; ++i) fresh += await pass(await machineWithKey());
const seen = await machineWithKey();
await pass(seen);
let again = 0;
for (let i = 0; i < rounds; ++i) again += await pass(seen);

console.log(`matrix-sdk-crypto-wasm ${wasm.getVersions().matrix_sdk_crypto}, ${events.length} events`);
print("new events (a fresh machine each pass)", rounds * events.length, fresh);
print("events seen before", rounds * events.length, again);
