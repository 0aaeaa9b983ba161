// Replays the edit batches recorded from the C++ framework (fixtures/batches.json) in a JS DOM and checks what
// the page runtime builds and posts back.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const runtime = fs.readFileSync(path.join(__dirname, '..', 'runtime.js'), 'utf8');
const batches = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'batches.json'), 'utf8'));

function page() {
  const dom = new JSDOM('<!DOCTYPE html><html><body><div id="main"></div></body></html>', {
    runScripts: 'outside-only',
  });
  const { window } = dom;
  const posted = [];
  window.webkit = { messageHandlers: { zirk: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
  window.eval(runtime);
  const $ = (selector) => window.document.querySelector(selector);
  const events = () => posted.filter((m) => m.t === 'event');
  return { window, posted, $, events };
}


test('the first batch builds the tree inside #main and reports mounted elements', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const main = p.$('#main');
  assert.equal(main.children.length, 1);
  assert.equal(main.firstElementChild.className, 'app');
  assert.deepEqual(
    Array.from(p.window.document.querySelectorAll('#list li'), (li) => li.textContent),
    ['a', 'b', 'c', 'd'],
  );
  assert.equal(p.$('#file').hasAttribute('multiple'), true);
  assert.equal(p.$('span.icon').innerHTML, '<svg viewBox="0 0 24 24"><path d="M5 12h14"></path></svg>');
  assert.equal(p.$('#greeting').textContent, 'hello world');
  assert.equal(p.$('#send').textContent, 'Send');
  const mounted = p.events().filter((e) => e.name === 'mounted');
  assert.equal(mounted.length, 1);
  assert.deepEqual(mounted[0].data, {});
});

test('a keyed reorder moves the existing nodes and updates text in place', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const before = Object.fromEntries(
    Array.from(p.window.document.querySelectorAll('#list li'), (li) => [li.textContent, li]),
  );
  const greeting = p.$('#greeting').firstChild;
  p.window.zirk.apply(batches[1]);
  const after = Array.from(p.window.document.querySelectorAll('#list li'));
  assert.deepEqual(after.map((li) => li.textContent), ['d', 'b', 'e', 'a']);
  assert.equal(after[0], before.d);
  assert.equal(after[1], before.b);
  assert.equal(after[3], before.a);
  assert.equal(before.c.isConnected, false);
  assert.equal(p.$('#greeting').firstChild, greeting);
  assert.equal(greeting.data, 'hello Bob <b>&');
});

test('event flags decide preventDefault and stopPropagation on the page side', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const { window } = p;
  let reachedDocument = 0;
  window.document.addEventListener('click', () => reachedDocument++);

  p.$('#sheet').dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  assert.deepEqual(
    p.events().map((e) => e.name),
    ['mounted', 'click'],
    'the sheet stops the click before the overlay',
  );
  assert.equal(reachedDocument, 0);

  p.$('#overlay').dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, button: 2 }));
  const overlayClick = p.events().at(-1);
  assert.equal(overlayClick.name, 'click');
  assert.equal(overlayClick.data.button, 2);
  assert.equal(reachedDocument, 1);

  const submit = new window.Event('submit', { bubbles: true, cancelable: true });
  p.$('#who').value = 'Bob';
  p.$('#ok').checked = true;
  p.$('#f').dispatchEvent(submit);
  assert.equal(submit.defaultPrevented, true);
  assert.deepEqual(p.events().at(-1).data.form, [
    ['who', 'Bob'],
    ['ok', 'on'],
  ]);

  const plain = new window.MouseEvent('click', { bubbles: true, cancelable: true });
  p.$('#send').dispatchEvent(plain);
  assert.equal(plain.defaultPrevented, false);
});

test('events carry their data: value, checked, key, scroll metrics and file names', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const { window } = p;
  const who = p.$('#who');
  who.value = 'typed';
  who.dispatchEvent(new window.Event('input', { bubbles: true }));
  assert.equal(p.events().at(-1).data.value, 'typed');

  who.dispatchEvent(new window.KeyboardEvent('keydown', { bubbles: true, key: 'Enter', shiftKey: true }));
  assert.equal(p.events().at(-1).data.key, 'Enter');
  assert.equal(p.events().at(-1).data.shift, true);

  const ok = p.$('#ok');
  ok.checked = true;
  ok.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.equal(p.events().at(-1).data.checked, true);

  const list = p.$('#list');
  Object.defineProperty(list, 'scrollHeight', { value: 900 });
  Object.defineProperty(list, 'clientHeight', { value: 300 });
  list.scrollTop = 0;
  list.dispatchEvent(new window.Event('scroll'));
  const scroll = p.events().at(-1);
  assert.equal(scroll.name, 'scroll');
  assert.equal(scroll.data.scroll.height, 900);
  assert.equal(scroll.data.scroll.client_height, 300);

  const file = p.$('#file');
  Object.defineProperty(file, 'files', { value: [{ name: 'a.png' }, { name: 'b.pdf' }] });
  file.dispatchEvent(new window.Event('change', { bubbles: true }));
  assert.deepEqual(p.events().at(-1).data.files, [{ name: 'a.png' }, { name: 'b.pdf' }]);
});

test('context menus are suppressed but still reach listening components', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const { window } = p;
  const menu = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
  p.$('#list li').dispatchEvent(menu);
  assert.equal(menu.defaultPrevented, true);
  assert.equal(p.events().at(-1).name, 'contextmenu');
  const elsewhere = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  p.$('#greeting').dispatchEvent(elsewhere);
  assert.equal(elsewhere.defaultPrevented, true);
});

test('removed nodes are forgotten and their events no longer posted', () => {
  const p = page();
  p.window.zirk.apply(batches[0]);
  const c = Array.from(p.window.document.querySelectorAll('#list li')).find((li) => li.textContent === 'c');
  p.window.zirk.apply(batches[1]);
  const count = p.events().length;
  c.dispatchEvent(new p.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  assert.equal(p.events().length, count);
  assert.throws(() => p.window.zirk.apply([['st', 16, 'x']]), /unknown element id 16/);
});

test('scripts are awaited and answer with JSON or an error', async () => {
  const p = page();
  await p.window.zirk.eval(5, 'return 1 + 1');
  await p.window.zirk.eval(6, 'return await new Promise((r) => setTimeout(() => r({ a: [1, "x"] }), 1))');
  await p.window.zirk.eval(7, 'throw new Error("nope")');
  await p.window.zirk.eval(8, 'const o = {}; o.self = o; return o');
  await p.window.zirk.eval(9, 'document.body.dataset.ran = "yes"');
  await p.window.zirk.eval(0, 'return 3');
  assert.deepEqual(p.posted, [
    { t: 'eval', id: 5, ok: true, value: 2 },
    { t: 'eval', id: 6, ok: true, value: { a: [1, 'x'] } },
    { t: 'eval', id: 7, ok: false, error: 'nope' },
    p.posted[3],
    { t: 'eval', id: 9, ok: true, value: null },
  ]);
  assert.equal(p.posted[3].ok, false);
  assert.equal(p.window.document.body.dataset.ran, 'yes');
});

test('loading the runtime twice keeps the first one', () => {
  const p = page();
  const first = p.window.zirk;
  p.window.eval(runtime);
  assert.equal(p.window.zirk, first);
});
