// The conversation view on the real window, with a second member writing through the Matrix API: messages both
// ways, earlier history paged in by scrolling up, Markdown sent formatted, a file downloaded byte for byte, a
// message deleted for everyone, and the busy conversation in light, dark and at the narrow width.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const h = require('./harness.js');

const PEER = { user: 'bob', password: 'bob-password-1' };
const HISTORY = 60;

async function texts(app, selector) {
  return app.script(`return [...document.querySelectorAll(${JSON.stringify(selector)})].map((e) => e.textContent)`);
}

async function content(app, selector) {
  return (await texts(app, selector))[0] ?? '';
}

async function press(app, selector) {
  await app.script(`document.querySelector(${JSON.stringify(selector)}).click()`);
}

let txn = 0;
async function send(token, room, content) {
  return h.matrix('PUT', `rooms/${encodeURIComponent(room)}/send/m.room.message/e2e${++txn}`, content, token);
}

async function lastMessages(token, room) {
  const answer = await h.matrix('GET',
    `rooms/${encodeURIComponent(room)}/messages?dir=b&limit=10&filter=${encodeURIComponent('{"types":["m.room.message"]}')}`,
    undefined, token);
  return answer.chunk;
}

// A channel of the demo account that Bob has joined, with a history longer than one page.
async function stage() {
  const demo = await h.loginElsewhere(h.DEMO.user, h.DEMO.password);
  const bob = await h.loginElsewhere(PEER.user, PEER.password);
  const room = (await h.matrix('POST', 'createRoom', { name: 'lounge', preset: 'public_chat' }, demo)).room_id;
  await h.matrix('POST', `join/${encodeURIComponent(room)}`, {}, bob);
  for (let i = 0; i < HISTORY; ++i) await send(bob, room, { msgtype: 'm.text', body: `history ${i}` });
  return { room, bob };
}

test('a conversation both ways, its history, a file saved, a deletion, in light and dark', async (t) => {
  await h.startHomeserver(t, [PEER]);
  const { room, bob } = await stage();
  const profile = h.newProfile(t, 'conversation');

  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(`.channel[title="${room}"]`, 'the channel in the sidebar', 60000);
    await press(app, `.channel[title="${room}"]`);
    await app.driver.eventually(async () => (await texts(app, '.msg .body')).includes(`history ${HISTORY - 1}`),
      'the newest messages');

    // Written in the window: Enter sends, Markdown arrives formatted.
    await app.type('#composer-input', '**bold** move');
    await app.call('POST', `/element/${await app.find('#composer-input')}/value`, { text: '\uE007' });
    await app.driver.eventually(async () => {
      const [last] = await lastMessages(bob, room);
      return last?.content?.body === '**bold** move';
    }, 'the message at the server');
    const [sent] = await lastMessages(bob, room);
    assert.equal(sent.content.format, 'org.matrix.custom.html');
    assert.equal(sent.content.formatted_body, '<strong>bold</strong> move');
    await app.driver.eventually(async () => (await app.script(
      "return document.querySelector('.msg.own .body.rich strong')?.textContent ?? ''")) === 'bold',
    'the own message drawn formatted');

    // Written by Bob: it arrives after the own message, in its own author block.
    await send(bob, room, { msgtype: 'm.text', body: 'answer from bob' });
    await app.driver.eventually(async () => (await texts(app, '.msg .body')).at(-1) === 'answer from bob',
      'Bob\'s answer at the end');
    assert.equal(await app.script("return document.querySelector('.msg:last-child').classList.contains('head')"),
      true);

    // Scrolling up pages in the older history until the room's start.
    await app.driver.eventually(async () => {
      await app.script("const m = document.getElementById('messages'); m.scrollTop = -m.scrollHeight;");
      return app.exists('.welcome');
    }, 'the start of the room', { timeoutMs: 60000 });
    const bodies = await texts(app, '.msg .body');
    assert.equal(bodies[0], 'history 0');
    assert.equal(bodies.filter((b) => b.startsWith('history ')).length, HISTORY);
    assert.equal(await content(app, '.welcome h1'), 'Welcome to #lounge!');

    // A file Bob sends, saved to disk byte for byte.
    const bytes = crypto.randomBytes(70000);
    const uploaded = await fetch(`${h.HOMESERVER}/_matrix/media/v3/upload?filename=report.bin`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', Authorization: `Bearer ${bob}` },
      body: bytes,
    }).then((r) => r.json());
    await send(bob, room, {
      msgtype: 'm.file', body: 'report.bin', url: uploaded.content_uri,
      info: { size: bytes.length, mimetype: 'application/octet-stream' },
    });
    await app.waitFor('.att-card .att-name', 'the file\'s card', 60000);
    assert.equal(await content(app, '.att-card .att-name'), 'report.bin');
    assert.match(await content(app, '.att-card .att-meta'), /^68\.4 KB/);
    await press(app, '.att-card button[title="Download"]');
    await app.waitFor('.att-saved', 'the saved notice', 60000);
    const saved = (await content(app, '.att-saved')).replace(/^ · Saved to /, '');
    t.after(() => fs.rmSync(saved, { force: true }));
    assert.deepEqual(fs.readFileSync(saved), bytes);

    // The busy conversation, light.
    await h.closeWelcome(app);
    await app.script("document.getElementById('messages').scrollTop = 0");
    await h.screenshot(app, 'conversation-light');

    // Deleting the own text message for everyone.
    await app.script(
      "const own = [...document.querySelectorAll('.msg.own')].find((m) => m.querySelector('.body.rich'));" +
      "own.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }))");
    await app.waitFor('.menu-sheet', 'the message menu');
    assert.deepEqual(await texts(app, '.menu-sheet .menu-item'), ['Copy text', 'Delete message', 'Cancel']);
    await press(app, '.menu-item.danger');
    await app.driver.eventually(async () => (await content(app, '.menu-item.danger')) === 'Delete for everyone',
      'the confirmation');
    await press(app, '.menu-item.danger');
    await app.driver.eventually(async () => (await texts(app, '.msg .body.meta')).includes('Message deleted'),
      'the deleted message');
    await app.driver.eventually(async () => {
      const redacted = (await lastMessages(bob, room)).find((e) => e.unsigned?.redacted_because);
      return redacted !== undefined;
    }, 'the redaction at the server');
  });

  await h.withApp(t, profile, async (app) => {
    await app.waitFor('.msg', 'the restored conversation', 60000);
    assert.equal(await app.script("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    await h.screenshot(app, 'conversation-dark');
    await app.setWindowSize(680, 640);
    await app.driver.eventually(async () => (await app.script('return innerWidth')) <= 720, 'the narrow layout');
    await press(app, '.channel');
    await app.waitFor('.workspace.show-chat', 'the conversation over the room list');
    // The pane slides in over the list.
    await h.sleep(400);
    await h.screenshot(app, 'conversation-dark-narrow');
  }, { GTK_THEME: 'Adwaita:dark' });
});
