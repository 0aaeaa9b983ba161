// Drives the WebDriver test app (ZIRK_WEBDRIVER_APP) through WebKitWebDriver on a loopback port.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startDriver, withLog } = require('../../../testing/support/js/webdriver.js');

const app = process.env.ZIRK_WEBDRIVER_APP;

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
