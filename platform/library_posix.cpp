// Run-time loading with dlopen, and the shared-object names of OpenSSL 3 and 1.1.
#include <dlfcn.h>
#include <pthread.h>

#include "platform/library.h"

const TlsLibraryFiles kTlsLibraryFiles[] = {
    {"libssl.so.3", "libcrypto.so.3"},
    {"libssl.so.1.1", "libcrypto.so.1.1"},
};
// The count follows the table's entries, so adding a pair needs no other change.
const int kTlsLibraryFileCount = sizeof kTlsLibraryFiles / sizeof kTlsLibraryFiles[0];

// RTLD_NOW binds every symbol at load, so a library with unresolved symbols fails here with
// nullptr instead of at a later call; RTLD_LOCAL keeps its symbols from resolving other libraries.
void* load_library(const char* file) {
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

void* library_function(void* library, const char* name) {
  return dlsym(library, name);
}

unsigned long current_thread_id() {
  return static_cast<unsigned long>(pthread_self());
}
