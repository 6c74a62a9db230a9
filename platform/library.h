// Libraries loaded by file name at run time, and the OpenSSL library files this system looks
// for: library_posix.cpp (dlopen) and library_windows.cpp (LoadLibraryW) hold the two sides.
#pragma once

// A library loaded by file name (never unloaded), or nullptr when it is missing or unusable.
void* load_library(const char* file);
// The address of an exported function, or nullptr.
void* library_function(void* library, const char* name);

// A TLS library file with the crypto library file of the same release.
struct TlsLibraryFiles {
  const char* tls;
  const char* crypto;
};
// The releases tried in order, the newest first.
extern const TlsLibraryFiles kTlsLibraryFiles[];
extern const int kTlsLibraryFileCount;

// An identifier of the calling thread, as the crypto library's thread-id hook answers it.
unsigned long current_thread_id();
