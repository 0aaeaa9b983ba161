// Frames encrypted by our frame encryption decrypt in livekit-client's own worker and the other way round, for
// Opus, VP8 key and delta frames, both key derivations, a key at another index, and keys ratcheted by either side.
//
//   node interop.mjs PEER_PROGRAM
//
// PEER_PROGRAM is our interop peer (interop_peer.cpp); it is started once per key derivation.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createInterface } from "node:readline";
import { initWorker, openTrack, ratchetKey, setKey } from "./livekit_worker.mjs";

const peerProgram = process.argv[2];
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const unb64 = (text) => new Uint8Array(Buffer.from(text, "base64"));

function startPeer(derivation) {
  const child = spawn(peerProgram, derivation === "HKDF" ? ["--hkdf"] : [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  return {
    async call(request) {
      child.stdin.write(JSON.stringify(request) + "\n");
      const { value, done } = await lines.next();
      assert.ok(!done, "the peer program ended");
      return JSON.parse(value);
    },
    close: () => child.stdin.end(),
  };
}

// Frames as encoders make them: the Opus TOC byte first; a VP8 key frame starts with a frame tag whose lowest bit
// is clear and the start code 9d 01 2a, a delta frame with a tag whose lowest bit is set.
const kinds = [
  { name: "Opus", codec: "opus", type: undefined, make: () => Uint8Array.from([0x78, ...randomBytes(120)]) },
  {
    name: "VP8 key frame",
    codec: "vp8",
    type: "key",
    make: () => Uint8Array.from([0x50, 0x2a, 0x01, 0x9d, 0x01, 0x2a, 0x00, 0x05, 0xd0, 0x02, ...randomBytes(6000)]),
  },
  { name: "VP8 delta frame", codec: "vp8", type: "delta", make: () => Uint8Array.from([0x31, 0x4e, 0x00, ...randomBytes(900)]) },
];

await initWorker();
let failures = 0;
let passes = 0;
async function check(name, body) {
  try {
    await body();
    passes++;
    console.log(`ok: ${name}`);
  } catch (error) {
    failures++;
    console.log(`FAILED: ${name}: ${error.stack ?? error}`);
  }
}

for (const derivation of ["PBKDF2", "HKDF"]) {
  const peer = startPeer(derivation);
  // Each participant's own key, known to both sides; identities differ per derivation because the worker is one.
  const ours = `@zirk:example.org:${derivation}`;
  const theirs = `@js:example.org:${derivation}`;
  const ourKey = randomBytes(16);
  const theirKey = randomBytes(16);
  for (const [identity, key] of [[ours, ourKey], [theirs, theirKey]]) {
    await setKey(identity, 0, key, derivation);
    assert.deepEqual(await peer.call({ op: "set_key", identity, index: 0, key: b64(key) }), { ok: true });
  }
  const tracks = {};
  for (const kind of kinds) {
    tracks[kind.name] = {
      encode: await openTrack("encode", theirs, kind.type ? "vp8" : undefined),
      decode: await openTrack("decode", ours, kind.type ? "vp8" : undefined),
    };
  }

  async function oursToTheirs(kind) {
    const plain = kind.make();
    const encrypted = await peer.call({ op: "encrypt", identity: ours, codec: kind.codec, key_frame: kind.type === "key", frame: b64(plain) });
    assert.ok(encrypted.frame, JSON.stringify(encrypted));
    const decrypted = await tracks[kind.name].decode(unb64(encrypted.frame), kind.type);
    assert.deepEqual(decrypted, plain);
    return unb64(encrypted.frame);
  }
  async function theirsToOurs(kind) {
    const plain = kind.make();
    const encrypted = await tracks[kind.name].encode(plain, kind.type);
    const decrypted = await peer.call({ op: "decrypt", identity: theirs, codec: kind.codec, frame: b64(encrypted) });
    assert.ok(decrypted.frame, JSON.stringify(decrypted));
    assert.deepEqual(unb64(decrypted.frame), plain);
    return encrypted;
  }

  for (const kind of kinds) {
    await check(`${derivation}: ${kind.name} from us decrypts in livekit-client`, async () => {
      const encrypted = await oursToTheirs(kind);
      // The clear header the media server reads, then the trailer: IV length 12 and key index 0.
      assert.deepEqual(encrypted.slice(-2), Uint8Array.from([12, 0]));
    });
    await check(`${derivation}: ${kind.name} from livekit-client decrypts here`, () => theirsToOurs(kind));
  }

  await check(`${derivation}: after livekit-client ratchets its key, its frames still decrypt here`, async () => {
    const chainKey = await ratchetKey(theirs, 0);
    // The same ratchet step here gives the same material.
    const scratch = `${theirs}:scratch`;
    await peer.call({ op: "set_key", identity: scratch, index: 0, key: b64(theirKey) });
    assert.deepEqual(unb64((await peer.call({ op: "ratchet", identity: scratch, index: 0 })).material), chainKey);
    for (const kind of kinds) await theirsToOurs(kind);
  });
  await check(`${derivation}: after we ratchet our key, livekit-client follows`, async () => {
    const ratchet = await peer.call({ op: "ratchet", identity: ours, index: 0 });
    assert.ok(ratchet.material, JSON.stringify(ratchet));
    for (const kind of kinds) await oursToTheirs(kind);
  });
  await check(`${derivation}: a key at index 5 travels in the trailer both ways`, async () => {
    const newOurs = randomBytes(16);
    const newTheirs = randomBytes(16);
    await setKey(ours, 5, newOurs, derivation);
    await setKey(theirs, 5, newTheirs, derivation);
    await peer.call({ op: "set_key", identity: ours, index: 5, key: b64(newOurs) });
    await peer.call({ op: "set_key", identity: theirs, index: 5, key: b64(newTheirs) });
    for (const kind of kinds) {
      assert.equal((await oursToTheirs(kind)).at(-1), 5);
      assert.equal((await theirsToOurs(kind)).at(-1), 5);
    }
  });
  await check(`${derivation}: a frame under a key we were never given fails authentication here`, async () => {
    await setKey(theirs, 5, randomBytes(16), derivation);
    const encrypted = await tracks.Opus.encode(kinds[0].make(), undefined);
    const reply = await peer.call({ op: "decrypt", identity: theirs, codec: "opus", frame: b64(encrypted) });
    assert.equal(reply.error, "authentication_failed");
  });
  peer.close();
}

console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
