// A small WebDriver client for the desktop tests: WebKitWebDriver on a loopback port, driving the program's window.
// Every wait is bounded and fails with what it waited for and what the driver and the program logged; the driver,
// the program and WebKit's processes share one process group, killed at the end, so nothing outlives the test.
'use strict';

const net = require('node:net');
const { spawn } = require('node:child_process');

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

// WebKitWebDriver in its own process group; the program it starts inherits its output and its environment, so `log`
// holds both and `env` reaches the program.
class Driver {
  constructor(port, env) {
    this.base = `http://127.0.0.1:${port}`;
    this.log = '';
    this.child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: env ?? process.env,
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
  async eventually(check, what, { retryErrors = false, timeoutMs = WAIT_MS } = {}) {
    const deadline = Date.now() + timeoutMs;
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
async function startDriver(t, env) {
  for (let attempt = 1; ; ++attempt) {
    const driver = new Driver(await freePort(), env);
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
  e.message += `\n--- WebKitWebDriver and program output:\n${driver.log}`;
  return e;
}

// One WebDriver session: the program started with `args`, and the element helpers the tests use.
class Session {
  constructor(driver, id) {
    this.driver = driver;
    this.path = `/session/${id}`;
  }

  static async start(driver, binary, args) {
    const session = await driver.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(driver, session.sessionId);
  }

  call(method, path, body) {
    return this.driver.call(method, this.path + path, body);
  }

  async findAll(selector) {
    const found = await this.call('POST', '/elements', { using: 'css selector', value: selector });
    return found.map((e) => Object.values(e)[0]);
  }

  async find(selector) {
    const found = await this.call('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  async exists(selector) {
    return (await this.findAll(selector)).length > 0;
  }

  async text(selector) {
    return this.call('GET', `/element/${await this.find(selector)}/text`);
  }

  async type(selector, text) {
    const element = await this.find(selector);
    await this.call('POST', `/element/${element}/clear`, {});
    if (text !== '') await this.call('POST', `/element/${element}/value`, { text });
  }

  async click(selector) {
    await this.call('POST', `/element/${await this.find(selector)}/click`, {});
  }

  // Runs `script` (a function body) in the page and returns its value.
  script(script, args = []) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  // Waits until `selector` matches an element; errors while the page is still loading are retried.
  async waitFor(selector, what = selector, timeoutMs) {
    await this.driver.eventually(() => this.exists(selector), what, { retryErrors: true, timeoutMs });
  }

  async waitForText(selector, expected, timeoutMs) {
    await this.driver.eventually(async () => (await this.exists(selector)) && (await this.text(selector)) === expected,
      `"${expected}" in ${selector}`, { retryErrors: true, timeoutMs });
  }

  // The window as a PNG. WebKit answers a snapshot only after the page's next rendering update, and an idle page
  // makes none: a mark outside the page's own tree changes for a few seconds of frames, so that updates keep coming
  // while the snapshot waits. The mark is all but transparent and removes itself.
  // Finite animations and transitions (a dialog fading in) end first, so that the picture shows the page at rest;
  // endless ones (a spinner) are not waited for.
  async screenshot() {
    const settling = `return document.getAnimations().filter((a) => a.playState === 'running' &&
      a.effect?.getComputedTiming().iterations !== Infinity).length`;
    for (let deadline = Date.now() + 3000; Date.now() < deadline && (await this.script(settling)) > 0;) await sleep(50);
    await this.call('POST', '/execute/sync', {
      script: `const mark = document.createElement('div');
        mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01';
        document.documentElement.appendChild(mark);
        let frame = 0;
        const tick = () => {
          mark.style.opacity = frame % 2 ? '0.01' : '0.02';
          if (++frame < 300) requestAnimationFrame(tick); else mark.remove();
        };
        requestAnimationFrame(tick);`,
      args: [],
    });
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  async setWindowSize(width, height) {
    await this.call('POST', '/window/rect', { width, height });
  }

  // Ends the session; the driver closes the program's window, which ends the program.
  async end() {
    await this.call('DELETE', '').catch(() => {});
  }
}

module.exports = { Driver, Session, startDriver, withLog, sleep };
