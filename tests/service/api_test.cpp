/*
 * Runs the HTTP layer against a local test service: send_once, the client behind it, and the
 * turning of replies into errors. A test scripts a reply, sends an ApiRequest through a context of
 * client, net state and app, then checks the result, the service's log or the events. send_once
 * fails when a request cannot be built, gets no answer or brings a 2xx body that cannot be read;
 * other statuses come back as a success, and check_status makes the error. An answer below 500
 * marks the service reachable, a failed connection marks it offline.
 */
#include "service/api.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "service/service_harness.h"

namespace talmira {
namespace {

using testing::ApiHarness;
using testing::ScriptedReply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kOffline = "Нет связи с сервером «Тальмира». Проверьте подключение к интернету.";

TEST(SendOnceTest, BuildsTheRequestFromItsParts) {
  ApiHarness h;
  h.service.script("POST", "/v1/echo", ScriptedReply::json(200, R"({"ok":true})"));
  // nlohmann::json keeps object keys sorted, so b, given first here, comes after a in the body
  // sent.
  auto req = ApiRequest::post_json("/v1/echo", {{"b", 1}, {"a", "й"}});
  // Values are form-encoded and joined with &: the blank in q becomes +, & and = become %26 and
  // %3D; in x, й becomes its two UTF-8 bytes and only the tilde of *-._~ is escaped.
  req = add_query(std::move(req), "q", "a b&c=d");
  req = add_query(std::move(req), "x", "й*-._~");
  req.idempotency_key = "key-1";
  auto r = send_once(h.ctx, req, std::string("tok-1"));
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, nlohmann::json({{"ok", true}}));

  auto logged = h.service.requests_to("/v1/echo");
  ASSERT_EQ(logged.size(), 1u);
  const auto& got = logged[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.query, "q=a+b%26c%3Dd&x=%D0%B9*-._%7E");
  EXPECT_EQ(got.header("accept"), "application/json");
  EXPECT_EQ(got.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(got.header("idempotency-key"), "key-1");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("user-agent"), "Talmira/1.2.3 (Linux)");
  EXPECT_EQ(got.body, R"({"a":"й","b":1})");
}

TEST(SendOnceTest, PostWithoutBodySendsNoContentType) {
  ApiHarness h;
  h.service.script("POST", "/v1/auth/logout", ScriptedReply::json(204, ""));
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Post, "/v1/auth/logout"), std::string("tok"));
  ASSERT_TRUE(r.ok()) << r.error().code;
  auto got = h.service.requests_to("/v1/auth/logout").at(0);
  EXPECT_EQ(got.method, "POST");
  // The header is read for the message only when the check fails, and then it is there.
  EXPECT_FALSE(got.header("content-type")) << *got.header("content-type");
  // The empty body is still announced, with a length of 0.
  EXPECT_EQ(got.header("content-length"), "0");
  EXPECT_EQ(got.body, "");
}

TEST(SendOnceTest, WithoutTokenOrKeySendsNeitherHeader) {
  ApiHarness h;
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/healthz"), std::nullopt);
  ASSERT_TRUE(r.ok());
  // at(0) throws when nothing was logged, so a lost request fails the test instead of reading past
  // the end.
  auto got = h.service.requests_to("/healthz").at(0);
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_FALSE(got.header("idempotency-key"));
  EXPECT_FALSE(got.header("content-type"));
  EXPECT_EQ(got.query, "");
}

// One reply and what must come of it. An empty want_error means success, and want_body is then
// compared with the dumped body.
struct BodyCase {
  int status;
  std::string body;
  // expected: body JSON text, or an error code
  std::string want_body;
  std::string want_error;
};

TEST(SendOnceTest, ReplyBodies) {
  using namespace std::string_literals;
  // An unreadable body fails a 2xx reply, but with 400, 404 or 502 it reads as null, so that the
  // status still reaches the caller. The s suffix keeps the NUL bytes in the text: "{}\0"s has
  // three bytes, while a plain literal would end at the NUL. 128 levels of nesting are read, 129
  // are not.
  const std::vector<BodyCase> cases = {
      {204, "", "null", ""},
      {200, " \r\n\t ", "null", ""},
      {200, R"({"a":1,"a":2})", R"({"a":2})", ""},  // the later duplicate wins
      {404, R"({"error":{"code":"NOPE"}})", R"({"error":{"code":"NOPE"}})", ""},
      {502, "<html>bad gateway</html>", "null", ""},
      {200, "<html>ok</html>", "", "INTERNAL"},
      {201, "{", "", "INTERNAL"},
      // A NUL byte ends what a plain JSON parse reads; the rest counts.
      {200, "{\"feedback_id\":\"fb-9\"}\0<html>"s, "", "INTERNAL"},
      {200, "{}\0"s, "", "INTERNAL"},
      {404, "{\"error\":{\"code\":\"NOPE\"}}\0<html>"s, "null", ""},
      // Nesting past the bound reads as a body that does not parse; 200,000
      // levels in error.details once overflowed a request thread's stack.
      {200, std::string(200000, '[') + std::string(200000, ']'), "", "INTERNAL"},
      {200, std::string(129, '[') + std::string(129, ']'), "", "INTERNAL"},
      {400, R"({"error":{"code":"BAD","details":{"d":)" + std::string(200000, '[') + std::string(200000, ']') + "}}}",
       "null", ""},
      {200, std::string(128, '[') + std::string(128, ']'),
       std::string(128, '[') + std::string(128, ']'), ""},
  };
  ApiHarness h;
  for (const auto& c : cases) {
    ScriptedReply reply = ScriptedReply::json(c.status, c.body);
    if (c.body.empty()) reply.content_type.clear();
    h.service.script("GET", "/v1/body", reply);
    auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/body"), std::nullopt);
    // Cut short because the longest bodies run to 400,000 bytes and more.
    SCOPED_TRACE(c.body.substr(0, 60));
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().code;
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body.dump(), c.want_body);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, c.want_error);
      EXPECT_EQ(r.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
    }
  }
}

// A well-formed JSON array that never ends, sent in pieces, counting what
// it has sent; `bytes`: then it closes.
ScriptedReply long_array(int status, std::shared_ptr<std::atomic<std::size_t>> sent,
                         std::size_t bytes = SIZE_MAX) {
  ScriptedReply r = ScriptedReply::json(status, "");
  // Held by pointer, so copies of the function share one state.
  auto state = std::make_shared<int>(0);  // 0: opening, 1: middle, 2: closed
  // Gives the next piece, or false when there is none. sent is raised by each piece, so it is both
  // the count the test reads and the position in the array.
  r.stream = [bytes, sent, state](std::string& piece) {
    if (*state == 2) return false;
    if (*state == 0) {
      piece = "[0";
      *state = 1;
    } else if (sent->load() + 2 < bytes) {
      // Each ",0" is two bytes, and the 1 taken off leaves room for the closing bracket. For
      // 1,048,576 bytes: 2 for the opening, 15 pieces of 65,536, then 32,766 pairs reach
      // 1,048,574; the bracket makes 1,048,575.
      std::size_t n = std::min<std::size_t>(32768, (bytes - sent->load() - 1) / 2);
      for (std::size_t i = 0; i < n; ++i) piece += ",0";
    } else {
      piece = "]";
      *state = 2;
    }
    *sent += piece.size();
    return true;
  };
  return r;
}

TEST(SendOnceTest, TheReplyBodyLimitIsGenerous) { EXPECT_EQ(ApiClientOptions{}.max_reply_body, std::size_t{64} << 20); }

TEST(SendOnceTest, AReplyBodyPastTheLimitIsNotReadOnAndCountsAsUnreadable) {
  // The limit lowered to 1 MiB, so that the test is quick; a body that
  // never ends, which once was read until the time-out.
  testing::TestService service;
  NetState net;
  auto app = std::make_shared<testing::RecordingApp>();
  ApiClientOptions options;
  options.extra_ca_file = service.ca_file().string();
  options.max_reply_body = std::size_t{1} << 20;
  auto client = ApiClient::create(service.base_url(), service.base_url(), "1.2.3", options);
  ASSERT_TRUE(client.ok());
  ApiContext ctx{client.value(), net, *app};
  // The same endless body under both: with 200 it is an error, with 503 it reads as null and the
  // status is kept.
  for (int status : {200, 503}) {
    SCOPED_TRACE(status);
    // A new counter for each pass, since long_array reads its position from it.
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    service.script("GET", "/v1/big", long_array(status, sent));
    ApiRequest request = ApiRequest::make(HttpMethod::Get, "/v1/big");
    auto r = send_once(ctx, request, std::nullopt);
    if (status == 200) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::Internal);
      EXPECT_EQ(r.error().code, "INTERNAL");
      EXPECT_EQ(r.error().message, "Сервер «Тальмира» вернул некорректный ответ. Попробуйте позже.");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().code;
      EXPECT_EQ(r->status, 503);
      EXPECT_TRUE(r->body.is_null());
    }
    // sent counts what the service handed out, part of which may sit in buffers when the client
    // stops, so the bound is far above the limit of 1 MiB.
    EXPECT_LT(sent->load(), std::size_t{64} << 20) << "read on past the limit";
  }
  // A body up to the limit is read and parsed.
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  // The array has an odd length, 3 bytes plus pairs, so it ends at 1,048,575 bytes; hence the two
  // bounds below.
  service.script("GET", "/v1/exact", long_array(200, sent, std::size_t{1} << 20));
  auto r = send_once(ctx, ApiRequest::make(HttpMethod::Get, "/v1/exact"), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().code;
  EXPECT_LE(sent->load(), std::size_t{1} << 20);
  EXPECT_GE(sent->load(), (std::size_t{1} << 20) - 1);
  EXPECT_TRUE(r->body.is_array());
}

TEST(SendOnceTest, HtmlGatewayErrorBecomesHttp502ThroughCheckStatus) {
  ApiHarness h;
  h.service.script("GET", "/v1/me", ScriptedReply::json(502, "<html></html>"));
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/me"), std::nullopt);
  ASSERT_TRUE(r.ok());
  // send_once reports the 502 as a success; check_status makes the error. The result is moved out,
  // so r must not be read after this.
  auto checked = check_status(std::move(r).value());
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().kind, ErrorKind::Http);
  EXPECT_EQ(checked.error().code, "HTTP_502");
  EXPECT_EQ(checked.error().status, 502);
  EXPECT_EQ(checked.error().message, "Сервер «Тальмира» временно недоступен. Попробуйте позже.");
}

TEST(SendOnceTest, StatusesBelow500MarkTheServiceReachable) {
  ApiHarness h;
  h.service.script("GET", "/v1/x", ScriptedReply::json(503, ""));
  ASSERT_TRUE(send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/x"), std::nullopt).ok());
  EXPECT_FALSE(h.net.known.load());  // 503 leaves the state as it was
  EXPECT_EQ(h.app->count("net://status"), 0u);

  // 499 is the highest status that counts as reachable. The state changes for the first time here,
  // so there is one event.
  h.service.script("GET", "/v1/x", ScriptedReply::json(499, ""));
  ASSERT_TRUE(send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/x"), std::nullopt).ok());
  EXPECT_TRUE(h.net.online.load());
  ASSERT_EQ(h.app->count("net://status"), 1u);
  EXPECT_EQ(h.app->events_named("net://status")[0].payload, nlohmann::json({{"online", true}}));
}

TEST(SendOnceTest, LogsStatusesFrom400WithMethodAndPath) {
  log::Capture capture;
  ApiHarness h;
  // Without a token the service's own /v1/me answers 401, so no reply is scripted.
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/me"), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(capture.contains("GET /v1/me -> 401"));
}

TEST(SendOnceTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  log::Capture capture;
  ApiHarness h;
  auto keyed = ApiRequest::make(HttpMethod::Post, "/v1/echo");
  keyed.idempotency_key = "k\r\nX-Injected: 1";
  // A break in a header value would end the header and let the rest pass for a new one. CR with
  // LF, LF alone and CR alone are tried, and a line feed in the path as well.
  const std::vector<std::pair<ApiRequest, std::optional<std::string>>> cases = {
      {keyed, std::nullopt},
      {ApiRequest::make(HttpMethod::Get, "/v1/echo"), std::string("tok\nX-Injected: 1")},
      {ApiRequest::make(HttpMethod::Get, "/v1/echo"), std::string("tok\r")},
      {ApiRequest::make(HttpMethod::Get, "/v1/e\ncho"), std::nullopt},
  };
  for (const auto& [req, token] : cases) {
    auto r = send_once(h.ctx, req, token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_EQ(r.error().code, "INTERNAL");
    EXPECT_EQ(r.error().message, "Не удалось сформировать запрос к серверу.");
  }
  EXPECT_EQ(h.service.requests().size(), 0u);
  // Nothing was sent, so nothing was learnt about the connection.
  EXPECT_FALSE(h.net.known.load());
  // The refusal must not write the token to the log.
  for (const auto& rec : capture.records()) EXPECT_THAT(rec.text, ::testing::Not(HasSubstr("tok")));
}

TEST(SendOnceTest, MultipartFormIsBuiltForEachSend) {
  ApiHarness h;
  int built = 0;
  // Called anew for each send, so it must build a whole form each time; built is captured by
  // reference and outlives both sends.
  auto builder = make_form_builder([&]() -> Result<MultipartForm> {
    ++built;
    MultipartForm form;
    form.add_text("category", "bug");
    // The length is given because the bytes hold a NUL: four letters, 0 and 1 make six.
    form.add_file("audio", std::string("RIFF\0\1", 6), "audio.wav", "audio/wav");
    return form;
  });
  h.service.script("POST", "/v1/feedback", ScriptedReply::json(200, "{}"));
  h.service.script("POST", "/v1/feedback", ScriptedReply::json(200, "{}"));
  auto req = ApiRequest::make(HttpMethod::Post, "/v1/feedback").set_body(ApiBody::multipart(builder));
  ASSERT_TRUE(send_once(h.ctx, req, std::nullopt).ok());
  ASSERT_TRUE(send_once(h.ctx, req, std::nullopt).ok());
  EXPECT_EQ(built, 2);
  // The second send is looked at: it must carry the whole form again, not what the first left
  // over.
  auto got = h.service.requests_to("/v1/feedback").at(1);
  EXPECT_THAT(*got.header("content-type"), HasSubstr("multipart/form-data; boundary="));
  ASSERT_EQ(got.parts.size(), 2u);  // in the order sent
  EXPECT_EQ(got.parts[0].name, "category");
  EXPECT_EQ(got.parts[0].content, "bug");
  EXPECT_EQ(got.parts[1].name, "audio");
  EXPECT_EQ(got.parts[1].file_name, "audio.wav");
  EXPECT_EQ(got.parts[1].content_type, "audio/wav");
  EXPECT_EQ(got.parts[1].content, std::string("RIFF\0\1", 6));

  // An error from the builder comes back unchanged, and the count stays at the two sends above.
  auto failing = make_form_builder([]() -> Result<MultipartForm> {
    return AppError::make(ErrorKind::Validation, "INVALID_INPUT", "плохо");
  });
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Post, "/v1/feedback").set_body(ApiBody::multipart(failing)),
                     std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "INVALID_INPUT");
  EXPECT_EQ(h.service.count("/v1/feedback"), 2u);
}

TEST(SendOnceTest, PathIsAppendedLiterally) {
  ApiHarness h;
  h.service.script("GET", "/v1/a b", ScriptedReply::json(200, "{}"));
  // The path already has a query, which is sent as it stands; add_query then joins with & instead
  // of a second question mark. The 401 from /v1/me is no failure for send_once.
  ASSERT_TRUE(send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/me?x=1"), std::nullopt).ok());
  ASSERT_TRUE(send_once(h.ctx, add_query(ApiRequest::make(HttpMethod::Get, "/v1/me?x=1"), "y", "2"), std::nullopt).ok());
  ASSERT_TRUE(send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/a b"), std::nullopt).ok());
  auto got = h.service.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/v1/me");
  EXPECT_EQ(got[0].query, "x=1");
  EXPECT_EQ(got[1].query, "x=1&y=2");
  EXPECT_EQ(got[2].path, "/v1/a b");
}

TEST(SendOnceTest, RedirectIsReturnedNotFollowed) {
  ApiHarness h;
  ScriptedReply redirect = ScriptedReply::json(302, "");
  // The target is on the same service, so a followed redirect would show in its count.
  redirect.headers = {{"Location", h.service.base_url() + "/v1/target"}};
  h.service.script("GET", "/v1/old", redirect);
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/old"), std::string("tok"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(h.service.count("/v1/target"), 0u);
}

TEST(SendOnceTest, NoAcceptedBaseSendsNothing) {
  ApiHarness h;
  // The client is created even with an address that is not accepted; the refusal comes when
  // sending.
  ApiClient insecure = ApiClient::create("http://x", std::nullopt, "1", {}).value();
  ApiContext ctx{insecure, h.net, *h.app};
  auto r = send_once(ctx, ApiRequest::make(HttpMethod::Get, "/v1/me"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "INSECURE_API_URL");
  EXPECT_EQ(r.error().message, "Программа собрана без защищённого адреса сервера. Установите официальную версию.");
  EXPECT_FALSE(h.net.known.load());
}

// --- transport failures ------------------------------------------------------------

TEST(TransportTest, ConnectionRefusedIsOffline) {
  log::Capture capture;
  ApiHarness h;
  std::string base = "https://127.0.0.1:" + std::to_string(testing::unused_local_port());
  ApiClient client = testing::make_client(base, h.service.ca_file().string());
  ApiContext ctx{client, h.net, *h.app};
  // Set online first, so that the failure has something to change and the event that announces it
  // is sent.
  set_online(h.net, *h.app, true);
  auto r = send_once(ctx, ApiRequest::make(HttpMethod::Get, "/v1/me"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Network);
  EXPECT_EQ(r.error().code, "OFFLINE");
  EXPECT_EQ(r.error().message, kOffline);
  EXPECT_FALSE(h.net.online.load());
  EXPECT_EQ(h.app->events_named("net://status").back().payload, nlohmann::json({{"online", false}}));
  EXPECT_TRUE(capture.contains("request /v1/me failed: connect: "));
}

TEST(TransportTest, UntrustedCertificateIsRefused) {
  ApiHarness h;
  ApiClient untrusting = testing::make_client(h.service.base_url(), "");
  ApiContext ctx{untrusting, h.net, *h.app};
  auto r = send_once(ctx, ApiRequest::make(HttpMethod::Get, "/v1/me"), std::string("secret-token"));
  ASSERT_FALSE(r.ok());
  // A certificate that fails to verify gives the same code as a refused connection.
  EXPECT_EQ(r.error().code, "OFFLINE");
  EXPECT_EQ(h.service.count("/v1/me"), 0u);  // nothing reached the handler
}

TEST(TransportTest, HangTimesOutAndStartsAProbe) {
  ApiHarness h;
  h.install_probe();
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  // The reply takes 5 s and the request waits 300 ms; the 4 s bound below lies between, so it
  // holds only if send_once gives up by itself.
  slow.delay = 5s;
  h.service.script("GET", "/v1/slow", slow);
  auto req = ApiRequest::make(HttpMethod::Get, "/v1/slow");
  req.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = send_once(h.ctx, req, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Network);
  EXPECT_EQ(r.error().code, "TIMEOUT");
  EXPECT_EQ(r.error().message,
            "Сервер «Тальмира» не ответил вовремя. Проверьте подключение к интернету и попробуйте ещё раз.");
  // The probe may still be running when send_once returns, so it is waited for before the counts
  // are read. It gets its answer from /healthz, hence online again.
  ASSERT_TRUE(h.wait_probes(1));
  EXPECT_GE(h.service.count("/healthz"), 1u);
  EXPECT_TRUE(h.net.online.load());
}

TEST(TransportTest, TimeoutWithoutLauncherStartsNothing) {
  ApiHarness h;
  ScriptedReply slow = ScriptedReply::json(200, "{}");
  slow.delay = 5s;
  h.service.script("GET", "/v1/slow", slow);
  auto req = ApiRequest::make(HttpMethod::Get, "/v1/slow");
  req.timeout = 200ms;
  auto r = send_once(h.ctx, req, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "TIMEOUT");
  // A time-out alone says nothing about the connection, so with no probe the state stays unknown.
  EXPECT_FALSE(h.net.known.load());
}

TEST(TransportTest, ConnectionDroppedMidReplyIsOffline) {
  ApiHarness h;
  ScriptedReply dropped = ScriptedReply::json(200, R"({"a":1})");
  // The service drops the connection during the reply. Unlike a time-out, this marks the service
  // offline at once, without a probe.
  dropped.drop = true;
  h.service.script("GET", "/v1/drop", dropped);
  auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/v1/drop"), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "OFFLINE");
  EXPECT_FALSE(h.net.online.load());
  EXPECT_TRUE(h.net.known.load());
}

TEST(TransportTest, DescribeNamesTheLabelAndCause) {
  using K = TransportFailure::Kind;
  // The label comes from the kind and the text follows it; with no text the colon and the blank
  // stay.
  EXPECT_EQ(describe_transport_error({K::Timeout, "Operation timed out"}), "timeout: Operation timed out");
  EXPECT_EQ(describe_transport_error({K::Connect, "refused"}), "connect: refused");
  EXPECT_EQ(describe_transport_error({K::Request, "x"}), "request: x");
  EXPECT_EQ(describe_transport_error({K::Body, "x"}), "body: x");
  EXPECT_EQ(describe_transport_error({K::Other, ""}), "other: ");
}

TEST(ApiClientTest, UnreadableCaFileFailsTheClient) {
  log::Capture capture;
  ApiClientOptions options;
  // The failure shows when the client is made, not at the first send.
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto r = ApiClient::create("https://x", "https://x", "1", options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "INTERNAL");
  EXPECT_EQ(r.error().message, "Не удалось инициализировать сетевое подключение.");
  EXPECT_TRUE(capture.contains("failed to build HTTP client: "));
}

// Every handshake's trust store shares the certificates of the extra CA
// file; handshakes on fresh handles at the same moment all verify.
TEST(ApiClientTest, ConcurrentHandshakesWithTheExtraCaAllSucceed) {
  ApiHarness h;
  constexpr int kThreads = 8, kEach = 3;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = send_once(h.ctx, ApiRequest::make(HttpMethod::Get, "/healthz"), std::nullopt);
        // Counted instead of asserted inside the threads; 8 threads of 3 requests must give 24.
        if (r.ok() && r->status == 200) ++answered;
      }
    });
  // The threads use h and answered by reference, so they must end before the count is read and the
  // two are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
}

// --- error_from_http --------------------------------------------------------------------

struct HttpErrorCase {
  std::uint16_t status;
  std::string body;
  std::string code;
  std::string message;
  std::string details;  // JSON text, empty for none
};

class ErrorFromHttpTest : public ::testing::TestWithParam<HttpErrorCase> {};

TEST_P(ErrorFromHttpTest, Maps) {
  const auto& c = GetParam();
  // An empty text stands for a reply without a body: it gives a null value, as parsing it would
  // throw.
  auto body = c.body.empty() ? nlohmann::json() : nlohmann::json::parse(c.body);
  AppError e = error_from_http(c.status, body);
  EXPECT_EQ(e.kind, ErrorKind::Http);
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(e.code, c.code);
  EXPECT_EQ(e.message, c.message);
  if (c.details.empty()) {
    EXPECT_FALSE(e.details.has_value());
  } else {
    ASSERT_TRUE(e.details.has_value());
    // Compared as JSON values, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json(*e.details), nlohmann::json::parse(c.details));
  }
}

// The three messages that several statuses share: 400 and 422 give kRejected, 500 to 599 kDown,
// and a status with no message of its own kOther.
const std::string kRejected = "Сервер отклонил запрос. Проверьте введённые данные и попробуйте ещё раз.";
const std::string kOther = "Сервер «Тальмира» не смог выполнить запрос. Попробуйте позже.";
const std::string kDown = "Сервер «Тальмира» временно недоступен. Попробуйте позже.";
// The longest code that is accepted; one letter more and HTTP_400 takes its place.
const std::string kCode100(100, 'C');
const std::string kCode101(101, 'C');
// 1001 letters, one past the limit, which counts characters: in bytes they are 2002.
const std::string kLong1001 = [] {
  std::string s;
  for (int i = 0; i < 1001; ++i) s += "я";
  return s;
}();
const std::string kFirst1000 = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "я";
  return s + "…";
}();

// 599 and 600 mark the end of the range for kDown. Code, message and details are judged apart: an
// empty, overlong or numeric code falls back to HTTP_400, while a good message next to it stays. A
// message is trimmed, and one of blanks counts as none. Details must be an object, so the array is
// dropped, and fields outside error are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorFromHttpTest,
    ::testing::Values(
        HttpErrorCase{400, "", "HTTP_400", kRejected, ""},
        HttpErrorCase{422, "", "HTTP_422", kRejected, ""},
        HttpErrorCase{401, "", "HTTP_401", "Требуется вход в аккаунт «Тальмира».", ""},
        HttpErrorCase{403, "", "HTTP_403", "Недостаточно прав для этого действия.", ""},
        HttpErrorCase{404, "", "HTTP_404", "Запрошенные данные не найдены на сервере.", ""},
        HttpErrorCase{409, "", "HTTP_409",
                      "Действие конфликтует с другим запросом. Обновите данные и попробуйте ещё раз.", ""},
        HttpErrorCase{413, "", "HTTP_413", "Слишком большой объём данных для отправки.", ""},
        HttpErrorCase{429, "", "HTTP_429", "Слишком много запросов. Подождите минуту и попробуйте ещё раз.", ""},
        HttpErrorCase{500, "", "HTTP_500", kDown, ""},
        HttpErrorCase{599, "", "HTTP_599", kDown, ""},
        HttpErrorCase{402, "", "HTTP_402", kOther, ""},
        HttpErrorCase{405, "", "HTTP_405", kOther, ""},
        HttpErrorCase{418, "", "HTTP_418", kOther, ""},
        HttpErrorCase{600, "", "HTTP_600", kOther, ""},
        HttpErrorCase{302, "", "HTTP_302", kOther, ""},
        // the service's own error body
        HttpErrorCase{409, R"({"error":{"code":"EMAIL_TAKEN","message":"  Адрес занят  ","details":{"field":"email"}}})",
                      "EMAIL_TAKEN", "Адрес занят", R"({"field":"email"})"},
        HttpErrorCase{400, R"({"error":{"code":"","message":"x"}})", "HTTP_400", "x", ""},
        HttpErrorCase{400, R"({"error":{"code":7}})", "HTTP_400", kRejected, ""},
        HttpErrorCase{400, R"({"error":{"code":")" + kCode101 + R"("}})", "HTTP_400", kRejected, ""},
        HttpErrorCase{400, R"({"error":{"code":")" + kCode100 + R"("}})", kCode100, kRejected, ""},
        HttpErrorCase{400, R"({"error":{"message":" \n\u3000 "}})", "HTTP_400", kRejected, ""},
        HttpErrorCase{400, R"({"error":{"message":")" + kLong1001 + R"("}})", "HTTP_400", kFirst1000, ""},
        HttpErrorCase{400, R"({"error":{"details":[1,2]}})", "HTTP_400", kRejected, ""},
        HttpErrorCase{503, R"({"error":"down"})", "HTTP_503", kDown, ""},
        HttpErrorCase{500, R"({"code":"TOP_LEVEL","message":"no"})", "HTTP_500", kDown, ""}));

}  // namespace
}  // namespace talmira
