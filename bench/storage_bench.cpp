// Writing the run history as output generation does, and making path keys.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/paths.h"
#include "core/run_history.h"
#include "core/storage.h"

namespace {

using namespace talmira;

// Builds the whole sample in memory: 200 entries with three file pairs each, so 600 pairs, nearly
// all of their paths holding Cyrillic text that takes two bytes a letter in UTF-8.
std::vector<HistoryEntry> full_history() {
  std::vector<HistoryEntry> entries;
  for (int i = 0; i < 200; ++i) {
    HistoryEntry e;
    // Counting from a twelve-digit number keeps the ids equally long without padding: 100000000000
    // up to 100000000199.
    e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    e.created_at = "2026-12-15T06:40:00Z";
    e.output_dir = "/home/user/Documents/Тальмира/Пересчёт 2026-12-15 " + std::to_string(i);
    e.report_path = e.output_dir + "/Отчёт о пересчёте.xlsx";
    e.threshold_pct = 5.0;
    e.stats = AnalysisStats{1200, 340, 25, 410, 2900, 12, 3};
    for (int f = 0; f < 3; ++f) {
      e.files.push_back({"/home/user/Входящие/Технологические карты " + std::to_string(f) + ".xlsx",
                         e.output_dir + "/Технологические карты " + std::to_string(f) + ".xlsx"});
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Makes a fresh directory for each call; the benchmark that asked for it removes it after its
// loop.
std::filesystem::path bench_dir() {
  // A TMPDIR that is set but empty counts as unset, otherwise the directory would land in the
  // root.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/talmira-bench-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl must be writable and holds the real name
  // afterwards.
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Serialising 200 entries and writing them through the temporary file.
void BM_AtomicWriteHistory200(benchmark::State& state) {
  auto dir = bench_dir();
  auto entries = full_history();
  for (auto _ : state) {
    // Serialising sits inside the loop and is timed together with the write; building the entries
    // is not.
    auto text = history_file_text(entries);
    auto r = atomic_write(dir / "history.json", text.value());
    if (!r.ok()) state.SkipWithError("write failed");
  }
  // The entries don't change, so one more serialisation outside the timing gives the size of each
  // write.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(history_file_text(entries).value().size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicWriteHistory200)->Unit(benchmark::kMillisecond);

// Loading the same file (parse, strict checks, records).
void BM_LoadHistory200(benchmark::State& state) {
  auto dir = bench_dir();
  Storage storage(dir);
  (void)atomic_write(dir / "history.json", history_file_text(full_history()).value());
  for (auto _ : state) {
    auto entries = read_history(storage);
    // The count is checked because a load that lost entries would look faster than it is.
    if (!entries || entries->size() != 200) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(entries);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadHistory200)->Unit(benchmark::kMicrosecond);

void BM_PathKey(benchmark::State& state) {
  const std::string text = "  /home/user//Documents/./Тальмира/Пересчёт 2026-12-15/Отчёт.xlsx  ";
  for (auto _ : state) benchmark::DoNotOptimize(path_key(text));
}
BENCHMARK(BM_PathKey);

void BM_PathKeyGrantedLookup(benchmark::State& state) {
  PathGrants grants;
  for (int i = 0; i < 1000; ++i) {
    grant_path(grants, PathKind::Input, "/home/user/Входящие/файл " + std::to_string(i) + ".xlsx");
  }
  // The doubled slash makes this differ from the string granted for i = 517, so the lookup has to
  // work on keys and not on raw text.
  const std::string sent = "/home/user//Входящие/файл 517.xlsx";
  for (auto _ : state) benchmark::DoNotOptimize(is_path_allowed(grants, PathKind::Input, sent));
}
BENCHMARK(BM_PathKeyGrantedLookup);

}  // namespace
