// Run-time loading with LoadLibraryW (the file name converted from UTF-8), and the DLL names
// of the 64-bit OpenSSL builds for Windows: 3, 1.1, and the old 1.0 names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/library.h"

const TlsLibraryFiles kTlsLibraryFiles[] = {
    {"libssl-3-x64.dll", "libcrypto-3-x64.dll"},
    {"libssl-1_1-x64.dll", "libcrypto-1_1-x64.dll"},
    {"ssleay32.dll", "libeay32.dll"},
};
const int kTlsLibraryFileCount = sizeof kTlsLibraryFiles / sizeof kTlsLibraryFiles[0];

void* load_library(const char* file) {
  wchar_t wide[4096];
  if (MultiByteToWideChar(CP_UTF8, 0, file, -1, wide, sizeof wide / sizeof wide[0]) == 0) {
    return nullptr;
  }
  // A missing DLL must not stop the process with a message box.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryW(wide);
  SetErrorMode(previous);
  return reinterpret_cast<void*>(library);
}

void* library_function(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

unsigned long current_thread_id() {
  return GetCurrentThreadId();
}
