// Replacing a file's whole content so that no failure loses the old one: the
// new content goes to a temporary file beside the target, which is renamed
// over the target only once it is complete. Used by the file service's write
// (vlm_fs) and the agent commands' CREATE and UPDATE blocks (vlm_crud_files).
// The folder descriptor must stay open for the call; nothing is raised.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

enum class EReplace {
  Done,
  NoTempFile,  // the folder takes no new file (EACCES, EPERM): nothing changed
  Failed,      // errno in `err`; the target is as it was
};

struct TContentReplace {
  EReplace status = EReplace::Done;
  int err = 0;
};

// Writes `data` as the new content of `name` in the folder, with the mode
// bits `mode`; when `owner` is given (the target's status) its owner and
// group are kept where the rights allow it, else the writer owns the file
// and set-id bits are dropped. The temporary file is never left behind.
TContentReplace ReplaceFileContent(int folder_fd, const std::string& name, std::string_view data, mode_t mode,
                                   const struct stat* owner);

// The same with the content written by `fill` into the temporary file's
// descriptor (from its start), for content made while it is written; `fill`
// answers false with errno set when a write failed.
using TContentWriter = std::function<bool(int fd)>;
TContentReplace ReplaceFileContentWith(int folder_fd, const std::string& name, const TContentWriter& fill, mode_t mode,
                                       const struct stat* owner);
