#include "platform/shell/bridge_end.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace talmira::platform {

// The core makes no script value of its own and keeps none past the signal
// that handed it a message: WebKit turns a script value into a serialized
// one in its own shared script context, which it lets go after 10 s unused
// and makes anew, so a value made later, or in another context, corrupted
// its heap (seen as "Alloc bit not set" and "double free" in a build with
// WebKit's allocator on; a build with AddressSanitizer turns that allocator
// off and shows nothing). The message has no reply: every answer goes to
// the page by a script call with the answer's text as its argument (as
// events do), or, past the direct limit, by one script call for each piece
// of its text; neither needs a script value here.

// One answer on its way to the main thread.
struct BridgeEnd::Outgoing {
  std::string call;                       // the page's name for the call
  std::string key;                        // the page's key for its answers
  std::optional<std::string> request_id;  // of an engine call, when the page gave one
  std::uint64_t generation = 0;           // of the page that asked
  AnswerRoad::Written answer;
  bool begun = true;                      // its call's name is in flight (AnswerRoad::begin)
};

// One pending answer; answers on the main thread, exactly once. Dropped
// unanswered, it answers with the shell's text. The answer is written for
// the page where the reply is made (its bytes counted first) and goes to
// the main thread in one posting.
struct BridgeEnd::ReplySlot {
  std::weak_ptr<BridgeEnd> end;
  std::string call;
  std::string key;
  std::optional<std::string> request_id;
  std::uint64_t generation = 0;
  std::atomic<bool> answered{false};

  ~ReplySlot() {
    if (!answered.exchange(true)) send(Reply::shell_error("command ended without an answer"), false);
  }
  void send(Reply r, bool mark = true) {
    if (mark && answered.exchange(true)) return;
    // Without the bridge's end there is no main loop left to answer on.
    auto e = end.lock();
    if (!e) return;
    auto out = std::make_shared<Outgoing>(Outgoing{call, key, std::move(request_id), generation, e->road_.write(r), true});
    out->answer.marks.posted = std::chrono::steady_clock::now();
    e->post([out](BridgeEnd& self) { self.deliver_answer(std::move(*out)); });
  }
};

BridgeEnd::BridgeEnd(Config config, std::weak_ptr<PageCalls> page, Invoke invoke)
    : config_(std::move(config)), page_(std::move(page)), invoke_(std::move(invoke)),
      policy_(config_.bounds, config_.names), road_(config_.limits) {}

BridgeEnd::~BridgeEnd() = default;

std::shared_ptr<PageCalls> BridgeEnd::page_if_there() const {
  auto page = page_.lock();
  return page && page->page_there() ? page : nullptr;
}

// Any thread: `fn` on the main thread, in the one FIFO, while this end is
// there.
void BridgeEnd::post(std::function<void(BridgeEnd&)> fn) {
  auto page = page_.lock();
  if (!page) return;
  page->post_to_main([weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

Result<void, std::string> BridgeEnd::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return std::string("invalid event name");
  switch (policy_.admit(event, payload)) {
    case DeliveryPolicy::Queue::Latest:
      post([](BridgeEnd& self) { self.pump_latest(); });
      break;
    case DeliveryPolicy::Queue::Event:
      post([event, payload](BridgeEnd& self) { self.send_deliveries(self.policy_.event_turn(event, payload)); });
      break;
    case DeliveryPolicy::Queue::Nothing:
      break;
  }
  return {};
}

// Main thread: the newest-only events that may go now.
void BridgeEnd::pump_latest() {
  if (page_if_there()) send_deliveries(policy_.latest_turn());
}

// ---- the page's life -------------------------------------------------------

void BridgeEnd::load_started() { policy_.load_started(); }

void BridgeEnd::load_committed(std::string uri) {
  committed_uri_ = std::move(uri);
  // The new document says its key in its first message.
  page_key_.reset();
  policy_.load_committed();
  road_.clear();
  pump_latest();
}

void BridgeEnd::load_failed() { send_deliveries(policy_.load_failed()); }

void BridgeEnd::page_lost() {
  policy_.page_lost();
  road_.clear();
  page_key_.reset();
}

// ---- the one road of script calls into the page ---------------------------
// Answers, pieces of long answers and events alike go as the argument of
// one of the bridge script's functions. A call's arguments are sunk here
// and held, with a direct answer's count, until the page's side is done
// with them: when the call has finished, or sooner, when the page
// acknowledges a piece sent by that call or a later one (the web process
// runs a view's calls in the order they were made, and this process hands
// a call's arguments over before the call goes). WebKit learns that a call
// has finished through the page's own Promise.prototype.then, which a page
// script may have replaced, so nothing else waits for it: the long road
// goes on the bridge script's acknowledgements.

// Main thread: the page's script function `body` with `args` (floating or
// not); `finished`, when given, runs once the call is done (whatever became
// of it) while this end is there.
void BridgeEnd::call_page(const char* body, GVariant* args, std::function<void(BridgeEnd&)> finished,
                          std::unique_ptr<AnswerRoad::Counted> counted, std::optional<PieceId> piece) {
  auto page = page_if_there();
  VariantPtr held = VariantPtr::adopt(args);
  if (!page) return;
  const std::uint64_t seq = next_script_call_++;
  ScriptCall& c = script_calls_[seq];
  c.args = std::move(held);
  c.counted = std::move(counted);
  if (piece) piece_calls_[*piece] = seq;
  c.piece = std::move(piece);
  page->call(body, c.args.get(), [weak = weak_from_this(), seq, finished = std::move(finished)] {
    auto self = weak.lock();
    if (!self) return;
    self->script_call_done(seq, seq + 1);
    if (finished) finished(*self);
  });
}

// Main thread: the arguments of the calls from `from` up to (not including)
// `to` are let go.
void BridgeEnd::script_call_done(std::uint64_t from, std::uint64_t to) {
  auto first = script_calls_.lower_bound(from), last = script_calls_.lower_bound(to);
  for (auto it = first; it != last; ++it)
    if (it->second.piece) piece_calls_.erase(*it->second.piece);
  script_calls_.erase(first, last);
}

// Main thread: the pieces of long answers that may go now, each the
// argument of the page's __piece with its number; the page joins an
// answer's pieces and parses them once the last has come, and acknowledges
// each (on_piece_ack). The web process runs a view's script calls in the
// order they were made, so a piece sent while the previous one's call still
// runs comes after it.
void BridgeEnd::send_pieces() {
  if (!page_if_there()) return;
  while (auto p = road_.next_piece()) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "key", "s", p->key.c_str());
    g_variant_dict_insert(&dict, "call", "s", p->call.c_str());
    g_variant_dict_insert_value(&dict, "text", p->text);
    g_variant_dict_insert(&dict, "n", "u", p->number);
    // Whether it is the last is written into the call (WebKit takes no
    // boolean argument).
    call_page(p->last ? "window.__TALMIRA_IPC__.__piece(key, call, text, true, n);"
                      : "window.__TALMIRA_IPC__.__piece(key, call, text, false, n);",
              g_variant_dict_end(&dict), nullptr, nullptr, PieceId{p->call, p->key, p->number});
  }
}

// Main thread: the answer goes to the page that asked, if it is still
// there. A direct one is the argument of the page's __answer; its bytes stay
// counted until that call has run. A long one takes its turn under its call
// and key and goes in pieces; its bytes stay counted until the page has
// taken its last piece (or refused one).
void BridgeEnd::deliver_answer(Outgoing a) {
  a.answer.marks.on_main = std::chrono::steady_clock::now();
  if (a.request_id) policy_.answer_leaves(*a.request_id);
  if (!page_if_there() || a.generation != policy_.generation()) return;
  if (a.begun) road_.end(a.call);
  if (a.answer.long_road) {
    road_.hold(a.call, a.key, std::move(a.answer));
    return send_pieces();
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "key", "s", a.key.c_str());
  g_variant_dict_insert(&dict, "call", "s", a.call.c_str());
  g_variant_dict_insert_value(&dict, "reply", a.answer.direct_value());
  call_page("window.__TALMIRA_IPC__.__answer(key, call, reply);", g_variant_dict_end(&dict), nullptr,
            std::move(a.answer.counted));
}

// ---- the page's messages ---------------------------------------------------

void BridgeEnd::on_message(std::string text) {
  // The bridge script's own notes: the document's key, first of all its
  // messages, and what became of a piece of a long answer.
  if (auto hello = parse_hello(text)) {
    if (!page_key_) page_key_ = std::move(*hello);
    return;
  }
  if (auto ack = parse_piece_ack(text)) return on_piece_ack(*ack);
  auto call = parse_bridge_message(text);
  // Where the answer goes: a message that names no call and key is no call
  // of the page's bridge, and nothing answers it or runs for it.
  std::optional<AnswerAddress> to;
  if (call.ok()) {
    if (call->call && call->key) to = AnswerAddress{*call->call, *call->key};
  } else {
    to = answer_address(text);
  }
  if (!to) return;
  // Under a key that is not the document's: no call of the bridge's page,
  // and nothing runs for it; its refusal is short, so it never takes a turn
  // on the long road.
  if (!page_key_ || to->key != *page_key_) return refuse_foreign(std::move(*to));
  // A name in flight is the page's own call waiting for its answer: a
  // second message under it is no call of the bridge's page, and nothing
  // answers it or runs for it.
  if (!road_.begin(to->call)) return;
  auto slot = std::make_shared<ReplySlot>();
  slot->end = weak_from_this();
  slot->call = std::move(to->call);
  slot->key = std::move(to->key);
  slot->generation = policy_.generation();
  auto respond = [slot](Reply r) { slot->send(std::move(r)); };

  if (!call.ok()) return respond(Reply::shell_error(call.error()));
  if (auto why = refusal(config_.admitted, committed_uri_, config_.window_label, call->cmd))
    return respond(Reply::shell_error(*why));

  if (call->cmd == kListenCommand) {
    auto id = policy_.listen(call->args);
    respond(id.ok() ? Reply::success(id.value()) : Reply::shell_error(id.error()));
    // After the answer: the page knows the listener's id before its first
    // event.
    if (id.ok()) {
      auto ev = call->args.find("event");
      if (ev != call->args.end() && ev->is_string())
        post([event = ev->get<std::string>()](BridgeEnd& self) {
          self.send_deliveries(self.policy_.held_turn(event));
        });
    }
    return;
  }
  if (call->cmd == kUnlistenCommand) {
    auto r = policy_.unlisten(call->args);
    return respond(r.ok() ? Reply::success(nullptr) : Reply::shell_error(r.error()));
  }
  if (const BridgeNames& names = policy_.names(); !names.progress_command.empty() && call->cmd == names.progress_command)
    if (auto id = call->args.find(names.progress_command_key); id != call->args.end() && id->is_string())
      slot->request_id = id->get<std::string>();
  Invocation inv;
  inv.command = std::move(call->cmd);
  inv.payload = std::move(call->args);
  inv.window_label = config_.window_label;
  inv.respond = respond;
  if (!invoke_ || !invoke_(inv)) respond(Reply::shell_error(unknown_command_text(inv.command)));
}

// Main thread: a piece of a long answer taken or refused by the page of this
// document (a note under another key is no one's).
void BridgeEnd::on_piece_ack(const PieceAck& ack) {
  if (!page_key_ || ack.key != *page_key_) return;
  // The page's side has run the piece's call, and every call before it.
  if (auto it = piece_calls_.find(PieceId{ack.call, ack.key, ack.number}); it != piece_calls_.end())
    script_call_done(0, it->second + 1);
  road_.piece_done(ack.call, ack.key, ack.number, ack.taken);
  send_pieces();
}

// Main thread: the short refusal of a message under a key not the
// document's, in its turn with the answers.
void BridgeEnd::refuse_foreign(AnswerAddress to) {
  auto out = std::make_shared<Outgoing>(Outgoing{std::move(to.call), std::move(to.key), std::nullopt,
                                                 policy_.generation(), road_.write(Reply::shell_error(kForeignKeyText)),
                                                 false});
  post([out](BridgeEnd& self) { self.deliver_answer(std::move(*out)); });
}

// Main thread: one script call per delivery. Counted ones count against the
// policy's calls in flight until they finish.
void BridgeEnd::send_deliveries(const std::vector<DeliveryPolicy::Delivery>& deliveries) {
  if (!page_if_there()) return;
  for (const auto& d : deliveries) {
    std::string record = event_record(d.event, d.id, d.payload);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "handler", "x", static_cast<gint64>(d.handler));
    g_variant_dict_insert(&dict, "record", "s", record.c_str());
    std::function<void(BridgeEnd&)> finished;
    if (d.counted)
      finished = [generation = d.generation](BridgeEnd& self) {
        self.policy_.latest_finished(generation);
        self.pump_latest();
      };
    call_page("window.__TALMIRA_IPC__.__deliver(handler, record);", g_variant_dict_end(&dict), std::move(finished));
  }
}

}  // namespace talmira::platform
