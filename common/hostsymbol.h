// Looking up, while the plug-in runs, what only some Pd hosts export.
//
// On Linux a symbol that the host may lack is a weak reference, null where the host has none. A
// Windows DLL has no weak imports: everything it imports from pd.dll is resolved when it loads, and
// one name missing there keeps the whole plug-in from loading. So on Windows such a symbol is
// looked up by name in the module that holds Pd's API (pd.dll, pd64.dll for 64-bit floats, or
// whatever other host program has linked Pd in), found from the address of something every Pd has.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "m_pd.h"

namespace kerf {

// The address the host exports under `name` (for data: the address of the variable), or null.
inline void *host_symbol(const char *name) {
  static HMODULE host = nullptr;
  if (!host &&
      !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&garray_class), &host))
    return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(host, name));
}

}  // namespace kerf
#endif
