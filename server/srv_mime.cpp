/*
 * Picks a media type from the name alone, without opening the file: MimeTypeFor takes the
 * lower-cased suffix from ExtensionOf and looks it up in a fixed table.
 */
#include "srv_mime.hpp"

#include "common/text_util.hpp"

#include <utility>

std::string ExtensionOf(std::string_view name) {
  // Looking only behind the last slash keeps dots in folder names out: "site.d/README" has no
  // extension, while "a." yields "." and ends as the default type.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return AsciiLowerCase(base.substr(dot));
}

std::string MimeTypeFor(std::string_view name) {
  // Keys are compared exactly with ExtensionOf's result, so a new one needs its leading dot and
  // lower-case letters; "PHOTO.JPG" arrives here as ".jpg" and finds image/jpeg.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".xml", "application/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},
      {".flac", "audio/flac"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".vtt", "text/vtt; charset=utf-8"},
  };
  std::string ext = ExtensionOf(name);
  if (!ext.empty()) {
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}
