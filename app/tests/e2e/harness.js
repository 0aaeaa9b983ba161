// What the end-to-end scenarios share: the test homeserver on the program's built-in address, the program in a
// WebDriver session with a profile of its own, a second Matrix client speaking the API directly, and screenshots
// kept as artefacts.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Session, sleep, startDriver, withLog } = require('../../../testing/support/js/webdriver.js');

const BINARY = process.env.ZIRK_BINARY;
const ARTIFACTS = process.env.ZIRK_E2E_ARTIFACTS;
// The program's built-in homeserver (ZIRK_DEFAULT_HOMESERVER); the test homeserver listens there.
const HOMESERVER = 'http://127.0.0.1:8008';
const DEMO = { user: 'demo', password: 'demo-password-1' };

// The test homeserver with the demo account and any `others` ({ user, password }), until the test ends. The
// built-in address is one fixed port, which another checkout's run of these scenarios may hold for a while: a busy
// port is tried again for up to five minutes.
async function startHomeserver(t, others = []) {
  const deadline = Date.now() + 300000;
  for (;;) {
    const started = await startHomeserverOnce(t, others);
    if (started.ok) return;
    if (!started.busy || Date.now() > deadline) throw new Error(started.error);
    await sleep(2000);
  }
}

function startHomeserverOnce(t, others) {
  const users = [DEMO, ...others].flatMap((u) => ['--user', `${u.user}:${u.password}`]);
  const child = spawn(process.env.ZIRK_TEST_HOMESERVER, ['--port', '8008', ...users], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ ok: false, error: `the homeserver did not start:\n${output}` }), 20000);
    for (const stream of [child.stdout, child.stderr]) {
      stream.on('data', (d) => {
        output += d;
        if (output.includes('serving')) {
          clearTimeout(timer);
          t.after(() => child.kill('SIGTERM'));
          resolve({ ok: true });
        }
      });
    }
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ ok: false, busy: output.includes('Address already in use'), error: `the homeserver exited (${code}):\n${output}` });
    });
  });
}

// A profile folder of its own, removed when the test ends.
function newProfile(t, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `zirk-e2e-${name}-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The program (`binary`, by default the build's) on `profile` (with `env` added to its environment), driven through
// WebDriver; `run(app)` gets the session, and the program's log is added to any failure.
async function withApp(t, profile, run, env = {}, binary = BINARY) {
  const driver = await startDriver(t, {
    ...process.env, ZIRK_PROFILE_DIR: profile, ZIRK_LANG: 'en', NO_COLOR: '1', ...env,
  });
  const app = await Session.start(driver, binary, ['--automation']);
  try {
    await run(app);
  } catch (e) {
    throw withLog(e, driver);
  } finally {
    await app.end();
    await driver.stop();
  }
}

// A screenshot kept in the build folder. WebKit answers a snapshot only after its next rendering update, which a
// machine under load sometimes misses within the driver's time: the picture is asked for again, up to three times.
async function screenshot(app, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  for (let attempt = 1; ; ++attempt) {
    try {
      fs.writeFileSync(file, await app.screenshot());
      return file;
    } catch (e) {
      if (attempt === 3 || app.driver.exitedWith) throw e;
    }
  }
}

// Fills the form and presses Enter in the password field, as a user does. (WebKitWebDriver's element click on the
// submit button leaves the driver waiting for a page load that a handled submission never starts, so its later
// screenshot and text commands time out; Enter has no such wait.)
async function submitForm(app, user, password) {
  await app.type('#user', user);
  await app.type('#pw', password);
  await app.call('POST', `/element/${await app.find('#pw')}/value`, { text: '\uE007' });
}

async function signIn(app, user, password) {
  await app.waitFor('form.login-card', 'the sign-in screen');
  await submitForm(app, user, password);
}

// A fresh profile's first sign-in opens the "Your chats are protected" dialog once encryption is set up; a picture of
// what lies under it closes it first.
async function closeWelcome(app) {
  await app.driver.eventually(
    () => app.script("return document.querySelector('.dialog h2')?.textContent === 'Your chats are protected'"),
    'the welcome dialog', { timeoutMs: 60000 });
  await app.script("document.querySelector('.dialog-close').click()");
  await app.driver.eventually(() => app.script("return document.querySelector('.overlay') === null"),
    'the welcome dialog to close');
}

// The Matrix API as another client of the same account would use it.
async function matrix(method, route, body, token) {
  const response = await fetch(`${HOMESERVER}/_matrix/client/v3/${route}`, {
    method,
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${JSON.stringify(json)}`);
  return json;
}

async function loginElsewhere(user, password) {
  const answer = await matrix('POST', 'login', {
    type: 'm.login.password',
    identifier: { type: 'm.id.user', user },
    password,
  });
  return answer.access_token;
}

module.exports = {
  DEMO, HOMESERVER, closeWelcome, matrix, loginElsewhere, newProfile, screenshot, signIn, sleep, startHomeserver,
  submitForm, withApp,
};
