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
// the key in the X-Talmira-Key header) once the shell calls __fetch. Long
// answers are read two at a time, in the order the shell handed them over:
// the web view reads a response into the shell's process as fast as it can
// and holds what it read until the page has taken it, so a hundred large
// reads begun at once hold a hundred answers' bytes there together.
//
// What the guard covers: the key is drawn at document start and lives only
// in this closure; the shell's entries act on nothing without it, and the
// shell serves a long answer only to a read that carries it, under its call
// and key. A call's name is drawn at random for each call, unique to this
// document, and the shell refuses a second message under a name in flight,
// so a page script that learns a call's name can neither read, settle nor
// reject that call, nor take its name first. Everything the bridge hands the
// page's machinery was captured here, before the page's own scripts ran, and
// consults no page prototype: the long answer is read by an XMLHttpRequest
// driven through captured functions (no init dictionary, no Response, no
// promise resolved with either), and an answer's value is resolved with an
// own, fixed `then` of undefined, so a getter on Object.prototype.then never
// sees it. A page script that replaces JSON, Map, Promise.prototype.then or
// Object.prototype.toJSON, or puts getters on Object.prototype, sees none of
// the bridge's own values.
//
// What it does not cover: once a call's promise is settled, its value
// belongs to the page's own code, and what that code does with it (reads a
// member the value lacks, hands it to a replaced Promise.prototype.then,
// keeps it in a page object) a page script can watch; so can it watch what
// the page passes to invoke. The resource entries of the page show the
// names of long answers read (after they were read). The page origin and
// its Content-Security-Policy keep other scripts out of the page; a script
// that got in can still call invoke itself, as the page does.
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
  const define = Object.defineProperty;
  const XHR = XMLHttpRequest;
  const xhrOpen = XHR.prototype.open;
  const xhrHeader = XHR.prototype.setRequestHeader;
  const xhrSend = XHR.prototype.send;
  const xhrStatus = Object.getOwnPropertyDescriptor(XHR.prototype, 'status').get;
  const xhrText = Object.getOwnPropertyDescriptor(XHR.prototype, 'responseText').get;
  const onLoadEnd = Object.getOwnPropertyDescriptor(XMLHttpRequestEventTarget.prototype, 'onloadend').set;
  const random = window.crypto.getRandomValues;
  const cryptoOf = window.crypto;
  const encode = encodeURIComponent;
  const numberText = Number.prototype.toString;
  const hex = (n) => apply(numberText, n, [16]);
  // Dictionaries without a prototype: nothing of the page's runs on a
  // lookup, a store or a delete.
  const callbacks = Object.create(null);
  const waiting = Object.create(null);
  // A value's own `then`, fixed as undefined: resolving a promise with the
  // value looks no further.
  const noThen = Object.create(null);
  noThen.value = undefined;
  noThen.writable = false;
  noThen.enumerable = false;
  noThen.configurable = false;
  Object.freeze(noThen);
  let nextId = 1;
  const words = new Uint32Array(6);
  apply(random, cryptoOf, [words]);
  const page = hex(words[0]) + hex(words[1]);
  const key = hex(words[2]) + hex(words[3]) + hex(words[4]) + hex(words[5]);
  const drawn = new Uint32Array(2);
  let nextCall = 1;
  const newCall = () => {
    apply(random, cryptoOf, [drawn]);
    return page + '-' + hex(drawn[0]) + hex(drawn[1]) + '-' + nextCall++;
  };
  const settle = (entry, reply) => {
    let r;
    try {
      r = parse(reply);
    } catch (e) {
      entry.reject(e);
      return;
    }
    if (r.ok === true) {
      const v = r.value;
      if (v !== null && typeof v === 'object') define(v, 'then', noThen);
      entry.resolve(v);
    } else {
      entry.reject(r.error);
    }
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
  // The long answers' reads: at most readsAtOnce under way, the others
  // queued in order (a queue without a prototype, by index).
  const readsAtOnce = 2;
  const queued = Object.create(null);
  let queueHead = 0;
  let queueTail = 0;
  let reading = 0;
  const beginReads = () => {
    while (reading < readsAtOnce && queueHead < queueTail) {
      const begin = queued[queueHead];
      delete queued[queueHead++];
      reading++;
      begin();
    }
  };
  const ipc = {
    invoke(cmd, args) {
      const call = newCall();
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
        waiting[call] = { __proto__: null, resolve, reject };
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
    // True when the read is begun or queued; the shell lets the answer go
    // when not.
    __fetch(k, call) {
      const entry = take(k, call);
      if (entry === undefined) return false;
      queued[queueTail++] = () => {
        let ended = false;
        // Once per read, however it ended: the next queued read begins.
        const end = () => {
          if (ended) return;
          ended = true;
          reading--;
          beginReads();
        };
        const fail = (why) => {
          entry.reject('the answer could not be read: ' + why);
          end();
        };
        // Only captured functions touch the request, its one handler runs
        // once it has ended however it ended, and nothing of it reaches the
        // page.
        const xhr = new XHR();
        try {
          apply(xhrOpen, xhr, ['GET', '/.answer/' + encode(call)]);
          apply(xhrHeader, xhr, ['X-Talmira-Key', key]);
          apply(onLoadEnd, xhr, [() => {
            if (apply(xhrStatus, xhr, []) !== 200) {
              fail('not found');
              return;
            }
            const text = apply(xhrText, xhr, []);
            end();
            settle(entry, text);
          }]);
          apply(xhrSend, xhr, []);
        } catch (e) {
          fail(describe(e));
        }
      };
      beginReads();
      return true;
    },
  };
  Object.defineProperty(window, '__TALMIRA_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

}  // namespace talmira::platform
