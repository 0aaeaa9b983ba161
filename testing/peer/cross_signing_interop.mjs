// The JS SDK's side of the cross-signing interop test (alice); our side is bob, in cross_signing_interop.cpp. Alice
// sets up cross-signing and signs a second device of hers, which bob must see as signed by her; she must see bob's
// device as signed by bob's self-signing key, and bob as not verified by her.
//
//   node cross_signing_interop.mjs BASE_URL   (password in ALICE_PASSWORD)

import { login, passwordAuth, report, run, waitFor } from "./peer.mjs";

async function main() {
  const alice = await login("alice");
  const crypto = alice.getCrypto();
  await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: passwordAuth("alice") });
  const second = await login("alice");
  await waitFor("alice's second device at her first", async () => {
    const devices = await crypto.getUserDeviceInfo([alice.getUserId()], true);
    return devices.get(alice.getUserId())?.has(second.getDeviceId());
  });
  await crypto.crossSignDevice(second.getDeviceId());
  report(`alice cross-signed her device ${second.getDeviceId()}`);

  // Bob invites alice once his cross-signing is published; sharing his encrypted room, alice tracks his devices.
  const roomId = await waitFor(
    "bob's invitation",
    () => alice.getRooms().find((room) => room.getMyMembership() === "invite")?.roomId,
  );
  await alice.joinRoom(roomId);
  const bobId = `@bob:${alice.getDomain()}`;
  const bobDevice = await waitFor("bob's device signed by bob", async () => {
    const devices = await crypto.getUserDeviceInfo([bobId], true);
    for (const deviceId of devices.get(bobId)?.keys() ?? []) {
      const status = await crypto.getDeviceVerificationStatus(bobId, deviceId);
      if (status?.signedByOwner) return deviceId;
    }
    return null;
  });
  const bobStatus = await crypto.getUserVerificationStatus(bobId);
  if (bobStatus.isCrossSigningVerified()) throw new Error("bob counts as verified though alice never verified him");
  const deviceStatus = await crypto.getDeviceVerificationStatus(bobId, bobDevice);
  if (deviceStatus.isVerified()) throw new Error("bob's device counts as verified though alice never verified bob");
  report(`alice sees bob's device ${bobDevice} signed by bob, bob not verified`);
  alice.stopClient();
  second.stopClient();
}

run(main);
