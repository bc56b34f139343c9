// The page's window onto the shell, injected before any script of the page runs.
// BC_VERSION is defined in front of this text by the shell.
(function () {
  'use strict';
  if (window.brindlecove) return;
  let bridge = null;
  const queue = [];
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function whenReady(fn) {
    if (bridge) fn(bridge); else queue.push(fn);
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const b = channel.objects.bridge;
      b.replied.connect(function (id, ok, text) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (!ok) { p.reject(text); return; }
        let value;
        try { value = JSON.parse(text); } catch (e) { p.reject(String(e)); return; }
        p.resolve(value);
      });
      b.emitted.connect(function (event, payload) {
        const set = listeners.get(event);
        if (!set) return;
        let value = null;
        try { value = JSON.parse(payload); } catch (e) { value = null; }
        for (const handler of Array.from(set)) {
          try { handler({ event: event, payload: value }); } catch (e) { console.error(e); }
        }
      });
      bridge = b;
      for (const fn of queue.splice(0)) fn(b);
    });
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      const id = String(nextId++);
      let text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      whenReady(function (b) { b.invoke(id, String(name), text); });
    });
  }

  function listen(event, handler) {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = function (e) { handler(e); };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }

  function version() { return Promise.resolve(BC_VERSION); }

  function convertFileSrc(path) {
    return 'app://localhost/local-file/' + encodeURIComponent(String(path));
  }

  Object.defineProperty(window, 'brindlecove', {
    value: Object.freeze({ invoke: invoke, listen: listen, version: version, convertFileSrc: convertFileSrc }),
    writable: false,
    configurable: false,
  });
  connect();
})();
