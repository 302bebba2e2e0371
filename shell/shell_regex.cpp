/*
 * Compiles a pattern, tries it against the whole text and frees both PCRE2 objects, all through
 * function pointers bound once per process. If any symbol failed to bind, the answer is false
 * before PCRE2 is called.
 */
#include "shell_regex.hpp"

#include "common/resolve_symbol.hpp"

// Must come before pcre2.h: it maps the generic names in the decltypes to the 8-bit functions,
// matching the "_8" symbols bound below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <dlfcn.h>
#include <pcre2.h>

#include <memory>

namespace {

struct TPcreApi {
  decltype(&::pcre2_compile) compile = nullptr;
  decltype(&::pcre2_code_free) code_free = nullptr;
  decltype(&::pcre2_match_data_create_from_pattern) match_data_create = nullptr;
  decltype(&::pcre2_match_data_free) match_data_free = nullptr;
  decltype(&::pcre2_match) match = nullptr;
  bool complete = false;
};

TPcreApi BindPcre() {
  TPcreApi a;
  void* lib = ::dlopen("libpcre2-8.so.0", RTLD_LAZY);
  a.complete = BindSymbol(lib, "pcre2_compile_8", a.compile) && BindSymbol(lib, "pcre2_code_free_8", a.code_free) &&
               BindSymbol(lib, "pcre2_match_data_create_from_pattern_8", a.match_data_create) &&
               BindSymbol(lib, "pcre2_match_data_free_8", a.match_data_free) &&
               BindSymbol(lib, "pcre2_match_8", a.match);
  return a;
}

const TPcreApi& Pcre() {
  // Initialised once even with several threads calling; a failed binding is kept too and not
  // retried.
  static const TPcreApi api = BindPcre();
  return api;
}

}  // namespace

bool PatternMatchesWhole(const std::string& text, const std::string& pattern) {
  const TPcreApi& p = Pcre();
  if (!p.complete) return false;
  int code = 0;
  PCRE2_SIZE offset = 0;
  const std::unique_ptr<pcre2_code, decltype(p.code_free)> re(
      p.compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_DOLLAR_ENDONLY, &code, &offset,
                nullptr),
      p.code_free);
  if (!re) return false;
  const std::unique_ptr<pcre2_match_data, decltype(p.match_data_free)> data(p.match_data_create(re.get(), nullptr),
                                                                            p.match_data_free);
  // Anchoring inside the match lets PCRE2 backtrack to the full length: "a|ab" accepts "ab",
  // though its first branch stops after "a".
  return data && p.match(re.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), nullptr) >= 0;
}
