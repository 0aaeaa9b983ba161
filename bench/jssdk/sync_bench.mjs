// Feeds a sync body to matrix-js-sdk's own sync processing, with every request answered in memory, and prints the
// time from handing over the /sync answer to the SDK reporting the sync processed, plus the peak RSS.
//   node sync_bench.mjs INITIAL.json INCREMENTAL.json
import { readFileSync } from "node:fs";
import * as sdk from "matrix-js-sdk";

for (const level of ["log", "debug", "info", "warn"]) console[level] = () => {};

const initial = readFileSync(process.argv[2], "utf8");
const incremental = readFileSync(process.argv[3], "utf8");

const json = (status, body) =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });

let syncs = 0;
let handedOver = 0;
const timings = {};
const never = new Promise(() => {});

async function fetchFn(input) {
  const path = new URL(input instanceof Request ? input.url : String(input)).pathname;
  if (path.endsWith("/versions")) return json(200, { versions: ["v1.11"] });
  if (path.includes("/pushrules")) return json(200, { global: {} });
  if (path.endsWith("/capabilities")) return json(200, { capabilities: {} });
  if (/\/user\/[^/]+\/filter$/.test(path)) return json(200, { filter_id: "f1" });
  if (path.endsWith("/sync")) {
    syncs += 1;
    if (syncs > 2) return never;
    handedOver = performance.now();
    return json(200, syncs === 1 ? initial : incremental);
  }
  return json(404, { errcode: "M_UNRECOGNIZED", error: "not in this bench" });
}

const client = sdk.createClient({
  baseUrl: "http://127.0.0.1:1",
  userId: "@me:example.org",
  deviceId: "BENCH",
  accessToken: "bench",
  fetchFn,
});

const done = new Promise((resolve) => {
  client.on(sdk.ClientEvent.Sync, (state) => {
    if (state === "PREPARED") timings.initial_ms = performance.now() - handedOver;
    if (state === "SYNCING" && syncs === 2) {
      timings.incremental_ms = performance.now() - handedOver;
      resolve();
    }
  });
});
await client.startClient({ initialSyncLimit: 50, lazyLoadMembers: false });
await done;
client.stopClient();
timings.peak_rss_mb = process.resourceUsage().maxRSS / 1024;
process.stdout.write(JSON.stringify(timings) + "\n");
process.exit(0);
