// The signed self-update on the real window: a build of the program finds a newer build on a local download server,
// offers it in the workspace's banner and, on the restart click, replaces its own executable with it and starts the
// new build in its place.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness.js');

// The tests' update signer (updater/tests/signing.hpp), whose public key the update builds trust.
const SIGNER_SEED = 'ef03176f8c3961ea38d9a79d9793f2bf58b02d4c3f31eddfbdb030d2897a62e6';
// Where the update builds look for "latest.json".
const UPDATE_PORT = 8011;

function signatureOf(bytes) {
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(SIGNER_SEED, 'hex')]);
  const key = crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
  return `${crypto.sign(null, bytes, key).toString('base64')}\n`;
}

// The download server with a signed manifest offering `version` as `pkg`, until the test ends; it counts the
// requests for each path. The port is fixed, so a busy one is tried again for up to five minutes.
async function startUpdateServer(t, version, pkg) {
  const base = `http://127.0.0.1:${UPDATE_PORT}`;
  const manifest = Buffer.from(JSON.stringify({
    version,
    platforms: {
      'linux-x86_64': { url: `${base}/zirk-${version}`, sha256: crypto.createHash('sha256').update(pkg).digest('hex') },
    },
  }));
  const files = {
    '/latest.json': manifest,
    '/latest.json.sig': Buffer.from(signatureOf(manifest)),
    [`/zirk-${version}`]: pkg,
  };
  const hits = {};
  const server = http.createServer((request, response) => {
    hits[request.url] = (hits[request.url] ?? 0) + 1;
    const body = files[request.url];
    response.writeHead(body ? 200 : 404, { 'Content-Type': 'application/octet-stream' });
    response.end(body ?? '');
  });
  const deadline = Date.now() + 300000;
  for (;;) {
    const error = await new Promise((resolve) => {
      server.once('error', resolve);
      server.listen(UPDATE_PORT, '127.0.0.1', () => resolve(null));
    });
    if (!error) break;
    if (error.code !== 'EADDRINUSE' || Date.now() > deadline) throw error;
    await h.sleep(2000);
  }
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { hits: (route) => hits[route] ?? 0 };
}

const count = (text, part) => text.split(part).length - 1;

test('the restart click installs the signed update over the program and starts the new build', async (t) => {
  await h.startHomeserver(t);
  const newBuild = fs.readFileSync(process.env.ZIRK_UPDATE_NEW);
  const server = await startUpdateServer(t, '0.1.3', newBuild);

  // A copy of the older build in a folder of its own, which the update replaces; staging goes to a temporary folder
  // of the test's own.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zirk-e2e-update-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const installed = path.join(folder, 'app');
  const temporary = path.join(folder, 'tmp');
  fs.mkdirSync(installed);
  fs.mkdirSync(temporary);
  const program = path.join(installed, 'zirk');
  fs.copyFileSync(process.env.ZIRK_UPDATE_OLD, program);
  fs.chmodSync(program, 0o755);

  const profile = h.newProfile(t, 'update');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    // The package is the whole program: with the sanitizers, some 400 MB to fetch and check.
    await app.waitForText('.banner.info .banner-text strong', 'Zirk 0.1.3 is ready.', 240000);
    assert.equal(await app.script("return document.querySelector('.banner.info .banner-btn').disabled"), false);
    assert.equal(server.hits('/zirk-0.1.3'), 1);
    await h.screenshot(app, 'update-banner');

    // Clicked from the page: the driver's own click would wait for a page load that never comes.
    await app.script("document.querySelector('.banner.info .banner-btn').click()");
    const log = () => app.driver.log;
    await app.driver.eventually(() => log().includes('update installed; quitting to relaunch version=0.1.3'),
      'the installation', { timeoutMs: 60000 });
    await app.driver.eventually(() => count(log(), 'starting Zirk') === 2, 'the new build to start',
      { timeoutMs: 120000 });
    assert.ok(log().indexOf('update installed') < log().lastIndexOf('starting Zirk'));
    assert.equal(log().includes('stores are still open'), false, 'the old build closed its stores before the new began');
    assert.ok(fs.readFileSync(program).equals(newBuild), 'the program file holds the new build');
    assert.deepEqual(fs.readdirSync(installed), ['zirk'], 'nothing left beside the program');

    // The new build restores the session and checks again: its own version is not newer than itself, so it
    // downloads nothing.
    await app.driver.eventually(() => server.hits('/latest.json.sig') === 2, 'the new build\'s check',
      { timeoutMs: 180000 });
    await h.sleep(1000);
    assert.equal(server.hits('/zirk-0.1.3'), 1);
    assert.equal(count(log(), 'update installed'), 1);
  }, { TMPDIR: temporary }, program);
});
