// Drives the WebDriver test app (ZIRK_WEBDRIVER_APP) through WebKitWebDriver on a loopback port.
// Every wait is bounded and fails with what it waited for and what the driver and the app logged; the driver, the
// app and WebKit's processes share one process group, killed at the end, so nothing outlives the test.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { spawn } = require('node:child_process');

const app = process.env.ZIRK_WEBDRIVER_APP;
// Generous for a sanitizer build on a loaded machine; a healthy run answers in well under a second.
const REQUEST_MS = 20000;
const WAIT_MS = 30000;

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// WebKitWebDriver in its own process group; the app it starts inherits its output, so `log` holds both.
class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
    this.log = '';
    this.child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    for (const stream of [this.child.stdout, this.child.stderr]) stream.on('data', (d) => (this.log += d));
    this.exit = new Promise((resolve) => {
      this.child.on('error', (e) => resolve(`could not start: ${e.message}`));
      this.child.on('exit', (code, signal) => resolve(`exited (${signal ?? code})`));
    });
    this.exitedWith = null;
    this.exit.then((how) => (this.exitedWith = how));
  }

  // Fails at once when the driver is gone instead of waiting for an answer that cannot come.
  async call(method, path, body) {
    const what = `${method} ${path}`;
    const request = fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(REQUEST_MS),
    }).then(
      async (response) => {
        const json = await response.json();
        if (!response.ok) throw new Error(`${what}: ${JSON.stringify(json)}`);
        return json.value;
      },
      (e) => {
        throw new Error(e.name === 'TimeoutError' ? `${what}: no answer within ${REQUEST_MS} ms` : `${what}: ${e}`);
      },
    );
    const gone = this.exit.then((how) => {
      throw new Error(`${what}: WebKitWebDriver ${how}`);
    });
    return Promise.race([request, gone]);
  }

  // Repeats `check` until it holds; a failing check is retried only when `retryErrors` says so.
  async eventually(check, what, { retryErrors = false } = {}) {
    const deadline = Date.now() + WAIT_MS;
    let last;
    for (;;) {
      try {
        if (await check()) return;
      } catch (e) {
        if (!retryErrors || this.exitedWith) throw e;
        last = e;
      }
      if (Date.now() > deadline) break;
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}${last ? ` (last: ${last.message})` : ''}`);
  }

  async stop() {
    try {
      process.kill(-this.child.pid, 'SIGKILL');
    } catch {
      // The group is already gone.
    }
    await this.exit;
  }
}

// The port is free when picked but may be taken before the driver binds it; a driver that cannot bind exits, and
// another port is tried.
async function startDriver(t) {
  for (let attempt = 1; ; ++attempt) {
    const driver = new Driver(await freePort());
    t.after(() => driver.stop());
    try {
      await driver.eventually(async () => (await driver.call('GET', '/status')).ready === true, 'the driver', {
        retryErrors: true,
      });
      return driver;
    } catch (e) {
      if (!driver.exitedWith || attempt === 3) throw withLog(e, driver);
      await driver.stop();
    }
  }
}

function withLog(e, driver) {
  e.message += `\n--- WebKitWebDriver and app output:\n${driver.log}`;
  return e;
}

test('a user types, submits, sees the re-render and the page fetches from a request handler', async (t) => {
  const driver = await startDriver(t);
  try {
    const session = await driver.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } } },
    });
    const s = `/session/${session.sessionId}`;
    try {
      await drive(driver, s);
    } finally {
      // The driver ends the app with the session; it answers "no such window" once the window is gone.
      await driver.call('DELETE', s).catch(() => {});
    }
  } catch (e) {
    throw withLog(e, driver);
  }
});

async function drive(driver, s) {
  const find = async (selector) => {
    const found = await driver.call('POST', `${s}/element`, { using: 'css selector', value: selector });
    return Object.values(found)[0];
  };
  const textOf = async (selector) => driver.call('GET', `${s}/element/${await find(selector)}/text`);

  await driver.eventually(async () => (await textOf('#greeting')) === 'hello nobody', 'the first render', {
    retryErrors: true,
  });
  await driver.call('POST', `${s}/element/${await find('#who')}/value`, { text: 'Ann' });
  await driver.call('POST', `${s}/element/${await find('#go')}/click`, {});
  await driver.eventually(async () => (await textOf('#greeting')) === 'hello Ann', 'the re-render');
  assert.equal(await driver.call('GET', `${s}/url`), 'zirk://app/');

  const echoed = await driver.call('POST', `${s}/execute/async`, {
    script:
      'const done = arguments[0];' +
      "fetch('/zirk-echo/x', {method: 'POST', body: new TextEncoder().encode('hi').buffer})" +
      '.then((r) => r.text()).then(done, (e) => done(String(e)));',
    args: [],
  });
  assert.equal(echoed, 'POST hi');
}
