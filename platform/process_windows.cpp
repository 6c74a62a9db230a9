// The launcher's system services on Windows: the wide command line and module file name
// converted to UTF-8, the console's output code page, and the open command run through the
// command interpreter named by COMSPEC ("/c" and the command line), else cmd.exe found on the
// path, waited for until it returns.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/process.h"

namespace {

constexpr int kWideCommandSize = 8192;

// Starts the command line (wide, writable) with the given program and waits for it. false
// when the program could not be started.
bool start_and_wait(const wchar_t* program, wchar_t* command_line, DWORD* error) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    *error = GetLastError();
    return false;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace

void utf8_arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  auto** converted =
      static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (converted == nullptr) return;
  for (int i = 0; i < count; i++) {
    int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    converted[i] = static_cast<char*>(std::calloc(size > 0 ? size : 1, 1));
    if (converted[i] == nullptr) return;
    if (size > 0)
      WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, converted[i], size, nullptr, nullptr);
  }
  LocalFree(wide);
  *argc = count;
  *argv = converted;
}

bool executable_path(char* out, size_t size) {
  wchar_t wide[4096];
  DWORD length = GetModuleFileNameW(nullptr, wide, sizeof wide / sizeof wide[0]);
  if (length == 0 || length >= sizeof wide / sizeof wide[0]) return false;
  int written =
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr);
  return written > 0;
}

void console_text(const char* text, char* out, size_t size) {
  if (size == 0) return;
  out[0] = '\0';
  UINT code_page = GetConsoleOutputCP();
  wchar_t wide[4096];
  if (code_page == 0 ||
      MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]) == 0) {
    std::snprintf(out, size, "%s", text);
    return;
  }
  if (WideCharToMultiByte(code_page, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) ==
      0) {
    out[size - 1] = '\0';
  }
}

void run_open_command(const char* open_command, const char* command_line, const char* target) {
  wchar_t wide_command[kWideCommandSize];
  if (MultiByteToWideChar(CP_UTF8, 0, command_line, -1, wide_command, kWideCommandSize) == 0) {
    return;
  }
  wchar_t line[kWideCommandSize + MAX_PATH + 16];
  DWORD error = 0;
  const wchar_t* interpreter = _wgetenv(L"COMSPEC");
  if (interpreter != nullptr && interpreter[0] != L'\0') {
    // The arguments "/c" and the command line follow the interpreter's own name, as the
    // runtime's spawn builds them.
    std::swprintf(line, sizeof line / sizeof line[0], L"%ls /c %ls", interpreter, wide_command);
    if (start_and_wait(interpreter, line, &error)) return;
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
        error != ERROR_ACCESS_DENIED) {
      return;
    }
  }
  std::swprintf(line, sizeof line / sizeof line[0], L"cmd.exe /c %ls", wide_command);
  start_and_wait(nullptr, line, &error);
}
