/*
 * Turns a command name and its JSON payload into one reply. invoke_handler looks the name up in
 * kCommands and queues a task on the row's lane; run_command does the lookup for a caller that
 * waits. Both go through run_to_answer, which calls the row's handler with the payload, the shared
 * state and a completion. A handler reads its arguments through the args readers, calls the
 * command's body, and either returns the reply or moves the completion on to work that answers
 * later. That completion also holds the state, so late work can still use it.
 */
#include "app/dispatch.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "service/commands/account.h"
#include "service/commands/auth_status.h"
#include "core/commands/dialogs.h"
#include "core/commands/history.h"
#include "core/commands/open.h"
#include "service/commands/net.h"
#include "service/feedback.h"
#include "service/speech.h"
#include "core/commands/settings.h"
#include "app/lib.h"
#include "base/json_move.h"
#include "engine/engine_call.h"
#include "engine/generation.h"
#include "engine/memory_sync.h"
#include "runtime/hand_on.h"
#include "runtime/task.h"

namespace talmira {

using nlohmann::json;

namespace args {

namespace {
std::string missing(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid arguments for command {}: missing required argument `{}`", cmd, key);
}
std::string wrong_type(std::string_view cmd, std::string_view key, std::string_view expected, const json& got) {
  return fmt::format("invalid arguments for command {}: argument `{}` must be {}, got {}", cmd, key, expected,
                     got.type_name());
}
// Gives a pointer into the payload, or nullptr when the payload is not an object or lacks the key.
// A member that holds JSON null is found and gives a non-null pointer, so each reader decides for
// itself what null means.
const json* member(const json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}
// Casting const away is sound here because the caller's payload is itself non-const; the lookup is
// only borrowed from the const overload.
json* member(json& payload, std::string_view key) {
  return const_cast<json*>(member(static_cast<const json&>(payload), key));
}
}  // namespace

Text required_string(std::string_view cmd, const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr) return Unexpected<ArgError>{ArgError{missing(cmd, key)}};
  // A null member counts as present and of the wrong type: {"email": null} is refused with
  // "argument `email` must be a string, got null", not as a missing argument.
  if (!v->is_string()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, "a string", *v)}};
  return v->get<std::string>();
}

OptText optional_string(std::string_view cmd, const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, "a string or null", *v)}};
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>, ArgError> optional_bool(std::string_view cmd, const json& payload,
                                                       std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  // Nothing is coerced: the text "true" and the number 1 are both refused, and only a JSON boolean
  // passes.
  if (!v->is_boolean()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, "a boolean or null", *v)}};
  return std::optional<bool>(v->get<bool>());
}

// The command name goes unnamed because this reader has no refusal: a missing key, a null and a
// payload that is not an object all come out as absent.
Result<std::optional<json>, ArgError> optional_value(std::string_view, const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr || v->is_null()) return std::optional<json>();
  return std::optional<json>(*v);
}

Text take_string(std::string_view cmd, json& payload, std::string_view key) {
  json* v = member(payload, key);
  if (v == nullptr) return Unexpected<ArgError>{ArgError{missing(cmd, key)}};
  if (!v->is_string()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, "a string", *v)}};
  // get_ref gives the string inside the JSON value, so its buffer is moved out instead of copied.
  // It throws on any other type, which is why the check above must come first. The member stays a
  // string afterwards, so a second read would succeed with whatever text the move left; read each
  // key once.
  return std::move(v->get_ref<std::string&>());
}

Result<json, ArgError> take_record(std::string_view cmd, json& payload, std::string_view key,
                                   std::string_view type_name) {
  json* v = member(payload, key);
  if (v == nullptr) return Unexpected<ArgError>{ArgError{missing(cmd, key)}};
  // type_name only fills the error text; the fields of the record are not looked at here. With
  // "struct FeedbackPayload" and a text as the value, the refusal says the argument "must be
  // struct FeedbackPayload, got string".
  if (!v->is_object()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, type_name, *v)}};
  // Moving the whole value leaves null in the payload, so a second take of the same key would be
  // refused as a wrong type.
  return std::move(*v);
}

Result<std::optional<json>, ArgError> take_optional_value(std::string_view, json& payload, std::string_view key) {
  if (!payload.is_object()) return std::optional<json>();
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::optional<json>();
  // As the moved-from member becomes null, a second take of the same key would report the argument
  // as absent instead of failing.
  return std::optional<json>(std::move(*it));
}

Result<json, ArgError> required_record(std::string_view cmd, const json& payload, std::string_view key,
                                          std::string_view type_name) {
  const json* v = member(payload, key);
  if (v == nullptr) return Unexpected<ArgError>{ArgError{missing(cmd, key)}};
  if (!v->is_object()) return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, type_name, *v)}};
  // A copy, unlike take_record: the payload is const and keeps its member, so the key can be read
  // again.
  return *v;
}

Result<Settings, ArgError> required_settings(std::string_view cmd, const json& payload, std::string_view key) {
  const json* v = member(payload, key);
  if (v == nullptr) return Unexpected<ArgError>{ArgError{missing(cmd, key)}};
  // The type of the value is not checked here, as settings_from_json judges the whole value; its
  // error text is then wrapped with the command and the key.
  auto s = settings_from_json(*v);
  if (!s.ok())
    return Unexpected<ArgError>{
        ArgError{fmt::format("invalid arguments for command {}: argument `{}`: {}", cmd, key, s.error().text)}};
  return std::move(s).value();
}

Result<std::optional<std::map<std::string, std::string>>, ArgError> optional_text_map(std::string_view cmd,
                                                                                        const json& payload,
                                                                                        std::string_view key) {
  using Map = std::map<std::string, std::string>;
  const json* v = member(payload, key);
  if (v == nullptr || v->is_null()) return std::optional<Map>();
  // Captures by reference and dereferences `v`, so it may be called only past the null check
  // above.
  auto bad = [&] { return Unexpected<ArgError>{ArgError{wrong_type(cmd, key, "an object of strings or null", *v)}}; };
  if (!v->is_object()) return bad();
  Map out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a string refuses the whole map, and null is no exception inside it:
    // {"a": "1", "b": null} is an error, while a null in place of the map itself means absent.
    if (!it.value().is_string()) return bad();
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return std::optional<Map>(std::move(out));
}

}  // namespace args

AppError not_implemented(std::string_view command) {
  return AppError::make(ErrorKind::Internal, "NOT_IMPLEMENTED", "Эта функция ещё не готова.")
      .with_detail("command", std::string(command));
}

AppError command_not_started() { return overloaded_error(); }

std::string state_missing_text(std::string_view command) {
  return fmt::format("command {}: the application state is not ready", command);
}

namespace {

// A result the command hands over: moved into the reply, not copied.
Reply answer(Result<json>&& r) {
  return r.ok() ? Reply::success(into_ordered(std::move(r).value())) : Reply::app_error(r.error());
}
// Taken for a named result, as in reply_to, where the value is copied into the reply; a temporary
// or a moved result takes the overload below.
Reply answer(const Result<nlohmann::ordered_json>& r) {
  return r.ok() ? Reply::success(r.value()) : Reply::app_error(r.error());
}
Reply answer(Result<nlohmann::ordered_json>&& r) {
  return r.ok() ? Reply::success(std::move(r).value()) : Reply::app_error(r.error());
}
Reply answer(nlohmann::ordered_json v) { return Reply::success(std::move(v)); }

// Reads one argument; a refusal ends the command with the shell's text.
#define ARG(expr)                                                       \
  ({                                                                    \
    auto arg_r_ = (expr);                                               \
    if (!arg_r_.ok()) return Reply::shell_error(std::move(arg_r_).error().text); \
    std::move(arg_r_).value();                                          \
  })

// A command's body: it answers at once by returning the reply, or later
// (returning nothing) through `done`, which it may keep or move on; it may
// take its arguments out of the payload.
using Handler = std::optional<Reply> (*)(std::string_view cmd, json& p, AppState& st, Responder& done);

using runtime::Lane;

// One row of the command table. `run` is a plain function pointer, so the table's lambdas can
// capture nothing and must get everything through their parameters.
struct Command {
  std::string_view name;
  // Where its task waits its turn: by what it waits for, so that a command
  // waiting for the service, the engine or a long read never stands in
  // front of a quick one. A body that finds in a call that it must wait
  // for another kind hands the rest on to that kind's lane itself
  // (auth_status with a refresh, auth_logout while a renewal holds the
  // token lock, engine_call while the AI block waits for the token).
  Lane lane;
  // Must answer by exactly one of the two ways. run_to_answer sends a returned reply without
  // checking whether `done` was used, so a handler that did both would answer twice.
  Handler run;
};

// Answers a dialog command's result through the responder.
commands::DialogReply reply_to(Responder done) {
  // The lambda owns the responder, so it can be called long after the handler has returned.
  // Besides the dialogs, auth_logout and auth_status answer through it.
  return [done = std::move(done)](Result<nlohmann::ordered_json> r) { done(answer(r)); };
}

// Every command, sorted by name: its name, its lane and its one handler.
// One line per argument, in the order of the command's declaration; the
// body call is the last line.
const auto kCommands = std::to_array<Command>({
    {"api_request", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       // ARG returns from the lambda at the first refusal, so the order of these lines decides
       // which error is reported: with both `method` and `path` missing, only `method` is named,
       // and the service is not called.
       auto method = ARG(args::required_string(c, p, "method"));
       auto path = ARG(args::required_string(c, p, "path"));
       auto body = ARG(args::optional_value(c, p, "body"));
       auto idempotency_key = ARG(args::optional_string(c, p, "idempotency_key"));
       auto query = ARG(args::optional_text_map(c, p, "query"));
       return answer(commands::api_request(st.service_context(), method, path, query, body, idempotency_key));
     }},
    {"app_info", Lane::Local,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       // The state may have no engine; a default EngineStatus then stands in, so this command
       // answers either way.
       return answer(app_info(AppInfoSources{st.app_version, st.windows_version, st.data_dir, st.default_output_dir,
                                             st.api, st.net, engine_status_json(st.engine ? read_engine_status(*st.engine) : EngineStatus{})}));
     }},
    {"auth_login", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto email = ARG(args::required_string(c, p, "email"));
       auto password = ARG(args::required_string(c, p, "password"));
       return answer(commands::auth_login(st.service_context(), email, password));
     }},
    {"auth_logout", Lane::Local,
     [](std::string_view, json&, AppState& st, Responder& done) -> std::optional<Reply> {
       // `done` is moved away here, so nothing may use it afterwards; returning nullopt tells
       // run_to_answer that the answer will come through it.
       commands::auth_logout_then(st.service_context(), reply_to(std::move(done)));
       return std::nullopt;
     }},
    {"auth_register", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto email = ARG(args::required_string(c, p, "email"));
       auto password = ARG(args::required_string(c, p, "password"));
       auto organization_name = ARG(args::required_string(c, p, "organization_name"));
       auto full_name = ARG(args::optional_string(c, p, "full_name"));
       return answer(commands::auth_register(st.api_context(), email, password, organization_name, full_name));
     }},
    {"auth_resend_code", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto email = ARG(args::required_string(c, p, "email"));
       return answer(commands::auth_resend_code(st.api_context(), email));
     }},
    {"auth_status", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       // Missing and null both mean false. A refused argument returns while `done` is still
       // unmoved, and run_to_answer sends that error; for this reason arguments are read before
       // the completion is handed over.
       bool refresh = ARG(args::optional_bool(c, p, "refresh")).value_or(false);
       commands::auth_status_then(st.service_context(), refresh, reply_to(std::move(done)));
       return std::nullopt;
     }},
    {"auth_verify_email", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto email = ARG(args::required_string(c, p, "email"));
       auto code = ARG(args::required_string(c, p, "code"));
       return answer(commands::auth_verify_email(st.service_context(), email, code));
     }},
    {"engine_call", Lane::Engine,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto method = ARG(args::required_string(c, p, "method"));
       // Moved out of the payload, as the parameters can be a large tree and nothing reads them
       // again.
       auto params = ARG(args::take_optional_value(c, p, "params"));
       auto request_id = ARG(args::optional_string(c, p, "request_id"));
       engine_call_then(st.engine_context(), method, std::move(params), std::move(request_id),
                        [done = std::move(done)](Result<ResultText> r) {
                          // An error reply leaves here without any marks; only a successful answer
                          // carries the times set below.
                          if (!r.ok()) return done(Reply::app_error(r.error()));
                          ResultText text = std::move(r).value();
                          // The result goes into the reply as ready text and is not parsed again
                          // here. Only the text member is moved out, so line_read and checked can
                          // still be read after it.
                          Reply reply = Reply::success_text(std::move(text.text));
                          reply.marks.line_read = text.line_read;
                          reply.marks.checked = text.checked;
                          // Stamped last, once the reply is built, so that it marks the moment
                          // just before the answer is sent.
                          reply.marks.answered = std::chrono::steady_clock::now();
                          done(std::move(reply));
                        });
       return std::nullopt;
     }},
    {"engine_status", Lane::Local,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       return answer(engine_status(st.engine.get()));
     }},
    {"feedback_submit", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto payload = ARG(args::take_record(c, p, "payload", "struct FeedbackPayload"));
       // Two checks in a row: take_record makes sure of an object, then read_feedback_payload
       // reads its fields. A refusal by either ends the command as an argument error before
       // feedback_submit is called.
       auto fields = ARG(read_feedback_payload(c, std::move(payload)));
       return answer(feedback_submit(st.service_context(), st.grants, std::move(fields)));
     }},
    {"generate_outputs", Lane::Engine,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto session_id = ARG(args::required_string(c, p, "session_id"));
       auto output_dir = ARG(args::required_string(c, p, "output_dir"));
       auto mode = ARG(args::required_string(c, p, "mode"));
       // Owns its three texts, since it may run after this handler has returned and its locals are
       // gone. `st` is held by reference only: it stays valid because the completion that travels
       // with the run holds the state (see run_to_answer). Dropping the completion before
       // generate_outputs ends would break that.
       auto run = [&st, session_id = std::move(session_id), output_dir = std::move(output_dir),
                   mode = std::move(mode)](Responder& done) {
         done(answer(generate_outputs(st.engine_context(), session_id, output_dir, mode)));
       };
       // Offline at the last report, the run first probes the service: that
       // wait is the service lane's, never the engine's.
       if (st.net.online.load())
         run(done);
       else
         runtime::hand_on(Lane::Service, std::move(done), std::move(run),
                          [] { return Reply::app_error(command_not_started()); });
       // Right for both branches: online, the run has already answered on this thread; otherwise
       // the completion went to the service lane along with the run.
       return std::nullopt;
     }},
    {"history_list", Lane::Files,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       // The list comes as ready text and goes out as such, with no error branch at this point.
       return Reply::success_text(commands::history_list(st.storage));
     }},
    {"memory_sync", Lane::MemorySync,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       auto r = memory_sync(st.engine_context());
       return r.ok() ? answer(memory_sync_result_json(r.value())) : Reply::app_error(r.error());
     }},
    {"net_check", Lane::Service,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       return answer(net_check(st.api_context()));
     }},
    {"open_external", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto url = ARG(args::required_string(c, p, "url"));
       // An address that cannot be had does not fail the command: service_base stays empty and
       // open_external is called without one.
       auto base = api_base_url(st.api);
       std::optional<std::string> service_base;
       if (base.ok()) service_base = std::string(base.value());
       return answer(commands::open_external(st.opener.get(), service_base, url));
     }},
    {"open_path", Lane::Files,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       auto path = ARG(args::required_string(c, p, "path"));
       return answer(commands::open_path(st.open_context(), path));
     }},
    {"pick_files", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto role = ARG(args::required_string(c, p, "role"));
       commands::pick_files_then(st.dialog_context(), role, reply_to(std::move(done)));
       return std::nullopt;
     }},
    {"pick_folder", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto default_path = ARG(args::optional_string(c, p, "default_path"));
       commands::pick_folder_then(st.dialog_context(), default_path, reply_to(std::move(done)));
       return std::nullopt;
     }},
    {"pick_save_path", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto default_name = ARG(args::required_string(c, p, "default_name"));
       commands::pick_save_path_then(st.dialog_context(), default_name, reply_to(std::move(done)));
       return std::nullopt;
     }},
    {"reveal_path", Lane::Files,
     [](std::string_view c, json& p, AppState& st, Responder& done) -> std::optional<Reply> {
       auto path = ARG(args::required_string(c, p, "path"));
       // reply_to does not fit here, as this result holds plain json and not ordered_json. Moving
       // `r` picks the overload that converts it without a copy of the result first.
       commands::reveal_path_then(st.open_context(), path,
                                  [done = std::move(done)](Result<json> r) { done(answer(std::move(r))); });
       return std::nullopt;
     }},
    {"settings_get", Lane::Local,
     [](std::string_view, json&, AppState& st, Responder&) -> std::optional<Reply> {
       return answer(commands::settings_get(st.storage));
     }},
    {"settings_set", Lane::Local,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       // Settings that cannot be read are refused at this line, so settings_set is never reached
       // with a partly read record.
       auto settings = ARG(args::required_settings(c, p, "settings"));
       return answer(commands::settings_set(st.storage, st.grants, st.default_output_dir, settings));
     }},
    {"speech_transcribe", Lane::Service,
     [](std::string_view c, json& p, AppState& st, Responder&) -> std::optional<Reply> {
       // The audio text can be long, so it is moved at each step, from the payload to this local
       // and on to the call below.
       auto audio_base64 = ARG(args::take_string(c, p, "audio_base64"));
       return answer(speech_transcribe(st.service_context(), std::move(audio_base64)));
     }},
});

#undef ARG

// Byte for byte, whole name: by length, then by content.
const Command* find_command(std::string_view name) {
  // A plain scan from the top: the sorted order of the table helps the reader but is not relied
  // on, and of two rows with the same name only the first would ever run. Case counts, so
  // "App_Info" does not find "app_info".
  for (const Command& c : kCommands)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

// The one runner of a command, for the program and the tests alike: its
// body on the calling thread over `st`, which the completion keeps alive
// until it is sent; the reply, given at once or later, goes through
// `respond` once.
void run_to_answer(const Command& c, json& payload, std::shared_ptr<AppState> st, Responder respond) {
  // Tests the pointer, not ownership: run_command passes a shared_ptr that owns nothing but points
  // at the caller's state, and that one gets through. Without a state the handler is not called at
  // all, since it takes the state by reference.
  if (!st) return respond(Reply::shell_error(state_missing_text(c.name)));
  // Shared because there are two ways to the responder: the completion, which a handler may move
  // or copy, and the direct send below, which must still work after `done` has been moved from.
  auto shared = std::make_shared<Responder>(std::move(respond));
  // Capturing `st` is what keeps the state alive for late work: each copy of the completion holds
  // a share until it is destroyed.
  Responder done = [st, shared](Reply r) { (*shared)(std::move(r)); };
  // `payload` is only borrowed for this call, and the task that owns it may end right after. A
  // handler that answers later must therefore copy or move out what it needs and keep no reference
  // into the payload.
  if (auto now = c.run(c.name, payload, *st, done)) (*shared)(std::move(*now));
}

}  // namespace

bool is_dispatched_command(std::string_view command) { return find_command(command) != nullptr; }

// The row's lane is not used here: the handler runs on the calling thread, and only work that a
// command hands on itself goes elsewhere.
Reply run_command(std::string_view command, json payload, AppState& state) {
  const Command* c = find_command(command);
  if (c == nullptr) return Reply::shell_error(unknown_command_text(command));
  auto [tx, rx] = runtime::oneshot<Reply>();
  // All copies of the completion share this one sender, so the channel closes only when the last
  // of them is gone.
  auto shared_tx = std::make_shared<runtime::Sender<Reply>>(std::move(tx));
  // Work a command leaves running after its answer (a sign-out's revocation)
  // keeps a copy of the completion, which in the shell keeps the state
  // alive. Here the caller owns the state, so this returns only once every
  // copy has been let go: `held` is never sent, and its receiver sees
  // "closed" when the last copy is destroyed.
  auto [held_tx, held_rx] = runtime::oneshot<bool>();
  auto held = std::make_shared<runtime::Sender<bool>>(std::move(held_tx));
  // The caller owns the state: it goes in without an owner of its own.
  run_to_answer(*c, payload, std::shared_ptr<AppState>(std::shared_ptr<AppState>(), &state),
                [shared_tx, held](Reply r) { shared_tx->send(std::move(r)); });
  // Both local shares must go before the waits below. With shared_tx still held, a command that
  // dropped its completion unsent would leave rx.recv() waiting for good; with `held` still held,
  // held_rx would never see the channel close.
  shared_tx.reset();
  held.reset();
  // Blocks until the reply arrives, or gives nothing if every sender was destroyed unsent. The
  // second wait then lasts until the work left behind has let go of its completion.
  std::optional<Reply> r = rx.recv();
  (void)held_rx.recv();
  // A command that ended without answering gets the same text as one that found no state.
  return r ? std::move(*r) : Reply::shell_error(state_missing_text(c->name));
}

bool invoke_handler(Invocation& inv, const StateLookup& state) {
  const Command* c = find_command(inv.command);
  // Decided before anything is moved, so the caller gets the invocation back whole and can still
  // answer it.
  if (c == nullptr) return false;
  // Kept here: when the task cannot start, it is destroyed unrun and the
  // answer is given from this thread.
  Responder respond = inv.respond;
  // From here on `inv` is moved from and must not be read again, whether or not the task starts.
  // `c` points into the static table and so stays valid inside the task.
  bool started = runtime::spawn_command(
      [c, inv = std::move(inv), state]() mutable {
    // The state is looked up when the task runs, not when it is queued, so a state registered in
    // between is still found. An empty lookup counts as no state, and run_to_answer then sends the
    // shell's error. The payload lives in the task's own `inv` until this call returns.
    run_to_answer(*c, inv.payload, state ? state() : nullptr, std::move(inv.respond));
      },
      c->lane);
  // Runs only when the task was not started, so the two copies of the responder never both answer;
  // after a successful start this copy is just dropped.
  if (!started && respond) respond(Reply::app_error(command_not_started()));
  // True even when the start failed: the name was known, the invocation has been used up, and the
  // overloaded answer has taken the place of the command's own.
  return true;
}

}  // namespace talmira
