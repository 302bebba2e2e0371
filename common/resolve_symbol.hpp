// Binding of one entry point of a library opened at run time, for the GTK
// programs (the dialog tool and the desktop shell), which link no GTK library
// and reach every call through such entry points. The handle must come from
// a successful dlopen; the names are used in the message only.
#pragma once

#include <string>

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
