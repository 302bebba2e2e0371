// The one way the programs bind entry points of a library opened at run time
// (GTK and WebKitGTK for the dialog tool and the desktop shell, OpenSSL,
// SQLite, libsecret, X11, the tray): every lookup goes through
// LookUpSymbol, and a caller picks what a missing entry point means.
//   - ResolveSymbol: a mandatory one; the program cannot go on without it.
//   - BindSymbol with a `missing` text: the caller gives up the whole table
//     and reports the names.
//   - BindSymbol alone: an optional one, null when absent; the caller tests it.
// The handle comes from dlopen (a null handle finds nothing); the library
// name is used in the message only.
#pragma once

#include <string>

// The address of `symbol` in the library; null when it is missing.
void* LookUpSymbol(void* handle, const char* symbol);

// The address of `symbol` in the library. When it is missing, writes
// "PROGRAM: missing symbol SYMBOL in LIBRARY" on standard error and ends the
// process with exit code 3; it never returns null.
void* ResolveSymbolAddress(void* handle, const std::string& library, const char* symbol, const std::string& program);

// Stores the entry point in a typed function-pointer variable.
template <class TEntry>
void ResolveSymbol(void* handle, const std::string& library, const char* symbol, TEntry& entry,
                   const std::string& program) {
  entry = reinterpret_cast<TEntry>(ResolveSymbolAddress(handle, library, symbol, program));
}

// Stores the entry point, null when it is missing; true when found.
template <class TEntry>
bool BindSymbol(void* handle, const char* symbol, TEntry& entry) {
  entry = reinterpret_cast<TEntry>(LookUpSymbol(handle, symbol));
  return entry != nullptr;
}

// The same; a missing one appends "missing symbol SYMBOL" and a line feed to
// `missing`.
template <class TEntry>
bool BindSymbol(void* handle, const char* symbol, TEntry& entry, std::string& missing) {
  if (BindSymbol(handle, symbol, entry)) return true;
  missing += "missing symbol ";
  missing += symbol;
  missing += '\n';
  return false;
}
