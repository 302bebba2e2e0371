/*
 * Turns manifest text into a map of paths and digests: ParseManifest deals with the syntax,
 * ManifestFromJson with the shape and the filtering.
 */
#include "common/manifest.hpp"

#include "common/text_util.hpp"

namespace {

bool SafeRelativePath(const std::string& path) {
  // Two adjacent dots anywhere reject the path, so a plain name such as a..b is dropped too.
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos &&
         path.find('\0') == std::string::npos;
}

}  // namespace

TFileManifest ManifestFromJson(const Json& doc) {
  TFileManifest out;
  if (!doc.is_object()) return out;
  out.is_object = true;
  const auto files = doc.find("files");
  out.has_files_member = files != doc.end() && files->is_object();
  // A `files` member that is not an object is treated as an ordinary top-level entry:
  // {"files":"AB"} yields the path files with digest ab.
  const Json& map = out.has_files_member ? *files : doc;
  for (const auto& [path, digest] : map.items()) {
    if (!digest.is_string() || !SafeRelativePath(path)) continue;
    out.files[path] = AsciiLowerCase(digest.get<std::string>());
  }
  return out;
}

bool ParseManifest(std::string_view text, TFileManifest& out, std::string& error) {
  out = TFileManifest{};
  error.clear();
  Json doc;
  if (!TryParseJson(text, doc, &error)) return false;
  out = ManifestFromJson(doc);
  return true;
}
