// The page side of the bridge, injected at document start into the top frame
// of app://localhost pages only. It defines the frozen window.__TALMIRA_IPC__:
//   invoke(cmd, args) -> Promise   (resolves with the result; rejects with the
//                                   core's error record or the shell's text)
//   transformCallback(fn, once)    -> handler id for event subscriptions
//   unregisterCallback(id)
//   __deliver(id, record)          (the shell's entry for events)
// Transport: webkit.messageHandlers.ipc.postMessage(jsonText), answered with
// one JSON text {"ok":true,"value":…} or {"ok":false,"error":…}.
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
  const callbacks = new Map();
  let nextId = 1;
  const ipc = {
    invoke(cmd, args) {
      let text;
      try {
        text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return post(text).then((reply) => {
        const r = parse(reply);
        if (r.ok) return r.value;
        throw r.error;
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
  };
  Object.defineProperty(window, '__TALMIRA_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace talmira::platform
