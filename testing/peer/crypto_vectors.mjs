// Prints known-answer vectors made by matrix-js-sdk and its Rust crypto for the recovery key, secret storage and key
// backup, with fixed keys. The C++ tests embed its output; it is run by hand, not from CTest:
//
//   npm ci && node crypto_vectors.mjs

import Olm from "@matrix-org/olm";
import * as wasm from "@matrix-org/matrix-sdk-crypto-wasm";
import { deriveRecoveryKeyFromPassphrase, encodeRecoveryKey } from "matrix-js-sdk/lib/crypto-api/index.js";
import { calculateKeyCheck } from "matrix-js-sdk/lib/secret-storage.js";
import encryptAESSecretStorageItem from "matrix-js-sdk/lib/utils/encryptAESSecretStorageItem.js";

const bytes = (start) => Uint8Array.from({ length: 32 }, (_, i) => start + i);
const base64 = (data) => Buffer.from(data).toString("base64").replace(/=+$/, "");
const out = {};

const storageKey = bytes(1);
out.recovery_key = { key: base64(storageKey), encoded: encodeRecoveryKey(storageKey) };
out.passphrase = {
  passphrase: "correct horse battery staple",
  salt: "MmMsAlty",
  iterations: 1000,
  key: base64(await deriveRecoveryKeyFromPassphrase("correct horse battery staple", "MmMsAlty", 1000, 256)),
};
out.key_check = await calculateKeyCheck(storageKey, "AAECAwQFBgcICQoLDA0ODw");
const backupKey = bytes(100);
out.secret = {
  name: "m.megolm_backup.v1",
  plaintext: base64(backupKey),
  encrypted: await encryptAESSecretStorageItem(base64(backupKey), storageKey, "m.megolm_backup.v1", "EBESExQVFhcYGRobHB0eHw"),
};

await wasm.initAsync();
await Olm.init();
const decryptionKey = wasm.BackupDecryptionKey.fromBase64(base64(backupKey));
const publicKey = decryptionKey.megolmV1PublicKey.publicKeyBase64;
const account = new Olm.Account();
account.create();
const identity = JSON.parse(account.identity_keys());
const outbound = new Olm.OutboundGroupSession();
outbound.create();
const inbound = new Olm.InboundGroupSession();
inbound.create(outbound.session_key());
const roomId = "!room:example.org";
const machine = await wasm.OlmMachine.initialize(new wasm.UserId("@alice:example.org"), new wasm.DeviceId("JSDEVICE"));
await machine.importExportedRoomKeys(
  JSON.stringify([
    {
      algorithm: "m.megolm.v1.aes-sha2",
      room_id: roomId,
      sender_key: identity.curve25519,
      session_id: inbound.session_id(),
      session_key: inbound.export_session(0),
      sender_claimed_keys: { ed25519: identity.ed25519 },
      forwarding_curve25519_key_chain: [],
    },
  ]),
  () => {},
);
await machine.enableBackupV1(publicKey, "1");
const request = await machine.backupRoomKeys();
out.backup = {
  private_key: base64(backupKey),
  public_key: publicKey,
  session_id: inbound.session_id(),
  session_key: inbound.export_session(0),
  sender_key: identity.curve25519,
  sender_ed25519: identity.ed25519,
  request: JSON.parse(request.body),
};
console.log(JSON.stringify(out, null, 2));
process.exit(0);
