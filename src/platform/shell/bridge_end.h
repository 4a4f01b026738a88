// The native end of the page bridge, without a window: the page's messages
// read and answered, each invocation's one reply on its way (direct, or a
// long answer in pieces paced by the bridge script's acknowledgements), the
// events delivered to the page's listeners, and what the page's life
// (loads, a lost web process) does to all of them. It sits on the answer
// road (AnswerRoad) and the delivery policy (DeliveryPolicy) and reaches the
// page only through a page call road (PageCalls), which the GTK shell
// makes of its web view and a test makes of a fake.
//
// Threads: emit() and an invocation's responder on any thread; everything
// else on the main thread. What a thread hands on goes through the page
// call road's post_to_main, the one FIFO of the main loop, so replies and
// events leave in the order they were made.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/glib_owned.h"
#include "platform/shell/answer_road.h"
#include "platform/shell/bridge.h"
#include "platform/shell/delivery_policy.h"
#include "platform/shell/shell_types.h"

namespace talmira::platform {

// The road of script calls into the page, as the bridge's end uses it.
class PageCalls {
 public:
  virtual ~PageCalls() = default;
  // Any thread: `fn` runs on the main thread, in order with everything else
  // posted there.
  virtual void post_to_main(std::function<void()> fn) = 0;
  // Main thread: whether there is a page to call (the view has not gone).
  virtual bool page_there() const = 0;
  // Main thread, while page_there(): the page's script function `body`
  // called with `args` (sunk; the caller holds it until `finished` has run
  // or until it lets it go sooner). `finished` runs once, on the main
  // thread, when the call is done, whatever became of it.
  virtual void call(const char* body, GVariant* args, std::function<void()> finished) = 0;
};

class BridgeEnd : public std::enable_shared_from_this<BridgeEnd> {
 public:
  struct Config {
    CommandAdmission admitted;
    std::string window_label;
    BridgeNames names;
    DeliveryPolicy::Bounds bounds;
    AnswerRoad::Limits limits;
  };
  using Invoke = std::function<bool(Invocation&)>;  // false: nobody serves the name

  // Made by std::make_shared (its callbacks hold it weakly). Nothing of it
  // reaches the page once `page` has gone.
  BridgeEnd(Config config, std::weak_ptr<PageCalls> page, Invoke invoke);
  ~BridgeEnd();
  BridgeEnd(const BridgeEnd&) = delete;
  BridgeEnd& operator=(const BridgeEnd&) = delete;

  // Any thread: `event` with `payload` to the page's listeners (the policy
  // decides what waits and what is merged).
  Result<void, std::string> emit(const std::string& event, const nlohmann::ordered_json& payload);

  // ---- main thread -------------------------------------------------------

  // One message of the page, its text to its true end.
  void on_message(std::string text);

  // The page's life: a main-frame load started; it committed at `uri`; it
  // failed before committing (and no newer load replaced it): the old page
  // stays; the page was lost with its web process.
  void load_started();
  void load_committed(std::string uri);
  void load_failed();
  void page_lost();

  // Script calls whose arguments are still held (not finished, not
  // acknowledged).
  std::size_t calls_held() const { return script_calls_.size(); }
  const AnswerRoad& road() const { return road_; }
  const DeliveryPolicy& policy() const { return policy_; }

  // The short refusal of a message under a key not the document's.
  static constexpr const char* kForeignKeyText = "not a call of this page";

 private:
  struct ReplySlot;
  struct Outgoing;
  using PieceId = std::tuple<std::string, std::string, std::uint32_t>;  // call, key, number
  struct ScriptCall {
    VariantPtr args;
    std::unique_ptr<AnswerRoad::Counted> counted;  // a direct answer's
    std::optional<PieceId> piece;
  };

  std::shared_ptr<PageCalls> page_if_there() const;
  void post(std::function<void(BridgeEnd&)> fn);
  void pump_latest();
  void call_page(const char* body, GVariant* args, std::function<void(BridgeEnd&)> finished = nullptr,
                 std::unique_ptr<AnswerRoad::Counted> counted = nullptr, std::optional<PieceId> piece = std::nullopt);
  void script_call_done(std::uint64_t from, std::uint64_t to);
  void send_pieces();
  void deliver_answer(Outgoing a);
  void on_piece_ack(const PieceAck& ack);
  void refuse_foreign(AnswerAddress to);
  void send_deliveries(const std::vector<DeliveryPolicy::Delivery>& deliveries);

  const Config config_;
  const std::weak_ptr<PageCalls> page_;
  const Invoke invoke_;

  DeliveryPolicy policy_;
  AnswerRoad road_;  // write() on any thread, the rest on the main thread

  // Main thread.
  std::string committed_uri_;
  // The committed document's key, from its first message.
  std::optional<std::string> page_key_;
  // The script calls whose arguments the page's side may still read, in
  // the order they were made, and the pieces among them.
  std::map<std::uint64_t, ScriptCall> script_calls_;
  std::map<PieceId, std::uint64_t> piece_calls_;
  std::uint64_t next_script_call_ = 0;
};

}  // namespace talmira::platform
