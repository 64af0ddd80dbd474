// For the test tools beside it: starting the Windows program under test and waiting for it.
#pragma once

#include <windows.h>

#include <string>

// Starts the program argv[first] with the arguments after it, its standard input input and
// its output this tool's; the process, or null when it cannot start.
inline HANDLE start_program(int argc, char** argv, int first, HANDLE input) {
  std::string command;
  for (int i = first; i < argc; i++)
    command += std::string(i > first ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = input;
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &child))
    return nullptr;
  CloseHandle(child.hThread);
  return child.hProcess;
}

// Waits for process to end; its exit status.
inline int exit_status(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(process, &status);
  return int(status);
}
