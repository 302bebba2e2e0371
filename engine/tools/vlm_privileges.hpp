// Capabilities of the confined command runner's child (unit of vlm_exec): an
// engine run as root would otherwise hand the command every capability, and
// with them device nodes, other users' files, other processes' memory and
// the machine's network and host name. DropAllCapabilities empties the
// bounding, ambient, inheritable, permitted and effective sets whatever the
// user is, and (where the process may) locks the secure bits so that user 0
// gains nothing at a later exec either. For a child about to exec: system
// calls only.
#pragma once

// The failure text, or nullptr once no capability is left.
const char* DropAllCapabilities();
