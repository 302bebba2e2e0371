// The system-call filter of the confined command runner (unit of vlm_exec).
// Landlock does not guard connecting to a Unix-domain socket by its path, so
// a command could otherwise hand work to any local service that runs what it
// is sent (a FastCGI socket, a session bus) outside the sandbox. Since a
// filter cannot read the address a connect names, the command may not make
// Unix-domain sockets at all: socket(AF_UNIX, ...) is refused, while
// socketpair (stream and packet kinds, which cannot be pointed elsewhere)
// and pipes keep working. It also refuses new namespaces (a new user
// namespace would give the command capabilities there), io_uring (whose
// requests bypass the filter), and leaving its process group (setsid,
// setpgid: EPERM), so that the runner's kill of the group reaches every
// process the command started. Internet sockets are not touched.
//
// Nothing the command makes or changes may carry a set-user-id or
// set-group-id bit: such a program would run as the engine's user for
// whoever reaches the zone, no-new-privileges and Landlock notwithstanding.
// Calls whose mode has either bit (chmod and its kin, creating opens, mknod)
// answer EPERM; openat2, whose mode lies in memory, answers ENOSYS so that
// the C library falls back to openat.
//
// The filter is a constant built at compile time; InstallExecFilter is for a
// child about to exec (no-new-privileges must be set first) and makes
// system calls only.
#pragma once

// Installs the filter on the calling thread and its future children: the
// failure text, or nullptr.
const char* InstallExecFilter();
