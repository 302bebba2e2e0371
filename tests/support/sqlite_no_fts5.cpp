// A stand-in for libsqlite3 built without FTS5: every entry point the chat
// index binds exists, databases open, and every statement fails to prepare.
#include <cstdint>

extern "C" {
struct sqlite3;
struct sqlite3_stmt;
static int g_db;

int sqlite3_open(const char*, sqlite3** db) {
  *db = reinterpret_cast<sqlite3*>(&g_db);
  return 0;
}
int sqlite3_close(sqlite3*) { return 0; }
int sqlite3_busy_timeout(sqlite3*, int) { return 0; }
int sqlite3_exec(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) { return 1; }
int sqlite3_prepare_v2(sqlite3*, const char*, int, sqlite3_stmt** st, const char**) {
  *st = nullptr;
  return 1;  // "no such module: fts5"
}
int sqlite3_bind_text(sqlite3_stmt*, int, const char*, int, void (*)(void*)) { return 21; }
int sqlite3_bind_int64(sqlite3_stmt*, int, int64_t) { return 21; }
int sqlite3_step(sqlite3_stmt*) { return 21; }
int sqlite3_reset(sqlite3_stmt*) { return 0; }
int sqlite3_finalize(sqlite3_stmt*) { return 0; }
int sqlite3_column_int(sqlite3_stmt*, int) { return 0; }
int64_t sqlite3_column_int64(sqlite3_stmt*, int) { return 0; }
const unsigned char* sqlite3_column_text(sqlite3_stmt*, int) { return nullptr; }
int sqlite3_column_bytes(sqlite3_stmt*, int) { return 0; }
}
