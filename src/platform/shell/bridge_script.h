// The page side of the bridge, injected at document start into the top frame
// of app://localhost pages only. It defines the frozen window.__TALMIRA_IPC__:
//   invoke(cmd, args) -> Promise   (resolves with the result; rejects with the
//                                   core's error record or the shell's text)
//   transformCallback(fn, once)    -> handler id for event subscriptions
//   unregisterCallback(id)
//   __deliver(id, record)          (the shell's entry for events)
//   __fetch(call)                  (the shell's entry for long answers)
// Transport: webkit.messageHandlers.ipc.postMessage(jsonText) with
// {"cmd", "args", "call"}, answered with one JSON text {"ok":true,"value":…}
// or {"ok":false,"error":…}: as the message's reply, or, for a long answer,
// while the reply itself stays empty, as the response to a read of
// app://localhost/.answer/<call> once the shell calls __fetch with the
// call's name. A call's name is unique to this document, so an answer meant
// for an earlier page never settles a call of this one.
#pragma once

namespace talmira::platform {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TALMIRA_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ipc;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const fetchFrom = window.fetch.bind(window);
  const responseText = Response.prototype.text;
  const callbacks = new Map();
  let nextId = 1;
  const waiting = new Map();
  const words = new Uint32Array(2);
  window.crypto.getRandomValues(words);
  const page = words[0].toString(16) + words[1].toString(16);
  let nextCall = 1;
  const settle = (entry, reply) => {
    let r;
    try {
      r = parse(reply);
    } catch (e) {
      entry.reject(e);
      return;
    }
    if (r.ok) entry.resolve(r.value);
    else entry.reject(r.error);
  };
  const ipc = {
    invoke(cmd, args) {
      const call = page + '-' + nextCall++;
      let text;
      try {
        text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, call });
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return new Promise((resolve, reject) => {
        const entry = { resolve, reject };
        waiting.set(call, entry);
        post(text).then(
          (reply) => {
            // An empty reply: the answer comes through __fetch (it may
            // already have).
            if (typeof reply !== 'string') return;
            if (waiting.delete(call)) settle(entry, reply);
          },
          (e) => {
            if (waiting.delete(call)) reject(e);
          },
        );
      });
    },
    transformCallback(fn, once) {
      const id = nextId++;
      callbacks.set(id, once ? (x) => { callbacks.delete(id); fn(x); } : fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    __deliver(id, record) {
      const cb = callbacks.get(id);
      if (cb) cb(record);
    },
    __fetch(call) {
      const entry = waiting.get(call);
      if (!entry) return;
      waiting.delete(call);
      fetchFrom('/.answer/' + encodeURIComponent(call), { cache: 'no-store' })
        .then((r) => {
          if (!r.ok) throw new Error('status ' + r.status);
          return responseText.call(r);
        })
        .then(
          (reply) => settle(entry, reply),
          (e) => entry.reject('the answer could not be read: ' + String(e && e.message ? e.message : e)),
        );
    },
  };
  Object.defineProperty(window, '__TALMIRA_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace talmira::platform
