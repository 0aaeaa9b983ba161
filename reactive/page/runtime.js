// The page side of the component framework. The program sends one batch of edits per frame
// (window.zirk.apply), and asks for scripts to be evaluated (window.zirk.eval); the page posts events and
// evaluation results back through the host's message channel "zirk". Plain script, no framework.
(function () {
  'use strict';
  if (window.zirk) return;

  const PREVENT_DEFAULT = 1;
  const STOP_PROPAGATION = 2;
  // Events that do not bubble: caught in the capture phase, and delivered to their target only.
  const NON_BUBBLING = new Set(['scroll', 'focus', 'blur', 'load', 'error', 'mouseenter', 'mouseleave']);

  const nodes = new Map(); // element id -> node
  const idOf = new WeakMap(); // node -> element id
  const listeners = new Map(); // element id -> Map(event name -> flags)
  const delegated = new Set();
  let root = null;

  function post(message) {
    const text = JSON.stringify(message);
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.zirk) handlers.zirk.postMessage(text);
  }

  function rootElement() {
    if (!root) {
      root = document.getElementById('main');
      nodes.set(0, root);
      idOf.set(root, 0);
    }
    return root;
  }

  function node(id) {
    rootElement();
    const n = nodes.get(id);
    if (!n) throw new Error('zirk: unknown element id ' + id);
    return n;
  }

  function add(id, n) {
    nodes.set(id, n);
    idOf.set(n, id);
  }

  function forget(n) {
    const id = idOf.get(n);
    if (id !== undefined && id !== 0) {
      nodes.delete(id);
      listeners.delete(id);
    }
    for (let c = n.firstChild; c; c = c.nextSibling) forget(c);
  }

  // Attributes that the user changes through the element's state: keep the state in step with the attribute.
  function syncProperty(n, name, value) {
    if (name === 'value' && 'value' in n) n.value = value === null ? '' : value;
    else if (name === 'checked' && 'checked' in n) n.checked = value !== null;
  }

  function formValues(form) {
    const pairs = [];
    if (typeof FormData !== 'function' || !(form instanceof HTMLFormElement)) return pairs;
    for (const [name, value] of new FormData(form)) pairs.push([name, typeof value === 'string' ? value : '']);
    return pairs;
  }

  function eventData(e, el) {
    const d = {};
    const t = e.target;
    if (t && typeof t.value === 'string') d.value = t.value;
    if (t && typeof t.checked === 'boolean') d.checked = t.checked;
    if (typeof e.key === 'string') d.key = e.key;
    if (typeof e.button === 'number') d.button = e.button;
    if (e.shiftKey) d.shift = true;
    if (e.ctrlKey) d.ctrl = true;
    if (e.altKey) d.alt = true;
    if (e.metaKey) d.meta = true;
    if (e.type === 'submit') d.form = formValues(el);
    if (e.type === 'scroll') {
      d.scroll = {
        top: el.scrollTop,
        left: el.scrollLeft,
        height: el.scrollHeight,
        width: el.scrollWidth,
        client_height: el.clientHeight,
        client_width: el.clientWidth,
      };
    }
    // File names only: the host knows the native paths, from its file chooser, and adds them.
    if (t && t.files && t.type === 'file') d.files = Array.from(t.files, (f) => ({ name: f.name }));
    return d;
  }

  function onEvent(e) {
    const bubbles = !NON_BUBBLING.has(e.type);
    for (let el = e.target; el; el = el.parentNode) {
      const id = idOf.get(el);
      const flags = id === undefined ? undefined : listeners.get(id) && listeners.get(id).get(e.type);
      if (flags !== undefined) {
        if (flags & PREVENT_DEFAULT) e.preventDefault();
        post({ t: 'event', id: id, name: e.type, data: eventData(e, el) });
        if (flags & STOP_PROPAGATION) {
          e.stopPropagation();
          return;
        }
      }
      if (!bubbles || el === root) return;
    }
  }

  function listen(id, name, flags) {
    let forNode = listeners.get(id);
    if (!forNode) listeners.set(id, (forNode = new Map()));
    forNode.set(name, flags);
    if (name === 'mounted' || delegated.has(name)) return;
    delegated.add(name);
    rootElement().addEventListener(name, onEvent, NON_BUBBLING.has(name));
  }

  function apply(batch) {
    const mounted = [];
    for (const e of batch) {
      switch (e[0]) {
        case 'ce':
          add(e[1], document.createElement(e[2]));
          break;
        case 'ct':
          add(e[1], document.createTextNode(e[2]));
          break;
        case 'sa': {
          const n = node(e[1]);
          n.setAttribute(e[2], e[3]);
          syncProperty(n, e[2], e[3]);
          break;
        }
        case 'ra': {
          const n = node(e[1]);
          n.removeAttribute(e[2]);
          syncProperty(n, e[2], null);
          break;
        }
        case 'st':
          node(e[1]).data = e[2];
          break;
        case 'sh': {
          const n = node(e[1]);
          for (let c = n.firstChild; c; c = c.nextSibling) forget(c);
          n.innerHTML = e[2];
          break;
        }
        case 'in':
        case 'mv': {
          const parent = node(e[1]);
          const before = e[2] ? node(e[2]) : null;
          for (const id of e[3]) parent.insertBefore(node(id), before);
          break;
        }
        case 'rm':
          for (const id of e[1]) {
            const n = node(id);
            forget(n);
            n.remove();
          }
          break;
        case 'ls':
          listen(e[1], e[2], e[3]);
          if (e[2] === 'mounted') mounted.push(e[1]);
          break;
        case 'ul': {
          const forNode = listeners.get(e[1]);
          if (forNode) forNode.delete(e[2]);
          break;
        }
        default:
          throw new Error('zirk: unknown edit ' + e[0]);
      }
    }
    for (const id of mounted) {
      const n = nodes.get(id);
      if (n && n.isConnected) post({ t: 'event', id: id, name: 'mounted', data: {} });
    }
  }

  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

  // Runs `script` as the body of an async function. With a non-zero id the awaited result goes back as JSON,
  // or the error's message when the script throws or its result cannot be sent as JSON.
  async function evaluate(id, script) {
    let message;
    try {
      const value = await new AsyncFunction(script)();
      message = JSON.stringify({ t: 'eval', id: id, ok: true, value: value === undefined ? null : value });
    } catch (err) {
      message = JSON.stringify({ t: 'eval', id: id, ok: false, error: String((err && err.message) || err) });
    }
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (id !== 0 && handlers && handlers.zirk) handlers.zirk.postMessage(message);
  }

  // The webview's own context menu never shows; components that listen for "contextmenu" still get the event.
  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);

  window.zirk = { apply: apply, eval: evaluate };
})();
