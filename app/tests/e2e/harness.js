// What the end-to-end scenarios share: the test homeserver on the program's built-in address, the program in a
// WebDriver session with a profile of its own, a second Matrix client speaking the API directly, and screenshots
// kept as artefacts.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { Session, startDriver, withLog } = require('../../../testing/support/js/webdriver.js');

const BINARY = process.env.ZIRK_BINARY;
const ARTIFACTS = process.env.ZIRK_E2E_ARTIFACTS;
// The program's built-in homeserver (ZIRK_DEFAULT_HOMESERVER); the test homeserver listens there.
const HOMESERVER = 'http://127.0.0.1:8008';
const DEMO = { user: 'demo', password: 'demo-password-1' };

// The test homeserver with the demo account and any `others` ({ user, password }), until the test ends.
async function startHomeserver(t, others = []) {
  const users = [DEMO, ...others].flatMap((u) => ['--user', `${u.user}:${u.password}`]);
  const child = spawn(process.env.ZIRK_TEST_HOMESERVER, ['--port', '8008', ...users], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the homeserver did not start:\n${output}`)), 20000);
    for (const stream of [child.stdout, child.stderr]) {
      stream.on('data', (d) => {
        output += d;
        if (output.includes('serving')) {
          clearTimeout(timer);
          resolve();
        }
      });
    }
    child.on('exit', (code) => reject(new Error(`the homeserver exited (${code}):\n${output}`)));
  });
  t.after(() => child.kill('SIGTERM'));
  await ready;
}

function newProfile(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `zirk-e2e-${name}-`));
}

// The program on `profile`, driven through WebDriver; `run(app)` gets the session, and the program's log is added
// to any failure.
async function withApp(t, profile, run) {
  const driver = await startDriver(t, { ...process.env, ZIRK_PROFILE_DIR: profile, ZIRK_LANG: 'en', NO_COLOR: '1' });
  const app = await Session.start(driver, BINARY, ['--automation']);
  try {
    await run(app);
  } catch (e) {
    throw withLog(e, driver);
  } finally {
    await app.end();
    await driver.stop();
  }
}

async function screenshot(app, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}.png`);
  fs.writeFileSync(file, await app.screenshot());
  return file;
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
  DEMO, HOMESERVER, matrix, loginElsewhere, newProfile, screenshot, signIn, startHomeserver, submitForm, withApp,
};
