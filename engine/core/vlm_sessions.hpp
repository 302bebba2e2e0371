// Session store of the socket service: for each adapter and chat, the
// session id the agent reported, so the next run of that chat resumes it.
// Every operation is one read-modify-write of sessions.json under an
// exclusive flock on sessions.json.lock, so the service's worker processes
// never lose each other's updates. Nothing is kept between operations.
//
// A file that holds something other than a JSON object is damaged: it is
// moved aside as sessions.json.bad-TIMESTAMP (mode 0600), said once on
// stderr, and never written over; the store starts empty. Failures to read
// an existing file, write the temporary file or rename it are raised as
// EFileError; the file is then left as it was.
#pragma once

#include "common/json_io.hpp"

#include <string>

class TSessionStore {
 public:
  explicit TSessionStore(std::string path);
  TSessionStore(const TSessionStore&) = delete;
  TSessionStore& operator=(const TSessionStore&) = delete;

  const std::string& Path() const { return path_; }

  // Empty when nothing is stored for the pair.
  std::string Get(const std::string& adapter, const std::string& chat);
  // Does nothing at all when any of the three is empty.
  void Set(const std::string& adapter, const std::string& chat, const std::string& session);
  // Chat empty: the adapter's whole entry; adapter empty: everything.
  void Delete(const std::string& adapter, const std::string& chat);
  // The whole store as compact JSON text.
  std::string List();

 private:
  // `may_save` is false while a damaged file could not be moved aside.
  Json Load(bool& may_save) const;
  void Save(const Json& store, bool may_save) const;

  std::string path_;
  std::string lock_path_;
};
