// The workspace on the real window: the servers, channels, direct messages and invitations another member made,
// accepting an invitation, and the You page at the narrow breakpoint.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness.js');

const PEER = { user: 'bob', password: 'bob-password-1' };

// The element's text whether or not the layout shows it.
async function content(app, selector) {
  return app.script(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? ''`);
}

// A click from the page itself: WebDriver's element click may wait for a page load that never comes.
async function press(app, selector) {
  await app.script(`document.querySelector(${JSON.stringify(selector)}).click()`);
}

async function createRoom(token, body) {
  return (await h.matrix('POST', 'createRoom', body, token)).room_id;
}

// What the peer and the demo account's other device set up before the program signs in: a server of the demo
// account with one channel, a channel outside any server, and from the peer an invitation to a server and one to a
// direct message.
async function stage() {
  const server = 'localhost';
  const demo = await h.loginElsewhere(h.DEMO.user, h.DEMO.password);
  const design = await createRoom(demo, { name: 'Design', creation_content: { type: 'm.space' } });
  const ideas = await createRoom(demo, { name: 'ideas' });
  await h.matrix('PUT', `rooms/${encodeURIComponent(design)}/state/m.space.child/${encodeURIComponent(ideas)}`,
    { via: [server] }, demo);
  const lobby = await createRoom(demo, { name: 'lobby' });
  await h.matrix('PUT', `rooms/${encodeURIComponent(lobby)}/send/m.room.message/t1`,
    { msgtype: 'm.text', body: 'welcome to the lobby' }, demo);

  const bob = await h.loginElsewhere(PEER.user, PEER.password);
  const demoId = `@${h.DEMO.user}:${server}`;
  const team = await createRoom(bob, { name: 'Team', creation_content: { type: 'm.space' }, invite: [demoId] });
  const general = await createRoom(bob, { name: 'general', preset: 'public_chat' });
  await h.matrix('PUT', `rooms/${encodeURIComponent(team)}/state/m.space.child/${encodeURIComponent(general)}`,
    { via: [server] }, bob);
  await createRoom(bob, { is_direct: true, invite: [demoId], preset: 'trusted_private_chat' });
  return { design, lobby, team };
}

test('the workspace shows what the peer made, accepts an invitation and opens the You page', async (t) => {
  await h.startHomeserver(t, [PEER]);
  const rooms = await stage();
  const profile = h.newProfile(t, 'workspace');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(`.rail-item[title="Design"]`, 'the demo account\'s server on the rail', 60000);
    await app.waitFor(`.channel[title="${rooms.lobby}"]`, 'the channel outside the servers');
    const preview = `return document.querySelector('.channel[title="${rooms.lobby}"] .row-preview')?.textContent ?? ''`;
    await app.driver.eventually(async () => (await app.script(preview)).endsWith('welcome to the lobby'),
      'the last message as the row\'s preview');
    await app.waitFor('.invite', 'the invitations');
    assert.deepEqual(await app.script(
      "return [...document.querySelectorAll('.invite .invite-meta')].map((e) => e.textContent).sort()"),
    ['Direct message · from bob', 'Server · from bob']);
    assert.equal(await content(app, '.user-panel .me-name'), h.DEMO.user);

    // Accepting the server's invitation joins it and its channel: it appears on the rail.
    await app.script(
      "[...document.querySelectorAll('.invite')].find((e) => e.textContent.includes('Server'))" +
      ".querySelector('button[title=Accept]').click()");
    await app.waitFor(`.rail-item[title="Team"]`, 'the accepted server on the rail', 60000);
    await press(app, '.rail-item[title="Team"]');
    await app.driver.eventually(async () => (await content(app, '#room-list .channel .name')) === 'general',
      'the server\'s channel');
    assert.equal(await content(app, '.sidebar-header .header-name'), 'Team');
    await h.screenshot(app, 'workspace-wide');

    // The narrow layout: the tab bar, and the You page on its tab.
    await app.setWindowSize(640, 700);
    await press(app, '.tabbar .tab:nth-child(3)');
    await app.waitFor('.workspace.tab-you', 'the You tab');
    assert.equal(await content(app, '.you-page h1'), h.DEMO.user);
    assert.equal(await content(app, '.you-footer'), 'Zirk 0.1.2');
    assert.match(await content(app, '.you-shield strong'), /^(End-to-end encrypted|This device isn't approved yet)$/);
    await app.waitFor('.you-chip', 'the device count');
    await h.screenshot(app, 'workspace-narrow-you');
  });
});
