/*
 * Confines the calling thread with Landlock, so that files can be reached only through the paths a
 * ruleset names. BuildLandlockRuleset finds the kernel's ABI, declares the rights to be controlled
 * and adds the rules; EnforceLandlock then applies the finished ruleset, and ApplyLandlock does
 * both in turn. Landlock denies a handled right that no rule grants, so a path that is skipped
 * simply stays closed. The two ABI limits are shared by the whole process.
 */
#include "tools/vlm_landlock.hpp"

#include "common/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The kernel's structures, as of ABI 6. Older kernels take the 8-byte
// prefix (only handled_access_fs).
struct TRulesetAttr {
  uint64_t handled_access_fs;
  // Left at 0 by the builder, so Landlock does not restrict network access here.
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed to match the kernel's 12-byte layout; ordinary alignment would pad it to 16.
struct TPathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

static_assert(sizeof(TRulesetAttr) == 24);
static_assert(sizeof(TPathBeneathAttr) == 12);

constexpr long kSysCreateRuleset = 444;
constexpr long kSysAddRule = 445;
constexpr long kSysRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1;
constexpr int kRulePathBeneath = 1;
constexpr size_t kRulesetAttrSizeAbi1 = 8;

constexpr uint64_t kAbi1Rights = 0x1FFF;
// Device nodes would open what lies outside every zone (a disk behind a
// block device): never granted, even where the command may write.
constexpr uint64_t kNeverGranted = landlock::kMakeChar | landlock::kMakeBlock | landlock::kIoctlDev;
// Bounded again by the handled rights when a rule is added, since the kernel rejects a rule that
// grants a right the ruleset does not handle.
constexpr uint64_t kAllRights = 0xFFFF & ~kNeverGranted;
constexpr uint64_t kReadRights = landlock::kReadFile | landlock::kReadDir;
constexpr uint64_t kRunRights = landlock::kExecute | kReadRights;

// A negative value means no limit. The first lowers what LandlockAbi reports, the second only what
// BuildLandlockRuleset works with.
int32_t g_abi_limit = -1;
int32_t g_set_up_abi_limit = -1;

long CreateRuleset(const TRulesetAttr* attr, size_t size, uint32_t flags) {
  return ::syscall(kSysCreateRuleset, attr, size, flags);
}

struct TFixedRule {
  const char* path;
  uint64_t rights;
};

// Entries that are missing or are links get no rule. Where /bin is a link into /usr, the rule for
// /usr covers its programs.
const TFixedRule kSystemRules[] = {
    {"/usr", kRunRights},
    {"/bin", kRunRights},
    {"/sbin", kRunRights},
    {"/lib", kRunRights},
    {"/lib64", kRunRights},
    {"/opt", kRunRights},
    {"/proc", kReadRights},
    {"/sys", kReadRights},
    {"/dev/null", landlock::kWriteFile | landlock::kReadFile},
    {"/dev/zero", landlock::kReadFile},
    {"/dev/full", landlock::kWriteFile | landlock::kReadFile},
    {"/dev/random", landlock::kReadFile},
    {"/dev/urandom", landlock::kReadFile},
};

// The path's last item, every component opened without following a link;
// -1 when any component is missing, a link, or "..".
UniqueFd OpenWithoutLinks(const std::string& path) {
  if (path.empty() || path[0] != '/') return UniqueFd();
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t from = 1;
  while (at.Valid() && from < path.size()) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(from, end - from);
    from = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return UniqueFd();
    // Trailing slashes do not count: in "/a/b//" the item b is the last and may be a file.
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    at = UniqueFd(::openat(at.Get(), part.c_str(), flags));
  }
  struct stat info {};
  // With O_PATH and O_NOFOLLOW a link as last item is opened itself instead of failing, so it has
  // to be detected here.
  if (at.Valid() && (::fstat(at.Get(), &info) != 0 || S_ISLNK(info.st_mode))) return UniqueFd();
  return at;
}

bool AddRules(const TLandlockRuleset& ruleset, const std::vector<std::string>& paths, uint64_t rights) {
  bool all = true;
  // The call stands before && so that the remaining paths still get their rules after one has
  // failed.
  for (const std::string& path : paths) all = AddLandlockRule(ruleset, path, rights) && all;
  return all;
}

// Judged by the rights of other users: a folder needs both read and search, so 0755 passes and
// 0711 does not; a file with 0640 fails as well.
bool OpenForAll(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return (info.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  return S_ISREG(info.st_mode) && (info.st_mode & S_IROTH) != 0;
}

// Each item of the folder that every user may read, one rule each: a
// command of user 0 has no capabilities but still owns root's files, and
// /etc holds some (the shadow files) that only their owner may read. Links
// are skipped: what they lead to is granted where it lies or not at all.
void AddReadableItems(const TLandlockRuleset& ruleset, const std::string& folder, uint64_t rights) {
  const UniqueFd at = OpenWithoutLinks(folder);
  if (!at.Valid()) return;
  // A descriptor opened with O_PATH cannot be listed, so the same folder is opened again for
  // reading. fdopendir then takes it over, and closedir closes it.
  const int listing_fd = ::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The mode test and the rule use this one descriptor, so both concern the same item even if
    // the name is replaced meanwhile.
    const UniqueFd item(::openat(at.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!item.Valid() || ::fstat(item.Get(), &info) != 0 || !OpenForAll(info)) continue;
    const uint64_t allowed = rights & ruleset.handled & (S_ISDIR(info.st_mode) ? ~uint64_t{0} : landlock::kFileRights);
    const TPathBeneathAttr rule{allowed, item.Get()};
    if (allowed != 0) ::syscall(kSysAddRule, ruleset.fd, kRulePathBeneath, &rule, 0U);
  }
  ::closedir(listing);
}

// The rules of a run; the error text, or nullptr.
const char* AddRunRules(const TLandlockRuleset& ruleset, const std::vector<std::string>& read_write,
                        const std::vector<std::string>& read_only, const std::string& scratch) {
  // Only a failure here ends the set-up; a failed rule further down just leaves less allowed.
  if (!AddRules(ruleset, read_write, kAllRights)) return "could not allow the Public folder";
  AddLandlockRule(ruleset, scratch, kAllRights);
  AddRules(ruleset, read_only, kReadRights);
  for (const TFixedRule& rule : kSystemRules) AddLandlockRule(ruleset, rule.path, rule.rights);
  AddReadableItems(ruleset, "/etc", kReadRights);
  return nullptr;
}

}  // namespace

int32_t LandlockAbi() {
  // A null structure with size 0 and this flag asks for the ABI version and creates no ruleset. An
  // error gives -1 and so 0 below.
  const long abi = CreateRuleset(nullptr, 0, kCreateRulesetVersion);
  if (abi < 1) return 0;
  const int32_t kernel = static_cast<int32_t>(std::min<long>(abi, INT32_MAX));
  return g_abi_limit >= 0 ? std::min(kernel, g_abi_limit) : kernel;
}

// Adds only rights the given ABI knows, as the kernel refuses unknown bits. ABI 4 brought no new
// file rights, so it gets the same mask as 3.
uint64_t HandledAccessMask(int32_t abi) {
  uint64_t mask = kAbi1Rights;
  if (abi >= 2) mask |= landlock::kRefer;
  if (abi >= 3) mask |= landlock::kTruncate;
  if (abi >= 5) mask |= landlock::kIoctlDev;
  return mask;
}

uint64_t HandledScopes(int32_t abi) {
  return abi >= 6 ? landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal : 0;
}

bool AddLandlockRule(const TLandlockRuleset& ruleset, const std::string& path, uint64_t rights) {
  const UniqueFd fd = OpenWithoutLinks(path);
  struct stat info {};
  // Not an error: without a rule the path stays denied.
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) return true;
  uint64_t allowed = rights & ruleset.handled;
  // The kernel rejects rights that make sense only for folders when the rule names a file.
  if (!S_ISDIR(info.st_mode)) allowed &= landlock::kFileRights;
  if (allowed == 0) return true;
  const TPathBeneathAttr rule{allowed, fd.Get()};
  return ::syscall(kSysAddRule, ruleset.fd, kRulePathBeneath, &rule, 0U) == 0;
}

UniqueFd BuildLandlockRuleset(std::string& error, const std::vector<std::string>& read_write,
                              const std::vector<std::string>& read_only, const std::string& scratch) {
  error.clear();
  int32_t abi = LandlockAbi();
  if (g_set_up_abi_limit >= 0) abi = std::min(abi, g_set_up_abi_limit);
  if (abi < 1) {
    error = "this machine cannot confine commands (needs Linux with Landlock)";
    return UniqueFd();
  }
  const TRulesetAttr attr{HandledAccessMask(abi), 0, HandledScopes(abi)};
  // Below ABI 6 the later fields are both 0, so the first 8 bytes say everything.
  const size_t size = abi >= 6 ? sizeof attr : kRulesetAttrSizeAbi1;
  UniqueFd fd(static_cast<int>(CreateRuleset(&attr, size, 0)));
  if (!fd.Valid()) {
    error = "could not create the confinement (Landlock)";
    return UniqueFd();
  }
  if (const char* failed = AddRunRules({fd.Get(), attr.handled_access_fs}, read_write, read_only, scratch)) {
    error = failed;
    return UniqueFd();
  }
  // The caller owns the descriptor and must keep it open until EnforceLandlock has used it.
  return fd;
}

const char* EnforceLandlock(int ruleset_fd) {
  // The kernel demands this before an unprivileged thread may restrict itself. Neither step can be
  // undone, and child processes inherit both.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "could not set no-new-privileges";
  if (::syscall(kSysRestrictSelf, ruleset_fd, 0U) != 0) return "could not apply the confinement";
  return nullptr;
}

// Success shows as an empty error, since the builder clears it first.
void ApplyLandlock(std::string& error, const std::vector<std::string>& read_write,
                   const std::vector<std::string>& read_only, const std::string& scratch) {
  const UniqueFd ruleset = BuildLandlockRuleset(error, read_write, read_only, scratch);
  if (!ruleset.Valid()) return;
  if (const char* failed = EnforceLandlock(ruleset.Get())) error = failed;
}

// Setting one limit lifts the other; a negative abi lifts both.
void LimitLandlockAbiForTest(int32_t abi, bool set_up_only) {
  g_abi_limit = set_up_only ? -1 : abi;
  g_set_up_abi_limit = set_up_only ? abi : -1;
}
