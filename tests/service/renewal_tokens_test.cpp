// A sign-out or a sign-in at each moment of a renewal of the access token,
// with callers waiting for it: they are answered at once, and once the
// renewal's request has run its course the service takes no refresh token
// that the session here does not hold. The test service books every
// refresh token it issues, rotates and revokes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/oneshot.h"
#include "service/auth.h"
#include "service/session_harness.h"
#include "service/signin.h"
#include "service/signout.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

using testing::ScriptedReply;
using testing::SessionHarness;
using testing::kStoredTarget;
using namespace std::chrono_literals;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_until(runtime::Deadline deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return open; });
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

bool wait_until(const std::function<bool()>& done, runtime::Deadline deadline = testing::soon()) {
  while (!done()) {
    if (runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Where the renewal is held when the session changes.
enum class Moment {
  BeforeTheRequest,     // reading the stored refresh token
  DuringIt,             // the request at the service, the token not yet rotated
  AsTheServiceAnswers,  // the token rotated, the answer not yet sent
  JustAfter,            // the answer taken, its new refresh token being stored
};
enum class Change { SignOut, SignIn };

struct Case {
  const char* name;
  Moment moment;
  Change change;
};

std::string describe(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : ", ") + t;
  return out.empty() ? "none" : out;
}

TEST(RenewalTokensTest, AChangeOfSessionAtEachMomentOfARenewalLeavesNoTokenTheSessionDoesNotHold) {
  const Case cases[] = {
      {"sign-out before the request", Moment::BeforeTheRequest, Change::SignOut},
      {"sign-out during the request", Moment::DuringIt, Change::SignOut},
      {"sign-out as the service answers", Moment::AsTheServiceAnswers, Change::SignOut},
      {"sign-out just after the answer", Moment::JustAfter, Change::SignOut},
      {"sign-in before the request", Moment::BeforeTheRequest, Change::SignIn},
      {"sign-in during the request", Moment::DuringIt, Change::SignIn},
      {"sign-in as the service answers", Moment::AsTheServiceAnswers, Change::SignIn},
      {"sign-in just after the answer", Moment::JustAfter, Change::SignIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate reached, go;
    std::atomic<bool> first{true};
    auto hold_once = [&] {
      if (!first.exchange(false)) return;
      reached.release();
      go.wait();
    };
    SessionHarness h;
    h.restored_session();
    h.net.online.store(true);
    switch (c.moment) {
      case Moment::BeforeTheRequest:
        h.store->on_read(hold_once);
        break;
      case Moment::DuringIt:
        h.service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest& req) {
          hold_once();
          auto [status, body] = h.service.tokens().refresh(req.body);
          return ScriptedReply::json(status, body);
        });
        break;
      case Moment::AsTheServiceAnswers:
        h.service.on("POST", "/v1/auth/refresh", [&](const testing::LoggedRequest& req) {
          auto [status, body] = h.service.tokens().refresh(req.body);
          hold_once();
          return ScriptedReply::json(status, body);
        });
        break;
      case Moment::JustAfter:
        h.store->on_write(hold_once);
        break;
    }

    testing::JoinedWork work;
    work.on_leave([&] { go.release(); });
    constexpr int kCallers = 5;
    std::vector<runtime::Receiver<Result<std::string>>> answers;
    for (int i = 0; i < kCallers; ++i)
      answers.push_back(work.task<Result<std::string>>([&h] { return access_token(h.sctx); }));
    ASSERT_TRUE(reached.wait_until(testing::soon())) << "the renewal never came to the moment";
    if (c.moment != Moment::JustAfter) {
      ASSERT_TRUE(wait_until([&] { return h.auth.renewal_waiters() == kCallers; }))
          << h.auth.renewal_waiters() << " callers wait for the renewal";
    }

    // The change of session. Just after the answer the renewal holds the
    // token lock while it stores its token: the change waits for that.
    std::optional<std::string> signed_in_access;
    // The sign-out's revocation at the service comes after its answer, as
    // the command does it.
    std::optional<std::string> to_revoke;
    auto change = [&] {
      if (c.change == Change::SignOut) {
        LocalSignOut out = sign_out_locally(h.sctx);
        EXPECT_TRUE(out.answer.ok()) << out.answer.error().code;
        to_revoke = std::move(out.to_revoke);
      } else {
        auto [status, body] = h.service.tokens().issue_reply("anna@clinic.ru");
        EXPECT_EQ(status, 200);
        auto in = complete_sign_in(h.sctx, nlohmann::json::parse(body));
        EXPECT_TRUE(in.ok()) << in.error().code;
        signed_in_access = nlohmann::json::parse(body)["access_token"].get<std::string>();
      }
    };
    const auto changed_at = runtime::Clock::now();
    std::vector<bool> ended(kCallers, false);
    if (c.moment == Moment::JustAfter) {
      auto done = work.task<bool>([&] {
        change();
        return true;
      });
      go.release();
      ASSERT_TRUE(done.recv_for(60s).ok());
    } else {
      change();
      // Every caller is answered while the renewal is still held.
      ASSERT_TRUE(wait_until([&] {
        int n = 0;
        for (int i = 0; i < kCallers; ++i) {
          if (!ended[i]) {
            auto got = answers[i].try_recv();
            if (!got.ok()) continue;
            ended[i] = true;
            const Result<std::string>& r = *got.value;
            if (c.change == Change::SignOut) {
              EXPECT_FALSE(r.ok());
              if (!r.ok()) {
                EXPECT_EQ(r.error().code, "AUTH_REQUIRED");
              }
            } else {
              EXPECT_TRUE(r.ok()) << r.error().code;
              if (r.ok()) {
                EXPECT_EQ(r.value(), signed_in_access);
              }
            }
          }
          n += ended[i] ? 1 : 0;
        }
        return n == kCallers;
      }, runtime::deadline_after(kDefaultRequestTimeout / 2))) << "the callers wait for the held renewal";
      std::printf("%s: every caller answered %lld ms after the change began\n", c.name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             runtime::Clock::now() - changed_at)
                                             .count()));
      go.release();
    }
    for (int i = 0; i < kCallers; ++i)
      if (!ended[i]) {
        ASSERT_TRUE(answers[i].recv_for(60s).ok()) << "a caller never answered";
      }
    if (to_revoke) revoke_refresh_token(h.sctx, std::move(*to_revoke));

    // The renewal's request has run its course, and so has whatever it
    // revokes.
    EXPECT_EQ(h.auth.renewals.wait_until(testing::soon()), 0u);
    EXPECT_EQ(h.auth.revocations.wait_until(testing::soon()), 0u);
    auto stored = h.store->entry(kStoredTarget);
    std::vector<std::string> held;
    if (stored) held.push_back(stored->secret);
    EXPECT_EQ(describe(h.service.tokens().valid_refresh_tokens()), describe(held))
        << "refresh tokens valid at the service against those the session holds";
    if (c.change == Change::SignOut) {
      EXPECT_FALSE(stored);
      EXPECT_FALSE(h.auth.logged_in());
    } else {
      EXPECT_TRUE(stored);
      EXPECT_TRUE(h.auth.logged_in());
      EXPECT_EQ(h.auth.token().access_token, signed_in_access) << "the renewal's token was kept";
    }
  }
}

}  // namespace
}  // namespace talmira
