/*
 * Checks how bytes from the engine's standard output become lines, and what each line does to the
 * requests waiting for an answer. The framing tests push chunks through a LineBuffer and compare
 * the items that come out. The line tests build an EngineShared around a recording app, register
 * pending requests by hand and pass single lines to handle_engine_line. They read the outcome from
 * the request's receiver, the recorded events, the captured log and the ready flag. Requests must
 * be added oldest first, because an unreadable line fails the oldest one. The last tests cover
 * standalone helpers for request lines, status text, ids, durations and crash counting.
 */
#include "engine/sidecar_protocol.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/sidecar.h"
#include "support/recording_app.h"

namespace talmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Framing.

struct FramingCase {
  // Becomes part of the generated test's name, so it must be unique and hold just letters, digits
  // and underscores.
  const char* name;
  // Longest line, in bytes without its LF, that still comes through whole. A CR before the LF
  // counts: with a limit of 8, eight characters and a CR make 9 bytes and yield "#9".
  std::uint64_t limit;
  // Each chunk is split by its own call, so a boundary may fall inside a line or between a CR and
  // its LF.
  std::vector<std::string> chunks;
  bool finish;  // end of stream after the chunks
  std::vector<std::string> expected;  // "#N" stands for an overlong marker of N bytes
};

// Runs one case and turns the items into strings that compare easily. A single LineBuffer serves
// all chunks, since it carries the unfinished line from one call to the next.
std::vector<std::string> frame(const FramingCase& c) {
  LineBuffer lb(c.limit);
  std::vector<LineItem> items;
  for (const auto& chunk : c.chunks) split_output_lines(lb, chunk, items);
  // Without this step an unterminated last line stays in the buffer: "ab" then "c\nd" gives only
  // "abc" when finish is false, and "abc", "d" when it is true.
  if (c.finish && lb.has_partial()) finish_partial_line(lb, items);
  std::vector<std::string> out;
  // Appended, not "#" + a temporary: GCC 12 at -O3 takes that operator+
  // for an oversized copy inside libstdc++ (a false warning).
  for (const auto& i : items) out.push_back(i.overlong ? std::string("#").append(std::to_string(i.overflow)) : i.bytes);
  return out;
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, YieldsTheExpectedItems) { EXPECT_EQ(frame(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(
        FramingCase{"two_lines", 100, {"a\nb\n"}, false, {"a", "b"}},
        FramingCase{"crlf_loses_cr", 100, {"a\r\n"}, false, {"a"}},
        FramingCase{"two_crs_keep_one", 100, {"a\r\r\n"}, false, {"a\r"}},
        FramingCase{"inner_cr_is_a_byte", 100, {"a\rb\n"}, false, {"a\rb"}},
        FramingCase{"blank_lines_dropped", 100, {"\n \t \n\r\n\f\n"}, false, {}},
        FramingCase{"leading_space_kept", 100, {"  {}\n"}, false, {"  {}"}},
        FramingCase{"line_across_chunks", 100, {"ab", "c\nd"}, false, {"abc"}},
        FramingCase{"last_line_without_lf", 100, {"ab", "c\nd"}, true, {"abc", "d"}},
        FramingCase{"cr_split_from_lf", 100, {"a\r", "\n"}, false, {"a"}},
        FramingCase{"exactly_limit", 8, {"12345678\n"}, false, {"12345678"}},
        FramingCase{"limit_plus_one", 8, {"123456789\n"}, false, {"#9"}},
        FramingCase{"limit_plus_cr", 8, {"12345678\r\n"}, false, {"#9"}},
        FramingCase{"overlong_across_chunks", 8, {"12345", "6789", "0ab\n"}, false, {"#12"}},
        FramingCase{"overlong_then_valid_in_one_chunk", 8, {"123456789abc\n{\"v\":1}\n"}, false,
                    {"#12", "{\"v\":1}"}},
        FramingCase{"overlong_at_end_of_stream", 4, {"123456"}, true, {"#6"}},
        FramingCase{"exact_limit_across_chunks", 8, {"1234", "5678\n"}, false, {"12345678"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Feeds the limit's worth of bytes plus LF, then one byte more, through the same buffer. The
// second half also shows that a completed line leaves nothing behind that would count towards the
// next one.
TEST(FramingTest, TheRealStdoutLimitHoldsToTheByte) {
  std::string exact(kStdoutLineLimit, 'x');
  exact.push_back('\n');
  LineBuffer lb(kStdoutLineLimit);
  std::vector<LineItem> items;
  // substr clamps its length at the end of the string, so the last piece may be shorter than 65536
  // bytes.
  for (std::size_t off = 0; off < exact.size(); off += 65536)
    split_output_lines(lb, std::string_view(exact).substr(off, 65536), items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].overlong);
  EXPECT_EQ(items[0].bytes.size(), kStdoutLineLimit);

  items.clear();
  // One more byte in front of the LF makes the line limit + 1 long, and overflow must report that
  // whole length, not just the excess.
  exact.insert(exact.begin(), 'y');
  for (std::size_t off = 0; off < exact.size(); off += 65536)
    split_output_lines(lb, std::string_view(exact).substr(off, 65536), items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].overlong);
  EXPECT_EQ(items[0].overflow, kStdoutLineLimit + 1);
}

// ---------------------------------------------------------------------------
// Line handling.

class LineHandlingTest : public ::testing::Test {
 protected:
  // The callback that would supply the engine's command returns an error instead, as these tests
  // only hand over lines and need no process. app_ has a default initialiser, so it already exists
  // when this body uses it.
  LineHandlingTest() {
    auto [shared, inbox] = make_engine_shared(EngineConfig{}, make_event_emitter(app_), [] {
      return Result<EngineProcessCommand, EngineStartError>(EngineStartError{false, "unused"});
    });
    shared_ = std::move(shared);
    inbox_ = std::move(inbox);
  }

  // Registers a request as if it had been sent and returns the end on which its reply arrives.
  // Each call takes the next value of next_seq, so the order of calls fixes which request is the
  // oldest.
  runtime::Receiver<EngineReply> add_pending(const std::string& id) {
    auto [tx, rx] = runtime::oneshot<EngineReply>();
    // The lambda must be mutable: otherwise the captured sender would be const and could not be
    // moved into the map.
    shared_->with_pending([&, tx = std::move(tx)](PendingMap& pending) mutable {
      pending.emplace(id, PendingRequest{std::make_shared<std::atomic<std::uint64_t>>(0), std::move(tx),
                                         shared_->next_seq.fetch_add(1), nullptr, {}, nullptr});
    });
    return std::move(rx);
  }

  // The activity stamp of the pending request `id`.
  std::shared_ptr<std::atomic<std::uint64_t>> activity_of(const std::string& id) {
    // Returns a copy of the shared pointer, so a test can read or set the stamp outside
    // with_pending. The id must be pending, as at() does not add a missing entry.
    return shared_->with_pending([&](PendingMap& pending) { return pending.at(id).activity; });
  }

  // Returns false for a ready event with an unsupported protocol; unreadable lines, unknown ids
  // and unknown events still return true. ready_ is updated by the call.
  bool handle(const std::string& line) { return handle_engine_line(*shared_, line, ready_); }

  // Sums up a receiver in one string: the error code, or a marker in angle brackets for success or
  // for no reply yet. It takes the reply out, so a second call on the same receiver does not see
  // it again.
  static std::string code_of(runtime::Receiver<EngineReply>& rx) {
    auto got = rx.try_recv();
    if (!got.ok()) return "<none>";
    return got.value->ok() ? "<ok>" : got.value->error().code;
  }

  log::Capture capture_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  std::shared_ptr<EngineShared> shared_;
  CommandReceiver inbox_;
  bool ready_ = false;
};

// Several of these lines name "b", yet "a" must fail: an id in a line that cannot be read counts
// for nothing, and the older request takes the error. The lines with a NUL byte pass their length
// explicitly, because a string built from a plain literal would end at that byte.
TEST_F(LineHandlingTest, UnreadableLinesFailTheOldestPendingRequest) {
  const std::vector<std::string> unreadable = {
      "not json",
      "[1,2]",
      R"({"id":"a","ok":true})",                   // no "v"
      R"({"v":1.0,"id":"a","ok":true})",
      R"({"v":"1","id":"a","ok":true})",
      R"({"v":2,"id":"a","ok":true})",
      "{\"v\":1,\"id\":\"a\",\"ok\":true,\"result\":\"\xff\xfe\"}",  // invalid UTF-8
      R"({"v":1,"event":"progress","data":{}})",   // progress without id
      R"({"v":1,"ok":true})",                      // response without id
      R"({"v":1,"id":"a","ok":"yes"})",            // "ok" not a boolean
      std::string("{\"v\":1,\"id\":\"b\",\"ok\":true}\0{}", 29),  // a NUL byte after the object
      std::string("{\"v\":1,\"id\":\"b\",\"ok\":true,\"result\":\"\0\"}", 39),  // and inside a text
      R"({"v":1,"id":"b","ok":true} {"v":1})",     // text after the object
      R"({"v":1,"id":"b","ok":true,"result":[1 2]})",
      R"({"v":1,"id":"b","ok":true,"result":"\ud800"})",  // a lone surrogate
      R"({"v":1,"id":"b","ok":true,"result":1e400})",     // beyond a double
  };
  for (const auto& line : unreadable) {
    SCOPED_TRACE(line);
    auto older = add_pending("a");
    auto newer = add_pending("b");
    // Drops earlier messages, so that one from a previous line of the same length cannot satisfy
    // the check below.
    capture_.clear();
    EXPECT_TRUE(handle(line));
    EXPECT_EQ(code_of(older), "ENGINE_PROTOCOL");
    EXPECT_EQ(code_of(newer), "<none>");
    EXPECT_TRUE(capture_.contains(fmt::format(
        "engine: unreadable stdout line ({} bytes); failing the oldest pending request", line.size())));
    // "b" is still waiting here. Left in place, it would be older than the next round's "a" and
    // would take the failure meant for it.
    shared_->with_pending([](PendingMap& pending) { pending.clear(); });
  }
}

// "[[...[x]...]]" with n arrays.
std::string nested_arrays(std::size_t n, const std::string& inner = "1") {
  return std::string(n, '[') + inner + std::string(n, ']');
}

TEST_F(LineHandlingTest, LinesNestedDeeperThanTheBoundAreUnreadable) {
  // 200,000 levels in error.details once overflowed the stack of the
  // supervisor thread when the details were copied.
  const std::vector<std::string> deep = {
      R"({"v":1,"id":"a","ok":false,"error":{"code":"X","details":{"k":)" + nested_arrays(200000) + "}}}",
      R"({"v":1,"id":"a","ok":true,"result":)" + nested_arrays(200000) + "}",
      R"({"v":1,"id":"a","ok":true,"result":)" + nested_arrays(128) + "}",  // 129 levels with the line
      R"({"v":1,"id":"a","ok":true,"result":)" + std::string(200000, '['),
  };
  for (const auto& line : deep) {
    // Some of these lines run to hundreds of thousands of bytes, so the trace shows only the
    // start.
    SCOPED_TRACE(line.substr(0, 60));
    auto older = add_pending("a");
    auto newer = add_pending("b");
    capture_.clear();
    EXPECT_TRUE(handle(line));
    EXPECT_EQ(code_of(older), "ENGINE_PROTOCOL");
    EXPECT_EQ(code_of(newer), "<none>");
    EXPECT_TRUE(capture_.contains(fmt::format("unreadable stdout line ({} bytes)", line.size())));
    shared_->with_pending([](PendingMap& pending) { pending.clear(); });
  }

  // At the bound the line is read as usual.
  auto rx = add_pending("a");
  // 127 arrays inside the line's own object make 128 levels, one fewer than the case refused
  // above.
  EXPECT_TRUE(handle(R"({"v":1,"id":"a","ok":true,"result":)" + nested_arrays(127) + "}"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok() && got.value->ok());
  EXPECT_TRUE(got.value->value().is_array());
}

TEST_F(LineHandlingTest, NumbersBeyondADoubleAndRepeatedMembersAreReadAsBefore) {
  // Whole numbers beyond 64 bits, which the line's check leaves to the
  // strict reader, still make a readable line; of a member given twice the
  // later one counts.
  auto a = add_pending("a");
  auto b = add_pending("b");
  // The first number is one below the smallest signed 64-bit integer and the second is 2 to the
  // power of 64, so both are compared as doubles; -1 fits and is compared as an integer.
  EXPECT_TRUE(handle(R"({"v":1,"id":"a","ok":true,"result":{"low":-9223372036854775809,"n":18446744073709551616,"m":-1}})"));
  auto ra = a.try_recv();
  ASSERT_TRUE(ra.ok() && ra.value->ok());
  EXPECT_EQ(ra.value->value()["low"], -9223372036854775809.0);
  EXPECT_EQ(ra.value->value()["n"], 18446744073709551616.0);
  EXPECT_EQ(ra.value->value()["m"], -1);
  // The later id, ok and result win, so this completes "b" with success. The rule holds inside the
  // result too, where x ends up as 3.
  EXPECT_TRUE(handle(R"({"v":1,"id":"a","ok":false,"id":"b","ok":true,"result":1,"result":{"x":2,"x":3}})"));
  auto rb = b.try_recv();
  ASSERT_TRUE(rb.ok() && rb.value->ok());
  EXPECT_EQ(rb.value->value(), json({{"x", 3}}));
}

TEST_F(LineHandlingTest, TwoUnreadableLinesFailTheTwoOldestInOrder) {
  auto first = add_pending("1");
  auto second = add_pending("2");
  auto third = add_pending("3");
  handle("garbage");
  EXPECT_EQ(code_of(first), "ENGINE_PROTOCOL");
  EXPECT_EQ(code_of(second), "<none>");
  // The first failure must have taken its request out of the map, or this line would not reach the
  // second one.
  handle("garbage");
  EXPECT_EQ(code_of(second), "ENGINE_PROTOCOL");
  EXPECT_EQ(code_of(third), "<none>");
  auto got = first.try_recv();  // already taken above; the message is the fixed one
  (void)got;
}

TEST_F(LineHandlingTest, UnreadableLineWithNothingPendingOnlyWarns) {
  auto before = shared_->last_output_ms.load();
  EXPECT_TRUE(handle("{oops"));
  EXPECT_TRUE(capture_.contains("engine: unreadable stdout line (5 bytes); no request was waiting"));
  EXPECT_GE(shared_->last_output_ms.load(), before);
}

// Answers arrive in another order than the requests were added, so they are matched by id and not
// by age. A response without a result succeeds with null.
TEST_F(LineHandlingTest, ResponsesCompleteTheirRequest) {
  auto a = add_pending("a");
  auto b = add_pending("b");
  auto c = add_pending("c");
  EXPECT_TRUE(handle(R"({"v":1,"id":"b","ok":true,"result":{"x":[1,2]}})"));
  EXPECT_TRUE(handle(R"({"v":1,"id":"a","ok":true})"));
  EXPECT_TRUE(handle(R"({"v":1,"id":"c","event":5,"ok":true,"result":7})"));  // non-string event: a response
  auto rb = b.try_recv();
  ASSERT_TRUE(rb.ok() && rb.value->ok());
  EXPECT_EQ(rb.value->value(), json({{"x", {1, 2}}}));
  auto ra = a.try_recv();
  ASSERT_TRUE(ra.ok() && ra.value->ok());
  EXPECT_TRUE(ra.value->value().is_null());
  auto rc = c.try_recv();
  ASSERT_TRUE(rc.ok() && rc.value->ok());
  EXPECT_EQ(rc.value->value(), 7);

  // Debug output is switched on for this one line, since an answer to an unknown id is no warning,
  // and switched back before the check.
  log::set_level(spdlog::level::debug);
  EXPECT_TRUE(handle(R"({"v":1,"id":"zzz","ok":true})"));
  log::set_level(spdlog::level::info);
  EXPECT_TRUE(capture_.contains("engine: response for unknown request id"));
}

// One error as the engine sends it, and the AppError that the waiting request must receive.
struct ErrorCase {
  const char* error_json;  // the "error" member, or "" for none
  const char* code;
  const char* message;
  const char* details;  // JSON of the expected details, or "" for none
};

// An empty or non-string code becomes INTERNAL. A missing or blank message, including one made of
// a wide U+3000 space, gets the fixed text, while padding around real text is kept. Details that
// are an object pass unchanged, null counts as none, and another value is wrapped: [1,2] becomes
// {"value":[1,2]}.
TEST_F(LineHandlingTest, EngineErrorsMapToAppErrors) {
  const std::vector<ErrorCase> cases = {
      {R"({"code":"SESSION_NOT_FOUND","message":"Сессия не найдена","details":{"k":1}})", "SESSION_NOT_FOUND",
       "Сессия не найдена", R"({"k":1})"},
      {R"({"code":"","message":"   "})", "INTERNAL", "Модуль обработки вернул ошибку.", ""},
      {R"({"code":7,"message":"\u3000"})", "INTERNAL", "Модуль обработки вернул ошибку.", ""},
      {R"({"code":"X","message":"  padded  ","details":[1,2]})", "X", "  padded  ", R"({"value":[1,2]})"},
      {R"({"code":"X","details":null})", "X", "Модуль обработки вернул ошибку.", ""},
      {R"({"code":"X","details":"text"})", "X", "Модуль обработки вернул ошибку.", R"({"value":"text"})"},
      {R"("not an object")", "INTERNAL", "Модуль обработки вернул ошибку.", ""},
      {"", "INTERNAL", "Модуль обработки вернул ошибку.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_json);
    // The id can be used again in each round because the answer removes its request from the map.
    auto rx = add_pending("e");
    std::string line = std::string(R"({"v":1,"id":"e","ok":false)") +
                       (*c.error_json ? std::string(R"(,"error":)") + c.error_json : "") + "}";
    ASSERT_TRUE(handle(line));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got.value->ok());
    const AppError& e = got.value->error();
    EXPECT_EQ(e.kind, ErrorKind::Engine);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.status.has_value());
    if (*c.details) {
      ASSERT_TRUE(e.details.has_value());
      EXPECT_EQ(json(*e.details), json::parse(c.details));
    } else {
      EXPECT_FALSE(e.details.has_value());
    }
  }
}

// Fields come only from "data", and a value of the wrong type falls back to its default: stage 3
// becomes an empty string and current "5" becomes null, while total 2.5 is kept. The event goes
// out even when no request has that id.
TEST_F(LineHandlingTest, ProgressIsEmittedForEveryIdAndMarksActivity) {
  auto rx = add_pending("mine");
  // A known starting value, so that a stamp above zero at the end can only come from a progress
  // line.
  activity_of("mine")->store(0);
  EXPECT_TRUE(handle(
      R"({"v":1,"event":"progress","id":"mine","data":{"stage":3,"message":"m","current":"5","total":2.5}})"));
  EXPECT_TRUE(handle(R"({"v":1,"event":"progress","id":"nobody","stage":"top-level is ignored"})"));
  auto events = app_->events_named("engine://progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload,
            json({{"id", "mine"}, {"stage", ""}, {"message", "m"}, {"current", nullptr}, {"total", 2.5}}));
  EXPECT_EQ(events[1].payload,
            json({{"id", "nobody"}, {"stage", ""}, {"message", ""}, {"current", nullptr}, {"total", nullptr}}));
  // Sent with its members in the record's order.
  EXPECT_EQ(events[0].ordered.dump(), R"({"id":"mine","stage":"","message":"m","current":null,"total":2.5})");
  std::this_thread::sleep_for(2ms);  // so that a fresh stamp is above zero
  EXPECT_TRUE(handle(R"({"v":1,"event":"progress","id":"mine","data":{"current":1}})"));
  EXPECT_GT(activity_of("mine")->load(), 0u);
  // Progress does not answer the request; it goes on waiting.
  EXPECT_EQ(code_of(rx), "<none>");
}

// A time-out is armed from these stamps (started_at + stamp + limit), so a
// stamp must never lie before the moment it records, or the time-out falls
// due up to a millisecond early.
TEST_F(LineHandlingTest, ActivityStampsAreNeverBeforeTheirMoment) {
  auto rx = add_pending("mine");
  // Many passes let the moments fall at different points within a millisecond. A moment 7.3 ms
  // after started_at has to be stamped 8: 7 would lie before it, and 9 would be more than a
  // millisecond late.
  for (int i = 0; i < 2000; ++i) {
    auto before = runtime::Clock::now();
    ASSERT_TRUE(handle(R"({"v":1,"event":"progress","id":"mine","data":{}})"));
    auto activity = shared_->started_at + std::chrono::milliseconds(activity_of("mine")->load());
    auto output = shared_->started_at + std::chrono::milliseconds(shared_->last_output_ms.load());
    auto after = runtime::Clock::now();
    // Nanoseconds by which a stamp lies before the moment, or after it.
    ASSERT_LE((before - activity).count(), 0) << "pass " << i;
    ASSERT_LE((before - output).count(), 0) << "pass " << i;
    // Rounded up by less than a millisecond, not pushed further.
    ASSERT_LT((activity - after).count(), std::chrono::nanoseconds(1ms).count()) << "pass " << i;
  }
  EXPECT_EQ(code_of(rx), "<none>");
}

// The protocol must be the integer 1 inside "data". A refused ready returns false and leaves
// ready_ alone, whereas an event with an unknown name is only logged and returns true.
TEST_F(LineHandlingTest, ReadyHandshake) {
  EXPECT_TRUE(handle(R"({"v":1,"event":"ready","data":{"protocol":1,"engine_version":"2.0"}})"));
  EXPECT_TRUE(ready_);
  EXPECT_EQ(read_engine_status(*shared_), (EngineStatus{EngineState::Ready, "2.0", std::nullopt}));
  EXPECT_TRUE(capture_.contains("engine ready (version 2.0)"));
  auto status_events = app_->events_named("engine://status");
  ASSERT_FALSE(status_events.empty());
  EXPECT_EQ(status_events.back().ordered.dump(), R"({"state":"ready","engine_version":"2.0","message":null})");

  // A second ready without a version keeps the one shown.
  EXPECT_TRUE(handle(R"({"v":1,"event":"ready","data":{"protocol":1}})"));
  EXPECT_TRUE(capture_.contains("engine ready (version ?)"));
  EXPECT_EQ(read_engine_status(*shared_).engine_version, "2.0");

  // Cleared by hand after the accepted handshakes, so the check further down can show that none of
  // the refused ones sets it.
  ready_ = false;
  // 1.0 is a floating-point number in JSON, not an integer, so it is refused and reported as -1.
  EXPECT_FALSE(handle(R"({"v":1,"event":"ready","data":{"protocol":1.0}})"));
  EXPECT_TRUE(capture_.contains("engine protocol -1 is not supported (expected 1)"));
  EXPECT_FALSE(handle(R"({"v":1,"event":"ready","data":{"protocol":2}})"));
  EXPECT_TRUE(capture_.contains("engine protocol 2 is not supported (expected 1)"));
  EXPECT_FALSE(handle(R"({"v":1,"event":"ready","protocol":1})"));  // fields only from "data"
  EXPECT_FALSE(ready_);

  log::set_level(spdlog::level::debug);
  EXPECT_TRUE(handle(R"({"v":1,"event":"mystery"})"));
  log::set_level(spdlog::level::info);
  EXPECT_TRUE(capture_.contains("engine: unknown event mystery"));
}

// ---------------------------------------------------------------------------
// Small pieces.

TEST(RequestLineTest, CompactWithKeysInByteOrder) {
  // Keys are sorted at both levels whatever the order here, which also puts "v" last. The Cyrillic
  // letter stays as UTF-8 instead of becoming an escape, and one LF ends the line.
  json params = {{"zeta", 1}, {"alpha", {{"b", "ё"}, {"a", nullptr}}}};
  EXPECT_EQ(build_request_line("id-1", "files.inspect", params),
            "{\"id\":\"id-1\",\"method\":\"files.inspect\",\"params\":{\"alpha\":{\"a\":null,\"b\":\"ё\"},"
            "\"zeta\":1},\"v\":1}\n");
}

// The order is fixed text, not sorted keys, which would put engine_version before state. Absent
// values are written as null and not left out.
TEST(EngineStatusTest, JsonFormInFieldOrder) {
  EXPECT_EQ(write_engine_status(EngineStatus{EngineState::Starting, std::nullopt, "Запускаем модуль обработки…"}),
            R"({"state":"starting","engine_version":null,"message":"Запускаем модуль обработки…"})");
  EXPECT_EQ(write_engine_status(EngineStatus{EngineState::Ready, "1.2", std::nullopt}),
            R"({"state":"ready","engine_version":"1.2","message":null})");
}

// Hex digits of either case are accepted, with hyphens in the 8-4-4-4-12 layout, 36 characters in
// all. The case with the moved hyphen is also 36 long, so it fails on position alone.
TEST(RequestIdTest, UuidShape) {
  EXPECT_TRUE(is_uuid_shaped("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_TRUE(is_uuid_shaped("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(is_uuid_shaped("0f8fad5b-d9cb-469f-a165-70867728950"));    // 35
  EXPECT_FALSE(is_uuid_shaped("0f8fad5b-d9cb-469f-a165-70867728950ee"));  // 37
  EXPECT_FALSE(is_uuid_shaped("0f8fad5bd-9cb-469f-a165-70867728950e"));   // hyphen moved
  EXPECT_FALSE(is_uuid_shaped("0f8fad5b-d9cb-469f-a165-70867728950g"));   // g
}

// Whole seconds stay in seconds, even at 180; a part of a second shows as a decimal, and less than
// one second is given in milliseconds.
TEST(DurationTextTest, SecondsAndFractions) {
  EXPECT_EQ(format_duration(60s), "60s");
  EXPECT_EQ(format_duration(180s), "180s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(300ms), "300ms");
}

// record_crash adds the new time, drops entries older than the window and returns how many remain.
// At 120 s + 1 ms the first entry is 1 ms too old, leaving those at 60 s and 120 s plus the new
// one, so 3. The times are passed in, so the test needs no waiting.
TEST(CrashWindowTest, AnEntryExactlyAWindowOldStillCounts) {
  std::deque<runtime::Clock::time_point> crashes;
  auto t0 = runtime::Clock::now();
  EXPECT_EQ(detail::record_crash(crashes, t0, 120s), 1u);
  EXPECT_EQ(detail::record_crash(crashes, t0 + 60s, 120s), 2u);
  EXPECT_EQ(detail::record_crash(crashes, t0 + 120s, 120s), 3u);  // t0 exactly 120 s old stays
  EXPECT_EQ(detail::record_crash(crashes, t0 + 120s + 1ms, 120s), 3u);  // t0 goes
  EXPECT_EQ(detail::record_crash(crashes, t0 + 1000s, 120s), 1u);  // the new entry always stays
}

}  // namespace
}  // namespace talmira
