// Chat files: the JSON transcript of one chat (schema version 1, an
// `exchanges` array), the strict reader that turns one into rows for the chat
// index, the line routines and text escapes the append writes with, and the
// chat lock. Called by the history command (vlm_history, which owns the append
// and keeps the chat index over these files) and the agent loop.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One turn as the strict reader and the index see it.
struct TRow {
  int64_t id = 0;
  std::string role, agent, ts, text;
};
using TRows = std::vector<TRow>;
using TIdArr = std::vector<int64_t>;

// The ids in decimal joined with ",".
std::string JoinIds(const TIdArr& ids);

// A request the history unit declines; its sub-command ends with exit code 9.
class EHistRefuse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void RefuseHistory(const std::string& message);

// The state of one history command: its option list and the two texts it
// hands back.
struct THistoryRun {
  std::vector<std::string> options;
  std::string out, err;
  int history_size = 6;
};

// The element after the first element equal to `name` (the last element
// never counts as a name), else the default.
std::string HistOption(const THistoryRun& run, std::string_view name, std::string_view def = "");

// CHAT_CLI_NOW when set and not empty, else the UTC time as 2024-05-01T14:03:09Z.
std::string ChatNow();

// The rows of a chat file in file order; empty for a missing or empty file.
// Raises EHistRefuse for anything that is not a chat it can read exactly.
TRows ReadChatStrict(const std::string& path);

// Every byte that does not start a strictly valid UTF-8 sequence becomes U+FFFD.
std::string RepairChatUtf8(std::string_view text);

// A string value's text between its quotes as the append writes it: invalid
// UTF-8 repaired to U+FFFD, \ " LF CR TAB escaped, other control bytes dropped.
std::string EscapeJsonBody(std::string_view text);

// The JSON text written for duration_s: a decimal number or "null".
std::string DurationValue(std::string_view option);

// Line routines of the append.
std::string OpenEmptyExchanges(std::string_view line);
bool IsCloseBracketLine(std::string_view line);
std::string SetUpdatedStamp(std::string_view line, std::string_view stamp);

// The exclusive flock lock on "<chat>.lock", released when dropped. Waits at
// most `wait_ms` for another holder. Taking it removes the temporaries a
// killed append left behind (RemoveStaleTemporaries).
class TChatLock {
 public:
  TChatLock() = default;
  TChatLock(const TChatLock&) = delete;
  TChatLock& operator=(const TChatLock&) = delete;
  ~TChatLock();
  // False when the lock file cannot be opened or the wait ran out.
  bool Acquire(const std::string& chat_path, int wait_ms = 60000);

 private:
  int fd_ = -1;
};

// Removes "<chat>.tmp<digits>" regular files of the chat's folder that were
// last changed before now; the caller holds the chat lock, under which alone
// such a file is made, so every one found was left by a writer that died.
void RemoveStaleTemporaries(const std::string& chat_path);
