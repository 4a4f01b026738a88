// Two programs on one data folder (two sessions of one home): a run that
// answered is never lost, whatever the other program does, and nothing a
// command does waits for the other program. Each "program" here is a
// Storage of its own over the folder (its own history writer, its own open
// of the lock file, so their cross-program locks exclude each other as two
// processes' do), or a real process where it must be killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strict_json.h"
#include "core/commands/settings.h"
#include "core/paths.h"
#include "core/run_history.h"
#include "runtime/task.h"
#include "support/foreign_lock.h"
#include "support/joined_work.h"
#include "support/storage_support.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::dir_names;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

HistoryEntry run_entry(const std::string& id) {
  HistoryEntry e;
  e.id = id;
  e.created_at = "2026-12-15T06:40:00Z";
  e.output_dir = "/home/u/Documents/Тальмира/Пересчёт " + id;
  e.report_path = e.output_dir + "/Отчёт.xlsx";
  e.threshold_pct = 5.0;
  e.files = {{"/home/u/in/Карты.xlsx", e.output_dir + "/Карты.xlsx"}};
  return e;
}

// The ids of "history.json" itself (not the waiting entries), in order.
std::vector<std::string> file_ids(const fs::path& dir) {
  std::vector<std::string> ids;
  if (!fs::exists(dir / "history.json")) return ids;
  auto doc = strict_json::parse(read_file(dir / "history.json"));
  EXPECT_TRUE(doc.ok());
  if (!doc.ok()) return ids;
  auto entries = decode_history(*doc);
  EXPECT_TRUE(entries.ok());
  if (!entries.ok()) return ids;
  for (const auto& e : entries.value()) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> listed_ids(Storage& storage) {
  std::vector<std::string> ids;
  if (SharedHistory h = read_history(storage))
    for (const auto& e : *h) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : dir_names(dir))
    if (temporary_target(name) || is_waiting_entry_name(name)) out.push_back(name);
  return out;
}

// File operations whose rename onto "history.json" can be held: the
// writer stops inside its write, holding the cross-program lock, until the
// test lets it go, as a program stopped there (SIGSTOP) would.
struct HeldRename {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool holding = false;  // a rename waits now
  int renames = 0;       // onto history.json, done

  FileOps ops() {
    FileOps o = FileOps::system();
    auto real = o.rename;
    o.rename = [this, real](const fs::path& from, const fs::path& to) {
      if (to.filename() == "history.json") {
        std::unique_lock lock(mu);
        if (hold) {
          holding = true;
          cv.notify_all();
          cv.wait(lock, [this] { return !hold; });
          holding = false;
        }
        ++renames;
      }
      return real(from, to);
    };
    return o;
  }
  bool wait_holding(std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return holding; });
  }
  void let_go() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

// Program B is stopped inside its history write (it holds the lock) while
// program A records one run and then five: A's commands answer as fast as
// with nobody about, A's runs are listed at once, nothing writes the
// history without the lock however long B stays stopped (longer than any
// bound a writer might give up after), and once B goes on every run of
// both is in the file.
TEST(HistoryProgramsTest, AWriterHeldInsideItsWriteDelaysTheOtherProgramsRunsAndLosesNone) {
  TempDir dir;
  HeldRename held;
  PathGrants grants;
  Storage a(dir.path());
  Storage b(dir.path(), held.ops());
  testing::JoinedWork work;  // after the storages: their writers go last
  work.on_leave([&] { held.let_go(); });

  // What each command takes with nobody holding anything.
  auto commands = [&](std::map<std::string, Clock::duration>& took, const std::string& id) {
    auto timed = [&](const std::string& name, const std::function<void()>& fn) {
      auto started = Clock::now();
      fn();
      took[name] = std::max(took[name], Clock::now() - started);
    };
    timed("the run's record", [&] { EXPECT_TRUE(append_history_entry(a, run_entry(id)).ok()); });
    timed("history_list", [&] {
      auto ids = listed_ids(a);
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "a run that answered is not listed";
    });
    timed("settings_set", [&] { EXPECT_TRUE(commands::settings_set(a, grants, dir / "out", Settings{}).ok()); });
    timed("profile removal", [&] { delete_profile_file(a); });
  };
  std::map<std::string, Clock::duration> alone;
  commands(alone, "a-alone");
  ASSERT_TRUE(wait_for_history_writer(a, 60s));

  ASSERT_TRUE(append_history_entry(b, run_entry("b-0")).ok());
  ASSERT_TRUE(wait_for_history_writer(b, 60s));
  {
    std::lock_guard lock(held.mu);
    held.hold = true;
  }
  ASSERT_TRUE(append_history_entry(b, run_entry("b-1")).ok());
  ASSERT_TRUE(held.wait_holding(60s)) << "program B never came to its write";
  const std::vector<std::string> before = file_ids(dir.path());

  // A's commands run on a thread of their own: one that waited for B
  // would otherwise hold the test, and B goes on only after them.
  std::map<std::string, Clock::duration> while_held;
  const auto first = Clock::now();
  auto answered = work.task<bool>([&] {
    commands(while_held, "a-0");
    for (int i = 1; i <= 5; ++i) commands(while_held, "a-" + std::to_string(i));
    return true;
  });
  // Nothing of B's can be waited for: the commands answer while B is still
  // stopped (the deadline is for a machine far busier than ours).
  ASSERT_TRUE(answered.recv_for(60s).ok()) << "A's commands waited for program B";
  for (const auto& [name, took] : while_held) {
    std::printf("program B stopped in its write: %s took at most %lld ms (alone %lld ms)\n", name.c_str(), ms(took),
                ms(alone[name]));
    // Tight enough to see a wait of 3 s for B, loose enough for a busy
    // machine: what the command took alone, ten times, and 2.5 s.
    EXPECT_LT(took, 2500ms + 10 * alone[name]) << name << " waited for program B";
  }
  // A's writer waits for B, and writes nothing without the lock however
  // long B stays stopped (well past the 3 s a writer once gave up after).
  EXPECT_FALSE(wait_for_history_writer(a, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              first + 4s - Clock::now())))
      << "A wrote the history while B held the lock";
  EXPECT_EQ(file_ids(dir.path()), before) << "the history was written while B held the lock";
  EXPECT_EQ(listed_ids(a).size(), 9u) << "every run that answered is listed";

  held.let_go();
  ASSERT_TRUE(wait_for_history_writer(b, 60s));
  ASSERT_TRUE(wait_for_history_writer(a, 60s));
  std::vector<std::string> ids = file_ids(dir.path());
  std::set<std::string> kept(ids.begin(), ids.end());
  for (const char* id : {"a-alone", "b-0", "b-1", "a-0", "a-1", "a-2", "a-3", "a-4", "a-5"})
    EXPECT_TRUE(kept.count(id)) << id << " lost";
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids.front(), "a-5");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Another process holds a lock of history.json.lock (any reader of the
// file with a lock of its own, another user's program) for as long as the
// test lasts: the run answers and is listed at once, the other data files
// are read and written at once (so the writer waits for that lock holding
// no lock of this program's), and nothing writes the history until the
// lock is let go; then the run is merged.
TEST(HistoryProgramsTest, AnotherProcesssLockHoldsUpNeitherARunNorTheOtherDataFiles) {
  TempDir dir;
  Storage storage(dir.path());
  ASSERT_TRUE(append_history_entry(storage, run_entry("earlier")).ok());
  ASSERT_TRUE(wait_for_history_writer(storage, 60s));
  PathGrants grants;
  auto round = [&](std::map<std::string, Clock::duration>& longest, const std::string& id) {
    auto timed = [&](const std::string& name, const std::function<void()>& fn) {
      auto started = Clock::now();
      fn();
      longest[name] = std::max(longest[name], Clock::now() - started);
    };
    timed("the run's record", [&] { EXPECT_TRUE(append_history_entry(storage, run_entry(id)).ok()); });
    timed("history_list", [&] { EXPECT_EQ(listed_ids(storage).front(), id); });
    timed("settings_set", [&] { EXPECT_TRUE(commands::settings_set(storage, grants, dir / "out", Settings{}).ok()); });
    timed("settings_get", [&] { (void)load_settings(storage); });
    timed("profile removal", [&] { delete_profile_file(storage); });
  };
  std::map<std::string, Clock::duration> alone;
  round(alone, "alone");
  ASSERT_TRUE(wait_for_history_writer(storage, 60s));
  std::optional<testing::ForeignFileLock> foreign;
  foreign.emplace(dir / "history.json.lock", LOCK_SH, 600s);
  ASSERT_TRUE(foreign->held());
  std::map<std::string, Clock::duration> longest;
  const auto first = Clock::now();
  for (int i = 0; i < 3; ++i) round(longest, "while-held-" + std::to_string(i));
  for (const auto& [name, took] : longest) {
    std::printf("with the lock held elsewhere: %s at most %lld ms (alone %lld ms)\n", name.c_str(), ms(took),
                ms(alone[name]));
    // Tight enough to see a wait of 3 s for the lock.
    EXPECT_LT(took, 2500ms + 10 * alone[name]) << name << " waited for the other process's lock";
  }
  EXPECT_FALSE(wait_for_history_writer(storage, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    first + 4s - Clock::now())))
      << "the history was written without the lock";
  EXPECT_EQ(file_ids(dir.path()), (std::vector<std::string>{"alone", "earlier"}));
  foreign.reset();
  ASSERT_TRUE(wait_for_history_writer(storage, 60s));
  EXPECT_EQ(file_ids(dir.path()),
            (std::vector<std::string>{"while-held-2", "while-held-1", "while-held-0", "alone", "earlier"}));
}

// Two programs record 100 runs each back to back, and a third of their
// history writes stall for 3.5 s inside the rename (longer than any bound
// a writer might wait for the other): all 200 are kept, each program's in
// its own order, newest first.
TEST(HistoryProgramsTest, TwoProgramsRecordingBackToBackWithStalledWritesKeepEveryRun) {
  TempDir dir;
  constexpr int kPrograms = 2;
  constexpr int kRuns = 100;
  struct Stalls {
    std::atomic<int> writes{0};
    std::atomic<int> stalled{0};
    FileOps ops() {
      FileOps o = FileOps::system();
      auto real = o.rename;
      o.rename = [this, real](const fs::path& from, const fs::path& to) {
        // The first write of each program and every third after it: the
        // other program's runs pile up meanwhile.
        if (to.filename() == "history.json" && writes.fetch_add(1) % 3 == 0) {
          ++stalled;
          std::this_thread::sleep_for(3500ms);  // the stall itself
        }
        return real(from, to);
      };
      return o;
    }
  };
  Stalls stalls[kPrograms];
  std::vector<std::unique_ptr<Storage>> programs;
  for (auto& s : stalls) programs.push_back(std::make_unique<Storage>(dir.path(), s.ops()));
  std::atomic<int> failed{0};
  {
    testing::JoinedWork work;
    for (int k = 0; k < kPrograms; ++k)
      work.thread([&, k] {
        for (int i = 0; i < kRuns; ++i)
          if (!append_history_entry(*programs[k], run_entry("program-" + std::to_string(k) + "-run-" + std::to_string(i))).ok())
            ++failed;
      });
  }
  EXPECT_EQ(failed, 0);
  for (auto& p : programs) ASSERT_TRUE(wait_for_history_writer(*p, 300s));
  std::printf("history writes: %d and %d, of them stalled %d and %d\n", stalls[0].writes.load(),
              stalls[1].writes.load(), stalls[0].stalled.load(), stalls[1].stalled.load());
  std::vector<std::string> ids = file_ids(dir.path());
  std::set<std::string> kept(ids.begin(), ids.end());
  EXPECT_EQ(kept.size(), std::size_t{kPrograms * kRuns}) << "runs lost";
  EXPECT_EQ(ids.size(), std::size_t{kPrograms * kRuns});
  for (int k = 0; k < kPrograms; ++k) {
    int last = kRuns;
    const std::string prefix = "program-" + std::to_string(k) + "-run-";
    for (const auto& id : ids) {
      if (id.rfind(prefix, 0) != 0) continue;
      int i = std::stoi(id.substr(prefix.size()));
      EXPECT_LT(i, last);
      last = i;
    }
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A real program, killed (SIGKILL) at a chosen moment after its run
// answered, or inside a settings save: a start afterwards leaves no
// temporary of ours, every data file whole, and every run that answered in
// the history, both as listed and in the file.
TEST(HistoryProgramsTest, AProgramKilledAfterARunAnsweredKeepsItAndAStartSweepsItsTemporaries) {
  enum class Moment { kBeforeTheMerge, kInsideTheHistoryWrite, kInsideASettingsSave };
  struct Case {
    const char* name;
    Moment moment;
  };
  const Case cases[] = {{"before the merge", Moment::kBeforeTheMerge},
                        {"inside the history write", Moment::kInsideTheHistoryWrite},
                        {"inside a settings save", Moment::kInsideASettingsSave}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path data = dir / "data";
    ASSERT_TRUE(make_private_folder(data).ok());
    {
      Storage earlier(data);
      ASSERT_TRUE(append_history_entry(earlier, run_entry("earlier")).ok());
      ASSERT_TRUE(wait_for_history_writer(earlier, 60s));
      Settings s;
      s.threshold_pct = 7.5;
      ASSERT_TRUE(earlier.save_settings(s).ok());
    }
    const std::string settings_before = read_file(data / "settings.json");
    // Before the merge: another process holds the history lock, so the
    // program's writer is still waiting for it when the program is killed.
    std::optional<testing::ForeignFileLock> foreign;
    if (c.moment == Moment::kBeforeTheMerge) {
      foreign.emplace(data / "history.json.lock", LOCK_EX, 600s);
      ASSERT_TRUE(foreign->held());
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      const int word = ready[1];
      FileOps ops = FileOps::system();
      auto real = ops.rename;
      const Moment moment = c.moment;
      // Says "here" to the test and waits to be killed, inside the write.
      ops.rename = [real, word, moment](const fs::path& from, const fs::path& to) {
        const bool stop = (moment == Moment::kInsideTheHistoryWrite && to.filename() == "history.json") ||
                          (moment == Moment::kInsideASettingsSave && to.filename() == "settings.json");
        if (stop) {
          char byte = 1;
          (void)::write(word, &byte, 1);
          for (;;) ::pause();
        }
        return real(from, to);
      };
      Storage storage(data, ops);
      bool ok = append_history_entry(storage, run_entry("answered")).ok();
      char byte = ok ? 1 : 0;
      if (moment == Moment::kBeforeTheMerge) (void)::write(word, &byte, 1);
      if (moment == Moment::kInsideASettingsSave) {
        Settings s;
        s.threshold_pct = 9.0;
        (void)storage.save_settings(s);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    struct Reap {
      pid_t pid;
      int fd;
      ~Reap() {
        ::close(fd);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    };
    {
      Reap reap{pid, ready[0]};
      pollfd p{ready[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the program never came to the moment";
      char byte = 0;
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ASSERT_EQ(byte, 1) << "the run did not answer";
    }  // killed here
    foreign.reset();
    if (c.moment != Moment::kBeforeTheMerge) {
      EXPECT_FALSE(leftovers(data).empty()) << "the kill left nothing to sweep";
    }

    // The next start: the run is listed before anything is merged, then
    // merged, and nothing of the killed program's is left.
    Storage next(data);
    auto ids = listed_ids(next);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "answered"), ids.end()) << "the run that answered is not listed";
    next.start_up();
    ASSERT_TRUE(wait_for_history_writer(next, 60s));
    EXPECT_EQ(file_ids(data), (std::vector<std::string>{"answered", "earlier"}));
    EXPECT_EQ(leftovers(data), std::vector<std::string>{});
    EXPECT_EQ(read_file(data / "settings.json"), settings_before);
    EXPECT_EQ(load_settings(next).threshold_pct, 7.5);
  }
}

// A start while another program uses the folder leaves the temporaries
// alone: that program may be writing them.
TEST(HistoryProgramsTest, AStartLeavesTemporariesAloneWhileAnotherProgramUsesTheFolder) {
  TempDir dir;
  std::optional<Storage> first(std::in_place, dir.path());
  first->start_up();
  const std::string ours[] = {".settings.json.0123456789abcdef0123456789abcdef.tmp",
                              ".history.json.0123456789abcdef0123456789abcdef.tmp",
                              ".profile.json.0123456789abcdef0123456789abcdef.tmp"};
  const std::string theirs[] = {".notes.txt.0123456789abcdef0123456789abcdef.tmp",
                                ".settings.json.0123456789ABCDEF0123456789abcdef.tmp", "settings.json.tmp"};
  for (const auto& name : ours) write_file(dir / name, "being written");
  for (const auto& name : theirs) write_file(dir / name, "not ours");
  {
    Storage second(dir.path());
    second.start_up();
    ASSERT_TRUE(wait_for_history_writer(second, 60s));
    EXPECT_TRUE(fs::exists(dir / ours[0]));
    EXPECT_TRUE(fs::exists(dir / ours[2]));
  }
  // The first program gone, the next start alone sweeps ours only.
  first.reset();
  Storage third(dir.path());
  third.start_up();
  for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : theirs) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

// The lock files and the data folder can be read by their owner only.
TEST(HistoryProgramsTest, TheDataFolderAndItsLockFilesAreTheOwnersOnly) {
  TempDir dir;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const fs::path made = dir / "made" / "ru.talmira.desktop";
  ASSERT_TRUE(make_private_folder(made).ok());
  EXPECT_EQ(mode(made), 0700u);
  // One made earlier with the default bits is narrowed.
  const fs::path earlier = dir / "earlier";
  fs::create_directories(earlier);
  ASSERT_EQ(::chmod(earlier.c_str(), 0755), 0);
  write_file(earlier / "history.json.lock", "");
  ASSERT_EQ(::chmod((earlier / "history.json.lock").c_str(), 0644), 0);
  ASSERT_TRUE(make_private_folder(earlier).ok());
  EXPECT_EQ(mode(earlier), 0700u);

  for (const fs::path& folder : {made, earlier}) {
    Storage storage(folder);
    storage.start_up();
    ASSERT_TRUE(append_history_entry(storage, run_entry("r")).ok());
    ASSERT_TRUE(wait_for_history_writer(storage, 60s));
    EXPECT_EQ(mode(folder / "history.json.lock"), 0600u);
    EXPECT_EQ(mode(folder / "data-folder.lock"), 0600u);
  }
}

}  // namespace
}  // namespace talmira
