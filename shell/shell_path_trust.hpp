// Whether no one but the user (and root) can change what a path names: the
// shell hands some paths on by name (the worker folder WebKit keeps its data
// in, the splash page WebKit loads, the ready file it waits for), so a check
// through a descriptor alone would not hold once another user may rename an
// entry on the way. Every folder from "/" down to the path must be root's or
// the user's and closed to writes of group and others, unless it is sticky
// and the entry on the way in it is the user's own (only its owner may then
// rename or remove it). Plain functions, no state; each call looks afresh.
#pragma once

#include <string>

// Empty when every folder above the absolute, link-free `path` passes the
// rule; else one text naming the first folder that fails and why. The walk
// goes through descriptors and follows no link, so a link put on the way
// fails too.
std::string UnsafeFolderOnPath(const std::string& path);

// The path with its folder resolved (links and "." and ".." taken out), its
// last name kept as it is, so that a link there is seen; "" when the folder
// cannot be resolved.
std::string ResolveFolderOf(const std::string& path);

// Empty when `path` is the user's own regular file, closed to writes of
// group and others, not a link, in folders that pass UnsafeFolderOnPath;
// else why, naming the file or the folder. `what` names the file in the text
// ("the splash page"). A missing file is a problem only with `must_exist`.
std::string UnsafeOwnFile(const std::string& what, const std::string& path, bool must_exist = true);
