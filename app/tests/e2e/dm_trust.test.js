// The trust chip of a direct message on the real window, with the reference JS SDK as the other person: the chip
// offers "Verify user", the emoji comparison runs through the verification dialog, and after "Done" the chip reads
// "Verified".
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const h = require('./harness.js');

const PEER = { user: 'bob', password: 'bob-password-1' };
const PEER_SOURCES = path.join(__dirname, '../../../testing/peer');

async function content(app, selector) {
  return app.script(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? ''`);
}

async function press(app, selector) {
  await app.script(`document.querySelector(${JSON.stringify(selector)}).click()`);
}

// The pinned JS SDK, installed by run_e2e.sh in the folder it names, with this scenario's peer script beside it.
function preparePeer() {
  const work = process.env.ZIRK_E2E_JS_PEER;
  fs.copyFileSync(path.join(PEER_SOURCES, 'peer.mjs'), path.join(work, 'peer.mjs'));
  fs.copyFileSync(path.join(__dirname, 'dm_peer.mjs'), path.join(work, 'dm_peer.mjs'));
  for (const handed of ['peer-ready.txt', 'zirk-emoji.txt', 'peer-verified.txt']) {
    fs.rmSync(path.join(work, handed), { force: true });
  }
  return work;
}

function startPeer(t, work) {
  const child = spawn('node', ['dm_peer.mjs', h.HOMESERVER], {
    cwd: work,
    env: { ...process.env, BOB_PASSWORD: PEER.password },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  t.after(() => child.kill('SIGTERM'));
  return child;
}

async function handedOver(app, work, name, what) {
  let text = '';
  await app.driver.eventually(async () => {
    const file = path.join(work, name);
    if (fs.existsSync(file)) text = fs.readFileSync(file, 'utf8');
    return text !== '';
  }, what, { timeoutMs: 180000 });
  return text;
}

test('the direct message\'s chip verifies the peer by emoji and then reads "Verified"', async (t) => {
  const work = preparePeer();
  await h.startHomeserver(t, [PEER]);
  startPeer(t, work);
  const lobby = (await h.matrix('POST', 'createRoom', { name: 'lobby' },
    await h.loginElsewhere(h.DEMO.user, h.DEMO.password))).room_id;
  const profile = h.newProfile(t, 'dm-trust');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor('.workspace', 'the workspace', 60000);
    await handedOver(app, work, 'peer-ready.txt', 'the peer with cross-signing');
    await app.waitFor('.section-add[title="New message"]', 'the direct messages section', 60000);
    await press(app, '.section-add[title="New message"]');
    await app.waitFor('#modal-a', 'the new-message dialog');
    await app.type('#modal-a', '@bob:localhost');
    await app.call('POST', `/element/${await app.find('#modal-a')}/value`, { text: '\uE007' });
    await app.driver.eventually(async () => (await content(app, '.chat-header .title')) === 'bob',
      'the direct message with bob', 60000);
    const room = await app.script(
      "return [...document.querySelectorAll('.channel')].find((e) => e.textContent.includes('bob'))?.title ?? ''");
    // The chip reads the trust the client knows when the conversation opens; the peer's keys may arrive a little
    // later, so the conversation is opened again (a fresh chip) until it can tell.
    await app.driver.eventually(async () => {
      if (await app.script("return document.querySelector('.chat-header .chip-btn') !== null")) return true;
      await press(app, `.channel[title="${lobby}"]`);
      await h.sleep(500);
      await press(app, `.channel[title="${room}"]`);
      await h.sleep(1000);
      return false;
    }, 'the "Verify user" button', { timeoutMs: 90000 });
    assert.equal(await content(app, '.chat-header .chip-btn .btn-label'), 'Verify user');

    await press(app, '.chat-header .chip-btn');
    await app.driver.eventually(async () => (await app.script(
      "return document.querySelectorAll('.sas-grid .sas-symbol').length")) === 7, 'the emoji', 120000);
    const emoji = await app.script(
      "return [...document.querySelectorAll('.sas-grid .sas-symbol')].map((e) => e.textContent).join('')");
    await h.sleep(300);
    await h.screenshot(app, 'dialog-verify-emoji-light');
    fs.writeFileSync(path.join(work, 'zirk-emoji.txt.partial'), emoji);
    fs.renameSync(path.join(work, 'zirk-emoji.txt.partial'), path.join(work, 'zirk-emoji.txt'));
    await press(app, '.dialog .dialog-actions .primary');
    await app.driver.eventually(async () => (await content(app, '.dialog h2')) === 'Verified', 'the verified screen',
      120000);
    await h.screenshot(app, 'dialog-verify-done-light');
    await press(app, '.dialog .dialog-actions .primary');
    await app.driver.eventually(async () => (await content(app, '.chat-header .chip.ok')) === 'Verified',
      'the chip reading "Verified"', 60000);
    assert.equal(await app.script("return document.querySelector('.chat-header .chip.ok').title"),
      'You verified this user');
  });
});
