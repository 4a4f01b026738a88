// The answer text of the history, held by some reader, answers the next
// reader of the unchanged file without a read: that reader never takes the
// data files' lock. Once the file changed, the next reader reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "core/run_history.h"
#include "support/joined_work.h"
#include "support/temp_dir.h"

namespace talmira {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

std::string history_of(const std::string& id) {
  HistoryEntry e;
  e.id = id;
  e.created_at = "2026-12-15T06:40:00Z";
  e.output_dir = "/home/u/Documents/Тальмира/Пересчёт 2026-12-15";
  e.report_path = e.output_dir + "/Отчёт.xlsx";
  e.threshold_pct = 5;
  e.files.push_back({"/home/u/in/Карты.xlsx", e.output_dir + "/Карты.xlsx"});
  auto text = history_file_text({e});
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : std::string();
}

// A reader on a thread of its own while the test holds the data files'
// lock: whether it answered before the lock was let go, and what.
struct LockedRead {
  bool answered_under_lock = false;
  SharedText text;
};
LockedRead read_while_locked(Storage& storage) {
  LockedRead out;
  std::promise<SharedText> answer;
  std::future<SharedText> got = answer.get_future();
  {
    // The reader is joined after the lock is let go, on every way out, so
    // that it can end.
    testing::JoinedWork work;
    storage.hold_data_files([&] {
      work.thread([&] { answer.set_value(history_list_text(storage)); });
      // A read waits for the lock for good; a text taken without one comes
      // at once (the deadline is only for a machine far busier than ours).
      out.answered_under_lock = got.wait_for(60s) == std::future_status::ready;
    });
  }
  out.text = got.get();
  return out;
}

TEST(HistoryTextReuse, AHeldTextOfTheUnchangedFileAnswersWithoutARead) {
  TempDir dir;
  testing::write_file(dir / "history.json", history_of("first"));
  Storage storage(dir.path());

  SharedText held = history_list_text(storage);
  ASSERT_TRUE(held);
  ASSERT_NE(held->find("\"first\""), std::string::npos) << *held;
  {
    SCOPED_TRACE("held, the file unchanged");
    LockedRead r = read_while_locked(storage);
    EXPECT_TRUE(r.answered_under_lock) << "the reader read the unchanged file again";
    EXPECT_EQ(r.text.get(), held.get()) << "the reader got a text of its own";
  }
  {
    SCOPED_TRACE("held, the file changed");
    testing::write_file(dir / "history.json", history_of("second"));
    SharedText text = history_list_text(storage);
    ASSERT_TRUE(text);
    EXPECT_NE(text.get(), held.get());
    EXPECT_NE(text->find("\"second\""), std::string::npos) << *text;
    held = text;
  }
  {
    SCOPED_TRACE("the new text held in turn");
    LockedRead r = read_while_locked(storage);
    EXPECT_TRUE(r.answered_under_lock) << "the reader read the unchanged file again";
    EXPECT_EQ(r.text.get(), held.get());
  }
}

}  // namespace
}  // namespace talmira
