// The dialog commands over a scripted dialog facility: the suggested save
// names, the forced extension, the start folder, the dialog each command
// asks for and the grants each answer makes (and a cancel does not).
#include "core/commands/dialogs.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/joined_work.h"

namespace talmira::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::DialogAnswer;
using platform::DialogEntry;
using platform::DialogForm;
using platform::DialogRequest;
using testing::TempDir;
using testing::write_file;

// Answers each dialog with the next scripted answer; none: the answer is
// lost (the sender goes unanswered). Records every request.
class ScriptedDialogs final : public platform::DialogFacility {
 public:
  std::deque<std::optional<DialogAnswer>> answers;
  std::vector<DialogRequest> requests;

  // The answer, if there is one, is sent before the receiver is returned, so a command waiting on
  // it goes on at once and needs no second thread.
  runtime::Receiver<DialogAnswer> show(DialogRequest request) override {
    requests.push_back(std::move(request));
    auto [tx, rx] = runtime::oneshot<DialogAnswer>();
    if (!answers.empty()) {
      auto a = std::move(answers.front());
      answers.pop_front();
      // An empty entry in the script is used up without sending. The sender then dies on return,
      // which the command sees as a lost answer.
      if (a) tx.send(std::move(*a));
    }
    // The move must be written out: rx is a structured binding, which a return statement does not
    // move by itself.
    return std::move(rx);
  }
};

// A null pointer makes an entry without a local path, the way a remote item arrives. An empty list
// is what a cancelled dialog gives.
DialogAnswer paths(std::initializer_list<const char*> ps) {
  DialogAnswer a;
  for (const char* p : ps) a.push_back(DialogEntry{p ? std::optional<std::string>(p) : std::nullopt});
  return a;
}

// kinds_of and the grant checks go through this list, so a kind left out of it would be granted
// unnoticed.
constexpr PathKind kAllKinds[] = {PathKind::Input, PathKind::Attachment, PathKind::OutputFolder, PathKind::SaveCopy,
                                  PathKind::Generated};

// The order of the members matters: the paths are made from dir and the storage from data, and on
// the way out dir is destroyed after everything that uses its folder. Only the temporary root
// exists at the start; a test creates the folders it needs, which decides what the start folder
// search finds.
class DialogCommandsTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  fs::path default_out = dir / "Тальмира";
  fs::path docs = dir / "Документы";
  Storage storage{data};
  PathGrants grants;
  ScriptedDialogs dialogs;

  // Settings written behind the store's back are read on its next load.
  void forget_settings() {
    storage.forget_settings();
  }

  // Each call builds a new context over the same fixture members, so grants made through one are
  // seen by the next and by kinds_of.
  DialogContext ctx() {
    return DialogContext{&dialogs, grants, storage, default_out, [this] { return std::optional<fs::path>(docs); }};
  }

  // The kinds under which the path is granted.
  std::vector<PathKind> kinds_of(const std::string& path) {
    std::vector<PathKind> out;
    for (PathKind k : kAllKinds)
      if (is_path_allowed(grants, k, path)) out.push_back(k);
    return out;
  }
};

// The name is reduced to its last path component, trimmed, cleared of characters a file name
// should not hold, and given .xlsx unless it ends so in any letter case. For "  ../Отчёт:
// итог?.XLSX  " the folder part goes, the colon and question mark turn into underscores and the
// upper-case extension stays. A backslash is replaced like the others and does not separate
// folders. When nothing usable is left, a default name steps in.
TEST(SuggestedSaveName, Table) {
  struct Case {
    const char* given;
    const char* suggested;
  } cases[] = {
      {"  ../Отчёт: итог?.XLSX  ", "Отчёт_ итог_.XLSX"},
      {"Цены.csv", "Цены.csv.xlsx"},
      {"Цены", "Цены.xlsx"},
      {"Цены.XLSX", "Цены.XLSX"},
      {"Цены.xlsx", "Цены.xlsx"},
      {"папка/Цены.xlsx", "Цены.xlsx"},
      {"/in/Цены.xlsx", "Цены.xlsx"},
      {"папка/Цены.xlsx/", "Цены.xlsx"},
      {"...", "Нормализованная копия.xlsx"},
      {" ", "Нормализованная копия.xlsx"},
      {"", "Нормализованная копия.xlsx"},
      {"..", "Нормализованная копия.xlsx"},
      {"папка/..", "Нормализованная копия.xlsx"},
      {"/", "Нормализованная копия.xlsx"},
      {"Итог.", "Итог.xlsx"},
      {"Итог . . ", "Итог.xlsx"},
      {"a\"b*c<d>e|f\\g", "a_b_c_d_e_f_g.xlsx"},
      {"tab\there\x7f", "tab_here_.xlsx"},
      {"c1\xC2\x80\xC2\x9F|\xC2\xA0x", "c1___\xC2\xA0x.xlsx"},  // U+0080, U+009F replaced; U+00A0 kept inside
      {"\xC2\xA0Цены\xE3\x80\x80", "Цены.xlsx"},                // Unicode blanks trimmed
      {"ИТОГ.XlSx", "ИТОГ.XlSx"},
  };
  for (const Case& c : cases) EXPECT_EQ(suggested_save_name(c.given), c.suggested) << '"' << c.given << '"';
}

// Works on the path the user chose, so nothing is trimmed or replaced, unlike in the suggested
// name. A closing dot therefore stays: "Копия.xlsx." has an empty extension and becomes
// "Копия.xlsx..xlsx".
TEST(ForcedExtension, Table) {
  struct Case {
    const char* chosen;
    const char* kept;
  } cases[] = {
      {"/out/Копия", "/out/Копия.xlsx"},
      {"/out/Копия.csv", "/out/Копия.csv.xlsx"},
      {"/out/Копия.XLSX", "/out/Копия.XLSX"},
      {"/out/Копия.xlsx", "/out/Копия.xlsx"},
      {"/out/Копия.XlSx", "/out/Копия.XlSx"},
      {"/out/.xlsx", "/out/.xlsx.xlsx"},        // its only "." begins the name: no extension
      {"/out.xlsx/Копия", "/out.xlsx/Копия.xlsx"},  // a folder's extension does not count
      {"/out/Копия.xlsx.", "/out/Копия.xlsx..xlsx"},
  };
  for (const Case& c : cases) EXPECT_EQ(force_xlsx_extension(c.chosen), c.kept) << c.chosen;
}

TEST_F(DialogCommandsTest, PickFilesByRole) {
  fs::path a = dir / "Наборы.xlsx";
  fs::path b = dir / "калькуляции.csv";
  write_file(a, "12345");
  // An empty file, so its true size of 0 is part of the answer.
  write_file(b, "");
  struct Case {
    const char* role;
    DialogForm form;
    const char* title;
    std::vector<std::string> filters;
    PathKind kind;
  } cases[] = {
      {"sets", DialogForm::OpenFiles, "Выберите файлы наборов и калькуляций", {"Таблицы и выгрузки", "Все файлы"},
       PathKind::Input},
      {"prices", DialogForm::OpenFile, "Выберите выгрузку из 1С", {"Таблицы и выгрузки", "Все файлы"}, PathKind::Input},
      {"techcards", DialogForm::OpenFiles, "Выберите технологические карты", {"Таблицы и выгрузки", "Все файлы"},
       PathKind::Input},
      {"attachment", DialogForm::OpenFiles, "Выберите файлы для отправки", {"Все файлы"}, PathKind::Attachment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // New grants for each role; otherwise what an earlier role granted for the same two files
    // would still be there.
    PathGrants fresh;
    // Without a source for the Documents folder, and with the other candidates absent, the request
    // carries no start folder.
    DialogContext cx{&dialogs, fresh, storage, default_out, nullptr};
    dialogs.requests.clear();
    // Two files are answered even where the dialog asked for one, which puts the limit for
    // "prices" to the test.
    dialogs.answers.push_back(paths({a.c_str(), b.c_str()}));
    auto r = pick_files(cx, c.role);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(dialogs.requests.size(), 1u);
    const DialogRequest& req = dialogs.requests[0];
    EXPECT_EQ(req.form, c.form);
    EXPECT_EQ(req.title, c.title);
    EXPECT_FALSE(req.start_dir.has_value());
    std::vector<std::string> names;
    for (auto& f : req.filters) names.push_back(f.name);
    EXPECT_EQ(names, c.filters);
    // The filter for all files comes last in every role, so the first one is the dialog's narrower
    // choice where there are two.
    EXPECT_EQ(req.filters.back().extensions, std::vector<std::string>{"*"});

    // "prices" never answers more than one file.
    ordered_json want = ordered_json::array();
    want.push_back({{"path", a.string()}, {"name", "Наборы.xlsx"}, {"size", 5}});
    if (c.form == DialogForm::OpenFiles) want.push_back({{"path", b.string()}, {"name", "калькуляции.csv"}, {"size", 0}});
    // The dumps are compared as text, so the order of the keys path, name and size is checked too.
    EXPECT_EQ(r->dump(), want.dump());
    for (PathKind k : kAllKinds) {
      // Each kind is asked about, so a grant under a wrong or an additional kind fails as well.
      EXPECT_EQ(is_path_allowed(fresh, k, a.string()), k == c.kind);
      // The file dropped from a single-file answer must not be granted either.
      EXPECT_EQ(is_path_allowed(fresh, k, b.string()), k == c.kind && c.form == DialogForm::OpenFiles);
    }
  }
}

TEST_F(DialogCommandsTest, SpreadsheetFilterListsItsExtensionsInOrder) {
  // The empty answer is a cancel; the request is recorded all the same.
  dialogs.answers.push_back(DialogAnswer{});
  ASSERT_TRUE(pick_files(ctx(), "sets").ok());
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].filters[0].extensions,
            (std::vector<std::string>{"xlsx", "xlsm", "xls", "csv", "tsv", "htm", "html", "mxl", "png", "jpg", "jpeg"}));
}

TEST_F(DialogCommandsTest, UnknownRoleIsRefusedBeforeAnyDialog) {
  // Roles are matched exactly: no trimming, no change of letter case.
  for (const char* role : {"Sets", " sets", "sets ", "", "attachments", "PRICES"}) {
    auto r = pick_files(ctx(), role);
    ASSERT_FALSE(r.ok()) << role;
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().code, "INVALID_INPUT");
    EXPECT_EQ(r.error().message, "Неизвестный тип файлов.");
  }
  // No dialog was shown, so the role is checked before the user is asked anything.
  EXPECT_TRUE(dialogs.requests.empty());
}

TEST_F(DialogCommandsTest, EntriesThatAreNotLocalAndUnreadableFiles) {
  // A remote entry is skipped; a file whose metadata cannot be read stays
  // with size 0; a path no key can be made of is answered but not granted.
  std::string missing = (dir / "нет такого.xlsx").string();
  dialogs.answers.push_back(paths({nullptr, missing.c_str(), "relative/x.xlsx"}));
  auto r = pick_files(ctx(), "techcards");
  ASSERT_TRUE(r.ok());
  // Three entries were answered and two are left: the one without a path is gone.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["path"], missing);
  EXPECT_EQ((*r)[0]["size"], 0);
  EXPECT_EQ((*r)[1]["name"], "x.xlsx");
  EXPECT_EQ(kinds_of(missing), std::vector<PathKind>{PathKind::Input});
  // The relative path is in the answer, but a later command that asks for it will be refused.
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, "relative/x.xlsx"));
}

TEST_F(DialogCommandsTest, NameAndPathOfANonUnicodePath) {
  // The byte 0xFF cannot occur in UTF-8. The answer goes out as JSON, which must be valid UTF-8,
  // so name and path both carry U+FFFD in its place. The path in the answer therefore no longer
  // names the file on disk.
  std::string raw = (dir / "bad\xff.csv").string();
  dialogs.answers.push_back(paths({raw.c_str()}));
  auto r = pick_files(ctx(), "prices");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["name"], "bad\xEF\xBF\xBD.csv");
  EXPECT_EQ((*r)[0]["path"], (dir / "bad\xEF\xBF\xBD.csv").string());
}

TEST_F(DialogCommandsTest, CancelAndLostAnswersGrantNothing) {
  fs::create_directories(default_out);
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "lost" : "cancelled");
    // A cancel is an empty list that is sent; a lost answer is a nullopt, for which nothing is
    // sent. The commands must treat both alike, and neither is an error.
    auto next = [&] { dialogs.answers.push_back(lost ? std::nullopt : std::optional<DialogAnswer>(DialogAnswer{})); };
    next();
    auto files = pick_files(ctx(), "sets");
    ASSERT_TRUE(files.ok());
    // The file dialog answers a cancel with an empty array, the folder and save dialogs with null.
    EXPECT_EQ(files->dump(), "[]");
    next();
    auto folder = pick_folder(ctx(), std::nullopt);
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->is_null());
    next();
    auto save = pick_save_path(ctx(), "Цены.csv");
    ASSERT_TRUE(save.ok());
    EXPECT_TRUE(save->is_null());
  }
  // A remote item counts as a cancel for the single-path forms.
  dialogs.answers.push_back(paths({nullptr}));
  EXPECT_TRUE(pick_folder(ctx(), std::nullopt)->is_null());
  dialogs.answers.push_back(paths({nullptr}));
  EXPECT_TRUE(pick_save_path(ctx(), "x")->is_null());
  // No facility at all: a cancel too.
  DialogContext none{nullptr, grants, storage, default_out, nullptr};
  // A null facility is a valid context: the command answers as if cancelled and does not fail.
  EXPECT_EQ(pick_files(none, "sets")->dump(), "[]");
  for (const char* p : {"/", "/tmp"})
    for (PathKind k : kAllKinds) EXPECT_FALSE(is_path_allowed(grants, k, p));
}

TEST_F(DialogCommandsTest, PickFolderGrantsTheOutputFolder) {
  fs::path chosen = dir / "Выгрузки";
  fs::create_directories(chosen);
  dialogs.answers.push_back(paths({chosen.c_str()}));
  auto r = pick_folder(ctx(), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ordered_json(chosen.string()));
  // The folder is granted for output and nothing else, so it cannot be used as an input path.
  EXPECT_EQ(kinds_of(chosen.string()), std::vector<PathKind>{PathKind::OutputFolder});
  ASSERT_EQ(dialogs.requests.size(), 1u);
  EXPECT_EQ(dialogs.requests[0].form, DialogForm::ChooseFolder);
  EXPECT_EQ(dialogs.requests[0].title, "Выберите папку для обновлённых файлов");
  EXPECT_TRUE(dialogs.requests[0].filters.empty());
}

TEST_F(DialogCommandsTest, StartFolderFallsBackInOrder) {
  fs::path given = dir / "дано";
  fs::path saved = dir / "сохранённая";
  // Goes through ctx() on each call, so the search sees the folders that exist at that moment.
  auto start = [&](std::optional<std::string> g) { return dialog_start_dir(ctx(), g); };

  // Nothing exists: Documents, unchecked.
  EXPECT_EQ(start(given.string()), docs.string());
  // The folders are created from the last choice to the first, so each step shows the new one
  // winning over those already there: default folder, saved folder, given folder.
  fs::create_directories(default_out);
  EXPECT_EQ(start(given.string()), default_out.string());
  fs::create_directories(saved);
  fs::create_directories(data);
  write_file(data / "settings.json", R"({"threshold_pct": 5.0, "output_dir": ")" + saved.string() + "\"}");
  // Without this the store could answer from settings it had loaded before the file was written.
  forget_settings();
  EXPECT_EQ(start(given.string()), saved.string());
  EXPECT_EQ(start(std::nullopt), saved.string());
  // An empty text counts as no folder given.
  EXPECT_EQ(start(std::string()), saved.string());
  fs::create_directories(given);
  EXPECT_EQ(start(given.string()), given.string());
  // The given text is taken as it is: a blank in front is another folder.
  EXPECT_EQ(start(std::string(" ").append(given.string())), saved.string());
  // A file is no folder.
  write_file(dir / "файл", "x");
  EXPECT_EQ(start((dir / "файл").string()), saved.string());
  // No Documents either: none.
  fs::remove_all(default_out);
  // The settings still name this folder, but as it is gone the saved choice drops out as well. The
  // given folder exists and plays no part, since none is passed.
  fs::remove_all(saved);
  DialogContext no_docs{&dialogs, grants, storage, default_out, [] { return std::optional<fs::path>(); }};
  EXPECT_EQ(dialog_start_dir(no_docs, std::nullopt), std::nullopt);

  // pick_folder asks in the folder found.
  dialogs.answers.push_back(DialogAnswer{});
  (void)pick_folder(ctx(), given.string());
  // Here the given folder exists, so it comes first in the search.
  EXPECT_EQ(dialogs.requests.back().start_dir, given.string());
}

TEST_F(DialogCommandsTest, SavePathIsForcedToXlsxAndGranted) {
  // With no folder in the settings, this is the start folder every request below must carry.
  fs::create_directories(default_out);
  struct Case {
    std::string chosen;
    std::string answered;
  } cases[] = {
      {(dir / "Копия").string(), (dir / "Копия.xlsx").string()},
      {(dir / "Копия.csv").string(), (dir / "Копия.csv.xlsx").string()},
      {(dir / "Копия.XLSX").string(), (dir / "Копия.XLSX").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    dialogs.requests.clear();
    dialogs.answers.push_back(paths({c.chosen.c_str()}));
    // The suggested name fills the dialog's field and has no influence on the answer, which
    // follows the chosen path.
    auto r = pick_save_path(ctx(), "  ../Отчёт: итог?.XLSX  ");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, ordered_json(c.answered));
    EXPECT_EQ(kinds_of(c.answered), std::vector<PathKind>{PathKind::SaveCopy});
    // Where the extension was added, the path as typed gets no grant; the grant belongs to the
    // path that will be written.
    if (c.answered != c.chosen) {
      EXPECT_TRUE(kinds_of(c.chosen).empty());
    }
    ASSERT_EQ(dialogs.requests.size(), 1u);
    const DialogRequest& req = dialogs.requests[0];
    EXPECT_EQ(req.form, DialogForm::SaveFile);
    EXPECT_EQ(req.title, "Сохранить нормализованную копию");
    ASSERT_EQ(req.filters.size(), 1u);
    EXPECT_EQ(req.filters[0].name, "Книга Excel");
    EXPECT_EQ(req.filters[0].extensions, std::vector<std::string>{"xlsx"});
    EXPECT_EQ(req.suggested_name, "Отчёт_ итог_.XLSX");
    EXPECT_EQ(req.start_dir, default_out.string());
  }
  EXPECT_FALSE(fs::exists(dir / "Копия.xlsx"));  // nothing is created here
}

TEST_F(DialogCommandsTest, AnExistingFileIsNeverReplacedWithoutTheDialogAsking) {
  fs::path out = dir / "Выгрузки";
  fs::create_directories(out);
  // Holds known text so that the checks below can tell whether it was touched.
  write_file(out / "Копия.xlsx", "old");
  // The dialog saw a name that does not exist and had no reason to ask about replacing. Once .xlsx
  // is added, the name meets the existing file.
  std::string typed = (out / "Копия").string();
  std::string existing = (out / "Копия.xlsx").string();

  // Typed without the extension over an existing file: the dialog comes
  // again, under the real name in the same folder; confirmed there, the
  // path is answered.
  dialogs.answers.push_back(paths({typed.c_str()}));
  // This time the full name is chosen, so the forced extension changes nothing and the dialog
  // itself has asked about the file. It is taken without a third dialog.
  dialogs.answers.push_back(paths({existing.c_str()}));
  auto r = pick_save_path(ctx(), "Цены.csv");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ordered_json(existing));
  ASSERT_EQ(dialogs.requests.size(), 2u);
  EXPECT_EQ(dialogs.requests[1].suggested_name, "Копия.xlsx");
  // The second dialog opens in the folder the user had chosen and not in the usual start folder,
  // so that confirming lands on the same file.
  EXPECT_EQ(dialogs.requests[1].start_dir, out.string());
  EXPECT_EQ(dialogs.requests[1].form, DialogForm::SaveFile);

  // Cancelled the second time: null, nothing granted, the file intact.
  PathGrants fresh;
  DialogContext cx{&dialogs, fresh, storage, default_out, nullptr};
  dialogs.requests.clear();
  dialogs.answers.push_back(paths({typed.c_str()}));
  dialogs.answers.push_back(DialogAnswer{});
  auto again = pick_save_path(cx, "Цены.csv");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(dialogs.requests.size(), 2u);
  // The fixture's grants already hold this path from the first part, which is why fresh ones are
  // asked here.
  EXPECT_FALSE(is_path_allowed(fresh, PathKind::SaveCopy, existing));
  EXPECT_EQ(testing::read_file(out / "Копия.xlsx"), "old");

  // A new name the second time is checked again in the same way.
  dialogs.requests.clear();
  std::string other = (out / "Другая").string();
  // The first answer again runs into the existing file. The second becomes "Другая.xlsx", which
  // does not exist, so two dialogs are enough.
  dialogs.answers.push_back(paths({typed.c_str()}));
  dialogs.answers.push_back(paths({other.c_str()}));
  auto third = pick_save_path(cx, "Цены.csv");
  EXPECT_EQ(*third, ordered_json(other + ".xlsx"));
  EXPECT_EQ(dialogs.requests.size(), 2u);
}

TEST_F(DialogCommandsTest, WaitingForTheUserBlocksNoOtherCommand) {
  // A dialog whose answer comes later: the command waits on its one-shot
  // while other commands run to the end.
  struct SlowDialogs final : platform::DialogFacility {
    // Set by the command's thread and used by the test's, so it is touched with mu held, as is
    // leaving. It is empty until a dialog has been asked for.
    std::optional<runtime::Sender<DialogAnswer>> pending;
    bool leaving = false;  // the test is over: cancelled at once
    std::mutex mu;
    std::condition_variable cv;
    runtime::Receiver<DialogAnswer> show(DialogRequest) override {
      auto [tx, rx] = runtime::oneshot<DialogAnswer>();
      std::lock_guard lock(mu);
      // Covers a command that asks for its dialog only after leave() has run: no one would answer
      // it any more, so it is cancelled here.
      if (leaving) {
        tx.send(DialogAnswer{});
        return std::move(rx);
      }
      // Stored before the waiting thread is notified, as that thread looks at pending when it
      // wakes.
      pending.emplace(std::move(tx));
      cv.notify_all();
      return std::move(rx);
    }
    void leave() {
      std::lock_guard lock(mu);
      leaving = true;
      // Answers a dialog that is already open, so that the command waiting on it can finish.
      if (pending) pending->send(DialogAnswer{});
    }
  } slow;
  DialogContext cx{&slow, grants, storage, default_out, nullptr};
  std::string chosen = (dir / "a.xlsx").string();
  std::optional<Result<ordered_json>> answer;
  // Declared after slow, cx and answer, so it is destroyed before them; the thread uses all three
  // by reference.
  testing::JoinedWork work;
  // If an assertion below ends the test early, the command would still be waiting for its answer;
  // this hook cancels the dialog so that the thread can end.
  work.on_leave([&] { slow.leave(); });
  work.thread([&] { answer.emplace(pick_files(cx, "sets")); });
  {
    std::unique_lock lock(slow.mu);
    // The condition is checked under the lock before sleeping, so a dialog asked for before this
    // point is not missed. The time limit turns a command that never asks into a failure and not a
    // hang.
    ASSERT_TRUE(slow.cv.wait_for(lock, std::chrono::seconds(10), [&] { return slow.pending.has_value(); }));
  }
  // Meanwhile another dialog command answers in full.
  dialogs.answers.push_back(DialogAnswer{});
  // This command has its own facility but shares grants and storage with the waiting one, so a
  // lock held on either during the wait would block it here.
  EXPECT_EQ(pick_files(ctx(), "prices")->dump(), "[]");
  // The file has not been chosen yet, so there must be no grant ahead of the answer.
  EXPECT_FALSE(is_path_allowed(grants, PathKind::Input, chosen));
  {
    std::lock_guard lock(slow.mu);
    slow.pending->send(paths({chosen.c_str()}));
  }
  // answer is written by the other thread without a lock, so it may be read only after the join.
  work.join();
  ASSERT_TRUE(answer && answer->ok());
  EXPECT_EQ((*answer)->size(), 1u);
  EXPECT_TRUE(is_path_allowed(grants, PathKind::Input, chosen));
}

}  // namespace
}  // namespace talmira::commands
