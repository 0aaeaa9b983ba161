// Two matrix-js-sdk clients with their WebAssembly crypto, against the test homeserver: log in, create an encrypted
// room, exchange a message that decrypts, and complete an emoji (SAS) verification of each other's devices.
//
//   node two_clients.mjs BASE_URL   (passwords in ALICE_PASSWORD and BOB_PASSWORD)

import * as sdk from "matrix-js-sdk";
import { CryptoEvent, VerificationPhase, VerifierEvent } from "matrix-js-sdk/lib/crypto-api/index.js";

import { login, report, run, waitFor } from "./peer.mjs";

async function main() {
  const alice = await login("alice");
  const bob = await login("bob");
  report("logged in");

  const { room_id: roomId } = await alice.createRoom({
    preset: sdk.Preset.PrivateChat,
    invite: [bob.getUserId()],
    initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
  });
  await waitFor("bob's invite", () => bob.getRoom(roomId)?.getMyMembership() === "invite");
  await bob.joinRoom(roomId);
  await waitFor("bob joined on alice's side", () => alice.getRoom(roomId)?.getMember(bob.getUserId())?.membership === "join");
  await alice.sendMessage(roomId, { msgtype: "m.text", body: "hello bob" });
  const received = await waitFor("the message at bob", async () => {
    for (const event of bob.getRoom(roomId)?.getLiveTimeline().getEvents() ?? []) {
      if (event.getWireType() !== "m.room.encrypted") continue;
      await bob.decryptEventIfNeeded(event);
      if (event.getContent().body === "hello bob") return event;
    }
    return null;
  });
  if (received.isDecryptionFailure()) throw new Error("bob could not decrypt");
  report("encrypted message delivered and decrypted");

  let bobRequest = null;
  bob.on(CryptoEvent.VerificationRequestReceived, (request) => {
    bobRequest = request;
    request.accept();
  });
  await waitFor("bob's device at alice", async () => {
    const devices = await alice.getCrypto().getUserDeviceInfo([bob.getUserId()], true);
    return devices.get(bob.getUserId())?.has(bob.getDeviceId());
  });
  const request = await alice.getCrypto().requestDeviceVerification(bob.getUserId(), bob.getDeviceId());
  await waitFor("the request to be ready", () => request.phase === VerificationPhase.Ready);
  const aliceVerifier = await request.startVerification("m.sas.v1");
  const bobVerifier = await waitFor("bob's verifier", () => bobRequest?.verifier);
  const emojis = [];
  for (const verifier of [aliceVerifier, bobVerifier]) {
    verifier.on(VerifierEvent.ShowSas, (sas) => {
      emojis.push(sas.sas.emoji.map(([emoji]) => emoji).join(""));
      sas.confirm();
    });
  }
  await Promise.all([aliceVerifier.verify(), bobVerifier.verify()]);
  if (emojis.length !== 2 || emojis[0] !== emojis[1]) throw new Error(`emoji differ: ${emojis}`);
  await waitFor("both requests done", () => request.phase === VerificationPhase.Done && bobRequest.phase === VerificationPhase.Done);
  const status = await alice.getCrypto().getDeviceVerificationStatus(bob.getUserId(), bob.getDeviceId());
  if (!status?.localVerified) throw new Error("alice does not trust bob's device");
  report(`verified with emoji ${emojis[0]}`);

  alice.stopClient();
  bob.stopClient();
}

run(main);
