// The bridge's native end without a window, over a fake page call road:
// the page's messages in, script calls out, each call answered once under
// the document's key, long answers in pieces paced only by the bridge
// script's acknowledgements (the calls' own completions may never come),
// the late and doubled acknowledgement, a reload in the middle of a long
// answer, and state events held for the listener of the new page.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_owned.h"
#include "platform/shell/bridge_end.h"

namespace talmira::platform {
namespace {

constexpr const char* kUri = "app://localhost/index.html";

// The page's side: what is posted to the main loop waits for turn(); each
// script call is kept with its arguments (a reference of its own, as WebKit
// holds one) and its completion, which runs only when the test says.
class FakePage final : public PageCalls {
 public:
  struct Call {
    std::string body;
    VariantPtr args;
    std::function<void()> finished;

    std::string text(const char* name) const {
      VariantPtr v = VariantPtr::adopt(g_variant_lookup_value(args.get(), name, nullptr));
      return v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(v.get(), nullptr) : "";
    }
    std::uint32_t number() const {
      std::uint32_t n = 0;
      EXPECT_TRUE(g_variant_lookup(args.get(), "n", "u", &n));
      return n;
    }
    bool is(const char* fn) const { return body.find(fn) != std::string::npos; }
    bool last_piece() const { return body.find(", true, n)") != std::string::npos; }
  };

  void post_to_main(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
  }
  bool page_there() const override { return there; }
  void call(const char* body, GVariant* args, std::function<void()> finished) override {
    calls.push_back(Call{body, VariantPtr::adopt(g_variant_ref(args)), std::move(finished)});
  }

  // Runs what was posted, and what that posts, until nothing waits.
  void turn() {
    for (;;) {
      std::deque<std::function<void()>> items;
      {
        std::lock_guard<std::mutex> lock(mu_);
        items.swap(posted_);
      }
      if (items.empty()) return;
      for (auto& fn : items) fn();
    }
  }
  // Every call made so far has finished.
  void finish_all() {
    for (auto& c : calls)
      if (auto f = std::exchange(c.finished, nullptr)) f();
  }

  bool there = true;
  std::vector<Call> calls;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

std::string message(const std::string& cmd, const std::string& call, const std::string& key,
                    const std::string& args = "{}") {
  return R"({"cmd":")" + cmd + R"(","args":)" + args + R"(,"call":")" + call + R"(","key":")" + key + R"("})";
}
std::string hello(const std::string& key) { return R"({"hello":")" + key + R"("})"; }
std::string ack(std::uint32_t n, bool taken, const std::string& call, const std::string& key) {
  std::string out = R"({"took":)";
  out.append(std::to_string(n)).append(R"(,"taken":)").append(taken ? "true" : "false");
  return out.append(R"(,"call":")").append(call).append(R"(","key":")").append(key).append(R"("})");
}

struct Bench {
  explicit Bench(AnswerRoad::Limits limits = {}) {
    BridgeEnd::Config config;
    config.admitted = [](std::string_view cmd, std::string_view) { return cmd != "forbidden"; };
    config.window_label = "main";
    config.names.state_events = {"engine-status"};
    config.names.progress_event = "progress";
    config.names.progress_key = "requestId";
    config.limits = limits;
    end = std::make_shared<BridgeEnd>(std::move(config), page, [this](Invocation& inv) {
      if (inv.command == "missing") return false;
      invoked.push_back(inv);
      return true;
    });
    end->load_started();
    end->load_committed(kUri);
    end->on_message(hello("K1"));
  }
  // The page's answers to `call`, in order.
  std::vector<std::string> answers(const std::string& call) const {
    std::vector<std::string> out;
    for (const auto& c : page->calls)
      if (c.is("__answer") && c.text("call") == call) out.push_back(c.text("reply"));
    return out;
  }
  std::vector<const FakePage::Call*> pieces() const {
    std::vector<const FakePage::Call*> out;
    for (const auto& c : page->calls)
      if (c.is("__piece")) out.push_back(&c);
    return out;
  }

  std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
  std::vector<Invocation> invoked;
  std::shared_ptr<BridgeEnd> end;
};

std::string shell_error(const std::string& text) { return R"({"ok":false,"error":")" + text + R"("})"; }

TEST(BridgeEnd, EachCallOfTheDocumentIsAnsweredOnceAndOthersGetTheirRefusalUnrun) {
  Bench b;
  b.end->on_message(message("echo", "c1", "K1", R"({"a":1})"));
  ASSERT_EQ(b.invoked.size(), 1u);
  EXPECT_EQ(b.invoked[0].payload, nlohmann::json({{"a", 1}}));
  EXPECT_EQ(b.invoked[0].window_label, "main");
  b.invoked[0].respond(Reply::success(nlohmann::ordered_json{{"b", 2}}));
  b.invoked[0].respond(Reply::success("again"));  // a second reply is no one's
  b.page->turn();
  EXPECT_EQ(b.answers("c1"), std::vector<std::string>{R"({"ok":true,"value":{"b":2}})"});
  EXPECT_EQ(b.page->calls.back().text("key"), "K1");

  struct Case {
    const char* what;
    std::string text;
    const char* call;
    std::string answer;  // empty: nothing answers it
  };
  const std::vector<Case> cases = {
      {"another key", message("echo", "c2", "K9"), "c2", shell_error(BridgeEnd::kForeignKeyText)},
      {"a name nobody serves", message("missing", "c3", "K1"), "c3", shell_error("command missing not found")},
      {"not granted", message("forbidden", "c4", "K1"), "c4",
       shell_error("command forbidden is not allowed for window main")},
      {"unreadable, its address read", R"({"cmd":7,"args":{},"call":"c5","key":"K1"})", "c5", "?"},
      {"no call or key", R"({"cmd":"echo","args":{}})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = b.page->calls.size();
    b.end->on_message(c.text);
    b.page->turn();
    EXPECT_EQ(b.invoked.size(), 1u) << "nothing runs for it";
    if (c.answer.empty()) {
      EXPECT_EQ(b.page->calls.size(), before);
      continue;
    }
    auto got = b.answers(c.call);
    ASSERT_EQ(got.size(), 1u);
    if (c.answer == "?")
      EXPECT_EQ(got[0].rfind(R"({"ok":false,"error":")", 0), 0u) << got[0];
    else
      EXPECT_EQ(got[0], c.answer);
  }

  // A name in flight: the second message under it is no call of the page's.
  b.end->on_message(message("echo", "c6", "K1"));
  b.end->on_message(message("echo", "c6", "K1"));
  ASSERT_EQ(b.invoked.size(), 2u);
  // Dropped unanswered, the call still gets its one answer.
  b.invoked.pop_back();
  b.page->turn();
  EXPECT_EQ(b.answers("c6"), std::vector<std::string>{shell_error("command ended without an answer")});
  // Its answer has left: the name may be used again.
  b.end->on_message(message("echo", "c6", "K1"));
  EXPECT_EQ(b.invoked.size(), 2u);

  EXPECT_GT(b.end->calls_held(), 0u);
  b.page->finish_all();
  EXPECT_EQ(b.end->calls_held(), 0u) << "a finished call's arguments are let go";
}

TEST(BridgeEnd, AnswersFromManyThreadsEachReachThePageOnce) {
  Bench b;
  constexpr int kCalls = 64;
  auto name = [](int i) { return std::string("t").append(std::to_string(i)); };
  for (int i = 0; i < kCalls; ++i) b.end->on_message(message("echo", name(i), "K1"));
  ASSERT_EQ(b.invoked.size(), static_cast<std::size_t>(kCalls));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&b, t] {
        for (int i = t; i < kCalls; i += 4) b.invoked[i].respond(Reply::success(i));
      });
  }
  b.page->turn();
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(b.answers(name(i)),
              std::vector<std::string>{std::string(R"({"ok":true,"value":)").append(std::to_string(i)).append("}")});
}

// Past 64 bytes an answer is long (a refusal is shorter), in pieces of 8
// bytes, at most 2 of one answer with the page at once; nothing of the
// calls' own completions ever comes (as when a page script has replaced
// Promise.prototype.then).
AnswerRoad::Limits small_pieces() {
  AnswerRoad::Limits l;
  l.direct_limit = 64;
  l.piece_size = 8;
  l.pieces_in_flight = 2;
  return l;
}

TEST(BridgeEnd, ALongAnswerGoesPacedByAcknowledgementsAloneAndALateOrDoubledOneLosesAndRepeatsNothing) {
  Bench b(small_pieces());
  b.end->on_message(message("read", "L", "K1"));
  ASSERT_EQ(b.invoked.size(), 1u);
  const std::string value(120, 'v');
  const std::string whole = R"({"ok":true,"value":")" + value + R"("})";
  b.invoked[0].respond(Reply::success(value));
  b.page->turn();
  ASSERT_EQ(b.pieces().size(), 2u) << "two in flight, no more";
  EXPECT_EQ(b.end->road().moving_answers(), 1u);

  // Taken one by one, in order; a doubled acknowledgement of a piece
  // already taken, and one under another key, come in between.
  std::string joined;
  std::size_t acked = 0;
  while (acked < b.pieces().size()) {
    const auto* p = b.pieces()[acked];
    EXPECT_EQ(p->number(), acked);
    EXPECT_EQ(p->text("call"), "L");
    joined += p->text("text");
    b.end->on_message(ack(p->number(), true, "L", "K1"));
    if (acked == 1) {
      b.end->on_message(ack(1, true, "L", "K9"));
      b.end->on_message(ack(1, true, "L", "K1"));
    }
    ++acked;
    EXPECT_LE(b.pieces().size() - acked, 2u) << "the pace stays bounded: a doubled acknowledgement lets no extra piece go";
  }
  EXPECT_EQ(joined, whole) << "every piece once, in order";
  EXPECT_TRUE(b.pieces().back()->last_piece());
  for (std::size_t i = 0; i + 1 < b.pieces().size(); ++i) EXPECT_FALSE(b.pieces()[i]->last_piece());
  EXPECT_EQ(b.end->road().waiting_answers(), 0u);
  EXPECT_EQ(b.end->road().waiting_bytes(), 0u);
  EXPECT_EQ(b.end->calls_held(), 0u) << "acknowledged pieces' arguments are let go without their completions";

  // Late: the answer has gone whole.
  const std::size_t calls = b.page->calls.size();
  b.end->on_message(ack(0, true, "L", "K1"));
  b.end->on_message(ack(99, false, "L", "K1"));
  EXPECT_EQ(b.page->calls.size(), calls);
  b.page->finish_all();  // completions after the acknowledgements change nothing
  EXPECT_EQ(b.end->calls_held(), 0u);

  // Refused at its first piece: no more of it goes, and it is let go.
  b.end->on_message(message("read", "R", "K1"));
  b.invoked.back().respond(Reply::success(value));
  b.page->turn();
  const std::size_t sent = b.pieces().size();
  b.end->on_message(ack(b.pieces()[sent - 2]->number(), false, "R", "K1"));
  b.end->on_message(ack(b.pieces()[sent - 1]->number(), true, "R", "K1"));
  EXPECT_EQ(b.pieces().size(), sent);
  EXPECT_EQ(b.end->road().waiting_answers(), 0u);
}

TEST(BridgeEnd, AReloadInTheMiddleOfALongAnswerEndsItAndTheOldPagesLateAnswersAndAcknowledgementsAreNoOnes) {
  Bench b(small_pieces());
  const std::string value(120, 'v');
  b.end->on_message(message("read", "L", "K1"));
  b.end->on_message(message("echo", "E", "K1"));
  ASSERT_EQ(b.invoked.size(), 2u);
  b.invoked[0].respond(Reply::success(value));
  b.page->turn();
  ASSERT_EQ(b.pieces().size(), 2u);
  // A state event while the new page loads waits for its listener.
  b.end->load_started();
  ASSERT_TRUE(b.end->emit("engine-status", {{"state", "ready"}}).ok());
  b.page->turn();
  b.end->load_committed(kUri);
  EXPECT_EQ(b.end->road().waiting_answers(), 0u);
  EXPECT_EQ(b.end->road().waiting_bytes(), 0u) << "the old page's long answer is let go";

  // Before the new document's hello, even the old key is not the document's.
  b.end->on_message(message("echo", "E0", "K1"));
  b.page->turn();
  EXPECT_EQ(b.answers("E0"), std::vector<std::string>{shell_error(BridgeEnd::kForeignKeyText)});
  b.end->on_message(hello("K2"));
  b.end->on_message(hello("K3"));  // the key is said once

  const std::size_t calls = b.page->calls.size();
  b.end->on_message(ack(0, true, "L", "K1"));
  b.end->on_message(ack(1, true, "L", "K1"));
  b.invoked[1].respond(Reply::success("late"));  // the old page's call
  b.page->turn();
  EXPECT_EQ(b.page->calls.size(), calls) << "nothing of the old page goes to the new";

  // The new page listens: its answer first, then what waited for it.
  b.end->on_message(message("plugin:event|listen", "N1", "K2", R"({"event":"engine-status","target":"x","handler":7})"));
  b.page->turn();
  ASSERT_EQ(b.page->calls.size(), calls + 2);
  EXPECT_EQ(b.page->calls[calls].text("reply"), R"({"ok":true,"value":1})");
  const auto& delivery = b.page->calls[calls + 1];
  ASSERT_TRUE(delivery.is("__deliver"));
  EXPECT_EQ(delivery.text("record"), R"({"event":"engine-status","id":1,"payload":{"state":"ready"}})");

  // The new page's long answer goes under its own key.
  b.end->on_message(message("read", "L", "K2"));
  b.invoked.back().respond(Reply::success(value));
  b.page->turn();
  ASSERT_GE(b.pieces().size(), 4u);
  EXPECT_EQ(b.pieces().back()->text("key"), "K2");
  EXPECT_EQ(b.pieces().back()->number(), 1u);
  EXPECT_EQ(b.end->road().moving_answers(), 1u);
  b.page->finish_all();
}

TEST(BridgeEnd, WithoutItsPageNothingGoesAndAnAnswerOutlivingTheEndIsNoOnes) {
  Bench b(small_pieces());
  b.end->on_message(message("read", "L", "K1"));
  b.end->on_message(message("echo", "E", "K1"));
  ASSERT_EQ(b.invoked.size(), 2u);
  b.page->there = false;  // the view has gone
  b.invoked[0].respond(Reply::success(std::string(120, 'v')));
  ASSERT_TRUE(b.end->emit("engine-status", {{"state", "ready"}}).ok());
  b.page->turn();
  EXPECT_TRUE(b.page->calls.empty());
  EXPECT_EQ(b.end->road().waiting_bytes(), 0u);

  Responder late = b.invoked[1].respond;
  b.invoked.clear();
  b.end.reset();
  late(Reply::success("late"));
  b.page->turn();
  EXPECT_TRUE(b.page->calls.empty());
}

}  // namespace
}  // namespace talmira::platform
