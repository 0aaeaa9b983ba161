// What the peer scripts share: quiet logging, polling, and logging in a client with its Rust crypto started.

import * as sdk from "matrix-js-sdk";
import { renameSync, writeFileSync } from "node:fs";

export const report = console.error;
for (const level of ["log", "debug", "info", "warn"]) console[level] = () => {};

export const baseUrl = process.argv[2];
const passwords = { alice: process.env.ALICE_PASSWORD, bob: process.env.BOB_PASSWORD };

// Every client fetches through this so a transport failure names the request it hit; the SDK's ConnectionError
// keeps neither the URL nor undici's own reason.
async function fetchNamingFailures(input, init) {
  try {
    return await fetch(input, init);
  } catch (error) {
    if (error?.name !== "AbortError") {
      const url = new URL(input instanceof Request ? input.url : input);
      report(`fetch ${init?.method ?? "GET"} ${url.pathname} failed: ${causes(error)}`);
    }
    throw error;
  }
}

// undici hides the socket-level reason (ECONNRESET, UND_ERR_SOCKET "other side closed", ...) in `cause`.
function causes(error) {
  const parts = [];
  for (let e = error; e; e = e.cause) parts.push(`${e.name ?? "Error"}${e.code ? ` ${e.code}` : ""}: ${e.message}`);
  return parts.join(" <- ");
}

export function password(user) {
  return passwords[user];
}

// Written whole or not at all: the other side polls for the name.
export function handOver(name, text) {
  writeFileSync(`${name}.partial`, text);
  renameSync(`${name}.partial`, name);
}

export async function waitFor(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Answers user-interactive authentication with the user's password.
export function passwordAuth(user) {
  return async (makeRequest) => {
    try {
      await makeRequest(null);
    } catch (error) {
      await makeRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user },
        password: password(user),
        session: error.data.session,
      });
    }
  };
}

export async function login(user, cryptoCallbacks = {}) {
  const anonymous = sdk.createClient({ baseUrl, fetchFn: fetchNamingFailures });
  const session = await anonymous.loginRequest({
    type: "m.login.password",
    identifier: { type: "m.id.user", user },
    password: password(user),
    initial_device_display_name: `${user} (js peer)`,
  });
  const client = sdk.createClient({
    baseUrl,
    fetchFn: fetchNamingFailures,
    userId: session.user_id,
    deviceId: session.device_id,
    accessToken: session.access_token,
    verificationMethods: ["m.sas.v1"],
    cryptoCallbacks,
  });
  await client.initRustCrypto({ useIndexedDB: false });
  const { Tracing, LoggerLevel } = await import("@matrix-org/matrix-sdk-crypto-wasm");
  new Tracing(LoggerLevel.Warn).turnOn();
  const prepared = new Promise((resolve) =>
    client.on(sdk.ClientEvent.Sync, (state) => state === "PREPARED" && resolve()),
  );
  await client.startClient({ initialSyncLimit: 20 });
  await prepared;
  return client;
}

// With key backup on at `client`: a new encrypted room with one message in it, once the backup holds its key.
export async function sendBackedUpMessage(client, body) {
  const crypto = client.getCrypto();
  const version = await waitFor("an active backup", () => crypto.getActiveSessionBackupVersion());
  const { room_id: roomId } = await client.createRoom({
    preset: sdk.Preset.PrivateChat,
    initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
  });
  // Until sync brings the room's encryption state, the client would send in the clear.
  await waitFor("the room to be encrypted", () => crypto.isEncryptionEnabledInRoom(roomId));
  const { event_id: eventId } = await client.sendMessage(roomId, { msgtype: "m.text", body });
  await waitFor(
    "the room key in the backup",
    async () => {
      const response = await fetch(`${baseUrl}/_matrix/client/v3/room_keys/keys/${roomId}?version=${version}`, {
        headers: { Authorization: `Bearer ${client.getAccessToken()}` },
      });
      const keys = await response.json();
      return Object.keys(keys.sessions ?? {}).length > 0;
    },
    90000,
  );
  return { roomId, eventId, version };
}

export function run(main) {
  main().then(
    () => process.exit(0),
    (error) => {
      report(`peer test failed: ${error.stack ?? error}\ncaused by: ${causes(error)}`);
      process.exit(1);
    },
  );
}
