// Landlock for the confined command runner: the kernel's ABI version, the
// rights a rule set handles at that version, and the set-up that confines
// the calling process to the zones of a request (unit of vlm_exec). The kernel structures and
// the three system calls are declared here, so the kernel headers of the
// build machine do not decide which ABI the engine can use.
//
// ApplyLandlock is for a freshly forked child that is about to exec: it
// confines the calling process for good (no-new-privileges included). The
// same in two steps: BuildLandlockRuleset in the caller, which stays
// unconfined, and EnforceLandlock in a child that shares its memory. No
// rule is ever added through a link: a link in the place of a rule's folder,
// or on the way to it, grants nothing. Making device nodes and device ioctls
// are handled but never granted, anywhere.
#pragma once

#include "common/unique_fd.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace landlock {

// Rights of the kernel interface.
constexpr uint64_t kExecute = 0x1;
constexpr uint64_t kWriteFile = 0x2;
constexpr uint64_t kReadFile = 0x4;
constexpr uint64_t kReadDir = 0x8;
constexpr uint64_t kMakeChar = 0x40;
constexpr uint64_t kMakeBlock = 0x800;
constexpr uint64_t kRefer = 0x2000;     // ABI 2
constexpr uint64_t kTruncate = 0x4000;  // ABI 3
constexpr uint64_t kIoctlDev = 0x8000;  // ABI 5
// Rights that a rule on something other than a folder may carry.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Scopes (ABI 6).
constexpr uint64_t kScopeAbstractUnixSocket = 0x1;
constexpr uint64_t kScopeSignal = 0x2;

}  // namespace landlock

// The kernel's ABI version, 0 without Landlock. Never above the test limit.
int32_t LandlockAbi();

// 0x1FFF, with 0x2000 from ABI 2, 0x4000 from ABI 3 and 0x8000 from ABI 5.
uint64_t HandledAccessMask(int32_t abi);
// Signals and abstract Unix sockets from ABI 6; nothing before.
uint64_t HandledScopes(int32_t abi);

struct TLandlockRuleset {
  int fd = -1;
  uint64_t handled = 0;
};

// Opens `path` one component at a time without following any link and grants `rights` limited
// to the handled ones (and to kFileRights for what is not a folder). A path
// that does not exist, cannot be opened or is a link counts as added; false
// only when the kernel refuses the rule.
bool AddLandlockRule(const TLandlockRuleset& ruleset, const std::string& path, uint64_t rights);

// Confines the calling process: read-write zones, the scratch folder,
// read-only zones and the fixed system folders (a system folder that is a
// link, as /bin is on merged-/usr systems, is reached through /usr), and of
// /etc only the items every user may read. `error`
// is empty on success.
void ApplyLandlock(std::string& error, const std::vector<std::string>& read_write,
                   const std::vector<std::string>& read_only, const std::string& scratch);

// The rule set ApplyLandlock would enforce, not yet enforced (close-on-exec);
// invalid with `error` set when it cannot be made.
UniqueFd BuildLandlockRuleset(std::string& error, const std::vector<std::string>& read_write,
                              const std::vector<std::string>& read_only, const std::string& scratch);

// No-new-privileges, then the rule set, on the calling process: the failure
// text, or nullptr. System calls only.
const char* EnforceLandlock(int ruleset_fd);

// Tests only: LandlockAbi answers at most `abi` (a negative value lifts the
// limit); with `set_up_only`, only the rule set's making sees the lower
// value, so a runner's own check passes and its set-up fails. It can lower what
// the kernel offers, never raise it.
void LimitLandlockAbiForTest(int32_t abi, bool set_up_only = false);
