#include "common/manifest.hpp"

namespace {

bool SafeRelativePath(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos &&
         path.find('\0') == std::string::npos;
}

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

TFileManifest ManifestFromJson(const Json& doc) {
  TFileManifest out;
  if (!doc.is_object()) return out;
  out.IsObject = true;
  const auto files = doc.find("files");
  out.HasFilesMember = files != doc.end() && files->is_object();
  const Json& map = out.HasFilesMember ? *files : doc;
  for (const auto& [path, digest] : map.items()) {
    if (!digest.is_string() || !SafeRelativePath(path)) continue;
    out.Files[path] = LowerAscii(digest.get<std::string>());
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
