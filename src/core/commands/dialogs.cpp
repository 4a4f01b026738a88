/*
 * Runs the native file, folder and save dialogs and turns each answer into a grant and a reply.
 * Each *_then form builds a request and passes it to ask, which shows the dialog and later runs a
 * continuation on a pool task. The continuation records the grant before it replies, so the page
 * never holds a path that is still to be granted. The plain forms wrap the *_then forms in
 * wait_for, which blocks until the reply comes.
 */
#include "core/commands/dialogs.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "platform/app_dirs.h"
#include "runtime/task.h"

namespace talmira::commands {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "talmira_lib::dialogs";
constexpr const char* kDefaultSaveName = "Нормализованная копия.xlsx";

const platform::DialogFilter& spreadsheet_filter() {
  static const platform::DialogFilter f{
      "Таблицы и выгрузки", {"xlsx", "xlsm", "xls", "csv", "tsv", "htm", "html", "mxl", "png", "jpg", "jpeg"}};
  return f;
}
const platform::DialogFilter& all_files_filter() {
  static const platform::DialogFilter f{"Все файлы", {"*"}};
  return f;
}

// One row per role the page may name. `several` chooses the dialog form and limits the answer,
// `spreadsheets` adds the table filter ahead of the general one, and `kind` is what the chosen
// paths are granted as.
struct Role {
  std::string_view name;
  const char* title;
  bool several;
  bool spreadsheets;
  PathKind kind;
};

constexpr Role kRoles[] = {
    {"sets", "Выберите файлы наборов и калькуляций", true, true, PathKind::Input},
    {"prices", "Выберите выгрузку из 1С", false, true, PathKind::Input},
    {"techcards", "Выберите технологические карты", true, true, PathKind::Input},
    {"attachment", "Выберите файлы для отправки", true, false, PathKind::Attachment},
};

// What follows a dialog's answer: reads it (empty for a cancel or a lost
// answer), grants what was chosen and answers through the reply.
using AfterDialog = std::function<void(platform::DialogAnswer, DialogReply)>;

// Keeps the reply and the continuation together behind one shared pointer, so the reply is still
// within reach if the pool task cannot be started.
struct DialogStep {
  DialogReply reply;
  AfterDialog next;
};

// Hands the answer to a pool task. Without a thread for it the reply gets
// the error of work that could not start, here and now.
void continue_after(std::shared_ptr<DialogStep> step, platform::DialogAnswer answer) {
  // `step` is copied into the task, not moved, because the line after the spawn still needs it.
  // The reply is moved out only when the task runs, so a failed start leaves it intact.
  bool started = runtime::spawn([step, answer = std::move(answer)]() mutable {
    step->next(std::move(answer), std::move(step->reply));
  });
  if (!started) step->reply(overloaded_error());
}

// Shows the dialog; `next` gets its answer and the reply on a pool thread.
// Nothing waits meanwhile.
void ask(const DialogContext& ctx, platform::DialogRequest request, DialogReply reply, AfterDialog next) {
  auto step = std::make_shared<DialogStep>(DialogStep{std::move(reply), std::move(next)});
  if (ctx.dialogs == nullptr) {
    log::get(kTarget).warn("no dialog facility; \"{}\" counts as cancelled", request.title);
    // The cancel takes the same road through the pool as a real answer, so callers see one
    // threading behaviour.
    continue_after(std::move(step), {});
    return;
  }
  ctx.dialogs->show(std::move(request)).then([step](std::optional<platform::DialogAnswer> a) {
    // A lost answer becomes an empty one, which the continuations read as a cancel.
    continue_after(step, a ? std::move(*a) : platform::DialogAnswer{});
  });
}

// Runs a *_then form and waits for its reply.
Result<ordered_json> wait_for(const std::function<void(DialogReply)>& start) {
  auto [tx, rx] = runtime::oneshot<Result<ordered_json>>();
  // std::function needs a callable that can be copied; sharing the sender lets the callback be
  // copied without copying the sender itself.
  auto shared_tx = std::make_shared<runtime::Sender<Result<ordered_json>>>(std::move(tx));
  start([shared_tx](Result<ordered_json> r) { shared_tx->send(std::move(r)); });
  // Leaves the callback as the sole owner of the sender. If the reply is dropped without being
  // called, the sender goes with it and recv can come back empty, which is answered as null, the
  // same as a cancelled choice.
  shared_tx.reset();
  auto r = rx.recv();
  return r ? std::move(*r) : Result<ordered_json>(ordered_json(nullptr));
}

// The one local path of a single-choice answer, or none.
std::optional<std::string> single_path(const platform::DialogAnswer& answer) {
  if (answer.empty() || !answer.front().path) return std::nullopt;
  return answer.front().path;
}

// The error_code form keeps an unreadable path from throwing; it simply counts as no directory,
// and the caller moves on to its next candidate.
std::optional<std::string> existing_dir(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(fs::path(*text), ec)) return text;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lower-cases with the root locale, so the result does not change with the user's language.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The last component of a "/"-separated text, as a path's file name: ""
// and "." segments are skipped; none for "", a bare root or a final "..".
std::string last_component(std::string_view text) {
  std::string_view last;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(i, end - i);
    // Later segments overwrite earlier ones: "a/b/./" gives "b", because the "." and the empty
    // tail are passed over. A ".." is kept here so that the test after the loop can turn "a/.."
    // into no name at all.
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last == "..") return {};
  return std::string(last);
}

// Replaces the characters a file name may not hold, and control characters.
std::string replace_forbidden(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // These tests match ASCII bytes only, so the bytes of a multi-byte UTF-8 letter such as a
    // Cyrillic one pass through unchanged.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '\\' || c == '|') {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';  // U+0080 to U+009F
      // Skips the second byte of the pair, so one control character gives one "_" and no stray
      // continuation byte is left behind.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string path_text(std::string_view raw) {
  if (utf8_valid(raw)) return std::string(raw);
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // The longest valid sequence starting here, else one byte replaced.
    std::size_t n = 0;
    // The loop does not stop at the first failure, since a multi-byte character is invalid until
    // its last byte is included. For the bytes 41 FF 42 it takes "A", replaces FF with U+FFFD and
    // then takes "B".
    for (std::size_t len = 1; len <= 4 && i + len <= raw.size(); ++len)
      if (utf8_valid(raw.substr(i, len))) n = len;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The component is cut out before forbidden characters are replaced, since replacing first would
// turn each "/" into "_" and join the folders to the name. "reports/a:b. " becomes "a:b.", then
// "a_b.", then "a_b", and is returned as "a_b.xlsx".
std::string suggested_save_name(std::string_view default_name) {
  std::string name = last_component(trim_unicode(default_name));
  name = trim_unicode(replace_forbidden(name));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return kDefaultSaveName;
  std::string lower = unicode_lower(name);
  // The lower-case copy serves only this test; a name ending in ".XLSX" is returned with its own
  // spelling.
  if (lower.size() >= 5 && lower.compare(lower.size() - 5, 5, ".xlsx") == 0) return name;
  return name + ".xlsx";
}

std::string force_xlsx_extension(std::string_view path) {
  // Looking only behind the last "/" keeps a dot in a folder name from counting: "/a.xlsx/book"
  // becomes "/a.xlsx/book.xlsx". Another extension is kept and added to, so "/a/book.xls" becomes
  // "/a/book.xls.xlsx".
  std::size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && ascii_iequal(file.substr(dot + 1), "xlsx"))
    return std::string(path);
  return std::string(path) + ".xlsx";
}

// Each candidate is tried only when the one before it is not an existing directory, so the
// settings are not loaded when `given` is usable.
std::optional<std::string> dialog_start_dir(const DialogContext& ctx, const std::optional<std::string>& given) {
  if (auto d = existing_dir(given)) return d;
  if (auto d = existing_dir(load_settings(ctx.storage).output_dir)) return d;
  if (auto d = existing_dir(ctx.default_output_dir.string())) return d;
  auto docs = ctx.documents_dir ? ctx.documents_dir() : platform::documents_dir();
  if (docs) return docs->string();
  return std::nullopt;
}

void pick_files_then(const DialogContext& ctx, const std::string& role, DialogReply reply) {
  const Role* r = nullptr;
  for (const Role& candidate : kRoles)
    if (candidate.name == role) r = &candidate;
  if (r == nullptr) return reply(AppError::make(ErrorKind::Validation, "INVALID_INPUT", "Неизвестный тип файлов."));

  platform::DialogRequest req;
  req.form = r->several ? platform::DialogForm::OpenFiles : platform::DialogForm::OpenFile;
  req.title = r->title;
  if (r->spreadsheets) req.filters.push_back(spreadsheet_filter());
  req.filters.push_back(all_files_filter());
  // The context is copied, but its reference members still point at the caller's objects, which
  // must live until the reply. `r` may be kept because it points into the static kRoles table.
  ask(ctx, std::move(req), std::move(reply), [ctx, r](platform::DialogAnswer answer, DialogReply reply) {
    ordered_json out = ordered_json::array();
    for (const platform::DialogEntry& e : answer) {
      if (!e.path) continue;  // not a local file
      // Comes after the local-path test, so an entry without a path does not use up the single
      // place of a one-file role.
      if (!r->several && !out.empty()) break;
      std::error_code ec;
      std::uintmax_t size = fs::file_size(fs::path(*e.path), ec);
      // A file whose size cannot be read stays in the answer with size 0.
      if (ec) size = 0;
      std::string text = path_text(*e.path);
      std::string name = path_text(fs::path(*e.path).filename().native());
      // A path ending in "/" has no file name, so the whole text stands in for it.
      if (name.empty()) name = text;
      // The grant is recorded for the same text that goes into "path", so the page can hand it
      // back unchanged.
      grant_path(ctx.grants, r->kind, text);
      ordered_json item;
      item["path"] = text;
      item["name"] = name;
      item["size"] = size;
      out.push_back(std::move(item));
    }
    reply(std::move(out));
  });
}

void pick_folder_then(const DialogContext& ctx, const std::optional<std::string>& default_path, DialogReply reply) {
  platform::DialogRequest req;
  req.form = platform::DialogForm::ChooseFolder;
  req.title = "Выберите папку для обновлённых файлов";
  req.start_dir = dialog_start_dir(ctx, default_path);
  ask(ctx, std::move(req), std::move(reply), [ctx](platform::DialogAnswer answer, DialogReply reply) {
    auto chosen = single_path(answer);
    // A cancel answers null and grants nothing.
    if (!chosen) return reply(ordered_json(nullptr));
    std::string text = path_text(*chosen);
    grant_path(ctx.grants, PathKind::OutputFolder, text);
    reply(ordered_json(text));
  });
}

namespace {

// One round of the save dialog; comes again when the name the dialog
// confirmed lacks ".xlsx" and the name with it exists already.
void ask_save_path(const DialogContext& ctx, std::string name, std::optional<std::string> start, DialogReply reply) {
  platform::DialogRequest req;
  req.form = platform::DialogForm::SaveFile;
  req.title = "Сохранить нормализованную копию";
  req.filters.push_back({"Книга Excel", {"xlsx"}});
  req.start_dir = std::move(start);
  req.suggested_name = std::move(name);
  ask(ctx, std::move(req), std::move(reply), [ctx](platform::DialogAnswer answer, DialogReply reply) {
    auto chosen = single_path(answer);
    if (!chosen) return reply(ordered_json(nullptr));
    std::string target = force_xlsx_extension(*chosen);
    std::error_code ec;
    // An unchanged name was already confirmed by the dialog, so only an altered one is checked.
    // Choosing "/d/book" while "/d/book.xlsx" exists leads to another round. symlink_status makes
    // a link count as existing even when its target is gone.
    if (target != *chosen && fs::exists(fs::symlink_status(fs::path(target), ec))) {
      // The dialog confirmed a name the file will not have, and one with the
      // extension is there already: ask again, under the name that will be
      // written, so the dialog itself asks before it is replaced.
      log::get(kTarget).info("save name without .xlsx names an existing file; asking again");
      fs::path t(target);
      // The new round suggests a name that already ends in ".xlsx", so accepting it leaves target
      // equal to the choice and ends the repetition. This call returns once the dialog is asked
      // for; the reply travels on with it.
      return ask_save_path(ctx, t.filename().string(), t.parent_path().string(), std::move(reply));
    }
    std::string text = path_text(target);
    // Granted only once the final name is settled, so a name given up in an earlier round never
    // gets a grant.
    grant_path(ctx.grants, PathKind::SaveCopy, text);
    reply(ordered_json(text));
  });
}

}  // namespace

void pick_save_path_then(const DialogContext& ctx, const std::string& default_name, DialogReply reply) {
  // No folder is given here, so the search for a starting place begins with the output folder in
  // the settings.
  ask_save_path(ctx, suggested_save_name(default_name), dialog_start_dir(ctx, std::nullopt), std::move(reply));
}

// Blocks the calling thread until the user has answered, so it must not run on the main thread,
// where the dialog itself runs.
Result<ordered_json> pick_files(const DialogContext& ctx, const std::string& role) {
  return wait_for([&](DialogReply reply) { pick_files_then(ctx, role, std::move(reply)); });
}

Result<ordered_json> pick_folder(const DialogContext& ctx, const std::optional<std::string>& default_path) {
  return wait_for([&](DialogReply reply) { pick_folder_then(ctx, default_path, std::move(reply)); });
}

Result<ordered_json> pick_save_path(const DialogContext& ctx, const std::string& default_name) {
  return wait_for([&](DialogReply reply) { pick_save_path_then(ctx, default_name, std::move(reply)); });
}

}  // namespace talmira::commands
