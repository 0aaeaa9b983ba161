// Runs livekit-client's own frame encryption worker in this Node process and drives it through its message
// interface, as the browser's main thread does. Encoded frames are plain objects shaped like WebRTC's
// RTCEncodedAudioFrame (no `type`) and RTCEncodedVideoFrame (`type` "key" or "delta").

globalThis.self = globalThis;
globalThis.onmessage = null; // the worker assigns its handler to this global
globalThis.RTCEncodedAudioFrame = class {}; // named in a log line of the ratchet path
const listeners = new Set();
globalThis.postMessage = (message) => {
  for (const listener of [...listeners]) listener(message);
};
await import("livekit-client/e2ee-worker");

const waitTimeoutMs = 60_000;
let fences = 0;

// Posts a message and resolves once the worker has handled it: the worker handles messages one at a time and
// echoes "enable" messages, so the echo of one sent after it marks the end.
async function send(message) {
  const fence = `fence-${fences++}`;
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`worker did not handle ${message.kind}`)), waitTimeoutMs);
    const listener = (reply) => {
      if (reply.kind === "enable" && reply.data.participantIdentity === fence) {
        listeners.delete(listener);
        clearTimeout(timer);
        resolve();
      }
    };
    listeners.add(listener);
  });
  onmessage({ data: message });
  onmessage({ data: { kind: "enable", data: { participantIdentity: fence, enabled: true, local: false } } });
  await done;
}

// The options this project's calls use: a ring of 16 keys per participant, a ratchet window of 16, never give up.
export async function initWorker() {
  await send({
    kind: "init",
    data: {
      loglevel: "warn",
      keyProviderOptions: {
        sharedKey: false,
        ratchetSalt: "LKFrameEncryptionKey",
        ratchetWindowSize: 16,
        failureTolerance: -1,
        keyringSize: 16,
        keySize: 128,
      },
    },
  });
  await send({ kind: "enable", data: { participantIdentity: "local", enabled: true, local: true } });
}

// PBKDF2 is what the client's key provider makes of a text key, HKDF of a binary one.
export async function setKey(identity, keyIndex, bytes, derivation) {
  const material = await crypto.subtle.importKey("raw", bytes, derivation, false, ["deriveBits", "deriveKey"]);
  await send({ kind: "setKey", data: { participantIdentity: identity, keyIndex, key: material } });
}

// Resolves with the new key material (the chain key) that the worker announces once it has ratcheted; the worker
// does not wait for the ratchet before it handles the next message, so this waits for that announcement.
export function ratchetKey(identity, keyIndex) {
  const ratcheted = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the worker did not ratchet the key of ${identity}`)), waitTimeoutMs);
    const listener = (message) => {
      if (message.kind === "ratchetKey" && message.data.participantIdentity === identity) {
        listeners.delete(listener);
        clearTimeout(timer);
        resolve(new Uint8Array(message.data.ratchetResult.chainKey));
      }
    };
    listeners.add(listener);
  });
  onmessage({ data: { kind: "ratchetRequest", data: { participantIdentity: identity, keyIndex } } });
  return ratcheted;
}

let tracks = 0;

// One track's transform: frames written in come out encrypted ("encode") or decrypted ("decode").
export async function openTrack(operation, identity, codec) {
  let input;
  const readableStream = new ReadableStream({ start: (controller) => (input = controller) });
  const waiting = [];
  const writableStream = new WritableStream({ write: (frame) => waiting.shift()?.(frame) });
  const trackId = `track-${tracks++}`;
  await send({
    kind: operation,
    data: {
      participantIdentity: identity,
      trackId,
      codec,
      encrypted: true,
      hasPacketTrailer: false,
      readableStream,
      writableStream,
    },
  });
  // Resolves with the transformed bytes; fails after a bounded wait when the worker dropped the frame.
  return async function transform(bytes, type) {
    const ssrc = 1234;
    const frame = (data) => ({
      data,
      timestamp: 90_000 + tracks,
      ...(type ? { type } : {}),
      getMetadata: () => ({ synchronizationSource: ssrc, payloadType: type ? 96 : 111, mimeType: type ? "video/VP8" : "audio/opus" }),
    });
    const out = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the ${operation} transform gave nothing`)), waitTimeoutMs);
      waiting.push((f) => {
        clearTimeout(timer);
        resolve(new Uint8Array(f.data));
      });
    });
    input.enqueue(frame(Uint8Array.from(bytes).buffer));
    return out;
  };
}
