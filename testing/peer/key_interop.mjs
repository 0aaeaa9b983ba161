// The JS SDK's side of the room key interop test (alice's first device); our client is two more devices of alice, in
// key_interop.cpp. The two sides meet through files in the shared work folder:
//   we send "js history" in a room no other device existed for, with secret storage and key backup on, and hand
//     over keys.json (room, event, backup private key, recovery key, passphrase) and peer-keys.txt (our keys as a
//     key export file);
//   zirk recovers one device with our recovery key (our secret storage, cross-signing keys and backup) and restores
//     the backup with the bare backup key on another, and imports the file on a third; all must then read
//     "js history";
//   zirk sends "zirk secret" and hands over zirk-keys.txt; a new device of ours, which was never sent that key,
//     imports the file and must read the message;
//   zirk's recovered device sets up its own secret storage and key backup and hands over zirk-recovery.json (its
//     recovery key); one more device of ours takes the cross-signing keys and both messages from them.
//
//   node key_interop.mjs BASE_URL   (password in ALICE_PASSWORD)

import { createCipheriv, createDecipheriv, createHmac, pbkdf2Sync, randomBytes, timingSafeEqual } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";

import { decodeRecoveryKey } from "matrix-js-sdk/lib/crypto-api/index.js";

import { handOver, login, passwordAuth, report, run, sendBackedUpMessage, waitFor } from "./peer.mjs";

const passphrase = "interop passphrase";

// The key export file format, written here from its published description rather than taken from either client.
function keyFileKeys(salt, rounds) {
  const derived = pbkdf2Sync(passphrase, salt, rounds, 64, "sha512");
  return { aes: derived.subarray(0, 32), mac: derived.subarray(32) };
}

function encryptKeyFile(json) {
  const salt = randomBytes(16);
  const iv = randomBytes(16);
  iv[8] &= 0x7f;
  const rounds = 100000;
  const { aes, mac } = keyFileKeys(salt, rounds);
  const cipher = createCipheriv("aes-256-ctr", aes, iv);
  const ciphertext = Buffer.concat([cipher.update(json, "utf8"), cipher.final()]);
  const roundsBytes = Buffer.alloc(4);
  roundsBytes.writeUInt32BE(rounds);
  const body = Buffer.concat([Buffer.from([1]), salt, iv, roundsBytes, ciphertext]);
  const payload = Buffer.concat([body, createHmac("sha256", mac).update(body).digest()]);
  const lines = payload.toString("base64").match(/.{1,96}/g);
  return ["-----BEGIN MEGOLM SESSION DATA-----", ...lines, "-----END MEGOLM SESSION DATA-----", ""].join("\n");
}

function decryptKeyFile(text) {
  const base64 = text
    .replace("-----BEGIN MEGOLM SESSION DATA-----", "")
    .replace("-----END MEGOLM SESSION DATA-----", "")
    .replace(/\s/g, "");
  const payload = Buffer.from(base64, "base64");
  if (payload[0] !== 1) throw new Error(`key file version ${payload[0]}`);
  const salt = payload.subarray(1, 17);
  const iv = payload.subarray(17, 33);
  const rounds = payload.readUInt32BE(33);
  const { aes, mac } = keyFileKeys(salt, rounds);
  const body = payload.subarray(0, payload.length - 32);
  if (!timingSafeEqual(createHmac("sha256", mac).update(body).digest(), payload.subarray(payload.length - 32)))
    throw new Error("the key file's MAC does not match");
  const decipher = createDecipheriv("aes-256-ctr", aes, iv);
  return Buffer.concat([decipher.update(body.subarray(37)), decipher.final()]).toString("utf8");
}

async function decryptedBody(client, roomId, eventId) {
  const event = client.getRoom(roomId)?.findEventById(eventId);
  if (!event) return null;
  await client.decryptEventIfNeeded(event);
  return event.isDecryptionFailure() ? "" : event.getContent().body;
}

async function main() {
  const secretStorageKeys = new Map();
  const callbacks = {
    cacheSecretStorageKey: (keyId, info, key) => secretStorageKeys.set(keyId, key),
    getSecretStorageKey: async ({ keys }) => {
      const keyId = Object.keys(keys)[0];
      const key = secretStorageKeys.get(keyId);
      return key ? [keyId, key] : null;
    },
  };
  const alice = await login("alice", callbacks);
  const crypto = alice.getCrypto();
  await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: passwordAuth("alice") });
  let recoveryKey = null;
  await crypto.bootstrapSecretStorage({
    createSecretStorageKey: async () => {
      const key = await crypto.createRecoveryKeyFromPassphrase();
      recoveryKey = key.encodedPrivateKey;
      return key;
    },
    setupNewSecretStorage: true,
    setupNewKeyBackup: true,
  });
  const { roomId, eventId } = await sendBackedUpMessage(alice, "js history");
  const backupKey = await crypto.getSessionBackupPrivateKey();
  if (!backupKey) throw new Error("no backup private key");
  handOver("peer-keys.txt", encryptKeyFile(await crypto.exportRoomKeysAsJson()));
  const backupKeyText = Buffer.from(backupKey).toString("base64");
  if (!recoveryKey) throw new Error("no recovery key");
  handOver(
    "keys.json",
    JSON.stringify({ room_id: roomId, event_id: eventId, backup_key: backupKeyText, recovery_key: recoveryKey, passphrase }),
  );
  report("handed over the room, the backup key, the recovery key and a key export file");

  const handedBack = () => existsSync("zirk-sent.json") && readFileSync("zirk-sent.json", "utf8");
  const sent = JSON.parse(await waitFor("zirk's key export file", handedBack, 150000));
  const zirkKeys = readFileSync("zirk-keys.txt", "utf8");
  alice.stopClient();

  // A device of ours that did not exist when zirk sent its message: only the file can open it.
  const late = await login("alice", callbacks);
  const before = await waitFor("zirk's message at the new device", async () => {
    const body = await decryptedBody(late, roomId, sent.event_id);
    return body === null ? null : { body };
  });
  if (before.body !== "") throw new Error(`the new device read "${before.body}" without the key`);
  await late.getCrypto().importRoomKeysAsJson(decryptKeyFile(zirkKeys));
  const body = await waitFor("zirk's message to decrypt", () => decryptedBody(late, roomId, sent.event_id));
  if (body !== "zirk secret") throw new Error(`decrypted to ${body}`);
  report("the new device read zirk's message with the keys from zirk's file");
  late.stopClient();

  // zirk's own secret storage and key backup, opened by one more device of ours with zirk's recovery key.
  const handedRecovery = () => existsSync("zirk-recovery.json") && readFileSync("zirk-recovery.json", "utf8");
  const zirkRecoveryKey = JSON.parse(await waitFor("zirk's recovery key", handedRecovery, 150000)).recovery_key;
  secretStorageKeys.clear();
  const opener = await login("alice", {
    getSecretStorageKey: async ({ keys }) => [Object.keys(keys)[0], decodeRecoveryKey(zirkRecoveryKey)],
  });
  const openerCrypto = opener.getCrypto();
  // The SDK takes private keys from secret storage only once it knows the public identity they belong to; until its
  // first key query about us answers, it leaves them out without saying why.
  const ownIdentityKnown = () => openerCrypto.userHasCrossSigningKeys(opener.getUserId(), true);
  await waitFor("our own identity at the new device", ownIdentityKnown);
  await openerCrypto.bootstrapCrossSigning({});
  const status = await openerCrypto.getCrossSigningStatus();
  if (!status.privateKeysCachedLocally.masterKey || !status.privateKeysCachedLocally.selfSigningKey ||
      !status.privateKeysCachedLocally.userSigningKey)
    throw new Error(`cross-signing keys not taken from zirk's secret storage: ${JSON.stringify(status)}`);
  await openerCrypto.loadSessionBackupPrivateKeyFromSecretStorage();
  await openerCrypto.checkKeyBackupAndEnable();
  const restored = await openerCrypto.restoreKeyBackup();
  if (!restored || restored.imported < 2) throw new Error(`zirk's backup restored: ${JSON.stringify(restored)}`);
  for (const [id, expected] of [[sent.event_id, "zirk secret"], [eventId, "js history"]]) {
    const read = await waitFor(`"${expected}" from zirk's backup`, () => decryptedBody(opener, roomId, id));
    if (read !== expected) throw new Error(`decrypted to ${read}`);
  }
  report("zirk's recovery key opened its secret storage (cross-signing keys) and its key backup");
  opener.stopClient();
}

run(main);
