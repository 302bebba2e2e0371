#include "tools/vlm_seccomp.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kX32Bit = 0;
#else
#error "the command filter knows x86-64 and AArch64 only"
#endif

#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef SYS_io_uring_setup
#define SYS_io_uring_setup 425
#endif
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

constexpr uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr uint32_t kSocketTypeMask = 0xF;
constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;
// O_CREAT or the kernel's bit for an unnamed file (the C library's O_TMPFILE
// adds O_DIRECTORY, which a plain open of a folder has too).
constexpr uint32_t kCreatingFlags = O_CREAT | 020000000;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t Refuse(int error) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA); }

constexpr uint32_t kNrAt = offsetof(seccomp_data, nr);
constexpr uint32_t kArchAt = offsetof(seccomp_data, arch);
// Int arguments: the kernel reads only the low half, so only that is tested.
constexpr uint32_t ArgAt(int index) { return offsetof(seccomp_data, args) + 8 * static_cast<uint32_t>(index); }

constexpr sock_filter Load(uint32_t at) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at); }
constexpr sock_filter Return(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Jumps `skip` instructions ahead when the accumulator is not `value`.
constexpr sock_filter SkipUnlessEqual(uint32_t value, uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}
constexpr sock_filter SkipUnlessAnyBit(uint32_t bits, uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, bits, 0, skip);
}

template <size_t... Sizes>
constexpr std::array<sock_filter, (Sizes + ...)> JoinBlocks(const std::array<sock_filter, Sizes>&... parts) {
  std::array<sock_filter, (Sizes + ...)> out{};
  auto at = out.begin();
  ((at = std::copy(parts.begin(), parts.end(), at)), ...);
  return out;
}

// Each block tests one call and returns, or falls through to the next; a
// block's first jump skips as many instructions as the block has after it.
constexpr auto kSocketsAndNamespaces = std::to_array<sock_filter>({
    Load(kArchAt),
    SkipUnlessEqual(kNativeArch, 1),
    BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
    Return(Refuse(ENOSYS)),
    Load(kNrAt),
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit == 0 ? 0xFFFFFFFFU : kX32Bit, 0, 1),
    Return(Refuse(ENOSYS)),

    // socket(AF_UNIX, ...)
    SkipUnlessEqual(SYS_socket, 4),
    Load(ArgAt(0)),
    SkipUnlessEqual(AF_UNIX, 1),
    Return(Refuse(EACCES)),
    Return(kAllow),

    // socketpair(AF_UNIX, SOCK_DGRAM, ...): a datagram end can be sent
    // anywhere with sendto.
    Load(kNrAt),
    SkipUnlessEqual(SYS_socketpair, 5),
    Load(ArgAt(1)),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kSocketTypeMask),
    SkipUnlessEqual(SOCK_DGRAM, 1),
    Return(Refuse(EACCES)),
    Return(kAllow),

    // unshare and clone into new namespaces, setns. (CLONE_NEWTIME, whose
    // bit clone uses for the exit signal, needs a capability the command
    // no longer has.)
    Load(kNrAt),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 1, 0),
    SkipUnlessEqual(SYS_clone, 4),
    Load(ArgAt(0)),
    SkipUnlessAnyBit(kNamespaceFlags, 1),
    Return(Refuse(EPERM)),
    Return(kAllow),
    Load(kNrAt),
    SkipUnlessEqual(SYS_setns, 1),
    Return(Refuse(EPERM)),

    // clone3 keeps its flags in memory the filter cannot read: ENOSYS makes
    // the C library fall back to clone.
    SkipUnlessEqual(SYS_clone3, 1),
    Return(Refuse(ENOSYS)),
    SkipUnlessEqual(SYS_io_uring_setup, 1),
    Return(Refuse(EPERM)),

    // setsid and setpgid: every process of the command stays in the group
    // it started in, so one kill of the group ends them all.
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsid, 1, 0),
    SkipUnlessEqual(SYS_setpgid, 1),
    Return(Refuse(EPERM)),
});

// A set-id bit in the mode argument of `nr`: EPERM.
constexpr std::array<sock_filter, 6> RefuseSetIdMode(uint32_t nr, int mode_at) {
  return {
      Load(kNrAt),           SkipUnlessEqual(nr, 4), Load(ArgAt(mode_at)), SkipUnlessAnyBit(kSetIdBits, 1),
      Return(Refuse(EPERM)), Return(kAllow),
  };
}

// A set-id bit in the mode of a file that `nr` creates: EPERM.
constexpr std::array<sock_filter, 8> RefuseSetIdCreate(uint32_t nr, int flags_at, int mode_at) {
  return {
      Load(kNrAt),          SkipUnlessEqual(nr, 6),          Load(ArgAt(flags_at)), SkipUnlessAnyBit(kCreatingFlags, 3),
      Load(ArgAt(mode_at)), SkipUnlessAnyBit(kSetIdBits, 1), Return(Refuse(EPERM)), Return(kAllow),
  };
}

constexpr auto kSetIdModes =
    JoinBlocks(RefuseSetIdMode(SYS_fchmod, 1), RefuseSetIdMode(SYS_fchmodat, 2), RefuseSetIdMode(SYS_fchmodat2, 2),
               RefuseSetIdCreate(SYS_openat, 2, 3), RefuseSetIdMode(SYS_mknodat, 2),
               // openat2 keeps its mode in memory: ENOSYS makes the C library use openat.
               std::array{Load(kNrAt), SkipUnlessEqual(SYS_openat2, 1), Return(Refuse(ENOSYS))});

#if defined(__x86_64__)
// Calls the C library no longer makes, which a program still can.
constexpr auto kOldSetIdModes = JoinBlocks(RefuseSetIdMode(SYS_chmod, 1), RefuseSetIdCreate(SYS_open, 1, 2),
                                           RefuseSetIdMode(SYS_creat, 1), RefuseSetIdMode(SYS_mknod, 1));
#else
constexpr std::array<sock_filter, 0> kOldSetIdModes{};
#endif

constexpr auto kFilter = JoinBlocks(kSocketsAndNamespaces, kSetIdModes, kOldSetIdModes, std::array{Return(kAllow)});

}  // namespace

const char* InstallExecFilter() {
  const sock_fprog program{static_cast<unsigned short>(kFilter.size()), const_cast<sock_filter*>(kFilter.data())};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) != 0) {
    return "could not install the system-call filter";
  }
  return nullptr;
}
