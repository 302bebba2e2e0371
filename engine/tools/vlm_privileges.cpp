/*
 * Strips the calling thread of its capabilities in an order that matters: locking the secure bits
 * and emptying the bounding set need CAP_SETPCAP, which the final capset takes away.
 */
#include "tools/vlm_privileges.hpp"

#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr unsigned long kLockedBits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                      SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                      SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
constexpr int kCapabilityLimit = 64;

// Dropping from the bounding set needs CAP_SETPCAP; a process without it
// has nothing to drop that no-new-privileges would not already hold back.
bool DropBoundingSet() {
  for (int cap = 0; cap < kCapabilityLimit; ++cap) {
    // The kernel answers an unknown capability number with an error, so the loop fits kernels with
    // fewer than 64.
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;  // past the kernel's last one
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM) return false;
  }
  return true;
}

bool SetNoCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return false;
  // Reads the sets back, so success rests on what the kernel reports. Version 3 splits each set
  // over two 32-bit parts, and both must be zero.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const __user_cap_data_struct& part : data) {
    if (part.effective != 0 || part.permitted != 0 || part.inheritable != 0) return false;
  }
  return true;
}

}  // namespace

const char* DropAllCapabilities() {
  const int had = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  // Bits already set are kept by the OR, and the call is skipped when all are there. A refusal is
  // tolerated, as an unprivileged process may not change them.
  if (had >= 0 && (static_cast<unsigned long>(had) & kLockedBits) != kLockedBits) {
    ::prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(had) | kLockedBits, 0, 0, 0);
  }
  if (!DropBoundingSet()) return "could not drop the capabilities";
  // EINVAL comes from a kernel without ambient capabilities, where there is nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return "could not drop the capabilities";
  }
  if (!SetNoCapabilities()) return "could not drop the capabilities";
  return nullptr;
}
