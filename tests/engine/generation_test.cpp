/*
 * Runs output generation end to end against a scripted fake engine and a scripted service, then
 * checks the reply, the stage events, the folders on disk, the path grants and the stored history.
 * A scenario text tells the fake engine how to answer plan.get and output.generate, and
 * run_generation asks for both in that order, passing the plan's hash on to the second. Most runs
 * need ready_user() first, because sign-in is checked before the service and the folder. One lock
 * admits a single run at a time, so many tests end by checking that it is free again. The last
 * tests call the reply readers and the time formatter directly.
 */
#include "engine/generation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "base/log.h"
#include "command_harness.h"
#include "runtime/task.h"
#include "engine/engine_call.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;

// The hash has to come back in the params of output.generate, and 12.5 has to end up as the
// entry's threshold. The closing newline lets a test append its own scenario lines.
const std::string kPlan =
    R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h1","threshold_pct":12.5,"items":3}})"
    "\n";
// Without a threshold in the plan, the run has to take it from the session or the settings.
const std::string kPlanWithoutThreshold =
    R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h2"}})"
    "\n";

// Keeps the order of emission, so a comparison with a list also proves that no stage was repeated
// or skipped.
std::vector<std::string> stages(testing::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& e : app.events_named("generate://stage")) out.push_back(e.payload["stage"]);
  return out;
}

// The ASSERT leaves just this helper, which keeps error() from being read on a success; the
// calling test goes on after it.
void expect_error(const Result<GenerationOutcome>& r, ErrorKind kind, const std::string& code,
                  const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().code, code);
  EXPECT_EQ(r.error().message, message);
}

// No user is made ready here, so even a row with a good mode and id stops at the sign-in. The
// order shown is mode, session id, sign-in, and only then the service.
TEST(Generation, ChecksComeInTheirOrderAndLeaveTheLockFree) {
  // The engine is scripted to write a run, so a check that let a row through would show up as a
  // request and a folder.
  CommandHarness h(kPlan + "on output.generate write_run A\n");
  const std::string out = h.default_out.string();
  // The longest id that passes; the row with 129 bytes is one over the limit.
  const std::string id128(128, 'a');
  struct Case {
    std::string session, mode, code, message;
  };
  const std::string bad_mode = "Неизвестный режим пересчёта.", bad_id = "Некорректный идентификатор пересчёта.",
                    signed_out = "Войдите в аккаунт «Тальмира», чтобы продолжить.";
  const Case cases[] = {
      {"bad id", "FULL", "INVALID_INPUT", bad_mode},  // the mode is looked at first
      {"s1", "Full", "INVALID_INPUT", bad_mode},
      {"s1", "full ", "INVALID_INPUT", bad_mode},
      {"s1", "", "INVALID_INPUT", bad_mode},
      {std::string(129, 'a'), "full", "INVALID_INPUT", bad_id},
      {"", "full", "INVALID_INPUT", bad_id},
      {"a b", "full", "INVALID_INPUT", bad_id},
      {"сессия", "full", "INVALID_INPUT", bad_id},
      {"s.1", "full", "INVALID_INPUT", bad_id},
      // 128 bytes pass; signed out and offline at once answers the sign-in.
      {id128, "full", "AUTH_REQUIRED", signed_out},
      {"Ab-_09", "full", "AUTH_REQUIRED", signed_out},
  };
  // The lock is looked at after each row, so a leak is reported under the row that caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session.substr(0, 20) + "/" + c.mode);
    auto r = run_generation(h.ctx(), c.session, out, c.mode);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.code == "AUTH_REQUIRED" ? ErrorKind::Auth : ErrorKind::Validation);
    EXPECT_EQ(h.jobs.generation_lock.available(), 1);
  }
  // No reachability probe was made, nothing reached the engine, nothing was written.
  EXPECT_EQ(h.service.count("/healthz"), 0u);
  EXPECT_TRUE(h.received().empty());
  EXPECT_TRUE(stages(*h.app).empty());
  EXPECT_FALSE(fs::exists(h.default_out));
}

// The offline flag alone does not end a run: the service is probed once, and the 503 confirms that
// it is down. The user is ready here, since otherwise the answer would be about the sign-in.
TEST(Generation, UnreachableServiceEndsTheRunOffline) {
  CommandHarness h(kPlan);
  h.ready_user();
  h.net.online.store(false);
  h.service.script("GET", "/healthz", testing::ScriptedReply::json(503, "{}"));
  auto r = run_generation(h.ctx(), "s1", h.default_out.string(), "full");
  expect_error(r, ErrorKind::Network, "OFFLINE", "Нет связи с сервером «Тальмира». Проверьте подключение к интернету.");
  EXPECT_EQ(h.service.count("/healthz"), 1u);
  EXPECT_TRUE(h.received().empty());
  EXPECT_EQ(h.jobs.generation_lock.available(), 1);
}

// A folder is accepted in three cases: it is the default, it is the output_dir stored in the
// settings, or it was granted as an output folder. An accepted path comes back in its normalized
// spelling, and the folder exists afterwards.
TEST(Generation, OutputFolderMustBeDefaultStoredOrChosen) {
  CommandHarness h("");
  const fs::path base = h.data.path();
  const std::string def = h.default_out.string();
  fs::create_directories(base / "elsewhere");
  testing::write_file(base / "settings.json",
                      json{{"output_dir", (base / "Сохранённая").string()}}.dump());
  // A grant is tied to its kind, which is why the Input grant on the next line does not open that
  // folder for output.
  grant_path(h.grants, PathKind::OutputFolder, (base / "Выбранная").string());
  grant_path(h.grants, PathKind::Input, (base / "elsewhere").string());  // chosen, but not as an output folder
  struct Case {
    std::string given;
    std::optional<std::string> accepted_as;  // nothing: refused
  };
  // Doubles every slash, so "/a/b" becomes "//a//b" and has to be accepted as "/a/b" again.
  const std::string doubled = std::regex_replace(def, std::regex("/"), "//");
  const Case cases[] = {
      {def, def},
      {def + "/", def},
      {doubled, def},
      {def + "//./", def},
      {"  " + def + "\t", std::nullopt},  // blanks belong to the name: another folder
      {(base / "Сохранённая").string() + "/", (base / "Сохранённая").string()},
      {(base / "Выбранная" / "").string(), (base / "Выбранная").string()},
      {(base / "elsewhere").string(), std::nullopt},  // exists, never chosen as an output folder
      {(base / "Документы").string(), std::nullopt},  // the default's parent
      {def + "/..", std::nullopt},
      {"Тальмира", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Calls the check by itself, with no sign-in, lock or engine involved.
    auto r = check_output_dir(h.ctx(), c.given);
    if (c.accepted_as) {
      // Ends the whole test on a refusal, so value() is not read from an error.
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), *c.accepted_as);
      EXPECT_TRUE(fs::is_directory(*c.accepted_as));  // created with its parents
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::NotAllowed);
      EXPECT_EQ(r.error().code, "PATH_NOT_ALLOWED");
      EXPECT_EQ(r.error().message, path_not_allowed().message);
    }
  }
  // Letter case is part of the name here: another case is another folder.
  std::string upper = def;
  // Takes the last occurrence, since the temporary path before it could hold the same name.
  // Lengths are in bytes, as std::string counts them.
  upper.replace(upper.rfind("Тальмира"), std::string("Тальмира").size(), "ТАЛЬМИРА");
  EXPECT_FALSE(check_output_dir(h.ctx(), upper).ok());

  // A folder that cannot be created: a file stands where a parent should be.
  testing::write_file(base / "blocker", "x");
  // The grant gets the path past the permission check, so the failure comes from creating the
  // folder and is IO_ERROR, not PATH_NOT_ALLOWED.
  grant_path(h.grants, PathKind::OutputFolder, (base / "blocker" / "out").string());
  auto blocked = check_output_dir(h.ctx(), (base / "blocker" / "out").string());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind, ErrorKind::Internal);
  EXPECT_EQ(blocked.error().code, "IO_ERROR");
  // Compares just the start of the message; the reason that follows it is left open.
  EXPECT_EQ(blocked.error().message.rfind("Не удалось создать папку для обновлённых файлов: ", 0), 0u)
      << blocked.error().message;
}

// Follows one good run through everything it leaves behind: requests, stages, folders, reply,
// entry, grants and history.
TEST(Generation, SuccessfulRunGrantsRecordsAndAnswers) {
  CommandHarness h(kPlan + "on output.generate write_run R1\n");
  h.ready_user();
  const fs::path out = h.default_out;  // does not exist yet
  // The trailing slashes must be gone by the time the engine is asked: its output_dir below is
  // compared with the plain path.
  auto r = run_generation(h.ctx(), "sess-1", out.string() + "//", "full");
  ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;

  // The engine's requests, in order.
  auto lines = h.received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "plan.get");
  EXPECT_EQ(lines[0]["params"], json({{"session_id", "sess-1"}, {"mode", "full"}}));
  EXPECT_EQ(lines[1]["method"], "output.generate");
  // The hash "h1" comes from the plan reply, which ties the generation to the plan that was read
  // just before.
  EXPECT_EQ(lines[1]["params"],
            json({{"session_id", "sess-1"}, {"output_dir", out.string()}, {"plan_hash", "h1"}, {"mode", "full"}}));
  EXPECT_EQ(stages(*h.app), (std::vector<std::string>{"plan", "generate", "complete"}));
  // The engine's progress of the core's own requests reached the page too.
  EXPECT_EQ(h.engine.app().count("engine://progress"), 2u);

  const fs::path run = out / "Пересчёт R1";
  EXPECT_TRUE(fs::is_directory(run));
  // Files are first written under the dotted partial name; after a success just the final name may
  // remain.
  EXPECT_FALSE(fs::exists(out / ".Пересчёт R1.partial"));
  // The result names the folder of this run, one level below the folder the caller gave.
  EXPECT_EQ(r->result["output_dir"], run.string());
  EXPECT_EQ(r->result["plan_hash"], "h1");  // the reply unchanged, members the core does not read too

  const HistoryEntry& e = r->entry;
  // The form of a random UUID: the third group starts with the version digit 4, the fourth with 8,
  // 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(e.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << e.id;
  EXPECT_TRUE(std::regex_match(e.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << e.created_at;
  EXPECT_EQ(e.output_dir, run.string());
  EXPECT_EQ(e.report_path, (run / "Отчёт.xlsx").string());
  // 12.5 has an exact binary form, so comparing doubles with EQ holds here.
  EXPECT_EQ(e.threshold_pct, 12.5);
  // The counters are positional: materials_total is the first, cells_changed the fifth and
  // unit_questions the seventh. This run reports 3 materials and 12 changed cells.
  EXPECT_EQ(e.stats, (AnalysisStats{3, 0, 0, 0, 12, 0, 0}));
  // The file without a source is granted but left out of the entry.
  EXPECT_EQ(e.files, (std::vector<HistoryFile>{{"/in/a.xlsx", (run / "a.xlsx").string()}}));
  // Grants cover the run's folder, the report and each output file, so the page can open them
  // later, including extra.xlsx, which the entry does not list.
  for (const fs::path& p : {run, run / "Отчёт.xlsx", run / "a.xlsx", run / "extra.xlsx"})
    EXPECT_TRUE(is_path_allowed(h.grants, PathKind::Generated, p.string())) << p;

  // Reads the history back from storage, which proves that the entry returned to the caller is the
  // one that was saved.
  auto history = read_history(h.storage);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front(), e);
  EXPECT_EQ(h.jobs.generation_lock.available(), 1);
}

// The engine echoes the params of output.generate as its result, so the plan hash and the output
// folder in the reply are the values the core sent.
TEST(Generation, CommandReplyCarriesResultAndEntry) {
  CommandHarness h(kPlan + "on output.generate params\n");
  h.ready_user();
  auto reply = generate_outputs(h.ctx(), "s", h.default_out.string(), "full");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  // Member order is part of the reply. An object sorted by key would put history_entry before
  // result, so this fails if the ordered JSON type is lost on the way.
  auto it = reply->begin();
  EXPECT_EQ(it.key(), "result");
  EXPECT_EQ((++it).key(), "history_entry");
  EXPECT_EQ(reply.value()["result"]["plan_hash"], "h1");
  // The engine answered its params back: no report, no stats, no files.
  EXPECT_EQ(reply.value()["history_entry"]["output_dir"], h.default_out.string());
  EXPECT_EQ(reply.value()["history_entry"]["report_path"], "");
  EXPECT_EQ(reply.value()["history_entry"]["stats"]["materials_total"], 0);
  EXPECT_EQ(reply.value()["history_entry"]["files"], nlohmann::ordered_json::array());
}

// The order of preference is the plan's number, the value remembered for the session, the stored
// settings, and last the default of 5.0. A threshold given as the string "8" counts as absent, so
// that row falls back to the session's 7.5.
TEST(Generation, ThresholdFallsBackToTheSessionThenTheSettings) {
  struct Case {
    const char* name;
    std::string plan;
    // Remembered for session s-7 before the run; nothing means that the session has no threshold.
    std::optional<double> session;
    // Text of settings.json; nothing means that the file is not written.
    std::optional<std::string> settings;
    double expected;
  };
  const Case cases[] = {
      {"plan", kPlan, 7.5, std::nullopt, 12.5},
      {"session", kPlanWithoutThreshold, 7.5, std::nullopt, 7.5},
      {"default settings", kPlanWithoutThreshold, std::nullopt, std::nullopt, 5.0},
      {"stored settings", kPlanWithoutThreshold, std::nullopt, R"({"threshold_pct": 9})", 9.0},
      {"integer in the plan",
       R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h","threshold_pct":8}})"
       "\n",
       7.5, std::nullopt, 8.0},
      {"plan threshold not a number",
       R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":{"plan_hash":"h","threshold_pct":"8"}})"
       "\n",
       7.5, std::nullopt, 7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h(c.plan + "on output.generate params\n");
    h.ready_user();
    if (c.settings) testing::write_file(h.data.path() / "settings.json", *c.settings);
    if (c.session) remember_threshold(h.jobs, "s-7", *c.session);
    // A value under another session must not leak in: no row expects 1.0.
    remember_threshold(h.jobs, "other", 1.0);
    auto r = run_generation(h.ctx(), "s-7", h.default_out.string(), "full");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->entry.threshold_pct, c.expected);
    if (c.session) {
      EXPECT_EQ(session_threshold(h.jobs, "s-7"), c.session);  // left in place
    }
  }
}

// An empty, numeric or missing hash, and a result that is no object, all give the same internal
// error. The run stops after the "plan" stage, so output.generate is not asked.
TEST(Generation, BadPlanEndsTheRun) {
  for (const char* result : {R"({"plan_hash":""})", R"({"plan_hash":7})", R"({"hash":"h"})", R"("h1")", "null"}) {
    SCOPED_TRACE(result);
    // The envelope says ok, so the failure comes from the contents of the result and not from an
    // engine error.
    CommandHarness h(std::string(R"(on plan.get reply {"v":1,"id":"$ID","ok":true,"result":)") + result + "}\n");
    h.ready_user();
    auto r = run_generation(h.ctx(), "s", h.default_out.string(), "full");
    expect_error(r, ErrorKind::Internal, "INTERNAL", "Модуль обработки вернул некорректный план пересчёта.");
    EXPECT_EQ(stages(*h.app), std::vector<std::string>{"plan"});
    EXPECT_EQ(h.received_params("output.generate").size(), 0u);
    EXPECT_EQ(h.jobs.generation_lock.available(), 1);
  }
  // An engine error of the plan passes through unchanged.
  CommandHarness h(R"(on plan.get reply {"v":1,"id":"$ID","ok":false,"error":{"code":"UNRESOLVED_ITEMS","message":"Есть вопросы."}})"
                   "\n");
  h.ready_user();
  // In contrast to the cases above, the kind is Engine and both code and message are the engine's
  // own.
  auto r = run_generation(h.ctx(), "s", h.default_out.string(), "full");
  expect_error(r, ErrorKind::Engine, "UNRESOLVED_ITEMS", "Есть вопросы.");
}

// The earlier run's folder has the same dotted, .partial form as the one of this run. A clean-up
// going by that form alone would delete both, so the file inside the old folder is checked as
// well.
TEST(Generation, FailedWriteRemovesOnlyTheUnfinishedFolderOfTheRun) {
  CommandHarness h(kPlan + "on output.generate fail_run R2 VERIFICATION_FAILED\n");
  h.ready_user();
  const fs::path out = h.default_out;
  fs::create_directories(out / ".Пересчёт old.partial");  // left by an earlier run
  testing::write_file(out / ".Пересчёт old.partial" / "x.xlsx", "x");
  fs::create_directories(out / "Пересчёт done");
  auto r = run_generation(h.ctx(), "s", out.string(), "full");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Engine);
  EXPECT_EQ(r.error().code, "VERIFICATION_FAILED");
  // The engine's details have to survive, since they carry the list of failures.
  ASSERT_TRUE(r.error().details);
  EXPECT_TRUE(r.error().details->count("failures"));
  EXPECT_FALSE(fs::exists(out / ".Пересчёт R2.partial"));
  EXPECT_TRUE(fs::exists(out / ".Пересчёт old.partial" / "x.xlsx"));
  EXPECT_TRUE(fs::is_directory(out / "Пересчёт done"));
  EXPECT_EQ(stages(*h.app), (std::vector<std::string>{"plan", "generate"}));
  // A failed run adds no entry; here the history file is not even created.
  EXPECT_FALSE(fs::exists(h.data.path() / "history.json"));
  EXPECT_EQ(h.jobs.generation_lock.available(), 1);
}

// Holds the first run inside output.generate, so the second meets a taken lock for certain and not
// by luck of timing. The first run is then made to fail, and a third proves that the failure gave
// the lock back.
TEST(Generation, SecondRunIsRefusedAtOnceAndTheNextRunsAfterAFailure) {
  CommandHarness h(kPlan +
                   "on output.generate hold_signal\n"
                   "on test.fail release_fail ENGINE_BUSY\n"
                   "on test.release release\n");
  h.ready_user();
  // Declared after the harness and so destroyed before it: the work and its leave hook refer to h,
  // which has to be alive still.
  testing::JoinedWork work;
  // If an ASSERT leaves the test early, a run may still be held in the engine; the shutdown is
  // there to end it.
  work.on_leave([&] { h.engine.shutdown(); });
  auto start = [&](const std::string& session) {
    // The session is captured by value because the parameter of start is gone once start returns,
    // while the work may still be running.
    return work.task<Result<GenerationOutcome>>(
        [&, session] { return run_generation(h.ctx(), session, h.default_out.string(), "full"); });
  };
  auto first = start("first");
  // Without this wait the second run could reach the lock before the first does.
  ASSERT_TRUE(h.engine.app().wait_for("engine://progress", 1, testing::soon()));  // output.generate is held

  auto t0 = runtime::Clock::now();
  auto second = run_generation(h.ctx(), "second", h.default_out.string(), "full");
  EXPECT_LT(runtime::Clock::now() - t0, std::chrono::seconds(10));  // not the held run's lock, held for good
  expect_error(second, ErrorKind::Validation, "INVALID_INPUT", "Файлы уже формируются. Дождитесь окончания.");

  // This request is answered while output.generate is still pending, so the engine connection
  // carries several requests at once.
  ASSERT_TRUE(sidecar_request(h.engine.engine(), "test.fail", json::object()).ok());
  // The wait is bounded so that a stuck run fails the test instead of hanging it. There are two
  // results to check: ok() of got says that something arrived, and the value inside is the run's
  // own outcome.
  auto got = first.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got.value->ok());
  EXPECT_EQ(got.value->error().code, "ENGINE_BUSY");
  EXPECT_EQ(h.jobs.generation_lock.available(), 1);

  auto third = start("third");
  // The count runs on over the whole test: one event from the first held run and one from the
  // third make 2.
  ASSERT_TRUE(h.engine.app().wait_for("engine://progress", 2, testing::soon()));
  ASSERT_TRUE(sidecar_request(h.engine.engine(), "test.release", json::object()).ok());
  auto done = third.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done.value->ok());
  // One request from the first run and one from the third.
  EXPECT_EQ(h.received_params("plan.get").size(), 2u);  // the refused run asked nothing
}

// With a run held, each later call breaks one more condition, yet the answer stays "busy". With a
// free lock, the same calls would be refused for the folder, the connection or the sign-in.
TEST(Generation, WhileARunHoldsTheLockOnlyModeAndIdAreLookedAtFirst) {
  CommandHarness h(kPlan + "on output.generate hold_signal\non test.release release\n");
  h.ready_user();
  const std::string out = h.default_out.string();
  testing::JoinedWork work;
  work.on_leave([&] { h.engine.shutdown(); });
  // Capturing h and out by reference is fine, since both are declared before work and outlive it.
  auto first = work.task<Result<GenerationOutcome>>([&] { return run_generation(h.ctx(), "first", out, "full"); });
  ASSERT_TRUE(h.engine.app().wait_for("engine://progress", 1, testing::soon()));

  const std::string busy = "Файлы уже формируются. Дождитесь окончания.";
  // The mode and the session id come before the lock.
  expect_error(run_generation(h.ctx(), "s", out, "Full"), ErrorKind::Validation, "INVALID_INPUT",
               "Неизвестный режим пересчёта.");
  expect_error(run_generation(h.ctx(), "a b", out, "full"), ErrorKind::Validation, "INVALID_INPUT",
               "Некорректный идентификатор пересчёта.");
  // Everything after it answers the busy lock: the sign-in, the service, the folder.
  expect_error(run_generation(h.ctx(), "s", (h.data.path() / "never-chosen").string(), "full"),
               ErrorKind::Validation, "INVALID_INPUT", busy);
  // The offline and signed-out states add up from here on, so the last call has both against it
  // and still hears about the lock.
  h.net.online.store(false);
  h.service.script("GET", "/healthz", testing::ScriptedReply::json(503, "{}"));
  expect_error(run_generation(h.ctx(), "s", out, "full"), ErrorKind::Validation, "INVALID_INPUT", busy);
  h.auth.seed_signed_in(false);
  expect_error(run_generation(h.ctx(), "s", out, "full"), ErrorKind::Validation, "INVALID_INPUT", busy);
  // The probe was scripted but not used: a refused run makes no network call.
  EXPECT_EQ(h.service.count("/healthz"), 0u);
  EXPECT_EQ(h.received_params("plan.get").size(), 1u);

  // The held run passed its sign-in and connection checks before they were changed, so it still
  // finishes well.
  ASSERT_TRUE(sidecar_request(h.engine.engine(), "test.release", json::object()).ok());
  auto got = first.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value->ok());
  EXPECT_EQ(h.jobs.generation_lock.available(), 1);
}

// Stage events are for display, so a refused one must neither stop the run nor keep it out of the
// history.
TEST(Generation, StageTheShellRefusesIsOnlyLogged) {
  CommandHarness h(kPlan + "on output.generate write_run R3\n");
  h.ready_user();
  h.app->refuse("generate://stage");
  log::Capture cap;
  auto r = run_generation(h.ctx(), "s", h.default_out.string(), "full");
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::size_t warned = 0;
  for (const auto& rec : cap.records())
    if (rec.text.rfind("failed to emit generate://stage: ", 0) == 0) {
      ++warned;
      EXPECT_EQ(rec.target, "talmira_lib::util");
      EXPECT_EQ(rec.level, spdlog::level::warn);
    }
  // One warning for each of the stages plan, generate and complete: a refusal does not stop later
  // attempts.
  EXPECT_EQ(warned, 3u);
  auto history = read_history(h.storage);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 1u);
}

// Fills the history to its limit of 200, so one more run has to push out exactly one entry.
TEST(Generation, HistoryKeepsTwoHundredNewestFirst) {
  CommandHarness h(kPlan + "on output.generate params\n");
  h.ready_user();
  std::vector<HistoryEntry> old;
  for (int i = 0; i < 200; ++i) {
    HistoryEntry e;
    // Pads the number to twelve digits, so 7 gives 000000000007 and the id keeps the form of a
    // UUID.
    e.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    // All old entries share one time, so their order can come only from their position in the
    // file.
    e.created_at = "2026-01-01T00:00:00Z";
    e.threshold_pct = 5;
    old.push_back(e);
  }
  testing::write_file(h.data.path() / "history.json", history_file_text(old).value());
  auto r = run_generation(h.ctx(), "s", h.default_out.string(), "full");
  ASSERT_TRUE(r.ok());
  auto history = read_history(h.storage);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 200u);
  EXPECT_EQ(history->front().id, r->entry.id);
  // Everything moves down by one: old[0] is now at index 1 and old[198] at index 199, while
  // old[199] has dropped out.
  EXPECT_EQ((*history)[1].id, old[0].id);
  EXPECT_EQ(history->back().id, old[198].id);  // the oldest is gone
}

// By the time the history is saved the files are already generated, so a failed save is logged and
// the run still succeeds.
TEST(Generation, HistoryThatCannotBeWrittenStillAnswers) {
  CommandHarness h(kPlan + "on output.generate params\n");
  h.ready_user();
  // Every rename onto the history fails.
  FileOps failing = FileOps::system();
  // Reports an I/O error without touching the disk.
  failing.rename = [](const fs::path&, const fs::path&) { return EIO; };
  // Pauses between attempts take no time, which keeps the test fast.
  failing.sleep = [](std::chrono::milliseconds) {};
  // The failing operations belong to this storage, so the context is put together by hand around
  // it; the other parts are the harness's own.
  Storage storage(h.data.path(), failing);
  ServiceContext sctx{ApiContext{h.api, h.net, *h.app}, h.auth, storage};
  EngineCommandContext ctx{sctx, &h.engine.engine(), h.jobs, h.grants, h.default_out};
  log::Capture cap;
  auto r = run_generation(ctx, "s", h.default_out.string(), "full");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->entry.threshold_pct, 12.5);
  bool logged = false;
  for (const auto& rec : cap.records())
    if (rec.text.rfind("cannot save history: ", 0) == 0) {
      logged = true;
      EXPECT_EQ(rec.target, "talmira_lib::generate");
      // Logged as an error, whereas a refused stage event is just a warning.
      EXPECT_EQ(rec.level, spdlog::level::err);
    }
  EXPECT_TRUE(logged);
  EXPECT_EQ(stages(*h.app), (std::vector<std::string>{"plan", "generate", "complete"}));
}

// A usual JSON parse keeps the last of two equal names, so the first case would quietly give
// materials_total 4. The expected result is all zeros instead, even if the repeated values agree
// or the repeated name is unknown. The rule covers the top-level stats object alone.
TEST(Generation, CountersGivenTwiceInTheEnginesReplyAreAllZero) {
  struct Case {
    const char* name;
    std::string result;
    AnalysisStats want;
  };
  const Case cases[] = {
      {"a counter twice", R"({"stats":{"materials_total":3,"cells_changed":1,"materials_total":4}})", AnalysisStats{}},
      {"the same value twice", R"({"stats":{"unit_questions":2,"unit_questions":2}})", AnalysisStats{}},
      {"an unknown member twice", R"({"stats":{"materials_total":3,"x":1,"x":2}})", AnalysisStats{}},
      // Elsewhere in the reply a repetition leaves the counters alone.
      {"twice beside the counters", R"({"note":1,"note":2,"stats":{"materials_total":3}})",
       AnalysisStats{3, 0, 0, 0, 0, 0, 0}},
      {"twice in a file", R"({"files":[{"source":"/a","source":"/b","output":"/o"}],"stats":{"cells_changed":5}})",
       AnalysisStats{0, 0, 0, 0, 5, 0, 0}},
      {"twice in a member named stats deeper", R"({"more":{"stats":{"a":1,"a":2}},"stats":[1,2]})",
       AnalysisStats{1, 2, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is pasted in as text; building it as a JSON value would drop the repetition
    // before the engine could send it.
    CommandHarness h(kPlan + R"(on output.generate reply {"v":1,"id":"$ID","ok":true,"result":)" + c.result + "}\n");
    h.ready_user();
    auto r = run_generation(h.ctx(), "s", h.default_out.string(), "full");
    ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
    EXPECT_EQ(r->entry.stats, c.want);
    auto history = read_history(h.storage);
    ASSERT_TRUE(history);
    // The stored entry has to agree with the returned one.
    EXPECT_EQ(history->front().stats, c.want);
  }
}

// One bad counter voids the whole set, while a missing one is simply 0.
TEST(Generation, ReplyReaders) {
  // The reader takes a pointer, and null stands for a reply without stats.
  auto stats = [](const char* text) {
    json j = json::parse(text);
    return read_run_stats(&j);
  };
  EXPECT_EQ(read_run_stats(nullptr), AnalysisStats{});
  EXPECT_EQ(stats(R"({"materials_total": 3})"), (AnalysisStats{3, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stats(R"({"materials_total": -1})"), AnalysisStats{});
  EXPECT_EQ(stats(R"({"materials_total": 3, "cells_changed": 1.5})"), AnalysisStats{});
  // 2.0 and 1e2 are whole numbers in value, but the parser stores them as floating point, and
  // those are refused.
  EXPECT_EQ(stats(R"({"materials_total": 3, "cells_changed": 2.0})"), AnalysisStats{});
  EXPECT_EQ(stats(R"({"materials_total": 3, "cells_changed": 1e2})"), AnalysisStats{});
  EXPECT_EQ(stats(R"({"materials_total": "3"})"), AnalysisStats{});
  EXPECT_EQ(stats(R"({"materials_total": null})"), AnalysisStats{});
  // The largest unsigned 64-bit value has to pass without loss; the negative number is ignored
  // because its name is unknown.
  EXPECT_EQ(stats(R"({"unit_questions": 18446744073709551615, "other": -4})"),
            (AnalysisStats{0, 0, 0, 0, 0, 0, 18446744073709551615ull}));
  // An array fills the counters by position. A shorter one leaves the rest at 0, but eight
  // elements are too many for seven counters and void the set.
  EXPECT_EQ(stats("[1, 2, 3, 4, 5, 6, 7]"), (AnalysisStats{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(stats("[1, 2]"), (AnalysisStats{1, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stats("[1, 2, 3, 4, 5, 6, 7, 8]"), AnalysisStats{});
  EXPECT_EQ(stats("[1, -2]"), AnalysisStats{});
  EXPECT_EQ(stats("5"), AnalysisStats{});
  EXPECT_EQ(stats(R"("x")"), AnalysisStats{});

  // Both members have to be strings; without a usable source there is no history file, which is
  // how extra.xlsx stays out of the entry above.
  EXPECT_EQ(read_output_files(json{{"source", "/a"}, {"output", "/b"}}), (HistoryFile{"/a", "/b"}));
  EXPECT_EQ(read_output_files(json{{"output", "/b"}}), std::nullopt);
  EXPECT_EQ(read_output_files(json{{"source", 1}, {"output", "/b"}}), std::nullopt);
  EXPECT_EQ(read_output_files(json("/b")), std::nullopt);
}

TEST(Generation, UtcTimesInWholeSeconds) {
  EXPECT_EQ(utc_iso_from_unix(0), "1970-01-01T00:00:00Z");
  // Times before 1970 are held at the epoch.
  EXPECT_EQ(utc_iso_from_unix(-86400), "1970-01-01T00:00:00Z");
  // Month, day, hour, minute and second are all single digits here, which shows the padding with
  // zeros.
  EXPECT_EQ(utc_iso_from_unix(1772694489), "2026-03-05T07:08:09Z");
  // 2000 is a leap year because 400 divides it. 2100 is not, so the two times below, one second
  // apart, step from 28 February to 1 March.
  EXPECT_EQ(utc_iso_from_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_iso_from_unix(4107542399), "2100-02-28T23:59:59Z");
  EXPECT_EQ(utc_iso_from_unix(4107542400), "2100-03-01T00:00:00Z");
  // The last second whose year still has four digits.
  EXPECT_EQ(utc_iso_from_unix(253402300799), "9999-12-31T23:59:59Z");
  std::string now = utc_now_iso();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
}

}  // namespace
}  // namespace talmira
