// What the launcher asks of the system around the server: its command line as UTF-8, the
// executable's own path, text for the console, and running the open command.
// process_posix.cpp and process_windows.cpp hold the two sides.
#pragma once

#include <cstddef>

// Replaces argc/argv by the command line in UTF-8 where the system hands it over in another
// form (Windows: the wide command line, converted); elsewhere they stay as they are. The new
// texts live for the rest of the process.
void utf8_arguments(int* argc, char*** argv);
// The running executable's full path in UTF-8; false when unknown or longer than size - 1.
bool executable_path(char* out, size_t size);
// A UTF-8 text converted for display on the console: into the console's output code page on
// Windows, unchanged where the console takes UTF-8. Always terminated; cut when too long.
void console_text(const char* text, char* out, size_t size);
// Runs the open command and waits for it. command_line is "OPEN_COMMAND TARGET"; target points
// at the TARGET part of it. Where the system has a command interpreter (Windows: the one named
// by COMSPEC, else cmd.exe) the whole command line goes to it with "/c"; elsewhere the default
// command "start" hands the target to the desktop's browser opener and any other command goes
// to the shell. A command that cannot be started is not reported.
void run_open_command(const char* open_command, const char* command_line, const char* target);
