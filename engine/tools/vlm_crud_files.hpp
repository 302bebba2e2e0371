// The file side of the agent command protocol: confining a project-relative
// path to the project folder, the file blocks (CREATE, UPDATE, APPEND) and
// the commands READ, DELETE, MKDIR and LIST. Called by the passes of
// vlm_crud with a TCrudRun whose project_dir and project_fd are set.
//
// ConfinePath decides by the path's text (links resolved as far as they
// exist) and gives the messages; the operation itself then goes through
// project_fd with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a link
// or a rename that appears in between cannot lead outside the project.
// Writes and deletions also refuse to cross into another mount (a bind mount
// inside the project). CREATE and UPDATE replace a file through a temporary
// file, so a failure keeps the old content. Deletion walks by descriptor and
// unlinks links rather than following them.
// Nothing opened here blocks: FIFOs and devices are opened non-blocking and
// passed over as "not a regular file".
#pragma once

#include "common/unique_fd.hpp"
#include "tools/vlm_crud_run.hpp"

#include <cstdint>
#include <string>

// Resolves every symbolic link along a path that need not exist; "." and
// ".." are taken lexically after each expansion. The path counts as absolute.
// More than 40 links, or a link that cannot be read, gives up: the path is
// answered unchanged and `gave_up` (when given) is set.
std::string ResolvePathLenient(const std::string& path, bool* gave_up = nullptr);

// The full path of a project-relative path ("/" first and every "../"
// dropped, links resolved), or "" when it lies outside the project folder or
// its resolution gave up. The project folder itself is inside.
std::string ConfinePath(const TCrudRun& run, const std::string& path);

// The path below project_dir, "." for the folder itself; `full` must be a
// result of ConfinePath.
std::string ProjectRelative(const TCrudRun& run, const std::string& full);

// The full path of the entry a project-relative path names: its folder
// resolved like ConfinePath, its last component taken as it is, so that a
// link there names the link, not its target. "" when outside the project.
std::string ConfineEntry(const TCrudRun& run, const std::string& path);

// openat2 beneath `dir_fd` without magic links, close-on-exec added, with
// further RESOLVE_ flags. A mode is passed only with O_CREAT. Sets errno on
// failure.
UniqueFd OpenBeneath(int dir_fd, const std::string& rel, int flags, unsigned mode = 0, uint64_t resolve = 0);

// Creates every missing folder of `rel` beneath `dir_fd` (0777 less the
// umask) and answers an O_PATH descriptor of the last one, or an invalid one
// with errno set. Never enters another mount: changes stay on the project's
// own file system (EXDEV otherwise).
UniqueFd MakeFoldersBeneath(int dir_fd, const std::string& rel);

// Up to `limit` bytes of an open file from its start; false on a read error.
bool ReadHead(int fd, size_t limit, std::string& text);

// Kind is CREATE, UPDATE or APPEND; the body gets a line feed at its end.
void WriteBlock(TCrudRun& run, const std::string& kind, const std::string& path, const std::string& body);
void CrudRead(TCrudRun& run, const std::string& path);
void CrudDelete(TCrudRun& run, const std::string& path, bool confirmed);
void CrudMkdir(TCrudRun& run, const std::string& path);
// An empty path lists the project folder under the label ".".
void CrudList(TCrudRun& run, const std::string& path);
// "%%LIST%%": the project folder.
void CrudListProject(TCrudRun& run);

// Removes the entry `name` of the folder `dir_fd`: a folder with everything
// in it at any depth, anything else, links included, by unlinking; nothing
// on another mount. False when anything stayed.
bool DeleteTree(int dir_fd, const std::string& name);

// Captures the standard output of `ls`; its standard error goes straight to
// the run's error text.
class TCap {
 public:
  explicit TCap(TCrudRun& run) : run_(run) {}
  void OnChunk(const std::string& data, bool is_stderr);
  const std::string& Captured() const { return captured_; }

 private:
  TCrudRun& run_;
  std::string captured_;
};

// `ls -la` of the folder open at `folder_fd` (its path as fallback), without
// the "total" line and the entries "." and "..". Refuses the reply when there
// is no ls on the search path.
std::string RunLs(TCrudRun& run, int folder_fd, const std::string& folder_path);
