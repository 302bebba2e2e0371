// Media types of the files the web server sends, by their extension. Used by
// the static responder and the response writer. Stateless; never throws.
#pragma once

#include <string>
#include <string_view>

// Extension of the last path component, from its last "." on, lower-cased
// (".gz" for "a.tar.gz"); "" when there is none or the name starts with the
// only dot (".htaccess").
std::string ExtensionOf(std::string_view name);

// Content type for a file name or path by its extension;
// "application/octet-stream" when unknown.
std::string MimeTypeFor(std::string_view name);
