/*
 * Runs memory_sync against the fake engine and a scripted service and checks what each side
 * received. A sync takes the dirty records from the engine with memory.export, uploads them with a
 * POST to /v1/memory, and marks them clean up to the export's cursor. It also downloads with a GET
 * that carries the stored cursor as "since", hands the new records to memory.import, and saves the
 * service's cursor in sync_state.json. The upload precedes the download, so a device gets its own
 * records back in the same sync. The tests share no state: each builds a SyncHarness of its own,
 * and the table test builds one per case.
 */
#include "engine/memory_sync.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "command_harness.h"
#include "runtime/task.h"
#include "fixtures/memory_routes.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;
using testing::ScriptedReply;

// The memory methods of a working engine, with these dirty records.
std::string memory_engine(const std::string& dirty = "[]", const std::string& extra = "") {
  // `extra` goes last so that a rule in it for a method already named here takes effect instead of
  // the default: the table below replaces memory.export and memory.import this way.
  return "memory_dirty " + dirty +
         "\non memory.export mem_export\non memory.mark_clean mem_mark_clean\non memory.import mem_import\n" + extra;
}

// `result` is pasted in as raw text, not built through the JSON library, so 1.0 and 1e0 reach the
// parser exactly as written. "$ID" stays for the fake engine to fill in, which ties the reply to
// the waiting request.
std::string reply_rule(const std::string& method, const std::string& result) {
  return "on " + method + R"( reply {"v":1,"id":"$ID","ok":true,"result":)" + result + "}\n";
}

// The base class is built first, so `service` exists when the memory routes attach to it, and the
// routes are gone before the service is destroyed.
struct SyncHarness : CommandHarness {
  explicit SyncHarness(const std::string& scenario) : CommandHarness(scenario), memory(service) { ready_user(); }
  testing::MemoryRoutes memory;
  fs::path state_file() const { return data.path() / "sync_state.json"; }
  // Uploads and downloads share one path, so the method tells them apart.
  std::vector<testing::LoggedRequest> downloads() const {
    std::vector<testing::LoggedRequest> out;
    for (const auto& r : service.requests_to("/v1/memory"))
      if (r.method == "GET") out.push_back(r);
    return out;
  }
  // Counts the uploads that the memory routes took. A POST answered by a scripted reply is not
  // among them, which the failed upload test relies on.
  std::size_t uploads() const { return memory.uploads().size(); }
};

// An absent parameter gives nullopt, which keeps it distinct from a "since" that was sent empty.
std::optional<std::string> since(const testing::LoggedRequest& r) {
  auto it = r.params.find("since");
  if (it == r.params.end()) return std::nullopt;
  return it->second;
}

// One record is on the service beforehand and two are dirty here. The two go up first, so the
// download brings 1 + 2 = 3 records and the cursor "c3".
TEST(MemorySync, BothWaysWithTheStoredCursor) {
  SyncHarness h(memory_engine(R"([{"kind":"alias","a":"Шприц 5мл","b":"Шприц 5 мл"},{"kind":"unit","k":2}])"));
  h.memory.seed({json{{"kind", "alias"}, {"from", "другое устройство"}}});
  log::Capture cap;
  auto r = memory_sync(h.ctx());
  ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
  EXPECT_EQ(memory_sync_result_json(r.value()).dump(), R"({"imported":3,"exported":2,"cursor":"c3"})");

  // Uploaded unchanged and in order, marked clean up to the export's cursor.
  ASSERT_EQ(h.uploads(), 1u);
  EXPECT_EQ(h.memory.uploads()[0][0]["a"], "Шприц 5мл");
  EXPECT_EQ(h.received_params("memory.export"), std::vector<json>{json({{"dirty_only", true}})});
  // "e1" is the cursor the export returned. Marking only up to it leaves records changed after the
  // export dirty.
  EXPECT_EQ(h.received_params("memory.mark_clean"), std::vector<json>{json({{"until", "e1"}})});
  auto imports = h.received_params("memory.import");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_EQ(imports[0]["records"].size(), 3u);
  // The seeded record comes first in the import because the service held it before the upload.
  EXPECT_EQ(imports[0]["records"][0]["from"], "другое устройство");
  // Both service requests carried the access token.
  for (const auto& req : h.service.requests_to("/v1/memory")) EXPECT_TRUE(req.bearer());
  ASSERT_EQ(h.downloads().size(), 1u);
  EXPECT_EQ(since(h.downloads()[0]), std::nullopt);  // no state file yet
  // An exact comparison: two spaces of indent and no line feed at the end.
  EXPECT_EQ(testing::read_file(h.state_file()), "{\n  \"server_cursor\": \"c3\"\n}");
  EXPECT_TRUE(cap.contains("memory sync: exported 2, imported 3"));

  // The next one: nothing dirty, nothing new; the stored cursor is sent.
  auto again = memory_sync(h.ctx());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(memory_sync_result_json(again.value()).dump(), R"({"imported":0,"exported":0,"cursor":"c3"})");
  EXPECT_EQ(h.uploads(), 1u);
  // The harness counts over both syncs, so an unchanged 1 means that the second sync made no such
  // call.
  EXPECT_EQ(h.received_params("memory.mark_clean").size(), 1u);
  EXPECT_EQ(h.received_params("memory.import").size(), 1u);
  EXPECT_EQ(since(h.downloads().back()), "c3");
}

// Covers missing, null and malformed parts of each reply. Null or missing records count as none,
// but records of another type end the sync with INTERNAL.
TEST(MemorySync, EdgeCases) {
  struct Case {
    const char* name;
    std::string scenario;
    std::optional<std::string> state_file;  // written before the sync
    std::optional<std::string> download;    // scripted GET body; else the routes answer
    // The first character decides how this is read: "{" means the result's JSON, anything else an
    // error code.
    std::string expected;                   // the result, or the error code
    // Expected calls: POSTs taken by the routes, memory.mark_clean and memory.import.
    std::size_t uploads, marks, imports;
    std::optional<std::string> since_sent;
  };
  // Two rules run through the table. The new cursor is the download's, else the stored one, else
  // null: "k1" gives way to "k2", while "k7" survives a reply without a cursor. The imported count
  // is the engine's only if it is a non-negative integer, else the number of records downloaded:
  // for two records, 1 gives 1, but -1, 1.0, 1e0 and a missing count give 2. An export with no
  // cursor, or an empty one, is uploaded but not marked clean.
  const Case cases[] = {
      {"nothing either way, cursor kept", memory_engine(), R"({"server_cursor": "k7"})", R"({"records": []})",
       R"({"imported":0,"exported":0,"cursor":"k7"})", 0, 0, 0, "k7"},
      {"nothing either way, no cursor", memory_engine(), std::nullopt, R"({"records": null})",
       R"({"imported":0,"exported":0,"cursor":null})", 0, 0, 0, std::nullopt},
      {"export without cursor", memory_engine("[]", reply_rule("memory.export", R"({"records":[{"r":1}]})")), std::nullopt,
       std::nullopt, R"({"imported":1,"exported":1,"cursor":"c1"})", 1, 0, 1, std::nullopt},
      {"export with an empty cursor", memory_engine("[]", reply_rule("memory.export", R"({"records":[{"r":1}],"cursor":""})")),
       std::nullopt, std::nullopt, R"({"imported":1,"exported":1,"cursor":"c1"})", 1, 0, 1, std::nullopt},
      {"export records null", memory_engine("[]", reply_rule("memory.export", R"({"records":null,"cursor":"e9"})")),
       std::nullopt, std::nullopt, R"({"imported":0,"exported":0,"cursor":"c0"})", 0, 0, 0, std::nullopt},
      {"export records not a list", memory_engine("[]", reply_rule("memory.export", R"({"records":{"r":1}})")),
       std::nullopt, std::nullopt, "INTERNAL", 0, 0, 0, std::nullopt},
      {"damaged state file", memory_engine(), "{not json", std::nullopt,
       R"({"imported":0,"exported":0,"cursor":"c0"})", 0, 0, 0, std::nullopt},
      {"other keys and a null cursor", memory_engine(), R"({"server_cursor": null, "x": 1})", std::nullopt,
       R"({"imported":0,"exported":0,"cursor":"c0"})", 0, 0, 0, std::nullopt},
      {"cursor without records", memory_engine(), R"({"server_cursor": "k1"})", R"({"cursor": "k2"})",
       R"({"imported":0,"exported":0,"cursor":"k2"})", 0, 0, 0, "k1"},
      {"download records not a list", memory_engine(), std::nullopt, R"({"records": "r"})", "INTERNAL", 0, 0, 0,
       std::nullopt},
      {"download not an object", memory_engine(), std::nullopt, R"([{"r":1}])",
       R"({"imported":0,"exported":0,"cursor":null})", 0, 0, 0, std::nullopt},
      {"import without a count", memory_engine("[]", reply_rule("memory.import", R"({"ok":true})")), std::nullopt,
       R"({"records": [1, 2], "cursor": "k3"})", R"({"imported":2,"exported":0,"cursor":"k3"})", 0, 0, 1,
       std::nullopt},
      {"import count negative", memory_engine("[]", reply_rule("memory.import", R"({"imported":-1})")), std::nullopt,
       R"({"records": [1, 2]})", R"({"imported":2,"exported":0,"cursor":null})", 0, 0, 1, std::nullopt},
      {"import count with a fraction", memory_engine("[]", reply_rule("memory.import", R"({"imported":1.0})")),
       std::nullopt, R"({"records": [1, 2]})", R"({"imported":2,"exported":0,"cursor":null})", 0, 0, 1, std::nullopt},
      {"import count with an exponent", memory_engine("[]", reply_rule("memory.import", R"({"imported":1e0})")),
       std::nullopt, R"({"records": [1, 2]})", R"({"imported":2,"exported":0,"cursor":null})", 0, 0, 1, std::nullopt},
      {"import count smaller", memory_engine("[]", reply_rule("memory.import", R"({"imported":1})")), std::nullopt,
       R"({"records": [1, 2]})", R"({"imported":1,"exported":0,"cursor":null})", 0, 0, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so that no cursor, record or logged request carries over to the
    // next.
    SyncHarness h(c.scenario);
    // Has to be in place before the sync, which reads the cursor from it.
    if (c.state_file) testing::write_file(h.state_file(), *c.state_file);
    if (c.download) h.service.script("GET", "/v1/memory", ScriptedReply::json(200, *c.download));
    log::Capture cap;
    auto r = memory_sync(h.ctx());
    if (c.expected[0] == '{') {
      ASSERT_TRUE(r.ok()) << r.error().code << " " << r.error().message;
      EXPECT_EQ(memory_sync_result_json(r.value()).dump(), c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.expected);
      EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    }
    EXPECT_EQ(h.uploads(), c.uploads);
    EXPECT_EQ(h.received_params("memory.mark_clean").size(), c.marks);
    EXPECT_EQ(h.received_params("memory.import").size(), c.imports);
    // A sync that failed at the export has sent no download, so there is no "since" to look at.
    if (!h.downloads().empty()) {
      EXPECT_EQ(since(h.downloads()[0]), c.since_sent);
    }
    // An empty optional compares unequal to a string, so this block runs for the damaged file
    // alone. The sync goes on as if there were no cursor, and the file's bytes are kept under
    // another name.
    if (c.state_file == std::string("{not json")) {
      EXPECT_TRUE(fs::exists(h.data.path() / "sync_state.json.corrupt"));
      EXPECT_EQ(testing::read_file(h.data.path() / "sync_state.json.corrupt"), "{not json");
      bool warned = false;
      for (const auto& rec : cap.records())
        if (rec.text.rfind("sync_state.json is corrupt (", 0) == 0) {
          warned = true;
          EXPECT_EQ(rec.target, "talmira_lib::storage");
          EXPECT_EQ(rec.level, spdlog::level::warn);
          // The text between the brackets is the parser's own, so only what stands before and
          // after it is checked.
          EXPECT_NE(rec.text.find("); moving it aside"), std::string::npos) << rec.text;
        }
      EXPECT_TRUE(warned);
    }
  }
}

TEST(MemorySync, ErrorMessagesOfBadRecords) {
  SyncHarness h(memory_engine("[]", reply_rule("memory.export", R"({"records":"x"})")));
  auto r = memory_sync(h.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Модуль обработки вернул некорректные данные памяти.");
  // The bad export ends the sync before anything is asked of the service.
  EXPECT_TRUE(h.downloads().empty());

  SyncHarness d(memory_engine());
  // The reply carries a usable cursor along with its bad records. Saving that cursor would skip
  // the records for good, so the sync must fail before it writes the state.
  d.service.script("GET", "/v1/memory", ScriptedReply::json(200, R"({"records": 5, "cursor": "k"})"));
  auto bad = memory_sync(d.ctx());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
  EXPECT_FALSE(fs::exists(d.state_file()));  // the old cursor stays
}

TEST(MemorySync, SignedOutAndOfflineAskNothing) {
  SyncHarness h(memory_engine(R"([{"r":1}])"));
  h.auth.seed_signed_in(false);
  auto r = memory_sync(h.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
  // Not even the export ran: the sign-in check comes before the engine and the service are asked.
  EXPECT_TRUE(h.received().empty());
  EXPECT_TRUE(h.service.requests().empty());

  // Signed in again, so that the second failure can come from the connection alone.
  h.auth.seed_signed_in(true);
  h.net.online.store(false);
  h.service.script("GET", "/healthz", ScriptedReply::json(503, "{}"));
  auto off = memory_sync(h.ctx());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().kind, ErrorKind::Network);
  EXPECT_EQ(off.error().code, "OFFLINE");
  EXPECT_TRUE(h.received().empty());
  // Counts the memory path alone, since the check for a connection may itself ask /healthz.
  EXPECT_EQ(h.service.count("/v1/memory"), 0u);
}

TEST(MemorySync, FailedUploadLeavesTheRecordsDirty) {
  SyncHarness h(memory_engine(R"([{"r":1}])"));
  // The scripted reply serves one request; the next POST reaches the memory routes.
  h.service.script("POST", "/v1/memory", ScriptedReply::json(500, R"({"error":{"code":"DB_DOWN","message":"Сбой."}})"));
  auto r = memory_sync(h.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Http);
  EXPECT_EQ(r.error().code, "DB_DOWN");
  EXPECT_EQ(r.error().status, 500);
  // Marking after a failed upload would lose the record, because the next export asks for dirty
  // records only.
  EXPECT_TRUE(h.received_params("memory.mark_clean").empty());
  // They go up next time.
  auto again = memory_sync(h.ctx());
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->exported, 1u);
  EXPECT_EQ(h.uploads(), 1u);
  EXPECT_EQ(h.received_params("memory.mark_clean").size(), 1u);
}

TEST(MemorySync, StateThatCannotBeWrittenFailsTheSync) {
  SyncHarness h(memory_engine());
  // A file cannot take the place of a folder, so saving the cursor fails whatever rights the test
  // runs with.
  fs::create_directories(h.state_file());  // a folder where the file should be
  auto r = memory_sync(h.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "IO_ERROR");
  // Checks the start of the message alone, as the rest depends on the system's error.
  EXPECT_EQ(r.error().message.rfind("Не удалось сохранить данные программы: ", 0), 0u) << r.error().message;
}

// Two overlapping syncs must run one after the other under memory_sync_lock, with the cursor read
// after the lock is taken. Were it read before, the second would send no "since" and fetch both
// seeded records again.
TEST(MemorySync, SecondSyncWaitsAndUsesTheFirstOnesCursor) {
  SyncHarness h(memory_engine("[]", "on memory.export hold_signal\non test.release release\n"));
  h.memory.seed({json{{"r", 1}}, json{{"r", 2}}});
  testing::JoinedWork work;
  work.on_leave([&] { h.engine.shutdown(); });  // a held export ends, and the sync with it
  auto start = [&] { return work.task<Result<MemorySyncResult>>([&] { return memory_sync(h.ctx()); }); };
  auto first = start();
  // The held export sends one progress event. Waiting for it proves that the first sync has the
  // lock before the second one starts.
  ASSERT_TRUE(h.engine.app().wait_for("engine://progress", 1, testing::soon()));  // the first one's export is held
  auto second = start();
  auto deadline = testing::soon();
  // Polls until the second sync is queued on the lock; without this, the check that it sent
  // nothing could pass merely because its thread had not run yet.
  while (h.jobs.memory_sync_lock.waiting_for_test() < 1 && runtime::Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h.jobs.memory_sync_lock.waiting_for_test(), 1u);
  EXPECT_EQ(h.received_params("memory.export").size(), 1u);  // the second sent nothing yet

  ASSERT_TRUE(sidecar_request(h.engine.engine(), "test.release", json::object()).ok());
  auto r1 = first.recv_for(std::chrono::seconds(120));  // an upload and a download to come
  ASSERT_TRUE(r1.ok());
  ASSERT_TRUE(r1.value->ok());
  EXPECT_EQ(r1.value->value().cursor, "c2");

  // The second event shows that the second export is held in its turn. A release sent earlier
  // would find nothing to let go, and the export would stay held.
  ASSERT_TRUE(h.engine.app().wait_for("engine://progress", 2, testing::soon()));
  ASSERT_TRUE(sidecar_request(h.engine.engine(), "test.release", json::object()).ok());
  auto r2 = second.recv_for(std::chrono::seconds(120));
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE(r2.value->ok());
  EXPECT_EQ(memory_sync_result_json(r2.value->value()).dump(), R"({"imported":0,"exported":0,"cursor":"c2"})");
  auto downloads = h.downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(since(downloads[0]), std::nullopt);
  // "c2" stands for the two seeded records, so nothing is left to import.
  EXPECT_EQ(since(downloads[1]), "c2");
}

}  // namespace
}  // namespace talmira
