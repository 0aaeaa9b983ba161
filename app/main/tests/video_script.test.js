// The page's video script, run outside a browser: frame parsing, the polling rule and the drawing calls.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");

const video = require(path.join(__dirname, "..", "assets", "video.js"));

function frameBody(width, height, seq, extra = 0) {
  const cw = (width + 1) >> 1;
  const ch = (height + 1) >> 1;
  const buffer = new ArrayBuffer(12 + width * height + 2 * cw * ch + extra);
  const view = new DataView(buffer);
  view.setUint32(0, width, true);
  view.setUint32(4, height, true);
  view.setUint32(8, seq, true);
  const bytes = new Uint8Array(buffer);
  for (let i = 12; i < bytes.length; i++) bytes[i] = i & 0xff;
  return buffer;
}

test("a 5 x 3 frame is 39 bytes with its planes in order", () => {
  const body = frameBody(5, 3, 0xfffffffe);
  assert.strictEqual(body.byteLength, 39);
  const frame = video.parseFrame(body);
  assert.strictEqual(frame.width, 5);
  assert.strictEqual(frame.height, 3);
  assert.strictEqual(frame.seq, 0xfffffffe);
  assert.deepStrictEqual([frame.cw, frame.ch], [3, 2]);
  assert.deepStrictEqual([frame.y.length, frame.u.length, frame.v.length], [15, 6, 6]);
  assert.deepStrictEqual([frame.y[0], frame.u[0], frame.v[0], frame.v[5]], [12, 27, 33, 38]);
});

test("short, padded, empty or oversized bodies are not frames", () => {
  const cases = {
    "header only": frameBody(0, 0, 1),
    "one byte short": frameBody(5, 3, 1).slice(0, 38),
    "one byte long": frameBody(5, 3, 1, 1),
    "zero width": (() => {
      const b = frameBody(5, 3, 1);
      new DataView(b).setUint32(0, 0, true);
      return b;
    })(),
    "huge size": (() => {
      const b = frameBody(5, 3, 1);
      new DataView(b).setUint32(0, 0xffffffff, true);
      new DataView(b).setUint32(4, 0xffffffff, true);
      return b;
    })(),
    "not a buffer": "not bytes",
  };
  for (const [name, body] of Object.entries(cases)) {
    assert.strictEqual(video.parseFrame(body), null, name);
  }
});

test("the request address encodes the key and carries the last sequence number", () => {
  assert.strictEqual(video.frameUrl("@a:b.org#screen", 0), "/zirk-video/%40a%3Ab.org%23screen?s=0");
  assert.strictEqual(video.frameUrl("x/y?z", 4294967295), "/zirk-video/x%2Fy%3Fz?s=4294967295");
});

class FakeCanvas {
  constructor(key) {
    this.attrs = { "data-video-key": key };
    this.width = 300;
    this.height = 150;
    this.classes = new Set();
    this.classList = { add: (c) => this.classes.add(c) };
  }
  getAttribute(name) {
    return name in this.attrs ? this.attrs[name] : null;
  }
}

// A page whose fetches stay open until the test settles them.
function fakePage(canvases, { setupFails = () => false } = {}) {
  const requests = [];
  const drawn = [];
  const tick = video.createTick({
    canvases: () => canvases,
    fetch: (url, init) =>
      new Promise((resolve, reject) => requests.push({ url, init, resolve, reject })),
    setup: (canvas) => (setupFails(canvas) ? null : { seq: 0, busy: false }),
    draw: (canvas, state, buffer) => {
      drawn.push(canvas);
      state.seq = video.parseFrame(buffer).seq;
    },
  });
  return { tick, requests, drawn };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));
const reply = (status, body) => ({ status, arrayBuffer: () => Promise.resolve(body) });

test("at most one request in flight per canvas, each canvas with its own sequence number", async () => {
  const a = new FakeCanvas("k");
  const b = new FakeCanvas("k");
  const page = fakePage([a, b]);
  page.tick();
  await settle();
  page.tick();
  await settle();
  assert.deepStrictEqual(
    page.requests.map((r) => r.url),
    ["/zirk-video/k?s=0", "/zirk-video/k?s=0"],
  );
  assert.deepStrictEqual(page.requests[0].init, { method: "GET", cache: "no-store" });

  page.requests[0].resolve(reply(200, frameBody(2, 2, 7)));
  await settle();
  page.tick();
  await settle();
  assert.deepStrictEqual(page.drawn, [a]);
  assert.strictEqual(page.requests.length, 3);
  assert.strictEqual(page.requests[2].url, "/zirk-video/k?s=7");

  // A changed key is read afresh and keeps the sequence number reached so far.
  a.attrs["data-video-key"] = "other";
  page.requests[2].resolve(reply(204, new ArrayBuffer(0)));
  await settle();
  page.tick();
  await settle();
  assert.strictEqual(page.requests[3].url, "/zirk-video/other?s=7");
});

test("failed, empty and header-only replies are dropped and the canvas is asked again", async () => {
  const canvas = new FakeCanvas("k");
  const page = fakePage([canvas]);
  const outcomes = [
    (r) => r.reject(new Error("network")),
    (r) => r.resolve(reply(404, frameBody(2, 2, 3))),
    (r) => r.resolve(reply(200, frameBody(0, 0, 9))),
    (r) => r.resolve({ status: 200, arrayBuffer: () => Promise.reject(new Error("aborted")) }),
  ];
  for (const outcome of outcomes) {
    page.tick();
    await settle();
    outcome(page.requests[page.requests.length - 1]);
    await settle();
  }
  page.tick();
  await settle();
  assert.strictEqual(page.requests.length, outcomes.length + 1);
  assert.ok(page.requests.every((r) => r.url === "/zirk-video/k?s=0"));
  assert.deepStrictEqual(page.drawn, []);
});

test("a canvas without a drawing context makes no request and is tried again", async () => {
  let failing = true;
  const canvas = new FakeCanvas("k");
  const page = fakePage([canvas], { setupFails: () => failing });
  page.tick();
  await settle();
  assert.strictEqual(page.requests.length, 0);
  failing = false;
  page.tick();
  await settle();
  assert.strictEqual(page.requests.length, 1);
});

test("drawing sizes the canvas, uploads the three planes and marks it live", () => {
  const calls = [];
  const gl = new Proxy(
    {},
    {
      get: (target, name) =>
        typeof name === "string" && name === name.toUpperCase()
          ? name
          : (...args) => calls.push([name, ...args]),
    },
  );
  const canvas = new FakeCanvas("k");
  const state = { gl, tex: ["T0", "T1", "T2"], seq: 0, busy: false };
  video.draw(canvas, state, frameBody(5, 3, 42));
  assert.strictEqual(state.seq, 42);
  assert.deepStrictEqual([canvas.width, canvas.height], [5, 3]);
  assert.ok(canvas.classes.has("live"));
  const uploads = calls.filter((c) => c[0] === "texImage2D").map((c) => [c[4], c[5], c[9].length]);
  assert.deepStrictEqual(uploads, [
    [5, 3, 15],
    [3, 2, 6],
    [3, 2, 6],
  ]);
  assert.deepStrictEqual(calls[calls.length - 1], ["drawArrays", "TRIANGLE_STRIP", 0, 4]);

  const before = calls.length;
  video.draw(canvas, state, frameBody(5, 3, 43).slice(0, 30));
  assert.strictEqual(calls.length, before);
  assert.strictEqual(state.seq, 42);
});

test("installing twice in one page starts one loop", () => {
  const scheduled = [];
  const win = {
    document: { querySelectorAll: () => [] },
    requestAnimationFrame: (f) => scheduled.push(f),
  };
  video.install(win);
  video.install(win);
  assert.strictEqual(scheduled.length, 1);
  scheduled[0]();
  assert.strictEqual(scheduled.length, 2);
});
