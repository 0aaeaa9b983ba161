// Emoji (SAS) verification between a matrix-js-sdk client (alice, here) and our Client (bob, in
// verification_interop.cpp), in four rounds: over to-device messages zirk asks and then the JS client asks, and
// in their encrypted direct room zirk asks and then the JS client asks. The side that asks starts the comparison.
// zirk writes the emoji it shows (zirk-emoji-N.txt), and the JS client confirms only when it shows the same; zirk
// says when it saw a round done (zirk-done-N.txt). zirk asks first only once the JS client knows its device
// (peer-knows-zirk.txt).
//
//   node verification_interop.mjs BASE_URL   (passwords in ALICE_PASSWORD and BOB_PASSWORD)

import * as sdk from "matrix-js-sdk";
import { CryptoEvent, VerificationPhase, VerifierEvent } from "matrix-js-sdk/lib/crypto-api/index.js";
import { existsSync, readFileSync } from "node:fs";

import { handOver, login, passwordAuth, report, run, waitFor } from "./peer.mjs";

const bobId = "@bob:localhost";

function handedOver(name) {
  return waitFor(name, () => existsSync(name) && readFileSync(name, "utf8"), 150000);
}

// Follows a request to its end; `weStart` starts the comparison once the other side is ready.
async function complete(request, round, weStart) {
  await waitFor(`round ${round}: the request to be ready`, () => {
    if (request.phase === VerificationPhase.Cancelled)
      throw new Error(`round ${round}: cancelled with ${request.cancellationCode} by ${request.cancellingUserId}`);
    return request.phase >= VerificationPhase.Ready;
  });
  const verifier = weStart
    ? await request.startVerification("m.sas.v1")
    : await waitFor(`round ${round}: zirk's comparison`, () => request.verifier);
  let mismatch = null;
  verifier.on(VerifierEvent.ShowSas, async (sas) => {
    const ours = sas.sas.emoji.map(([emoji]) => emoji).join("");
    const theirs = await handedOver(`zirk-emoji-${round}.txt`);
    if (ours === theirs) {
      await sas.confirm();
    } else {
      mismatch = `round ${round}: we show ${ours}, zirk shows ${theirs}`;
      sas.mismatch();
    }
  });
  await verifier.verify().catch((error) => {
    throw new Error(mismatch ?? `round ${round}: ${error.message}`);
  });
  await waitFor(`round ${round}: done`, () => request.phase === VerificationPhase.Done);
  report(`round ${round}: verified`);
}

async function main() {
  const alice = await login("alice");
  const crypto = alice.getCrypto();
  await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: passwordAuth("alice") });
  const { room_id: roomId } = await alice.createRoom({
    preset: sdk.Preset.TrustedPrivateChat,
    is_direct: true,
    invite: [bobId],
    initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
  });
  const requests = [];
  alice.on(CryptoEvent.VerificationRequestReceived, (request) => requests.push(request));
  handOver("peer.json", JSON.stringify({ user_id: alice.getUserId(), device_id: alice.getDeviceId(), room_id: roomId }));
  await waitFor("bob in the room", () => alice.getRoom(roomId)?.getMember(bobId)?.membership === "join", 150000);
  await waitFor("bob's cross-signing keys", () => crypto.userHasCrossSigningKeys(bobId, true), 150000);
  const bobDevice = JSON.parse(await handedOver("zirk.json")).device_id;
  await waitFor("bob's device", async () => {
    const devices = await crypto.getUserDeviceInfo([bobId], true);
    return devices.get(bobId)?.has(bobDevice);
  });
  // The SDK ignores a request from a device it has not fetched yet, so zirk asks only once we know its device.
  handOver("peer-knows-zirk.txt", "");

  const incoming = async (round) => {
    const request = await waitFor(`round ${round}: zirk's request`, () => requests.shift(), 150000);
    await request.accept();
    await complete(request, round, false);
  };
  // A new request while the last one is still finishing (our done not yet sent) is cancelled at once by the SDK, so
  // each round waits for zirk to see the last one done.
  await incoming(1);
  await handedOver("zirk-done-1.txt");
  await complete(await crypto.requestDeviceVerification(bobId, bobDevice), 2, true);
  await incoming(3);
  await handedOver("zirk-done-3.txt");
  await complete(await crypto.requestVerificationDM(bobId, roomId), 4, true);

  const status = await crypto.getUserVerificationStatus(bobId);
  if (!status.isCrossSigningVerified()) throw new Error("bob's identity is not verified here");
  report("bob's identity is verified");
  handOver("peer-done.txt", "done");
  alice.stopClient();
}

run(main);
