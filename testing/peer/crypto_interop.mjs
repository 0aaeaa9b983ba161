// The JS SDK's side of the encryption interop test (alice); our client is bob, in crypto_interop.cpp, whose header
// lists the steps. Alice creates the encrypted room, reads bob's messages, rotates her room key and brings in a
// second device that must read bob's next message.
//
//   node crypto_interop.mjs BASE_URL   (password in ALICE_PASSWORD)

import * as sdk from "matrix-js-sdk";
import { EventShieldReason } from "matrix-js-sdk/lib/crypto-api/index.js";

import { login, report, run, waitFor } from "./peer.mjs";

// Decrypts the room's encrypted events at `client` until one from `sender` reads `body`.
async function readMessage(client, roomId, sender, body) {
  const event = await waitFor(`"${body}" at ${client.getDeviceId()}`, async () => {
    for (const event of client.getRoom(roomId)?.getLiveTimeline().getEvents() ?? []) {
      if (event.getWireType() !== "m.room.encrypted" || event.getSender() !== sender) continue;
      await client.decryptEventIfNeeded(event);
      if (event.getContent().body === body) return event;
    }
    return null;
  });
  if (event.isDecryptionFailure()) throw new Error(`${client.getDeviceId()} could not decrypt "${body}"`);
  // The key must have come from bob's device as alice knows it: not forwarded by another of alice's devices, not
  // from a device alice does not know, not under another device's key. (Bob's device is not cross-signed, so
  // UNSIGNED_DEVICE is expected.)
  const info = await client.getCrypto().getEncryptionInfoForEvent(event);
  const refused = [
    EventShieldReason.AUTHENTICITY_NOT_GUARANTEED,
    EventShieldReason.UNKNOWN_DEVICE,
    EventShieldReason.MISMATCHED_SENDER_KEY,
  ];
  const reason = EventShieldReason[info?.shieldReason] ?? "none";
  if (!info || refused.includes(info.shieldReason))
    throw new Error(`${client.getDeviceId()} read "${body}" but its key is not bob's (${reason})`);
  report(`${client.getDeviceId()} read "${body}" (shield reason: ${reason})`);
  return event;
}

async function main() {
  const alice = await login("alice");
  const bobId = `@bob:${alice.getDomain()}`;
  const { room_id: roomId } = await alice.createRoom({
    preset: sdk.Preset.PrivateChat,
    invite: [bobId],
    initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
  });
  report(`created ${roomId}`);
  await waitFor("bob to join", () => alice.getRoom(roomId)?.getMember(bobId)?.membership === "join");
  await waitFor("the room to be encrypted", () => alice.getCrypto().isEncryptionEnabledInRoom(roomId));
  await waitFor("bob's device", async () => {
    const devices = await alice.getCrypto().getUserDeviceInfo([bobId], true);
    return (devices.get(bobId)?.size ?? 0) > 0;
  });
  await alice.sendMessage(roomId, { msgtype: "m.text", body: "js 1" });

  await readMessage(alice, roomId, bobId, "zirk 1");
  await alice.getCrypto().forceDiscardSession(roomId);
  await alice.sendMessage(roomId, { msgtype: "m.text", body: "js 2" });

  const second = await login("alice");
  await waitFor("alice's second device at her first", async () => {
    const devices = await alice.getCrypto().getUserDeviceInfo([alice.getUserId()], true);
    return devices.get(alice.getUserId())?.has(second.getDeviceId());
  });
  await waitFor("the room at the second device", () => second.getRoom(roomId)?.getMyMembership() === "join");
  await alice.sendMessage(roomId, { msgtype: "m.text", body: "js 3" });

  await readMessage(second, roomId, bobId, "zirk 2");
  await readMessage(alice, roomId, bobId, "zirk 2");
  await alice.sendMessage(roomId, { msgtype: "m.text", body: "js done" });
  alice.stopClient();
  second.stopClient();
}

run(main);
