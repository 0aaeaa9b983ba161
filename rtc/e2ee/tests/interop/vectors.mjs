// Prints frames encrypted by livekit-client's own worker under fixed keys, and the material of one ratchet step,
// for both key derivations. The C++ tests embed its output, so the frame format is checked even where Node is
// missing; it is run by hand, not from CTest:
//
//   npm ci && node vectors.mjs

import { initWorker, openTrack, ratchetKey, setKey } from "./livekit_worker.mjs";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const key = Uint8Array.from({ length: 16 }, (_, i) => i + 1);
const frames = [
  { name: "opus", type: undefined, plain: Uint8Array.from([0x78, 1, 2, 3, 4, 5, 6, 7]) },
  { name: "vp8_key", type: "key", plain: Uint8Array.from([0x50, 0x2a, 0x01, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01, 9, 8, 7]) },
  { name: "vp8_delta", type: "delta", plain: Uint8Array.from([0x31, 0x4e, 0x00, 6, 5, 4, 3]) },
];

await initWorker();
for (const derivation of ["PBKDF2", "HKDF"]) {
  const identity = `vectors-${derivation}`;
  await setKey(identity, 0, key, derivation);
  console.log(`${derivation} key ${hex(key)}`);
  for (const frame of frames) {
    const encode = await openTrack("encode", identity, frame.type ? "vp8" : undefined);
    console.log(`${derivation} ${frame.name} plain ${hex(frame.plain)} encrypted ${hex(await encode(frame.plain, frame.type))}`);
  }
  console.log(`${derivation} ratchet ${hex(await ratchetKey(identity, 0))}`);
  const encode = await openTrack("encode", identity, undefined);
  console.log(`${derivation} opus after ratchet encrypted ${hex(await encode(frames[0].plain, undefined))}`);
}
