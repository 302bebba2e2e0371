/*
 * Keeps a full-text index of chat turns in an SQLite FTS5 database and picks from it the turns
 * that bear on a prompt. SQLite is loaded at run time and called through the function table behind
 * Api(), which is usable only after IndexAvailable has answered true; OpenIndex asks it first.
 * SyncChatIndex rebuilds a chat's rows from its file and AddIndexRow adds a single one, while
 * SelectIds turns a prompt into ids and FetchRows reads those rows. The loaded library and the
 * on/off decision are shared by the whole process. Without a usable index the entry points return
 * empty results.
 */
#include "tools/vlm_chatindex.hpp"

#include "common/resolve_symbol.hpp"
#include "common/text_util.hpp"
#include "common/unique_fd.hpp"
#include "tools/vlm_text.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

// ---- the library, loaded once per process

struct TSqliteApi {
  // decltype takes the signatures from sqlite3.h without using the symbols, so calls are type
  // checked although the program need not link to SQLite.
  decltype(&sqlite3_open) open = nullptr;
  decltype(&sqlite3_close) close = nullptr;
  decltype(&sqlite3_busy_timeout) busy_timeout = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_bind_text) bind_text = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_column_int) column_int = nullptr;
  decltype(&sqlite3_column_int64) column_int64 = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
};

struct TDlClose {
  void operator()(void* handle) const { ::dlclose(handle); }
};

// The pointers in `api` lead into the mapped library, so they are valid only as long as `handle`
// is held.
struct TSqliteLib {
  std::unique_ptr<void, TDlClose> handle;
  TSqliteApi api;
  bool complete = false;  // every entry point bound
};

std::vector<std::string>& LibraryNames() {
  static std::vector<std::string> names = {"libsqlite3.so.0", "libsqlite3.so", "libsqlite3.dylib"};
  return names;
}

TSqliteLib& Lib() {
  static TSqliteLib lib;
  return lib;
}

// All or nothing: the chain stops at the first missing symbol, and LoadSqlite then discards the
// partly filled table.
bool BindAll(void* h, TSqliteApi& a) {
  return BindSymbol(h, "sqlite3_open", a.open) && BindSymbol(h, "sqlite3_close", a.close) &&
         BindSymbol(h, "sqlite3_busy_timeout", a.busy_timeout) && BindSymbol(h, "sqlite3_exec", a.exec) &&
         BindSymbol(h, "sqlite3_prepare_v2", a.prepare_v2) && BindSymbol(h, "sqlite3_bind_text", a.bind_text) &&
         BindSymbol(h, "sqlite3_bind_int64", a.bind_int64) && BindSymbol(h, "sqlite3_step", a.step) &&
         BindSymbol(h, "sqlite3_reset", a.reset) && BindSymbol(h, "sqlite3_finalize", a.finalize) &&
         BindSymbol(h, "sqlite3_column_int", a.column_int) && BindSymbol(h, "sqlite3_column_int64", a.column_int64) &&
         BindSymbol(h, "sqlite3_column_text", a.column_text) && BindSymbol(h, "sqlite3_column_bytes", a.column_bytes);
}

bool LoadSqlite() {
  TSqliteLib& lib = Lib();
  if (lib.complete) return true;
  for (const std::string& name : LibraryNames()) {
    // A library that opens but lacks an entry point is closed at the end of this pass and the next
    // name is tried. The shared object is filled only after a full binding, so a failed load
    // leaves it untouched.
    std::unique_ptr<void, TDlClose> handle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
    TSqliteApi api;
    if (handle && BindAll(handle.get(), api)) {
      lib.handle = std::move(handle);
      lib.api = api;
      lib.complete = true;
      return true;
    }
  }
  return false;
}

const TSqliteApi& Api() { return Lib().api; }

// ---- handles

enum class TIndexState { isUndecided, isOff, isOn };
// Holds the answer of IndexAvailable once it has been worked out; isUndecided makes the next call
// work it out again.
TIndexState g_index_state = TIndexState::isUndecided;

struct TDbClose {
  // sqlite3_close refuses while statements are still open, so a TStmt must go before its TDb.
  // Declaring it after the TDb, or in an inner block, gives that order.
  void operator()(sqlite3* db) const { Api().close(db); }
};
using TDb = std::unique_ptr<sqlite3, TDbClose>;

struct TStmtFinalize {
  void operator()(sqlite3_stmt* st) const { Api().finalize(st); }
};
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtFinalize>;

// Gives null when the SQL does not compile, for example because the table is missing, so callers
// test the result before binding.
TStmt IndexPrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (Api().prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    if (st) Api().finalize(st);
    return nullptr;
  }
  return TStmt(st);
}

int IndexExec(sqlite3* db, const char* sql) { return Api().exec(db, sql, nullptr, nullptr, nullptr); }

void IndexBindText(sqlite3_stmt* st, int n, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may be gone by the time the
  // statement runs. Parameters are numbered from 1.
  Api().bind_text(st, n, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string IndexColumnText(sqlite3_stmt* st, int column) {
  // The text is fetched before its length because column_text may convert the value, and
  // column_bytes then measures the converted form.
  const auto* text = Api().column_text(st, column);
  const int bytes = Api().column_bytes(st, column);
  if (!text || bytes <= 0) return "";
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

// FTS5 is an optional part of SQLite, so the library is asked to create such a table in a
// throwaway in-memory database.
bool ProbeFts5() {
  sqlite3* raw = nullptr;
  const int rc_open = Api().open(":memory:", &raw);
  // sqlite3_open can hand back a handle even when it fails, so the handle gets its owner before
  // the result is looked at.
  TDb db(raw);
  if (rc_open != SQLITE_OK || !db) return false;
  sqlite3_stmt* st = nullptr;
  int rc = Api().prepare_v2(db.get(), "CREATE VIRTUAL TABLE t USING fts5(x)", -1, &st, nullptr);
  if (rc == SQLITE_OK && st) rc = Api().step(st);
  if (st) Api().finalize(st);
  return rc == SQLITE_DONE || rc == SQLITE_OK;
}

// Only `body` is searchable; the UNINDEXED columns are stored beside it for filtering and reading
// back. The porter tokenizer reduces words to stems, so a search for "tests" also finds "test".
constexpr char kCreateTable[] =
    "CREATE VIRTUAL TABLE IF NOT EXISTS ex USING fts5(chat UNINDEXED, id UNINDEXED, "
    "role UNINDEXED, agent UNINDEXED, ts UNINDEXED, body, tokenize=\"porter unicode61\")";
constexpr char kInsertRow[] = "INSERT INTO ex(chat,id,role,agent,ts,body) VALUES(?1,?2,?3,?4,?5,?6)";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Mode 0664 and the folder's group for the database and its WAL files.
void FixIndexModes(const std::string& db_path) {
  struct stat folder {};
  if (::stat(FolderOf(db_path).c_str(), &folder) != 0) return;
  // The -wal and -shm files come and go with the use of the database, so a missing one is passed
  // over. Mode and group are set through the descriptor, which O_NOFOLLOW keeps from being a
  // link's target.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = db_path + suffix;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::fchmod(fd.Get(), 0664);
    // An owner of -1 leaves the user unchanged, so only the group moves.
    if (st.st_gid != folder.st_gid) (void)::fchown(fd.Get(), static_cast<uid_t>(-1), folder.st_gid);
  }
}

// Null means there is no index to use, whatever the cause, and callers treat it as an empty one.
// The table is created on first use, so the statements that follow can count on it.
TDb OpenIndex(const std::string& chat_path) {
  if (!IndexAvailable()) return nullptr;
  const std::string path = IndexPath(chat_path);
  // A chat without a folder above its own would put the database at the root.
  if (path == "/.chat_index.db") return nullptr;
  sqlite3* raw = nullptr;
  const int rc = Api().open(path.c_str(), &raw);
  TDb db(raw);
  if (rc != SQLITE_OK || !db) return nullptr;
  // Set before the first statement, so that the journal switch and the table creation also wait up
  // to 3 s for another connection's lock.
  Api().busy_timeout(db.get(), 3000);
  IndexExec(db.get(), "PRAGMA journal_mode=WAL");
  if (IndexExec(db.get(), kCreateTable) != SQLITE_OK) return nullptr;
  FixIndexModes(path);
  return db;
}

// Answers 0 for a failed query as well as for a chat without rows.
int RowCount(sqlite3* db, const std::string& chat_path) {
  TStmt st = IndexPrepare(db, "SELECT count(*) FROM ex WHERE chat = ?1");
  if (!st) return 0;
  IndexBindText(st.get(), 1, chat_path);
  return Api().step(st.get()) == SQLITE_ROW ? Api().column_int(st.get(), 0) : 0;
}

void InsertRow(sqlite3_stmt* st, const std::string& chat, const TRow& row) {
  // A statement that has been stepped must be reset before it is bound again. Old bindings survive
  // the reset, so all six are set anew for each row.
  Api().reset(st);
  IndexBindText(st, 1, chat);
  Api().bind_int64(st, 2, row.id);
  IndexBindText(st, 3, row.role);
  IndexBindText(st, 4, row.agent);
  IndexBindText(st, 5, row.ts);
  IndexBindText(st, 6, row.text);
  Api().step(st);
}

void RebuildRows(sqlite3* db, const std::string& chat, const TRows& rows) {
  // One transaction around delete and inserts keeps other connections from seeing the chat half
  // filled, and spares a separate commit for each row.
  IndexExec(db, "BEGIN");
  if (TStmt del = IndexPrepare(db, "DELETE FROM ex WHERE chat = ?1")) {
    IndexBindText(del.get(), 1, chat);
    Api().step(del.get());
  }
  if (TStmt ins = IndexPrepare(db, kInsertRow)) {
    for (const TRow& row : rows) InsertRow(ins.get(), chat, row);
  }
  IndexExec(db, "COMMIT");
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

TIdArr IdColumn(sqlite3_stmt* st) {
  TIdArr ids;
  while (Api().step(st) == SQLITE_ROW) ids.push_back(Api().column_int64(st, 0));
  return ids;
}

}  // namespace

void ResetIndexState() { g_index_state = TIndexState::isUndecided; }

void SetSqliteLibraryNames(const std::vector<std::string>& names) {
  LibraryNames() = names;
  // Replacing the object closes the loaded library and clears the function table, so no TDb or
  // TStmt may be alive at this point: their deleters call through that table.
  Lib() = TSqliteLib{};
  ResetIndexState();
}

// The first call decides and later calls repeat its answer until ResetIndexState, so changing
// HISTORY_CLI_NO_INDEX in between has no effect. That variable switches the index off unless it is
// unset, empty or "0".
bool IndexAvailable() {
  if (g_index_state != TIndexState::isUndecided) return g_index_state == TIndexState::isOn;
  // Set ahead of the checks, so that each early return below leaves the index off.
  g_index_state = TIndexState::isOff;
  const char* off = std::getenv("HISTORY_CLI_NO_INDEX");
  if (off && *off && std::string_view(off) != "0") return false;
  if (!LoadSqlite() || !ProbeFts5()) return false;
  g_index_state = TIndexState::isOn;
  return true;
}

// The database lies one folder above the chat's own: "/w/chats/a.json" gives "/w/.chat_index.db",
// shared by the chats of all folders under /w. "chats/a.json" gives "/.chat_index.db", which
// OpenIndex turns down.
std::string IndexPath(const std::string& chat_path) { return FolderOf(FolderOf(chat_path)) + "/.chat_index.db"; }

int IndexRowCount(const std::string& chat_path) {
  TDb db = OpenIndex(chat_path);
  return db ? RowCount(db.get(), chat_path) : 0;
}

// Returns a log line after a rebuild, else "". Only the row counts are compared, so an edit that
// keeps the number of turns starts no rebuild. With 4 rows indexed and 6 in the file, the chat's
// rows are deleted, 6 are inserted and the line says "(4 -> 6 rows, json has 6)". ReadChatStrict
// may throw EHistRefuse, which happens before the database is opened.
std::string SyncChatIndex(const std::string& chat_path, const std::string& tag) {
  if (!IndexAvailable()) return "";
  const TRows rows = ReadChatStrict(chat_path);
  TDb db = OpenIndex(chat_path);
  if (!db) return "";
  const int have = RowCount(db.get(), chat_path);
  if (static_cast<size_t>(have) == rows.size()) return "";
  RebuildRows(db.get(), chat_path, rows);
  const int after = RowCount(db.get(), chat_path);
  return "[" + tag + "] chat index: rebuilt " + FileNameOf(chat_path) + " (" + std::to_string(have) + " -> " +
         std::to_string(after) + " rows, json has " + std::to_string(rows.size()) + ")\n";
}

void AddIndexRow(const std::string& chat_path, int64_t id, const std::string& role, const std::string& agent,
                 const std::string& ts, const std::string& text) {
  // A prefix test: chats whose file name begins with "chat__" get no row through this function.
  if (FileNameOf(chat_path).rfind("chat__", 0) == 0) return;
  TDb db = OpenIndex(chat_path);
  if (!db) return;
  std::string body = ReplaceAllText(RepairChatUtf8(text), "\t", " ");
  // One trailing newline goes before the others are rewritten; otherwise it would be stored as a
  // visible backslash and n.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  TRow row{id, role, agent, ts, ReplaceAllText(body, "\n", "\\n")};
  if (TStmt st = IndexPrepare(db.get(), kInsertRow)) InsertRow(st.get(), chat_path, row);
}

// ---- prompt normalisation and the keyword query

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Accepts a line like "[PLAN MODE] text": capitals and spaces in brackets, ending in " MODE", with
// a space after the bracket. There j stops at 10, the closing bracket; j >= 7 asks for at least
// one letter before " MODE".
bool IsModeHeader(std::string_view line) {
  if (line.size() < 3 || line[0] != '[' || !IsUpper(line[1])) return false;
  size_t j = 2;
  while (j < line.size() && (IsUpper(line[j]) || line[j] == ' ')) ++j;
  return j < line.size() && line[j] == ']' && j >= 7 && line.substr(j - 5, 5) == " MODE" && j + 1 < line.size() &&
         line[j + 1] == ' ';
}

// Checks the shape only, so 9999-99-99 passes as a date.
bool IsDateAt(std::string_view s, size_t at) {
  static constexpr std::string_view kShape = "dddd-dd-dd";
  if (at + kShape.size() > s.size()) return false;
  for (size_t k = 0; k < kShape.size(); ++k) {
    const char c = s[at + k];
    if (kShape[k] == 'd' ? !IsDigit(c) : c != '-') return false;
  }
  return true;
}

// Cuts each "(Now: " note that starts with a date, up to the next closing parenthesis: "a (Now:
// 2024-05-01 14:03) b" keeps both spaces around the gap. A note without a date or a closing
// parenthesis stays in the text.
std::string RemoveNowNotes(std::string_view line) {
  static constexpr std::string_view kOpen = "(Now: ";
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    if (line.substr(i, kOpen.size()) == kOpen) {
      const size_t date = i + kOpen.size();
      const size_t after = date + 10;
      if (IsDateAt(line, date) && after < line.size()) {
        const size_t close = line.find(')', after);
        if (close != std::string_view::npos) {
          i = close + 1;
          continue;
        }
      }
    }
    out += line[i++];
  }
  return out;
}

// Lower-case words of four letters or more; BuildIndexQuery lowers the prompt and drops shorter
// words itself, so other entries would never match.
const std::set<std::string_view>& StopWords() {
  static const std::set<std::string_view> words = {
      "this",    "that",     "what",   "with",   "from",  "have",   "were",      "does",     "about",        "there",
      "their",   "then",     "than",   "they",   "them",  "these",  "those",     "which",    "would",        "could",
      "should",  "please",   "tell",   "show",   "give",  "make",   "want",      "need",     "like",         "just",
      "also",    "some",     "more",   "most",   "very",  "into",   "over",      "only",     "your",         "when",
      "where",   "will",     "been",   "being",  "here",  "main",   "topic",     "chat",     "conversation", "thread",
      "session", "earlier",  "before", "again",  "same",  "said",   "talk",      "talked",   "discussed",    "write",
      "explain", "question", "answer", "really", "thing", "things", "something", "anything", "everything",   "know",
      "think",   "time",     "last",   "next",   "first", "still",  "each",      "other",    "another",      "much",
      "many",    "such",     "done",   "doing",  "using", "used"};
  return words;
}

}  // namespace

// A mode header counts only on the first line, and that whole line goes, including the text after
// the bracket. Date notes are removed from every line.
std::string NormalisePrompt(std::string_view prompt) {
  std::vector<std::string> lines = SplitByText("\n", prompt);
  if (!lines.empty() && IsModeHeader(lines.front())) lines.erase(lines.begin());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += RemoveNowNotes(lines[i]);
  }
  return out;
}

// Builds up to 12 different quoted words joined with OR: "Fix the Parser, parser tests" gives
// "parser" OR "tests", since the first two words are too short and the second parser is a repeat.
// The quotes make FTS5 read each word as text and not as query syntax. The result is empty when no
// word qualifies, and SelectIds then skips the search.
std::string BuildIndexQuery(std::string_view prompt) {
  std::string text = AsciiLowerCase(NormalisePrompt(prompt));
  for (char& c : text) {
    if (!IsDigit(c) && !IsLower(c)) c = ' ';
  }
  std::vector<std::string> taken;
  std::string query;
  for (const std::string& word : SplitByText(" ", text)) {
    if (word.size() < 4 || !IsLower(word[0]) || StopWords().count(word)) continue;
    if (std::find(taken.begin(), taken.end(), word) != taken.end()) continue;
    taken.push_back(word);
    if (!query.empty()) query += " OR ";
    query += "\"" + word + "\"";
    if (taken.size() == 12) break;
  }
  return query;
}

// ---- selection

void SortIds(TIdArr& ids) { std::stable_sort(ids.begin(), ids.end()); }

// Combines keyword hits, widened to pairs of turns, with the newest turns, and returns the ids in
// ascending order. It relies on ids that alternate, odd for the user's turn and the following even
// one for its partner.
TIdArr SelectIds(const std::string& chat_path, std::string_view prompt, int history_size) {
  TDb db = OpenIndex(chat_path);
  if (!db) return {};
  TIdArr hits, recent;
  const std::string query = BuildIndexQuery(prompt);
  if (!query.empty()) {
    // bm25 gives better matches lower values, so ascending order puts the best hit first.
    if (TStmt st = IndexPrepare(db.get(),
                                "SELECT id FROM ex WHERE chat = ?1 AND ex MATCH ?2 "
                                "ORDER BY bm25(ex) LIMIT 8")) {
      IndexBindText(st.get(), 1, chat_path);
      IndexBindText(st.get(), 2, query);
      hits = IdColumn(st.get());
    }
  }
  if (TStmt st = IndexPrepare(db.get(), "SELECT id FROM ex WHERE chat = ?1 ORDER BY id DESC LIMIT 4")) {
    IndexBindText(st.get(), 1, chat_path);
    recent = IdColumn(st.get());
  }
  db.reset();
  TIdArr pairs;
  for (int64_t k : hits) {
    // Hit 5 adds 5 and 6, hit 8 adds 7 and 8. An id without a row does no harm, since FetchRows
    // finds nothing for it.
    const bool user_turn = k > 0 && k % 2 == 1;
    pairs.push_back(user_turn ? k : k - 1);
    pairs.push_back(user_turn ? k + 1 : k);
  }
  // Eight ids are the pairs of the four best hits. Repeats are not yet removed, so two hits within
  // one pair use up two of those places.
  if (pairs.size() > 8) pairs.resize(8);
  TIdArr ids;
  for (const TIdArr* list : {&pairs, &recent}) {
    for (int64_t id : *list) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  SortIds(ids);
  // The size counts pairs and is at least 1. The list is sorted, so the front holds the lowest
  // ids: with size 2, the ids 1, 2, 7, 8, 9, 10 shrink to 7, 8, 9, 10.
  const size_t keep = 2 * static_cast<size_t>(std::max(history_size, 1));
  if (ids.size() > keep) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  return ids;
}

TRows FetchRows(const std::string& chat_path, const TIdArr& ids) {
  if (ids.empty()) return {};
  TDb db = OpenIndex(chat_path);
  if (!db) return {};
  TRows rows;
  // SQLite limits the parameters of one statement, so a long id list is split over several.
  constexpr size_t kBatch = 500;  // bound parameters per statement
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - from);
    std::string sql = "SELECT id, role, agent, body FROM ex WHERE chat = ?1 AND id IN (";
    // ?1 is the chat, so the ids start at ?2: three of them give ?2,?3,?4, matching the k + 2 in
    // the binding below.
    for (size_t k = 0; k < n; ++k) sql += (k ? ",?" : "?") + std::to_string(k + 2);
    sql += ") ORDER BY id";
    TStmt st = IndexPrepare(db.get(), sql.c_str());
    // A batch that cannot be prepared ends the read with the rows gathered so far.
    if (!st) return rows;
    IndexBindText(st.get(), 1, chat_path);
    for (size_t k = 0; k < n; ++k) Api().bind_int64(st.get(), static_cast<int>(k + 2), ids[from + k]);
    while (Api().step(st.get()) == SQLITE_ROW) {
      // The query does not select the time stamp, so `ts` stays empty in these rows.
      rows.push_back(TRow{Api().column_int64(st.get(), 0), IndexColumnText(st.get(), 1), IndexColumnText(st.get(), 2),
                          "", IndexColumnText(st.get(), 3)});
    }
  }
  // Each batch is ordered only within itself; this sort puts the batches together by id.
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.id < b.id; });
  return rows;
}
