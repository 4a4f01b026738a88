// Many readers of one large history at once, through the real shell and
// window: each gets the whole history, and the core holds one text of it
// for all of them (the answers are written around it, not copies of it),
// so its peak stays within a small multiple of what one reader costs.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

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

// `n` readers at once; how many got every run, and the error codes of the
// others. Each answer is let go as soon as it is counted.
std::string readers(int n) {
  return "const ipc = window.__TALMIRA_IPC__; const reads = [];\n"
         "for (let i = 0; i < " + std::to_string(n) + "; i++)\n"
         "  reads.push(ipc.invoke('history_list', {}).then((v) => v.length === " + std::to_string(kRuns) +
         " ? 'whole' : 'runs: ' + v.length, (e) => 'error: ' + (e && e.code ? e.code : String(e))));\n"
         "const outcomes = await Promise.all(reads);\n"
         "const counts = {};\n"
         "for (const o of outcomes) counts[o] = (counts[o] || 0) + 1;\n"
         "return counts;";
}

// Off until two things are built: the shared history read that hands every
// waiting reader the outcome (without it the core dies when the reads
// overlap, in the tree without sanitizers), and long answers read a few at
// a time: WebKit reads an app scheme response's stream into the core as
// fast as it can, so 130 long answers of 20 MiB read at once still cost
// the core about 2.2 GB (one reader: +154 MiB), and the page did not settle
// them within 900 s. Run it with --gtest_also_run_disabled_tests.
TEST(BridgeHistory, DISABLED_ManyReadersOfOneLargeHistoryEachGetItAndShareOneText) {
  testing::TempDir home;
  testing::use_home(home.path());
  ASSERT_NO_FATAL_FAILURE(
      write_large_history(home / "data" / TALMIRA_APP_ID / "history.json", std::size_t{20} << 20));
  int n = 130;
  if (const char* env = std::getenv("TALMIRA_HISTORY_READERS")) n = std::atoi(env);
  bool finished = false;
  testing::run_fixture_window(home.path(), FAKE_ENGINE_PATH, "ready\n", [&](WebKitWebView* view) {
    auto round = [&](int count) {
      const Memory before = memory_now();
      reset_peak();
      json got = testing::run_in_page(view, readers(count), 900s);
      const Memory after = memory_now();
      std::printf("%d readers of a 20 MiB history: %s; resident %.0f MiB before, peak %.0f MiB (+%.0f)\n", count,
                  got.dump().c_str(), before.rss, after.peak, after.peak - before.rss);
      EXPECT_EQ(got, json({{"whole", count}})) << count << " readers";
      return after.peak - before.rss;
    };
    const double one = round(1);
    const double many = round(n);
    EXPECT_LT(many, 3 * one + 128) << n << " readers cost far more than one (+" << one << " MiB)";
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talmira
