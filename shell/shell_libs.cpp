/*
 * Fills g_api by walking the name lists of the header: each list is expanded with a binding macro
 * that looks the name up in one library and stores it in the member of the same name. Mandatory
 * names and optional ones differ only in the macro passed.
 */
#include "shell_libs.hpp"

#include "common/resolve_symbol.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

TShellApi g_api;

const char* const kProgram = "velmora_shell";
const char* const kGlib = "libglib-2.0.so.0";
const char* const kGobject = "libgobject-2.0.so.0";
const char* const kWebkit = "libwebkit2gtk-4.1.so.0";
const char* const kJsc = "libjavascriptcoregtk-4.1.so.0";

// Opened on the first entry point of each; dlopen of a loaded one only
// returns its handle.
struct TLib {
  // The soname also goes to ResolveSymbol along with the entry point's name.
  const char* soname;
  void* handle = nullptr;
  void* Get() {
    if (!handle) handle = OpenLibrary(soname);
    return handle;
  }
};

// Expects a TLib named lib in scope, which the block of VLS_BIND_FROM provides.
#define VLS_BIND(name) ResolveSymbol(lib.Get(), lib.soname, #name, g_api.name, kProgram);
#define VLS_BIND_OPTIONAL(name) BindSymbol(lib.Get(), #name, g_api.name);
#define VLS_BIND_FROM(library, LIST, BIND) \
  {                                        \
    TLib& lib = library;                   \
    LIST(BIND)                             \
  }

}  // namespace

const TShellApi& Api() { return g_api; }

void* OpenLibrary(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_LAZY);
  if (handle) return handle;
  std::fprintf(stderr, "velmora_shell: cannot load %s (install the GTK 3 / WebKitGTK 4.1 runtime)\n", soname);
  std::fflush(stderr);
  std::exit(3);
}

void BindShellLibraries() {
  TLib gtk{kGtk}, glib{kGlib}, gobject{kGobject}, webkit{kWebkit}, jsc{kJsc};
  // The order of these rows decides which missing library or name is met first, hence the separate
  // GObject and GLib rows.
  VLS_BIND_FROM(gtk, VLS_GTK_START, VLS_BIND)
  VLS_BIND_FROM(glib, VLS_GLIB_START, VLS_BIND)
  VLS_BIND_FROM(gobject, VLS_GOBJECT_START, VLS_BIND)
  VLS_BIND_FROM(webkit, VLS_WEBKIT_VIEW, VLS_BIND)
  VLS_BIND_FROM(gobject, VLS_GOBJECT_TYPES, VLS_BIND)
  VLS_BIND_FROM(webkit, VLS_WEBKIT_CONTENT, VLS_BIND)
  VLS_BIND_FROM(jsc, VLS_JSC, VLS_BIND)
  VLS_BIND_FROM(glib, VLS_GLIB_FREE, VLS_BIND)
}

void BindDesktopSymbols() {
  // New TLib values start without handles, so each library is opened again; the handles are never
  // closed.
  TLib gtk{kGtk}, glib{kGlib}, gobject{kGobject}, webkit{kWebkit};
  VLS_BIND_FROM(glib, VLS_DESKTOP_GLIB, VLS_BIND)
  VLS_BIND_FROM(gobject, VLS_DESKTOP_GOBJECT, VLS_BIND)
  VLS_BIND_FROM(gtk, VLS_DESKTOP_GTK, VLS_BIND)
  VLS_BIND_FROM(gtk, VLS_DESKTOP_OPTIONAL, VLS_BIND_OPTIONAL)
  VLS_BIND_FROM(webkit, VLS_DESKTOP_WEBKIT, VLS_BIND)
  VLS_BIND_FROM(gtk, VLS_EXTRA_GTK, VLS_BIND)
  VLS_BIND_FROM(webkit, VLS_EXTRA_WEBKIT, VLS_BIND)
}

void* OptionalSymbol(const char* soname, const char* name) { return LookUpSymbol(::dlopen(soname, RTLD_LAZY), name); }
