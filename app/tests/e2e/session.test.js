// Signing in, bad input, a restart that restores the session, and the session ending elsewhere, on the real window
// against the test homeserver.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness.js');

// Drawn only by the signed-in workspace.
const WORKSPACE = '.sidebar';
const EXPIRED = 'Your session has expired or was signed out elsewhere. Please log in again.';

const exists = (profile, name) => fs.existsSync(path.join(profile, name));

test('the sign-in screen refuses bad input with its sentence and keeps what was typed', async (t) => {
  await h.startHomeserver(t);
  const profile = h.newProfile(t, 'refused');
  await h.withApp(t, profile, async (app) => {
    await app.waitFor('form.login-card', 'the sign-in screen');
    assert.equal(await app.exists('.form-error'), false, 'a fresh start shows no error line');
    assert.equal(await app.text('.login-card h1'), 'Welcome back!');
    await h.screenshot(app, 'sign-in');

    const cases = [
      { name: 'empty form', user: '', password: '', error: 'Enter a username and password.' },
      { name: 'blank user name', user: '   ', password: 'x', error: 'Enter a username and password.' },
      { name: 'wrong password', user: ` ${h.DEMO.user} `, password: 'not-the-password', error: 'Wrong username or password.' },
    ];
    for (const c of cases) {
      await h.submitForm(app, c.user, c.password);
      await app.waitForText('.form-error', c.error);
      assert.equal(await app.script("return document.getElementById('user').value"), c.user, c.name);
      assert.equal(await app.script("return document.getElementById('pw').value"), c.password, c.name);
      assert.equal(await app.text('button.primary'), 'Log In', c.name);
    }
    // A refused password leaves no session behind: no session file, no stores, no passphrase file.
    assert.equal(exists(profile, 'session.json'), false);
    assert.equal(exists(profile, 'store'), false);
  });
});

test('signing in opens the workspace, a restart restores it without a password, and a sign-out elsewhere ends it',
  async (t) => {
    await h.startHomeserver(t);
    const profile = h.newProfile(t, 'session');
    await h.withApp(t, profile, async (app) => {
      await h.signIn(app, h.DEMO.user, h.DEMO.password);
      await app.waitFor(WORKSPACE, 'the workspace after signing in', 60000);
      assert.ok(exists(profile, 'session.json'));
      await h.screenshot(app, 'workspace-after-sign-in');
    });

    await h.withApp(t, profile, async (app) => {
      await app.waitFor(WORKSPACE, 'the restored workspace', 60000);
      assert.equal(await app.exists('form.login-card'), false);

      // Another client of the account signs every device out.
      const token = await h.loginElsewhere(h.DEMO.user, h.DEMO.password);
      await h.matrix('POST', 'logout/all', {}, token);
      await app.waitForText('.form-error', EXPIRED, 60000);
      assert.equal(exists(profile, 'session.json'), false);
      // The encrypted stores go as soon as the window has let go of the session.
      await app.driver.eventually(() => !exists(profile, 'store'), 'the ended session\'s stores to be removed');
      await h.screenshot(app, 'sign-in-after-expiry');

      await h.signIn(app, h.DEMO.user, h.DEMO.password);
      await app.waitFor(WORKSPACE, 'the workspace after signing in again', 60000);
    });
  });

test('a saved session for an address with a path after the built-in server is discarded', async (t) => {
  await h.startHomeserver(t);
  const profile = h.newProfile(t, 'other-server');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(WORKSPACE, 'the workspace after signing in', 60000);
  });
  const file = path.join(profile, 'session.json');
  const saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  saved.homeserver = `${h.HOMESERVER}/path/`;
  fs.writeFileSync(file, JSON.stringify(saved, null, 2));

  await h.withApp(t, profile, async (app) => {
    await app.waitFor('form.login-card', 'the sign-in screen');
    assert.equal(await app.exists('.form-error'), false, 'no notice for a session of another server');
    assert.equal(exists(profile, 'session.json'), false);
    assert.equal(exists(profile, 'store'), false);
  });
});

test('the workspace in light and dark, and at the narrow width, kept as screenshots', async (t) => {
  await h.startHomeserver(t);
  const profile = h.newProfile(t, 'looks');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitFor(WORKSPACE, 'the workspace after signing in', 60000);
    await h.closeWelcome(app);
    await h.screenshot(app, 'workspace-light');
  });
  // WebKitGTK reports the GTK theme's preference to the page as its colour scheme. The pictures are taken as soon as
  // the workspace shows: here, a snapshot asked for a second or more later does not come back in the driver's time.
  await h.withApp(t, profile, async (app) => {
    await app.waitFor(WORKSPACE, 'the restored workspace', 60000);
    assert.equal(await app.script("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    await h.screenshot(app, 'workspace-dark');
    await app.setWindowSize(680, 640);
    await app.driver.eventually(async () => (await app.script('return innerWidth')) <= 720, 'the narrow layout');
    await h.screenshot(app, 'workspace-dark-narrow');
  }, { GTK_THEME: 'Adwaita:dark' });
});

test('signing in while the homeserver is unreachable says so and leaves nothing behind', async (t) => {
  const profile = h.newProfile(t, 'unreachable');
  await h.withApp(t, profile, async (app) => {
    await h.signIn(app, h.DEMO.user, h.DEMO.password);
    await app.waitForText('.form-error', "Can't reach the server. Check your connection and try again.", 60000);
    assert.equal(await app.script("return document.getElementById('user').value"), h.DEMO.user);
    assert.equal(exists(profile, 'session.json'), false);
    assert.equal(exists(profile, 'store'), false);
  });
});
