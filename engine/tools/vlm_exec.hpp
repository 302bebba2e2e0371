// The confined command runner: one shell command line of an exec request,
// run as "/bin/sh -c" in its own process group under Landlock (writes only
// in the read-write zones and their scratch folder, reads only there, in the
// read-only zones and in fixed system folders), with no capabilities, a
// system-call filter that keeps Unix-domain sockets and new namespaces out of
// reach and set-id bits off what the command leaves (vlm_seccomp), a fixed environment, no-new-privileges, resource
// limits (CPU, file size, data memory and address space, and a bound on its processes:
// vlm_pidgroup), bounded in time and output, and answered with one JSON
// reply; "limit_reached" is added only when the process bound was hit. Callers: the `exec` mode and the socket
// service's exec operation, one request per process at a time.
//
// The command cannot leave its process group (the filter refuses setsid
// and setpgid); for the length of a run the calling process is a child
// subreaper, and the group is killed and every member reaped before the
// reply is made. Children the caller had before the run are left alone. Single-threaded callers only. The rule set is
// made in the calling process, which stays unconfined; the child shares its memory until the exec, so starting a
// command copies nothing.
#pragma once

#include "common/json_io.hpp"
#include "core/vlm_options.hpp"

// The reply object. Adds "cmd_logged" to the request when the command ran
// (replacing one the request brought). Every request is audited, refused
// ones too; an error raised while loading the request's zones is audited and
// then passed on to the caller.
Json RunExecRequest(Json& request);

// The `exec` mode: --request-file in, the reply as one compact line out.
int ExecMode(const TModeContext& context);
