// The dialogs on the real window against the test homeserver: creating a server and a channel, inviting, starting a
// direct message, leaving; the privacy dialog's device list with a sign-out by password; the profile dialog's data
// export; and deleting the account. Each dialog is kept as a screenshot, light in the first scenario and dark in the
// second.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');

const PEER = { user: 'bob', password: 'bob-password-1' };
const WORKSPACE = '.workspace';

// Whether an element matches, asked of the page: element handles go stale while the page redraws.
async function present(app, selector) {
  return app.script(`return document.querySelector(${JSON.stringify(selector)}) !== null`);
}

async function content(app, selector) {
  return app.script(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? ''`);
}

// A click from the page itself: WebDriver's element click may wait for a page load that never comes.
async function press(app, selector) {
  await app.script(`document.querySelector(${JSON.stringify(selector)}).click()`);
}

// Types into the dialog's fields and presses Enter in the last one, as a user does.
async function fillAndEnter(app, fields) {
  const entries = Object.entries(fields);
  for (const [selector, value] of entries) await app.type(selector, value);
  const last = entries[entries.length - 1][0];
  await app.call('POST', `/element/${await app.find(last)}/value`, { text: '\uE007' });
}

async function openDialog(app, selector, heading) {
  await press(app, selector);
  await app.driver.eventually(async () => (await content(app, '.dialog h2')) === heading, `the dialog "${heading}"`);
}

async function closeDialog(app) {
  await press(app, '.dialog-close');
  await app.driver.eventually(async () => !(await present(app, '.overlay')), 'the dialog to close');
}

test('rooms, devices and the export through the dialogs, in light', async (t) => {
  await h.startHomeserver(t, [PEER]);
  const profile = h.newProfile(t, 'dialogs');
  const downloads = h.newProfile(t, 'dialogs-home');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(WORKSPACE, 'the workspace', 60000);

    // A server, with its general channel.
    await openDialog(app, '.rail-item.add', 'Create a server');
    await h.screenshot(app, 'dialog-create-server-light');
    await fillAndEnter(app, { '#modal-a': '   ' });
    await app.waitForText('.form-error', 'give the server a name');
    await fillAndEnter(app, { '#modal-a': 'Acme' });
    await app.waitFor('.rail-item[title="Acme"]', 'the new server on the rail', 30000);
    await app.driver.eventually(async () => (await content(app, '#room-list .channel .name')) === 'general',
      'its general channel');

    // A channel in it, from the server's menu.
    await press(app, '.sidebar-header.clickable');
    await openDialog(app, '.menu-item:nth-of-type(2)', 'Create channel');
    await h.screenshot(app, 'dialog-create-channel-light');
    await fillAndEnter(app, { '#modal-a': 'Design Team', '#modal-b': 'Pixels' });
    await app.driver.eventually(async () => (await app.script(
      "return [...document.querySelectorAll('#room-list .channel .name')].map((e) => e.textContent)"))
      .includes('design-team'), 'the new channel');

    // The peer invited, twice: the second time the server says they are invited already.
    await press(app, '.sidebar-header.clickable');
    await openDialog(app, '.menu-item.accent', 'Invite people to Acme');
    await fillAndEnter(app, { '#modal-a': ' bob ' });
    await app.waitForText('.form-info', 'Invitation sent to bob.', 30000);
    assert.equal(await app.script("return document.getElementById('modal-a').value"), '');
    await h.screenshot(app, 'dialog-invite-light');
    await fillAndEnter(app, { '#modal-a': 'bad id:' });
    await app.waitForText('.form-error', '“bad id:” isn\'t a valid user id');
    await closeDialog(app);

    // Leaving the server.
    await press(app, '.sidebar-header.clickable');
    await openDialog(app, '.menu-item.danger', 'Leave Acme?');
    await h.screenshot(app, 'dialog-leave-light');
    await press(app, 'form.dialog button[type=submit]');
    await app.driver.eventually(async () => !(await present(app, '.rail-item[title="Acme"]')), 'the server gone');

    // A direct message with the peer.
    await press(app, '.tabbar .tab:nth-child(2)');
    await openDialog(app, '.section-add[title="New message"]', 'New message');
    await fillAndEnter(app, { '#modal-a': h.DEMO.user });
    await app.waitForText('.form-error', "that's you");
    await fillAndEnter(app, { '#modal-a': '@bob:localhost' });
    await app.driver.eventually(async () => !(await present(app, '.overlay')), 'the conversation opened', 30000);

    // The account's other device, signed out with the password.
    const other = await h.matrix('POST', 'login', {
      type: 'm.login.password', identifier: { type: 'm.id.user', user: h.DEMO.user }, password: h.DEMO.password,
      initial_device_display_name: 'Old laptop',
    });
    await openDialog(app, '.user-panel .icon-btn.trust', "You're protected");
    await app.driver.eventually(async () => (await app.script(
      "return [...document.querySelectorAll('.protect-device-name')].map((e) => e.textContent)")).includes('Old laptop'),
    'the other device in the list', 30000);
    await h.screenshot(app, 'dialog-privacy-light');
    await press(app, '.protect-device-out');
    await fillAndEnter(app, { '.protect-device-confirm input': 'not-the-password' });
    await app.waitForText('.protect-device-confirm .form-error', 'The password is not correct.', 30000);
    assert.equal(await present(app, '.overlay'), true, 'Enter in the password field keeps the dialog open');
    await h.screenshot(app, 'dialog-device-sign-out-light');
    await fillAndEnter(app, { '.protect-device-confirm input': h.DEMO.password });
    await app.driver.eventually(async () => !(await present(app, '.protect-device-out')), 'the device signed out', 30000);
    await assert.rejects(h.matrix('GET', 'account/whoami', undefined, other.access_token));
    await closeDialog(app);

    // The profile dialog's data export, written where there is no Downloads folder: into the profile.
    await openDialog(app, '.user-panel .icon-btn[title=Profile]', 'Profile');
    await h.screenshot(app, 'dialog-profile-light');
    await press(app, 'button.secondary-btn.tinted');
    await app.driver.eventually(async () => (await content(app, '.form-info')).startsWith('Saved to '),
      'the export', 30000);
    const saved = (await content(app, '.form-info')).slice('Saved to '.length);
    assert.equal(path.dirname(saved).startsWith(profile) || path.dirname(saved).startsWith(downloads), true, saved);
    assert.equal(JSON.parse(fs.readFileSync(saved, 'utf8')) instanceof Object, true);
    await closeDialog(app);
  }, { XDG_CONFIG_HOME: downloads });
});

test('the dialogs in dark, and deleting the account leaves nothing behind', async (t) => {
  await h.startHomeserver(t, [PEER]);
  const profile = h.newProfile(t, 'dialogs-dark');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(WORKSPACE, 'the workspace', 60000);
    assert.equal(await app.script("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    const shots = [
      ['.rail-item.add', 'Create a server', 'dialog-create-server-dark'],
      ['.user-panel .icon-btn.trust', "You're protected", 'dialog-privacy-dark'],
      ['.user-panel .icon-btn[title=Profile]', 'Profile', 'dialog-profile-dark'],
      ['.user-panel .icon-btn.danger', 'Sign out of Zirk?', 'dialog-sign-out-dark'],
    ];
    for (const [opener, heading, name] of shots) {
      await openDialog(app, opener, heading);
      await h.screenshot(app, name);
      await closeDialog(app);
    }
    await openDialog(app, '.user-panel .icon-btn[title=Profile]', 'Profile');
    await press(app, '.sec-link.danger');
    await app.driver.eventually(async () => (await content(app, '.dialog h2')) === 'Delete your account?',
      'the deletion dialog');
    await h.screenshot(app, 'dialog-delete-account-dark');
    await fillAndEnter(app, { '#modal-a': h.DEMO.password, '#modal-b': 'delete' });
    await app.waitForText('.form-error', 'Type DELETE to confirm.');
    await fillAndEnter(app, { '#modal-a': 'wrong', '#modal-b': 'DELETE' });
    await app.waitForText('.form-error', 'the password is not correct', 30000);
    await fillAndEnter(app, { '#modal-a': h.DEMO.password, '#modal-b': ' DELETE ' });
    await app.waitForText('form.login-card .form-error', 'Your account was deleted.', 60000);
    await app.driver.eventually(async () => !fs.existsSync(path.join(profile, 'store')), 'the stores removed', 60000);
    assert.equal(fs.existsSync(path.join(profile, 'session.json')), false);
    assert.deepEqual(fs.readdirSync(profile).filter((f) => f.startsWith('seen-') || f === 'identity-reset'), []);
  }, { GTK_THEME: 'Adwaita:dark' });
});
