// The page side of the bridge, injected at document start into the top frame
// of app://localhost pages only. It defines the frozen window.__TALMIRA_IPC__:
//   invoke(cmd, args) -> Promise   (resolves with the result; rejects with the
//                                   core's error record or the shell's text)
//   transformCallback(fn, once)    -> handler id for event subscriptions
//   unregisterCallback(id)
//   __deliver(id, recordText)      (the shell's entry for events)
//   __answer(key, call, reply)     (the shell's entry for answers)
//   __piece(key, call, text, last, n) (the shell's entry for long answers)
// Transport: webkit.messageHandlers.ipc.postMessage(jsonText) with
// {"cmd", "args", "call", "key"}; the message has no reply of its own. The
// first message of a document, posted here before any script of the page's
// runs, is {"hello": key}: the shell answers only messages under that key,
// and any other gets a short refusal. The shell answers a call with one
// JSON text {"ok":true,"value":…} or {"ok":false,"error":…}: as the
// argument of __answer, or, for a long answer, in pieces, each the
// argument of a call of __piece with its number in the answer (from 0), a
// few of them in flight at once and run in the order they were sent; the
// last piece says so, and the call is settled with the pieces joined,
// parsed once. A piece out of its turn is not taken, and ends an answer
// that has begun to come: its call is rejected, since its text cannot be
// whole. Each piece this document's key comes with is acknowledged by a
// message of its own, {"took": n, "taken": true|false, "call", "key"},
// posted with what was captured here: the shell sends the next pieces on
// that, not on the end of its script call (which WebKit learns through the
// page's own Promise.prototype.then).
//
// What the guard covers: the key is drawn at document start and lives only
// in this closure; the shell's entries act on nothing without it (a long
// answer's pieces carry it, under the answer's call). A call's name is
// drawn at random for each call, unique to this document, and the shell
// refuses a second message under a name in flight,
// so a page script that learns a call's name can neither read, settle nor
// reject that call, nor take its name first. Everything the bridge hands the
// page's machinery was captured here, before the page's own scripts ran, and
// consults no page prototype: a long answer's pieces are joined as strings
// in an object without a prototype (no array, no request, no Response),
// and an answer's value is resolved with an own, fixed `then` of
// undefined (unless the value has a member "then" of its own, which JSON
// cannot make callable), so a getter on Object.prototype.then never sees
// it. A page script that replaces JSON, Map, Promise.prototype.then or
// Object.prototype.toJSON, or puts getters on Object.prototype, sees none of
// the bridge's own values.
//
// What it does not cover: once a call's promise is settled, its value
// belongs to the page's own code, and what that code does with it (reads a
// member the value lacks, hands it to a replaced Promise.prototype.then,
// keeps it in a page object) a page script can watch; so can it watch what
// the page passes to invoke. The page's timeline shows when a long answer
// began to come, was there whole and was parsed (marks that name no call).
// The page origin and its Content-Security-Policy keep other scripts out of
// the page; a script that got in can still call invoke itself, as the page
// does.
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
  const hasOwn = Object.prototype.hasOwnProperty;
  const random = window.crypto.getRandomValues;
  const cryptoOf = window.crypto;
  const numberText = Number.prototype.toString;
  const hex = (n) => apply(numberText, n, [16]);
  // Marks on the page's timeline where a long answer begins to come, where
  // its text is there and where it is parsed (read by the window tests).
  // Each name holds its latest mark only: the timeline keeps what it is
  // given.
  const timeline = window.performance;
  const markOn = timeline && Performance.prototype.mark;
  const clearOn = timeline && Performance.prototype.clearMarks;
  const mark = (name) => {
    if (!markOn || !clearOn) return;
    apply(clearOn, timeline, [name]);
    apply(markOn, timeline, [name]);
  };
  // Dictionaries without a prototype: nothing of the page's runs on a
  // lookup, a store or a delete.
  const callbacks = Object.create(null);
  const waiting = Object.create(null);
  // Long answers whose pieces are coming, by call: the call's entry and the
  // text so far.
  const reading = Object.create(null);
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
  const settle = (entry, reply, marked) => {
    let r;
    try {
      r = parse(reply);
    } catch (e) {
      entry.reject(e);
      return;
    }
    if (marked) mark('answer:parsed');
    if (r.ok === true) {
      const v = r.value;
      if (v !== null && typeof v === 'object' && !apply(hasOwn, v, ['then'])) define(v, 'then', noThen);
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
  // What became of piece n of the long answer under `call`, for the shell:
  // the next pieces go on this. `call` is the shell's own text, one of
  // this document's names.
  const acknowledge = (call, n, taken) => {
    try {
      apply(post, channel, ['{"took":' + apply(numberText, n, [10]) + ',"taken":' + (taken ? 'true' : 'false') +
                            ',"call":"' + call + '","key":"' + key + '"}']);
    } catch (e) {}
  };
  // The piece's outcome, acknowledged.
  const tookPiece = (call, text, last, n) => {
    let r = reading[call];
    if (r === undefined) {
      if (n !== 0) return false;
      const entry = take(key, call);
      if (entry === undefined) return false;
      mark('answer:fetch');
      r = { __proto__: null, entry, text: '', next: 0 };
      reading[call] = r;
    } else if (n !== r.next) {
      delete reading[call];
      r.entry.reject('the answer could not be read: a piece of it is missing');
      return false;
    }
    r.next = n + 1;
    try {
      r.text += text;
    } catch (e) {
      delete reading[call];
      r.entry.reject('the answer could not be read: ' + describe(e));
      return false;
    }
    if (last !== true) return true;
    delete reading[call];
    mark('answer:text');
    settle(r.entry, r.text, true);
    return true;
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
    // Piece n of a long answer's text, in order; the last settles the call
    // with the whole, parsed once. False when no call of this document
    // takes it (the shell lets the answer go then, and the pieces it had
    // sent after it find no call and are false too). Every piece under
    // this document's key is acknowledged, taken or not.
    __piece(k, call, text, last, n) {
      if (k !== key || typeof call !== 'string' || typeof n !== 'number') return false;
      const taken = typeof text === 'string' && tookPiece(call, text, last, n);
      acknowledge(call, n, taken);
      return taken;
    },
  };
  Object.defineProperty(window, '__TALMIRA_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false,
  });
  // The document's key, to the shell, before any script of the page's runs.
  try {
    apply(post, channel, ['{"hello":"' + key + '"}']);
  } catch (e) {}
})();
)JS";

}  // namespace talmira::platform
