// Many readers of one large history at once, through the real shell and
// window: each gets the whole history, and the core holds one text of it
// for all of them (the answers are written around it, not copies of it),
// so its peak stays within a small multiple of what one reader costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/run_history.h"
#include "support/fixture_window.h"
#include "support/gtk_window.h"
#include "support/main_loop.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using talmira::testing::Memory;
using talmira::testing::memory_now;
using talmira::testing::reset_peak;

constexpr int kRuns = 200;

// A history of kRuns runs of many files each, at least `bytes` long.
void write_large_history(const fs::path& file, std::size_t bytes) {
  std::size_t files = 1;
  for (;;) {
    std::vector<HistoryEntry> entries;
    for (int i = 0; i < kRuns; ++i) {
      HistoryEntry e;
      e.id = "run-" + std::to_string(i);
      e.created_at = "2026-01-01T00:00:00Z";
      e.output_dir = "/home/u/Documents/Тальмира/Пересчёт " + std::to_string(i);
      e.report_path = e.output_dir + "/Отчёт.xlsx";
      e.threshold_pct = 5;
      for (std::size_t f = 0; f < files; ++f)
        e.files.push_back({"/home/u/Входные/Карты " + std::to_string(f) + ".xlsx",
                           e.output_dir + "/Карты " + std::to_string(f) + ".xlsx"});
      entries.push_back(std::move(e));
    }
    auto text = history_file_text(entries);
    ASSERT_TRUE(text.ok());
    if (text.value().size() >= bytes) {
      fs::create_directories(file.parent_path());
      testing::write_file(file, text.value());
      return;
    }
    files = files * bytes / text.value().size() + 1;
  }
}

// `n` readers begun at once, their outcomes in `reads`: "whole" when a
// reader got every run, else what it got. Each answer is let go as soon as
// it is counted.
std::string start_readers(int n) {
  return "const ipc = window.__TALMIRA_IPC__; const reads = [];\n"
         "for (let i = 0; i < " + std::to_string(n) + "; i++)\n"
         "  reads.push(ipc.invoke('history_list', {}).then((v) => v.length === " + std::to_string(kRuns) +
         " ? 'whole' : 'runs: ' + v.length, (e) => 'error: ' + (e && e.code ? e.code : String(e))));\n";
}

// `n` readers at once; how many got every run, and the error codes of the
// others.
std::string readers(int n) {
  return start_readers(n) +
         "const outcomes = await Promise.all(reads);\n"
         "const counts = {};\n"
         "for (const o of outcomes) counts[o] = (counts[o] || 0) + 1;\n"
         "return counts;";
}

// The history's size and the number of readers are the environment's to
// raise (TALMIRA_HISTORY_MIB, TALMIRA_HISTORY_READERS; e.g. 20 and 130):
// what every run holds is that each reader gets the whole history and the
// core's peak for all of them stays within a small multiple of one
// reader's. The readers' long answers are read a few at a time; read all
// at once, the web view holds each one's bytes in the core together.
TEST(BridgeHistory, ManyReadersOfOneLargeHistoryEachGetItAndShareOneText) {
  testing::TempDir home;
  testing::use_home(home.path());
  int mib = 6;
  if (const char* env = std::getenv("TALMIRA_HISTORY_MIB")) mib = std::max(1, std::atoi(env));
  int n = 40;
  if (const char* env = std::getenv("TALMIRA_HISTORY_READERS")) n = std::max(2, std::atoi(env));
  ASSERT_NO_FATAL_FAILURE(write_large_history(home / "data" / TALMIRA_APP_ID / "history.json",
                                              static_cast<std::size_t>(mib) << 20));
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto round = [&](int count) {
      const Memory before = memory_now();
      reset_peak();
      json got = testing::run_in_page(view, readers(count), 900s);
      const Memory after = memory_now();
      std::printf("%d readers of a %d MiB history: %s; resident %.0f MiB before, peak %.0f MiB (+%.0f)\n", count,
                  mib, got.dump().c_str(), before.rss, after.peak, after.peak - before.rss);
      EXPECT_EQ(got, json({{"whole", count}})) << count << " readers";
      return after.peak - before.rss;
    };
    const double one = round(1);
    const double many = round(n);
    // The first reader reads the file and makes the text; the others
    // reuse it, so together they may cost little more than it did.
    EXPECT_LT(many, one + 32) << n << " readers cost more than one (+" << one << " MiB)";
    // A reload while most of the readers' reads wait their turn: the new
    // page reads the history as any page does, and what the old page's
    // queue waited for is let go with it.
    ASSERT_EQ(testing::run_in_page(view, "window.__old = true; " + start_readers(n) + "return true;", 60s),
              json(true));
    webkit_web_view_reload(view);
    ASSERT_TRUE(testing::wait_for_new_page(view)) << "the page did not come back";
    const Memory reloaded = memory_now();
    EXPECT_EQ(testing::run_in_page(view, readers(1), 300s), json({{"whole", 1}})) << "after a reload";
    const Memory last = memory_now();
    std::printf("after a reload with %d reads waiting: resident %.0f MiB, %.0f after one more reader\n", n,
                reloaded.rss, last.rss);
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
