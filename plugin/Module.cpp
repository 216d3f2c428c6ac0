// The module's own translation unit. The exports live in the core library
// (Exports.cpp) and are kept whole in the module by the link.
#include "plugin/PlugAbi.h"

#if defined(_WIN32)
#include <windows.h>

// The entry routine does no work.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return 1; }
#endif
