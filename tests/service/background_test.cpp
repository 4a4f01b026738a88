// The session restore at start, the profile file, the connectivity loop on
// a hand-driven clock, and the two races the session generation closes.
// The credential store is the real Secret Service (tests/keyring-session.sh)
// unless a failure must be forced.
#include "service/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "service/account_harness.h"
#include "service/account_status.h"
#include "service/signin.h"
#include "service/signout.h"
#include "support/joined_work.h"

namespace talmira {
namespace {

using nlohmann::json;
using runtime::Clock;
using testing::AccountHarness;
using testing::AccountRoutes;
using testing::anna_json;
using testing::kAnna;
using testing::signed_out_json;
using namespace std::chrono_literals;

// A whole, valid profile; the broken cases below are cut from it or appended to it. The user id is
// a number and the organization id a string, and both forms must load.
const char* kProfileText =
    R"({"user":{"id":42,"email":"anna@clinic.ru","full_name":"Анна","email_verified":true},"organization":{"id":"7","name":"Клиника"}})";

// spdlog levels rise with severity, so the comparison keeps warnings, errors and critical records,
// in the order they were logged.
std::vector<log::Record> warnings_and_errors(const log::Capture& capture) {
  std::vector<log::Record> out;
  for (const auto& r : capture.records())
    if (r.level >= spdlog::level::warn) out.push_back(r);
  return out;
}

// --- the restore -----------------------------------------------------------------

TEST(RestoreSessionTest, EachOutcomeAnnouncedOnce) {
  // A row gives the two inputs, token and file, and the outcome expected from them. An empty file
  // means none is written; an empty warning means nothing at warn level or above may be logged.
  struct Case {
    const char* name;
    bool token;
    std::optional<std::string> file;  // profile.json before
    std::string status;
    bool file_after;
    std::optional<std::string> warning;  // the one warning, if any
  };
  // A stored token alone counts as signed in. The user stays null until a profile is read, and
  // from_cache is false because no file was loaded.
  const std::string no_user = R"({"logged_in":true,"user":null,"organization":null,"from_cache":false})";
  // A profile without a token is deleted. With a token, {} is refused although it is valid JSON,
  // and so is a good object followed by " x". The truncated row keeps 40 bytes, which end just
  // before the quote that closes the email.
  const Case cases[] = {
      {"no token, a stale profile", false, std::string(kProfileText), signed_out_json(), false, std::nullopt},
      {"no token, no profile", false, std::nullopt, signed_out_json(), false, std::nullopt},
      {"token, no profile", true, std::nullopt, no_user, false, std::nullopt},
      {"token and a profile with a numeric id", true, std::string(kProfileText), anna_json(true), true, std::nullopt},
      {"token, profile {}", true, std::string("{}"), no_user, false, std::string("profile.json is corrupt (")},
      {"token, truncated profile", true, std::string(kProfileText).substr(0, 40), no_user, false,
       std::string("profile.json is corrupt (")},
      {"token, profile with trailing text", true, std::string(kProfileText) + " x", no_user, false,
       std::string("profile.json is corrupt (")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountHarness h;
    if (c.token) h.store_token("refresh-from-last-run");
    if (c.file) testing::write_file(h.profile_path(), *c.file);
    // This occupies the first name for a set-aside file, so a corrupt profile has to go to
    // profile.json.corrupt.2 and must not overwrite this one.
    testing::write_file(h.data / "profile.json.corrupt", "older");
    log::Capture capture;

    restore_session(h.sctx);

    EXPECT_EQ(h.status_json(), c.status);
    auto events = h.app->events_named("auth://changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json::parse(c.status));
    EXPECT_EQ(std::filesystem::exists(h.profile_path()), c.file_after);
    auto logged = warnings_and_errors(capture);
    if (c.warning) {
      ASSERT_EQ(logged.size(), 1u);
      // Just the start is compared, since the text after the bracket depends on what was wrong
      // with the file.
      EXPECT_THAT(logged[0].text, ::testing::StartsWith(*c.warning));
      EXPECT_EQ(logged[0].target, "talmira_lib::storage");
      // Kept beside the older one, which stays.
      EXPECT_EQ(testing::read_file(h.data / "profile.json.corrupt.2"), *c.file);
      EXPECT_EQ(testing::read_file(h.data / "profile.json.corrupt"), "older");
    } else {
      EXPECT_TRUE(logged.empty()) << logged[0].text;
      EXPECT_EQ(testing::read_file(h.data / "profile.json.corrupt"), "older");
    }
    // The token is neither sent nor kept.
    EXPECT_TRUE(h.service.requests().empty());
    EXPECT_FALSE(h.cached_token().has_value());
  }
}

TEST(RestoreSessionTest, UnreadableStoreLeavesTheProfileFile) {
  auto fake = std::make_shared<testing::FakeCredentialStore>();
  AccountHarness h(fake);
  testing::write_file(h.profile_path(), kProfileText);
  // A failed read does not mean there is no token. The profile must stay for a later start,
  // whereas a read that finds nothing deletes it.
  fake->fail_reads("the collection is locked");
  log::Capture capture;
  restore_session(h.sctx);
  EXPECT_EQ(h.status_json(), signed_out_json());
  EXPECT_TRUE(std::filesystem::exists(h.profile_path()));
  EXPECT_EQ(h.app->count("auth://changed"), 1u);
  // Matching the exact text lets other records pass and still catches this line being logged
  // twice.
  int lines = 0;
  for (const auto& r : capture.records())
    if (r.text == "cannot read stored session: KEYRING_ERROR") {
      ++lines;
      EXPECT_EQ(r.level, spdlog::level::err);
      EXPECT_EQ(r.target, "talmira_lib::auth");
    }
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(fake->calls(), 1);  // not retried
}

// --- the two races -----------------------------------------------------------------

// The real store, whose next read is held back after it has read until
// the test lets it go: what the restore read is then older than what a
// sign-in or a sign-out does meanwhile.
class GatedStore : public platform::CredentialStore {
 public:
  explicit GatedStore(std::shared_ptr<platform::CredentialStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>, platform::StoreFailure> read(const std::string& target) override {
    // The read is done before the lock is taken and before the hold, so the result is fixed by
    // then. A write or removal made during the hold does not change it.
    auto r = inner_->read(target);
    std::unique_lock lock(mu_);
    if (hold_) {
      // Cleared at once so that a single read is held. Reads made meanwhile by the sign-in or
      // sign-out go straight through instead of parking as well.
      hold_ = false;
      held_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, which lets release() in. The time limit makes a forgotten release
      // end as a late read, not a hang.
      cv_.wait_for(lock, 20s, [&] { return released_; });
    }
    return r;
  }
  Result<void, platform::StoreFailure> write(const std::string& t, const std::string& u, const std::string& l,
                                             const std::string& s) override {
    // Writes and removals are not gated, so a sign-in can finish while the restore is parked.
    return inner_->write(t, u, l, s);
  }
  Result<void, platform::StoreFailure> remove(const std::string& target) override { return inner_->remove(target); }

  // Call this before starting the thread that reads, or the read may pass before the gate is set.
  void hold_next_read() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // False if no read was held within 10 s. held_ stays set, so calling this after the read has
  // parked works too.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Stays set, so a release that comes early or twice does no harm. It also means a gate serves
    // one hold: a later one would pass at once.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, held_ = false, released_ = false;
};

TEST(SessionRaceTest, RestoreThatReadBeforeASignInLeavesTheNewSession) {
  auto gated = std::make_shared<GatedStore>(platform::make_secret_service_store());
  AccountHarness h(gated);
  gated->hold_next_read();
  testing::JoinedWork work;
  // Nothing else in the test opens the gate. A failing ASSERT returns from the test early, and the
  // parked thread must still be let go so that it can be joined.
  work.on_leave([&] { gated->release(); });
  work.thread([&] { restore_session(h.sctx); });
  ASSERT_TRUE(gated->wait_held());  // the restore found nothing stored

  // The sign-in completes while the restore still holds its empty result. Acting on that result
  // would delete the new profile file and report signed out.
  ASSERT_EQ(testing::dump_status(auth_login(h.sctx, kAnna, "pw")), anna_json(false));
  work.join();

  EXPECT_TRUE(std::filesystem::exists(h.profile_path()));  // the sign-in's file stays
  EXPECT_EQ(h.status_json(), anna_json(false));            // confirmed, not reloaded from the file
  EXPECT_TRUE(h.stored_token().has_value());
  EXPECT_EQ(h.app->count("auth://changed"), 2u);
}

TEST(SessionRaceTest, SignOutDuringTheRestoreStaysSignedOut) {
  auto gated = std::make_shared<GatedStore>(platform::make_secret_service_store());
  AccountHarness h(gated);
  // Stored before the gate is set, so the held read returns a token that the sign-out then
  // removes. A restore that trusted it would bring the session back.
  h.store_token("refresh-from-last-run");
  testing::write_file(h.profile_path(), kProfileText);
  gated->hold_next_read();
  testing::JoinedWork work;
  work.on_leave([&] { gated->release(); });
  work.thread([&] { restore_session(h.sctx); });
  ASSERT_TRUE(gated->wait_held());  // the restore found the token

  ASSERT_EQ(testing::dump_status(auth_logout(h.sctx)), signed_out_json());
  work.join();

  EXPECT_FALSE(h.auth.logged_in());
  EXPECT_EQ(h.status_json(), signed_out_json());
  EXPECT_FALSE(h.stored_token().has_value());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
}

// "/v1/me" held by the service until the test lets it answer.
struct HeldProfileReply {
  std::promise<void> arrived;
  // Setting a promise twice throws, so a second /v1/me request must not signal again.
  std::once_flag first;
  // Shared, so that more than one held request can wait for the same release.
  std::shared_future<void> go;
  std::promise<void> go_promise;
  std::once_flag gone;
  // Lets the held reply answer; again later: nothing more.
  void let_go() {
    std::call_once(gone, [this] { go_promise.set_value(); });
  }
  // The future is taken before the route is installed, because the handler waits on it. The
  // handler keeps this, so the object must outlive the requests to the route; the tests declare it
  // before JoinedWork, which is therefore destroyed first.
  explicit HeldProfileReply(testing::TestService& service) {
    go = go_promise.get_future().share();
    service.on("GET", "/v1/me", [this, &service](const testing::LoggedRequest& req) {
      std::call_once(first, [this] { arrived.set_value(); });
      go.wait_for(20s);
      // Looked up after the release, using the token the request arrived with, so the reply
      // belongs to the session that asked.
      auto [status, body] = service.tokens().me(req.bearer());
      return testing::ScriptedReply::json(status, body);
    });
  }
};

TEST(SessionRaceTest, LateProfileReplyAfterSignOutIsDropped) {
  AccountHarness h;
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  // Installed after the sign-in, so that nothing the sign-in requests can be held.
  HeldProfileReply held(h.service);
  testing::JoinedWork work;
  work.on_leave([&] { held.let_go(); });
  work.thread([&] { background_profile_refresh(h.sctx); });
  ASSERT_EQ(held.arrived.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_EQ(testing::dump_status(auth_logout(h.sctx)), signed_out_json());
  // Counted after the sign-out has announced itself and before the held reply is let go, so any
  // further event would come from that reply.
  const std::size_t events = h.app->count("auth://changed");
  work.join();

  EXPECT_EQ(h.status_json(), signed_out_json());
  EXPECT_FALSE(h.cached_profile().has_value());
  EXPECT_FALSE(std::filesystem::exists(h.profile_path()));
  EXPECT_EQ(h.app->count("auth://changed"), events);
}

TEST(SessionRaceTest, LateProfileReplyAfterAnAccountSwitchIsDropped) {
  AccountHarness h;
  ASSERT_TRUE(auth_login(h.sctx, kAnna, "pw").ok());
  HeldProfileReply held(h.service);
  testing::JoinedWork work;
  work.on_leave([&] { held.let_go(); });
  work.thread([&] { background_profile_refresh(h.sctx); });
  ASSERT_EQ(held.arrived.get_future().wait_for(10s), std::future_status::ready);

  // Boris signs in while the reply to Anna's request is pending. That reply must not replace his
  // profile.
  ASSERT_TRUE(auth_login(h.sctx, testing::kBoris, "pw2").ok());
  work.join();

  ASSERT_TRUE(h.cached_profile().has_value());
  EXPECT_EQ(h.cached_profile()->user.email, testing::kBoris);
  // The file is checked as well as the cache, since a late reply could spoil one and leave the
  // other right.
  auto file = read_profile_text(testing::read_file(h.profile_path()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value().user.email, testing::kBoris);
}

// --- the connectivity loop ------------------------------------------------------------

// A clock moved by hand. The loop parks in wait() until the clock reaches
// the due time or the online flag changes; tests wait until it is parked.
class ManualLoopClock : public LoopClock {
 public:
  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    // Time stands still between calls to advance(), which makes due times exact enough to compare
    // with ==.
    return base_ + offset_;
  }
  // Returns true when the due time has come or the flag has changed, and false once stopped.
  bool wait(const runtime::Watch<bool>& notifier, std::uint64_t seen, Clock::time_point until) override {
    {
      std::lock_guard lock(mu_);
      // Published before the first check, so even a wait that ends at once is counted in waits_.
      parked_ = until;
      ++waits_;
      cv_.notify_all();
    }
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Comparing versions instead of waiting for a signal means a change made between reading
        // seen and getting here is not missed.
        if (stopped_ || base_ + offset_ >= until || notifier.version() != seen) {
          // Cleared on the way out, so parked() cannot hand back the due time of a wait that is
          // over.
          parked_.reset();
          return !stopped_;
        }
      }
      // advance() and stop() do not touch the notifier, so the loop wakes about every 2 ms of real
      // time to look at them.
      notifier.wait_changed(seen, Clock::now() + 2ms);
    }
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Waits until the loop has parked for the n-th time; its due time then.
  std::optional<Clock::time_point> parked(int n) {
    std::unique_lock lock(mu_);
    // Waits are numbered from 1 over the whole run. A loop already past the n-th gives its current
    // due time, so after advance() ask for the next number; the old one could match the wait that
    // is just ending. Empty after 10 s.
    if (!cv_.wait_for(lock, 10s, [&] { return waits_ >= n && parked_.has_value(); })) return std::nullopt;
    return parked_;
  }
  Clock::time_point start() const { return base_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point base_ = Clock::now();
  Clock::duration offset_{};
  std::optional<Clock::time_point> parked_;
  int waits_ = 0;
  bool stopped_ = false;
};

// The loop on its own thread; each refresh it starts on a thread of its own.
struct RunningLoop {
  AccountHarness& h;
  ManualLoopClock clock;
  std::mutex mu;
  std::vector<std::thread> refreshes;
  std::thread loop;
  explicit RunningLoop(AccountHarness& harness) : h(harness) {
    // Started in the constructor body, when the members the thread uses, clock, mu and refreshes,
    // already exist.
    loop = std::thread([this] {
      connectivity_loop(h.sctx, clock, [this] {
        std::lock_guard lock(mu);
        // A thread of its own keeps a slow profile reply from holding up the probes. The callback
        // runs on the loop's thread, so mu guards the vector against started().
        refreshes.emplace_back([this] { background_profile_refresh(h.sctx); });
      });
    });
  }
  // The loop is stopped and joined first, so no refresh can be added while the others are joined.
  // Holding mu meanwhile blocks nobody, since the refresh threads do not take it.
  ~RunningLoop() {
    clock.stop();
    loop.join();
    std::lock_guard lock(mu);
    for (auto& t : refreshes) t.join();
  }
  std::size_t started() {
    std::lock_guard lock(mu);
    return refreshes.size();
  }
};

// "/healthz" answers 200 while `up`, else 503.
void switchable_health(testing::TestService& service, std::shared_ptr<std::atomic<bool>> up) {
  // The handler holds its own share of the flag, so the flag lives as long as the route. It is
  // atomic because a test changes it while the service may be answering.
  service.on("GET", "/healthz", [up](const testing::LoggedRequest&) {
    return testing::ScriptedReply::json(*up ? 200 : 503, R"({"status":"ok"})");
  });
}

void restored(AccountHarness& h) {
  // Issued by the service, so unlike the made-up string in the restore tests this token can be
  // renewed when the profile is requested.
  auto t = h.service.tokens().issue(kAnna);
  h.store_token(t.refresh_token);
  restore_session(h.sctx);
}

TEST(ConnectivityLoopTest, ReachableAtStartReadsTheProfileOnce) {
  AccountHarness h;
  restored(h);
  RunningLoop run(h);
  // The first probe and the first tick come back to back, then the loop waits.
  auto due = run.clock.parked(1);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, run.clock.start() + 30s);
  // No waiting is needed for these counts: a parked loop has finished its own requests.
  EXPECT_EQ(h.service.count("/healthz"), 2u);
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
  EXPECT_EQ(h.status_json(), anna_json(false));

  run.clock.advance(30s);
  // An empty optional equals no time point, so a timeout in parked() fails here too.
  ASSERT_EQ(run.clock.parked(2), run.clock.start() + 60s);
  EXPECT_EQ(h.service.count("/healthz"), 3u);
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
  // No callback ran, so the one /v1/me above was sent by the loop itself.
  EXPECT_EQ(run.started(), 0u);
}

TEST(ConnectivityLoopTest, OfflineAtStartReadsTheProfileWhenTheServiceComesBack) {
  AccountHarness h;
  auto up = std::make_shared<std::atomic<bool>>(false);
  switchable_health(h.service, up);
  restored(h);
  RunningLoop run(h);
  ASSERT_TRUE(run.clock.parked(1));
  EXPECT_EQ(h.service.count("/healthz"), 2u);
  EXPECT_EQ(h.service.count("/v1/me"), 0u);
  EXPECT_FALSE(h.net.online.load());

  *up = true;
  run.clock.advance(30s);
  // The refresh runs on its own thread, so a parked loop does not mean that its request has
  // arrived.
  ASSERT_TRUE(h.service.wait_for("/v1/me", 1, testing::soon()));
  ASSERT_TRUE(run.clock.parked(2));
  EXPECT_EQ(run.started(), 1u);
  // Another tick with the service still up: it is the return that triggers a read, not each good
  // probe.
  run.clock.advance(30s);
  ASSERT_TRUE(run.clock.parked(3));
  EXPECT_EQ(h.service.count("/v1/me"), 1u);
  // Two at the start and one for each of the two advances.
  EXPECT_EQ(h.service.count("/healthz"), 4u);
}

TEST(ConnectivityLoopTest, SignedOutSendsNoProfileRequest) {
  AccountHarness h;
  restore_session(h.sctx);  // nothing stored
  auto up = std::make_shared<std::atomic<bool>>(false);
  switchable_health(h.service, up);
  RunningLoop run(h);
  ASSERT_TRUE(run.clock.parked(1));
  // Another part of the core finds the service reachable.
  set_online(h.net, *h.app, true);
  ASSERT_TRUE(run.clock.parked(2));
  // The callback runs even when signed out; it is background_profile_refresh that sends nothing.
  EXPECT_EQ(run.started(), 1u);
  EXPECT_EQ(h.service.count("/v1/me"), 0u);
  // Still the two from the start, so waking on the flag does not probe.
  EXPECT_EQ(h.service.count("/healthz"), 2u);
}

TEST(ConnectivityLoopTest, HeldUpLoopProbesOnceThenAPeriodLater) {
  AccountHarness h;
  RunningLoop run(h);
  ASSERT_TRUE(run.clock.parked(1));
  const std::size_t before = h.service.count("/healthz");
  // Ten periods pass at once. They must give one probe, with the next due 30 s after the late one.
  run.clock.advance(5min);
  auto due = run.clock.parked(2);
  ASSERT_TRUE(due);
  EXPECT_EQ(h.service.count("/healthz"), before + 1);
  EXPECT_EQ(*due, run.clock.start() + 5min + 30s);
}

TEST(IntervalTimerTest, LateTicksAreNotMadeUp) {
  const Clock::time_point t0{};
  struct Case {
    Clock::duration taken_after_due;
    Clock::duration next_due;  // after t0
  };
  // Up to 5 ms late, the next tick stays on the schedule at 30 s. At 6 ms it is counted from when
  // the tick was taken, giving 30 s + 6 ms, and 5 min late gives 5 min + 30 s.
  for (const Case& c : {Case{0ms, 30s}, Case{5ms, 30s}, Case{6ms, 30s + 6ms}, Case{5min, 5min + 30s}}) {
    IntervalTimer timer(t0, 30s);
    EXPECT_EQ(timer.due(), t0);  // the first tick is due at once
    timer.taken(t0 + c.taken_after_due);
    EXPECT_EQ(timer.due() - t0, c.next_due);
  }
}

}  // namespace
}  // namespace talmira
