// A bounded walk over a folder tree that never follows a link: every entry
// below the folder is shown to the visitor once, in name order, with its path
// relative to the folder and its own status (a link as a link), a folder
// before what it holds; and the listing of one folder. Used for the worker
// folder's owner check and command files, and the shipped-file check's
// search for files the manifest does not list.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct TWalkLimits {
  int depth = 32;           // folders below the top one
  size_t entries = 200000;  // entries seen in all
};

enum class EWalkStep {
  Enter,  // go on; a folder is walked too
  Pass,   // go on; a folder is not walked
  Stop,   // end the walk here
};

using TWalkVisitor = std::function<EWalkStep(const std::string& rel, const struct stat& st)>;

// The names in the folder open at `dir_fd` ("." and ".." aside), sorted,
// from its start whatever an earlier listing left; false when it cannot be
// read.
bool ListFolder(int dir_fd, std::vector<std::string>& names);

// Empty when the walk ended (all seen, or the visitor stopped it); else why
// it could not go on: a folder that cannot be read, or a limit passed.
// `dir_fd` stays open and is not moved.
std::string WalkTree(int dir_fd, const TWalkVisitor& visit, TWalkLimits limits = {});
