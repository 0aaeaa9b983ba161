// Reads on stdin what matrix/crypto/backups/tests/interop_emit.cpp printed and checks that matrix-js-sdk and its
// Rust crypto read it: the recovery key, the key check of its description, the backup private key kept in secret
// storage, and the backed-up room key.
//
//   interop_emit | node secret_storage_interop.mjs

import * as wasm from "@matrix-org/matrix-sdk-crypto-wasm";
import { decodeRecoveryKey } from "matrix-js-sdk/lib/crypto-api/index.js";
import { calculateKeyCheck } from "matrix-js-sdk/lib/secret-storage.js";
import decryptAESSecretStorageItem from "matrix-js-sdk/lib/utils/decryptAESSecretStorageItem.js";

function expect(what, actual, expected) {
  if (actual !== expected) throw new Error(`${what}: got ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}

const unpadded = (text) => text.replace(/=+$/, "");

async function main() {
  let text = "";
  for await (const chunk of process.stdin) text += chunk;
  const input = JSON.parse(text);

  const key = decodeRecoveryKey(input.recovery_key);
  const check = await calculateKeyCheck(key, input.key_description.iv);
  expect("key check MAC", unpadded(check.mac), input.key_description.mac);

  const secret = await decryptAESSecretStorageItem(input.secret_content.encrypted.key1, key, "m.megolm_backup.v1");
  expect("backup private key from secret storage", secret, input.backup_private_key);

  await wasm.initAsync();
  const backupKey = wasm.BackupDecryptionKey.fromBase64(secret);
  expect("backup public key", backupKey.megolmV1PublicKey.publicKeyBase64, input.backup_public_key);
  const data = input.key_backup_data.session_data;
  const roomKey = JSON.parse(backupKey.decryptV1(data.ephemeral, data.mac, data.ciphertext));
  expect("algorithm", roomKey.algorithm, "m.megolm.v1.aes-sha2");
  expect("session key", roomKey.session_key, input.session_key);
  expect("sender key", roomKey.sender_key, input.sender_key);
  expect("shared history", roomKey.shared_history, true);
  console.log("the JS SDK reads our recovery key, secret storage and key backup");
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
