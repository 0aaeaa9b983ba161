// Drives the WebDriver test app (ZIRK_WEBDRIVER_APP) through WebKitWebDriver on a loopback port.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { spawn } = require('node:child_process');

const app = process.env.ZIRK_WEBDRIVER_APP;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function call(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
}

async function eventually(check, what) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('a user types, submits, sees the re-render and the page fetches from a request handler', async (t) => {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'inherit' });
  const exited = new Promise((resolve) => driver.on('exit', resolve));
  t.after(async () => {
    driver.kill();
    await exited;
  });
  const base = `http://127.0.0.1:${port}`;
  await eventually(() => fetch(base + '/status').then((r) => r.ok, () => false), 'the driver');

  const session = await call(base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } } },
  });
  const s = `/session/${session.sessionId}`;
  try {
    await drive(base, s);
  } finally {
    // The driver ends the app with the session; it answers "no such window" once the window is gone.
    await call(base, 'DELETE', s).catch(() => {});
  }
});

async function drive(base, s) {
  const find = async (selector) => {
    const found = await call(base, 'POST', `${s}/element`, { using: 'css selector', value: selector });
    return Object.values(found)[0];
  };
  const textOf = async (selector) => call(base, 'GET', `${s}/element/${await find(selector)}/text`);

  await eventually(() => textOf('#greeting').then((x) => x === 'hello nobody', () => false), 'the first render');
  await call(base, 'POST', `${s}/element/${await find('#who')}/value`, { text: 'Ann' });
  await call(base, 'POST', `${s}/element/${await find('#go')}/click`, {});
  await eventually(() => textOf('#greeting').then((x) => x === 'hello Ann'), 'the re-render');
  assert.equal(await call(base, 'GET', `${s}/url`), 'zirk://app/');

  const echoed = await call(base, 'POST', `${s}/execute/async`, {
    script:
      'const done = arguments[0];' +
      "fetch('/zirk-echo/x', {method: 'POST', body: new TextEncoder().encode('hi').buffer})" +
      '.then((r) => r.text()).then(done, (e) => done(String(e)));',
    args: [],
  });
  assert.equal(echoed, 'POST hi');
}
