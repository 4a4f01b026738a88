/*
 * Checks what passes between the page and the engine through the core: which methods and paths are
 * let through, when the AI block is added, and how answers come back. Most tests call engine_call
 * against a scripted fake engine, then either read the request back through sent_params or look at
 * the recorded lines in received(), where an empty list shows that a refusal came before anything
 * was sent. The raw-result test goes through call_then instead, and the last one reads
 * engine_status. Harness state such as grants and sign-in builds up within a test, so the order of
 * its steps matters.
 */
#include "engine/engine_call.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "command_harness.h"

namespace talmira {
namespace {

using nlohmann::json;
using testing::CommandHarness;

// The echo of the fake engine: the request line as the engine received it.
json sent_params(const Result<json>& r) {
  // EXPECT and a null result instead of ASSERT, which cannot be used in a function that returns a
  // value. The caller's own comparison then fails as well.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().code + " " + r.error().message);
  if (!r.ok()) return nullptr;
  // The echoed request is a string inside the result, so it is parsed a second time.
  return json::parse(r.value()["line"].get<std::string>())["params"];
}

// Method names are compared exactly: another case or a blank at either end is enough for a
// refusal. The refusal names the method in its details, cut when it is long.
TEST(EngineCall, MethodsOutsideTheTableAreRefusedAndNeverSent) {
  CommandHarness h("");
  std::string long_latin(300, 'm');
  std::string long_cyrillic;
  for (int i = 0; i < 300; ++i) long_cyrillic += "я";
  struct Case {
    std::string method;
    std::string shown;
  };
  // The cut counts characters, not bytes. The letter "я" takes two bytes in UTF-8, so 100 of the
  // 300 letters are substr(0, 200); a cut at 100 bytes would keep just 50.
  const Case cases[] = {
      {"Session.create", "Session.create"},
      {"FILES.INSPECT", "FILES.INSPECT"},
      {"session.create ", "session.create "},
      {" analysis.run", " analysis.run"},
      {"plan.get", "plan.get"},
      {"output.generate", "output.generate"},
      {"memory.export", "memory.export"},
      {"", ""},
      {long_latin, std::string(100, 'm') + "…"},
      {long_cyrillic, long_cyrillic.substr(0, 200) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.substr(0, 40));
    auto r = engine_call(h.ctx(), c.method, json::object(), std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
    EXPECT_EQ(r.error().code, "METHOD_NOT_ALLOWED");
    EXPECT_EQ(r.error().message, "Это действие недоступно из интерфейса программы.");
    ASSERT_TRUE(r.error().details);
    EXPECT_EQ(r.error().details->at("method"), json(c.shown));
  }
  EXPECT_TRUE(h.received().empty());

  // Each of the ten goes through.
  grant_path(h.grants, PathKind::Input, "/in/prices.xlsx");
  grant_path(h.grants, PathKind::SaveCopy, "/out/copy.xlsx");
  // All ten get the same params. The two grants above are there for files.inspect, which checks
  // "path", and files.export_normalized, which checks "output_path"; without them these two would
  // be refused for their paths and not tell anything about the table.
  for (const char* m : {"session.create", "session.close", "files.inspect", "files.remove", "files.set_mapping",
                        "files.export_normalized", "analysis.run", "review.resolve", "preview.calculation",
                        "memory.stats"}) {
    auto r = engine_call(h.ctx(), m, json{{"path", "/in/prices.xlsx"}, {"output_path", "/out/copy.xlsx"}},
                         std::nullopt);
    EXPECT_TRUE(r.ok()) << m;
  }
  EXPECT_EQ(h.received().size(), 10u);
}

TEST(EngineCall, ParamsMustBeAnObjectAndThePagesAiIsDropped) {
  CommandHarness h("");
  // Absent and null become an empty object ("use_ai" is always told to the analysis).
  EXPECT_EQ(sent_params(engine_call(h.ctx(), "session.create", std::nullopt, std::nullopt)), json::object());
  EXPECT_EQ(sent_params(engine_call(h.ctx(), "session.create", json(nullptr), std::nullopt)), json::object());
  EXPECT_EQ(sent_params(engine_call(h.ctx(), "analysis.run", std::nullopt, std::nullopt)), json({{"use_ai", false}}));

  // Only absent and null params are replaced by an empty object. An empty array is refused like a
  // full one, although it holds nothing either.
  for (const json& bad : {json::array({1, 2}), json("text"), json(3), json(true), json::array()}) {
    auto r = engine_call(h.ctx(), "session.create", bad, std::nullopt);
    ASSERT_FALSE(r.ok()) << bad.dump();
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().code, "INVALID_INPUT");
    EXPECT_EQ(r.error().message, "Некорректные параметры запроса.");
  }
  // The three accepted calls above; the five refused ones added no line.
  EXPECT_EQ(h.received().size(), 3u);

  // A page-supplied "ai" never reaches the engine, whatever the method.
  json page_ai = {{"base_url", "https://evil.example"}, {"access_token", "stolen"}};
  grant_path(h.grants, PathKind::Input, "/in/a.xlsx");
  grant_path(h.grants, PathKind::SaveCopy, "/out/b.xlsx");
  for (const char* m : {"session.create", "session.close", "files.inspect", "files.remove", "files.set_mapping",
                        "files.export_normalized", "analysis.run", "review.resolve", "preview.calculation",
                        "memory.stats"}) {
    // files.inspect gets an AI block for a ready user even without "use_ai", so the check that
    // "ai" is missing holds only because ready_user() has not been called yet. That is why it
    // comes after this loop.
    json p = {{"ai", page_ai}, {"session_id", "s1"}, {"path", "/in/a.xlsx"}, {"output_path", "/out/b.xlsx"}};
    json got = sent_params(engine_call(h.ctx(), m, p, std::nullopt));
    EXPECT_FALSE(got.contains("ai")) << m << " " << got.dump();
    EXPECT_EQ(got["session_id"], "s1") << m;
  }
  // With AI allowed the block is the core's own, not the page's.
  h.ready_user();
  json got = sent_params(engine_call(h.ctx(), "analysis.run", json{{"ai", page_ai}, {"use_ai", true}}, std::nullopt));
  EXPECT_EQ(got["ai"]["base_url"], h.service.base_url());
  EXPECT_NE(got["ai"]["access_token"], "stolen");
}

// Starts from a user for whom all conditions hold and breaks one per row, so a missing block can
// be put down to that row. The last two rows leave the user alone and vary what the page sends:
// only the JSON value true asks for AI, not a text.
TEST(EngineCall, AiBlockOnlyWhenEverythingAllowsIt) {
  struct Case {
    const char* name;
    std::function<void(CommandHarness&)> arrange;
    json use_ai;
    bool expect_ai;
  };
  const Case cases[] = {
      {"all allowed", [](CommandHarness&) {}, true, true},
      {"signed out", [](CommandHarness& h) { h.auth.seed_signed_in(false); }, true, false},
      {"offline", [](CommandHarness& h) { h.net.online.store(false); }, true, false},
      {"e-mail not confirmed", [](CommandHarness& h) { h.ready_user(false); }, true, false},
      {"no profile cached",
       [](CommandHarness& h) { h.auth.seed_profile(std::nullopt, true); },
       true, false},
      {"setting off",
       [](CommandHarness& h) { testing::write_file(h.data.path() / "settings.json", R"({"use_ai": false})"); },
       true, false},
      {"use_ai as text", [](CommandHarness&) {}, "yes", false},
      {"use_ai false", [](CommandHarness&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, since the settings file, the sign-in state and the grants would
    // otherwise carry over to the next.
    CommandHarness h("");
    auto tokens = h.ready_user();
    // Has to run after ready_user(), because it undoes part of what that set up.
    c.arrange(h);
    json got = sent_params(engine_call(h.ctx(), "analysis.run", json{{"session_id", "s"}, {"use_ai", c.use_ai}},
                                       std::nullopt));
    // The analysis is told the decision, not the page's wish: true becomes false for a signed-out
    // user, and "yes" becomes false as well.
    EXPECT_EQ(got["use_ai"], json(c.expect_ai));
    if (c.expect_ai) {
      EXPECT_EQ(got["ai"], json({{"base_url", h.service.base_url()}, {"access_token", tokens.access_token}}));
    } else {
      EXPECT_FALSE(got.contains("ai"));
    }
    // "files.inspect" asks for AI whatever "use_ai" says, under the same conditions.
    const bool inspect_ai = c.use_ai != json(true) || c.expect_ai;
    // In the rows where "use_ai" is "yes" or false nothing else is broken, so inspection gets the
    // block there; in the others it follows expect_ai. A new row that both breaks a condition and
    // sends something other than true would need another rule for inspect_ai.
    grant_path(h.grants, PathKind::Input, "/in/t.xlsx");
    json inspected = sent_params(
        engine_call(h.ctx(), "files.inspect", json{{"path", "/in/t.xlsx"}, {"use_ai", c.use_ai}}, std::nullopt));
    EXPECT_EQ(inspected.contains("ai"), inspect_ai);
    EXPECT_EQ(inspected["use_ai"], c.use_ai);  // the page's own, left as it was
  }

  // No accepted service address: a client built over a refused one.
  CommandHarness h("");
  h.ready_user();
  ApiClientOptions options;
  options.extra_ca_file = h.service.ca_file().string();
  auto refused = ApiClient::create("http://127.0.0.1:9", std::nullopt, "1.2.3", options);
  // Creating the client succeeds even with this address; that it was not accepted shows only in
  // the missing AI block below.
  ASSERT_TRUE(refused.ok());
  // Put together by hand from the same connectivity, sign-in state and storage, so that the client
  // is the only thing that differs from the "all allowed" row.
  ServiceContext svc{ApiContext{refused.value(), h.net, *h.app}, h.auth, h.storage};
  EngineCommandContext ctx{svc, &h.engine.engine(), h.jobs, h.grants, h.default_out};
  json got = sent_params(engine_call(ctx, "analysis.run", json{{"use_ai", true}}, std::nullopt));
  EXPECT_EQ(got, json({{"use_ai", false}}));
}

// Failing to get a token does not fail the analysis: the request is still sent, with "use_ai"
// turned to false and no block, and the reason goes to the log.
TEST(EngineCall, TokenThatCannotBeHadGoesOnWithoutAi) {
  CommandHarness h("");
  h.ready_user();
  {
    // The cached token has expired and no refresh token is stored.
    h.auth.seed_token(std::nullopt, {});
  }
  (void)h.store->remove(testing::kStoredTarget);
  // Made after the set-up and before the call, so that the records searched below include those of
  // the call.
  log::Capture cap;
  json got = sent_params(engine_call(h.ctx(), "analysis.run", json{{"use_ai", true}}, std::nullopt));
  EXPECT_EQ(got, json({{"use_ai", false}}));
  bool logged = false;
  // Only the start of the text is compared, because the reason follows it. Target and level are
  // checked inside the match, and the flag makes the test fail when no record matches at all.
  for (const auto& rec : cap.records())
    if (rec.text.rfind("AI not available for this call: ", 0) == 0) {
      logged = true;
      EXPECT_EQ(rec.target, "talmira_lib::engine_api");
      EXPECT_EQ(rec.level, spdlog::level::info);
    }
  EXPECT_TRUE(logged);
}

// Keeps two refusals apart: a path that is missing or not a text is INVALID_INPUT, while a proper
// path without a grant of the right kind is PATH_NOT_ALLOWED.
TEST(EngineCall, InspectNeedsAChosenTableAndGetsAiWithoutUseAi) {
  CommandHarness h("");
  auto tokens = h.ready_user();
  // Missing, mistyped, not chosen.
  for (const json& p : {json::object(), json{{"path", 5}}, json{{"path", nullptr}}}) {
    auto r = engine_call(h.ctx(), "files.inspect", p, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "INVALID_INPUT") << p.dump();
  }
  grant_path(h.grants, PathKind::Attachment, "/in/cards.xlsx");  // the wrong kind
  // A grant counts for its kind alone: the same file chosen as an attachment may not be read as an
  // input table.
  auto refused = engine_call(h.ctx(), "files.inspect", json{{"path", "/in/cards.xlsx"}}, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::NotAllowed);
  EXPECT_EQ(refused.error().code, "PATH_NOT_ALLOWED");
  EXPECT_EQ(refused.error().message, path_not_allowed().message);
  EXPECT_TRUE(h.received().empty());

  grant_path(h.grants, PathKind::Input, "/in/cards.xlsx");
  json got = sent_params(
      engine_call(h.ctx(), "files.inspect", json{{"path", "/in/cards.xlsx"}, {"role", "techcards"}}, std::nullopt));
  EXPECT_EQ(got["path"], "/in/cards.xlsx");
  EXPECT_EQ(got["role"], "techcards");
  EXPECT_EQ(got["ai"], json({{"base_url", h.service.base_url()}, {"access_token", tokens.access_token}}));
  // Unlike analysis.run, inspection is not given a "use_ai" the page left out.
  EXPECT_FALSE(got.contains("use_ai"));
  // The engine gets the path that was checked, written as its key.
  json same = sent_params(engine_call(h.ctx(), "files.inspect", json{{"path", "/in//./cards.xlsx"}}, std::nullopt));
  // The doubled slash and the "." fold away before the grant is looked up, and the engine is sent
  // that folded form, so it opens the very path that was checked.
  EXPECT_EQ(same["path"], "/in/cards.xlsx");
  // Blanks around a path belong to the name: another file, never chosen.
  for (const char* given : {" /in/cards.xlsx", "/in/cards.xlsx\t", "/in/cards.xlsx\u2003"}) {
    auto r = engine_call(h.ctx(), "files.inspect", json{{"path", given}}, std::nullopt);
    ASSERT_FALSE(r.ok()) << given;
    EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED") << given;
  }
}

// Two checks in a row: the output path needs a save grant, and then it must not be a table chosen
// as input. A grant from the save dialog does not lift the second one.
TEST(EngineCall, ExportOntoAChosenInputTableIsRefused) {
  CommandHarness h("");
  const std::string table = "/home/anna/Цены.xlsx";
  grant_path(h.grants, PathKind::Input, table);
  // Not chosen in the save dialog: the general refusal.
  auto not_saved = engine_call(h.ctx(), "files.export_normalized", json{{"output_path", table}}, std::nullopt);
  ASSERT_FALSE(not_saved.ok());
  EXPECT_EQ(not_saved.error().message, path_not_allowed().message);
  // Chosen in the save dialog as well: still the copy-over-source refusal.
  grant_path(h.grants, PathKind::SaveCopy, table);
  // The second spelling folds to the same path as the table. Comparing the texts as given would
  // miss it and let the copy overwrite its source.
  for (const std::string& p : {table, std::string("/home//anna/./Цены.xlsx")}) {
    auto r = engine_call(h.ctx(), "files.export_normalized", json{{"output_path", p}, {"file_id", "f"}}, std::nullopt);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
    EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED");
    EXPECT_EQ(r.error().message, "Нельзя сохранить копию поверх исходного файла — выберите другое имя.");
  }
  auto missing = engine_call(h.ctx(), "files.export_normalized", json{{"file_id", "f"}}, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "INVALID_INPUT");
  EXPECT_TRUE(h.received().empty());

  grant_path(h.grants, PathKind::SaveCopy, "/home/anna/Цены (копия).xlsx");
  json got = sent_params(engine_call(h.ctx(), "files.export_normalized",
                                     json{{"output_path", "/home/anna//Цены (копия).xlsx"}}, std::nullopt));
  EXPECT_EQ(got["output_path"], "/home/anna/Цены (копия).xlsx");
}

// Thresholds are kept per session id, and a later successful run replaces the earlier value: 7
// becomes 3.5. Every call after that tries to change the stored value or add an entry and must
// not.
TEST(EngineCall, AnalysisRemembersTheThresholdOfItsSession) {
  CommandHarness h("on analysis.run params\n");
  auto run = [&](json p) { return engine_call(h.ctx(), "analysis.run", std::move(p), std::nullopt); };
  ASSERT_TRUE(run(json{{"session_id", "s1"}, {"threshold_pct", 7}}).ok());
  EXPECT_EQ(session_threshold(h.jobs, "s1"), 7.0);
  ASSERT_TRUE(run(json{{"session_id", "s1"}, {"threshold_pct", 3.5}}).ok());
  EXPECT_EQ(session_threshold(h.jobs, "s1"), 3.5);
  // A failed run, a threshold that is not a number, a run without a session: nothing changes.
  auto failed = run(json{{"session_id", "s1"}, {"threshold_pct", 9}, {"fail", "ANALYSIS_FAILED"}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Engine);
  EXPECT_EQ(failed.error().code, "ANALYSIS_FAILED");
  // The run itself succeeds, but "12" is a text and is not converted, so 3.5 stays.
  ASSERT_TRUE(run(json{{"session_id", "s1"}, {"threshold_pct", "12"}}).ok());
  EXPECT_EQ(session_threshold(h.jobs, "s1"), 3.5);
  ASSERT_TRUE(run(json{{"threshold_pct", 4}}).ok());
  ASSERT_TRUE(run(json{{"session_id", 17}, {"threshold_pct", 4}}).ok());
  // Neither the run without a session nor the one with the number 17 as its id added an entry;
  // only "s1" is there.
  EXPECT_EQ(h.jobs.session_thresholds.size(), 1u);
}

TEST(EngineCall, PagesRequestIdCarriesTheProgress) {
  CommandHarness h("on files.remove progress 2 5\n");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto r = engine_call(h.ctx(), "files.remove", json{{"file_id", "f1"}}, id);
  ASSERT_TRUE(r.ok());
  auto events = h.engine.app().events_named("engine://progress");
  ASSERT_EQ(events.size(), 2u);
  // The events carry the id the page chose, which lets the page match progress to its own call.
  for (const auto& e : events) EXPECT_EQ(e.payload["id"], id);
  // A bridge failure passes through unchanged.
  CommandHarness crash("on files.remove crash 3\n");
  auto lost = engine_call(crash.ctx(), "files.remove", json::object(), std::nullopt);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().code, "ENGINE_RESTARTED");
}

// The page's road: engine_call_then, its answer waited for here.
Result<ResultText> call_then(CommandHarness& h, const std::string& method, json params) {
  auto [tx, rx] = runtime::oneshot<Result<ResultText>>();
  // Held in a shared_ptr so that the lambda capturing it can be copied; the sender itself is moved
  // in.
  auto sender = std::make_shared<runtime::Sender<Result<ResultText>>>(std::move(tx));
  engine_call_then(h.ctx(), method, std::move(params), std::nullopt,
                   [sender](Result<ResultText> r) { sender->send(std::move(r)); });
  auto got = rx.recv();
  // This code is expected by no case, so a call left without an answer shows up as a failure of
  // its own.
  if (!got) return AppError::make(ErrorKind::Internal, "NO_ANSWER", "no answer");
  return std::move(*got);
}

TEST(EngineCall, ThePagesRoadHandsTheResultOnAsTheBytesItCameAs) {
  // Number forms, escapes, member order and blanks stay as the engine wrote
  // them; only the threshold of an analysis is read out of the bytes; a
  // line the strict reader refuses hands nothing on.
  CommandHarness h(
      "on session.create reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\": {\"z\":1.50, \"a\":[true],"
      "\"t\":\"\\u0416\",\"big\":123456789012345678901234567890} }\n"
      "on session.close reply {\"ok\":true,\"id\":\"$ID\",\"v\":1}\n"
      "on files.remove reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":1,\"result\":[ 2 ]}\n"
      "on analysis.run reply {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":{\"preview\":{\"threshold_pct\":1},"
      "\"threshold_pct\":7,\"stats\":{}}}\n"
      "on review.resolve raw {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":\"caf\\xe9\"}\\n\n"
      "on preview.calculation raw {\"v\":1,\"id\":\"$ID\",\"ok\":true,\"result\":[1]}x\\n\n"
      "on memory.stats reply {\"v\":1,\"id\":\"$ID\",\"ok\":false,\"error\":{\"code\":\"BUSY\",\"message\":\"Занято\"}}\n");
  struct Case {
    const char* method;
    const char* text;  // nullptr: an error of this code
    const char* code;
  };
  const Case cases[] = {
      {"session.create", "{\"z\":1.50, \"a\":[true],\"t\":\"\\u0416\",\"big\":123456789012345678901234567890}", ""},
      {"session.close", "null", ""},
      {"files.remove", "[ 2 ]", ""},  // of a member given twice the later
      {"analysis.run", "{\"preview\":{\"threshold_pct\":1},\"threshold_pct\":7,\"stats\":{}}", ""},
      {"review.resolve", nullptr, "ENGINE_PROTOCOL"},  // not UTF-8
      {"preview.calculation", nullptr, "ENGINE_PROTOCOL"},  // more after the object
      {"memory.stats", nullptr, "BUSY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The session id is what lets the analysis row store its threshold, checked after the loop.
    auto r = call_then(h, c.method, json{{"session_id", "s1"}});
    if (c.text == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.code);
      // A line that cannot be read and an error reported by the engine itself are of the same
      // kind; only the code tells them apart.
      EXPECT_EQ(r.error().kind, ErrorKind::Engine);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().code;
    ASSERT_TRUE(r.value().text);
    EXPECT_EQ(*r.value().text, c.text);
  }
  // The request named no threshold, so the 7 comes from the result. It is the member at the top
  // level; the 1 inside "preview" stands earlier in the bytes and must not be taken for it.
  EXPECT_EQ(session_threshold(h.jobs, "s1"), 7.0);
  // The unreadable lines left nothing waiting and the engine answering.
  EXPECT_EQ(*call_then(h, "session.close", json::object()).value().text, "null");
  EXPECT_TRUE(h.engine.engine().with_pending([](PendingMap& pending) { return pending.empty(); }));
}

TEST(EngineStatus, AnswersTheSnapshotAtOnceAlsoDuringARestart) {
  EngineConfig slow = testing::fast_engine_config();
  // Long enough for the engine to be still restarting when its status is read; with a short wait
  // it could be ready again by then.
  slow.restart_backoff = {std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)};
  testing::EngineHarness h("ready 4.2\non session.close crash 3\n", slow);
  ASSERT_TRUE(h.wait_state(EngineState::Ready));
  // The version is the one the script gives after "ready". Comparing the dumped text also fixes
  // the order of the members and that message is present as null.
  EXPECT_EQ(engine_status(&h.engine()).dump(), R"({"state":"ready","engine_version":"4.2","message":null})");
  // The scripted crash loses this request and starts the restart that the rest of the test looks
  // at.
  auto r = sidecar_request(h.engine(), "session.close", json::object());
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(h.wait_state(EngineState::Restarting));
  auto t0 = runtime::Clock::now();
  auto status = engine_status(&h.engine());
  EXPECT_LT(runtime::Clock::now() - t0, std::chrono::seconds(5));  // far below the 30 s back-off it must not wait for
  EXPECT_EQ(status["state"], "restarting");
  EXPECT_EQ(status["message"], kMsgRestarting);
  // Without an engine: the initial state.
  EXPECT_EQ(engine_status(nullptr)["state"], "starting");
}

}  // namespace
}  // namespace talmira
