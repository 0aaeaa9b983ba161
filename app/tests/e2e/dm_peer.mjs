// The peer of the trust scenario (dm_trust.test.js), on the reference JS SDK: bob sets up cross-signing, joins the
// direct message the demo account opens with him, and answers the emoji comparison the program asks for. It confirms
// only when the emoji the program shows (handed over in zirk-emoji.txt) are its own.
//
//   node dm_peer.mjs BASE_URL      (BOB_PASSWORD in the environment; run in the peer's folder)

import * as sdk from "matrix-js-sdk";
import { CryptoEvent, VerifierEvent } from "matrix-js-sdk/lib/crypto-api/index.js";
import { existsSync, readFileSync } from "node:fs";

import { handOver, login, passwordAuth, report, waitFor } from "./peer.mjs";

async function main() {
  const bob = await login("bob");
  const crypto = bob.getCrypto();
  await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: passwordAuth("bob") });
  const requests = [];
  bob.on(CryptoEvent.VerificationRequestReceived, (request) => requests.push(request));
  // The program opens the direct message; bob joins what he is invited to.
  bob.on(sdk.RoomEvent.MyMembership, (room, membership) => {
    if (membership === "invite") bob.joinRoom(room.roomId).catch((error) => report(`joining: ${error.message}`));
  });
  handOver("peer-ready.txt", bob.getUserId());

  const request = await waitFor("the program's request", () => requests[0], 180000);
  await request.accept();
  const verifier = await waitFor("the program's comparison", () => request.verifier, 120000);
  verifier.on(VerifierEvent.ShowSas, async (sas) => {
    const ours = sas.sas.emoji.map(([emoji]) => emoji).join("");
    const theirs = await waitFor("the program's emoji",
      () => existsSync("zirk-emoji.txt") && readFileSync("zirk-emoji.txt", "utf8"), 120000);
    if (ours === theirs) await sas.confirm();
    else sas.mismatch();
  });
  await verifier.verify();
  report("verified");
  handOver("peer-verified.txt", "yes");
  await new Promise(() => {});
}

main().catch((error) => {
  report(error.stack ?? String(error));
  process.exit(1);
});
