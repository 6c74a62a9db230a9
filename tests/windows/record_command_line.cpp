// A stand-in command interpreter for the open-command checks: appends the command line it was
// started with (UTF-8, one line) to the file named by VX_RECORD_FILE and ends at once.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const wchar_t* file = _wgetenv(L"VX_RECORD_FILE");
  if (file == nullptr) return 2;
  char line[8192];
  if (WideCharToMultiByte(CP_UTF8, 0, GetCommandLineW(), -1, line, sizeof line, nullptr, nullptr) ==
      0) {
    return 3;
  }
  FILE* out = _wfopen(file, L"ab");
  if (out == nullptr) return 4;
  std::fprintf(out, "%s\n", line);
  std::fclose(out);
  return 0;
}
