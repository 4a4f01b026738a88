// The page side of the bridge, injected at document start into the top frame
// of app://localhost pages only. It defines the frozen window.__TALMIRA_IPC__:
//   invoke(cmd, args) -> Promise   (resolves with the result; rejects with the
//                                   core's error record or the shell's text)
//   transformCallback(fn, once)    -> handler id for event subscriptions
//   unregisterCallback(id)
//   __deliver(id, recordText)      (the shell's entry for events)
//   __answer(key, call, reply)     (the shell's entry for answers)
//   __fetch(key, call)             (the shell's entry for long answers)
// Transport: webkit.messageHandlers.ipc.postMessage(jsonText) with
// {"cmd", "args", "call", "key"}; the message has no reply of its own. The
// shell answers a call with one JSON text {"ok":true,"value":…} or
// {"ok":false,"error":…}: as the argument of __answer, or, for a long
// answer, as the response to a read of app://localhost/.answer/<call> (with
// the key in the X-Talmira-Key header) once the shell calls __fetch.
//
// The key is drawn at document start and lives only in this closure; the
// shell's entries act on nothing without it, and the shell serves a long
// answer only to a read that carries it, so a page script that learns or
// guesses a call's name can neither read nor settle that call. A call's name
// is unique to this document, so an answer meant for an earlier page never
// settles a call of this one. What the bridge uses when it is called was
// captured here, before the page's own scripts ran: a page script that
// replaces JSON, Map, Promise.prototype.then or Object.prototype.toJSON sees
// none of the bridge's own values.
#pragma once

namespace talmira::platform {

inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TALMIRA_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ipc;
  if (!channel) return;
  const apply = Reflect.apply;
  const post = channel.postMessage;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const fetchFrom = window.fetch;
  const responseOk = Object.getOwnPropertyDescriptor(Response.prototype, 'ok').get;
  const responseText = Response.prototype.text;
  const encode = encodeURIComponent;
  const hex = (n) => apply(Number.prototype.toString, n, [16]);
  // Dictionaries without a prototype: nothing of the page's runs on a
  // lookup, a store or a delete.
  const callbacks = Object.create(null);
  const waiting = Object.create(null);
  let nextId = 1;
  const words = new Uint32Array(6);
  window.crypto.getRandomValues(words);
  const page = hex(words[0]) + hex(words[1]);
  const key = hex(words[2]) + hex(words[3]) + hex(words[4]) + hex(words[5]);
  let nextCall = 1;
  const settle = (entry, reply) => {
    let r;
    try {
      r = parse(reply);
    } catch (e) {
      entry.reject(e);
      return;
    }
    if (r.ok === true) entry.resolve(r.value);
    else entry.reject(r.error);
  };
  // The waiting call of this name, taken out; undefined when the key is not
  // this document's or no call waits under the name.
  const take = (k, call) => {
    if (k !== key || typeof call !== 'string') return undefined;
    const entry = waiting[call];
    if (entry !== undefined) delete waiting[call];
    return entry;
  };
  const describe = (e) => toText(e && e.message ? e.message : e);
  const ipc = {
    invoke(cmd, args) {
      const call = page + '-' + nextCall++;
      let text;
      try {
        // Only the page's own arguments go through stringify; the message
        // around them is written here.
        const argsText = args === undefined ? '{}' : stringify(args);
        text = '{"cmd":' + stringify(toText(cmd)) + ',"args":' + (argsText === undefined ? 'null' : argsText) +
               ',"call":"' + call + '","key":"' + key + '"}';
      } catch (e) {
        const why = describe(e);
        return new PromiseOf((resolve, reject) => reject(why));
      }
      return new PromiseOf((resolve, reject) => {
        waiting[call] = { resolve, reject };
        try {
          apply(post, channel, [text]);
        } catch (e) {
          delete waiting[call];
          reject(describe(e));
        }
      });
    },
    transformCallback(fn, once) {
      const id = nextId++;
      callbacks[id] = once ? (x) => { delete callbacks[id]; fn(x); } : fn;
      return id;
    },
    unregisterCallback(id) {
      delete callbacks[id];
    },
    __deliver(id, recordText) {
      const cb = callbacks[id];
      if (typeof cb === 'function') cb(parse(recordText));
    },
    __answer(k, call, reply) {
      const entry = take(k, call);
      if (entry === undefined) return false;
      settle(entry, reply);
      return true;
    },
    // True when the read has begun; the shell lets the answer go when not.
    __fetch(k, call) {
      const entry = take(k, call);
      if (entry === undefined) return false;
      const fail = (why) => entry.reject('the answer could not be read: ' + why);
      const read = apply(fetchFrom, window,
                         ['/.answer/' + encode(call), { cache: 'no-store', headers: { 'X-Talmira-Key': key } }]);
      // Only captured functions touch the response, and every handler
      // returns nothing: what a page's Promise species could see of these
      // chains is undefined.
      apply(then, read, [(r) => {
        if (!apply(responseOk, r, [])) {
          fail('not found');
          return;
        }
        apply(then, apply(responseText, r, []), [(reply) => { settle(entry, reply); }, (e) => { fail(describe(e)); }]);
      }, (e) => { fail(describe(e)); }]);
      return true;
    },
  };
  Object.defineProperty(window, '__TALMIRA_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace talmira::platform
