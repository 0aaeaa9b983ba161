// One matrix-js-sdk client sets up cross-signing, secret storage and key backup, sends an encrypted message; a new
// device of the same user restores the backup with the recovery key and decrypts that message.
//
//   node backup_restore.mjs BASE_URL   (password in ALICE_PASSWORD)

import { decodeRecoveryKey } from "matrix-js-sdk/lib/crypto-api/index.js";

import { login, passwordAuth, report, run, sendBackedUpMessage, waitFor } from "./peer.mjs";

async function main() {
  let recoveryKey = null;
  const secretStorageKeys = new Map();
  const callbacks = {
    cacheSecretStorageKey: (keyId, info, key) => secretStorageKeys.set(keyId, key),
    getSecretStorageKey: async ({ keys }) => {
      const keyId = Object.keys(keys)[0];
      const key = secretStorageKeys.get(keyId) ?? (recoveryKey && decodeRecoveryKey(recoveryKey));
      return key ? [keyId, key] : null;
    },
  };
  const first = await login("alice", callbacks);
  const crypto = first.getCrypto();
  await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: passwordAuth("alice") });
  await crypto.bootstrapSecretStorage({
    createSecretStorageKey: async () => {
      const key = await crypto.createRecoveryKeyFromPassphrase();
      recoveryKey = key.encodedPrivateKey;
      return key;
    },
    setupNewSecretStorage: true,
    setupNewKeyBackup: true,
  });
  const { roomId, eventId, version } = await sendBackedUpMessage(first, "kept safe");
  report(`room key backed up in version ${version}`);
  first.stopClient();

  secretStorageKeys.clear();
  const second = await login("alice", callbacks);
  const restoring = second.getCrypto();
  await restoring.loadSessionBackupPrivateKeyFromSecretStorage();
  await restoring.checkKeyBackupAndEnable();
  const restored = await restoring.restoreKeyBackup();
  if (!restored || restored.imported < 1) throw new Error(`nothing restored: ${JSON.stringify(restored)}`);
  const body = await waitFor("the old message to decrypt", async () => {
    const event = second.getRoom(roomId)?.findEventById(eventId);
    if (!event) return null;
    await second.decryptEventIfNeeded(event);
    return event.isDecryptionFailure() ? null : event.getContent().body;
  });
  if (body !== "kept safe") throw new Error(`decrypted to ${body}`);
  report(`restored ${restored.imported} key(s); the old message decrypts on the new device`);
  second.stopClient();
}

run(main);
