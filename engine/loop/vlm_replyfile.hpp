// Writers of the files in the reply folder, which the web app can write
// too: no link there is followed, a FIFO never blocks, and the done file,
// whose existence says the reply is complete, appears whole or not at all.
// Used by the agent loop and by the intake's answer to a refused request;
// both throw EFileError (common/file_util.hpp) naming the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Creates or truncates the file and writes `text`; `set_mode` gives it
// `mode` whatever the umask, else a new file gets `mode` less the umask.
void WriteReplyFile(const std::string& path, std::string_view text, mode_t mode, bool set_mode);

// The done file: the token and one line feed, default file mode.
void WriteDoneFile(const std::string& path, const std::string& token);
