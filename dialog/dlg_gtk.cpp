/*
 * Keeps one process-wide table of GTK function pointers and fills it at run time through dlopen
 * and symbol lookup. LoadGtk has to succeed before other code calls through Gtk(), since the
 * members are null until then.
 */
#include "dlg_gtk.hpp"

#include "common/resolve_symbol.hpp"

#include <dlfcn.h>

#include <cstdio>

namespace {

TGtkApi g_api;

const char* const kProgram = "vldialog";

}  // namespace

const TGtkApi& Gtk() { return g_api; }

void* OpenLibrary(const char* name, bool quiet) {
  void* handle = ::dlopen(name, RTLD_LAZY);
  if (!handle && !quiet) std::fprintf(stderr, "vldialog: cannot load %s (GTK 3 runtime missing)\n", name);
  return handle;
}

bool LoadGtk(bool quiet) {
// Takes `lib` and `file` from the enclosing scope, so both must name the new library before its
// list expands.
#define VLD_BIND(name) ResolveSymbol(lib, file, #name, g_api.name, kProgram);
  void* lib = nullptr;
  const char* file = "libgtk-3.so.0";
  if (!(lib = OpenLibrary(file, quiet))) return false;
  VLD_GTK_ENTRY_POINTS(VLD_BIND)
  file = "libgdk-3.so.0";
  if (!(lib = OpenLibrary(file, quiet))) return false;
  VLD_GDK_ENTRY_POINTS(VLD_BIND)
  file = "libgobject-2.0.so.0";
  if (!(lib = OpenLibrary(file, quiet))) return false;
  VLD_GOBJECT_ENTRY_POINTS(VLD_BIND)
  file = "libglib-2.0.so.0";
  if (!(lib = OpenLibrary(file, quiet))) return false;
  VLD_GLIB_ENTRY_POINTS(VLD_BIND)
#undef VLD_BIND
  return true;
}
