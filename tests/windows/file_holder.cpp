// file_holder r|rw|rwd file program [arguments...]: runs the Windows program while file is
// open for writing here, as a download still being written or a backup tool holds it,
// shared for reading, writing and deletion as the letters say, and exits with the
// program's status. A test tool, for tests/platform/windows_test.cpp under Wine.
#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  DWORD share = 0;
  if (strchr(argv[1], 'r') != nullptr) share |= FILE_SHARE_READ;
  if (strchr(argv[1], 'w') != nullptr) share |= FILE_SHARE_WRITE;
  if (strchr(argv[1], 'd') != nullptr) share |= FILE_SHARE_DELETE;
  HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  std::string command;
  for (int i = 3; i < argc; i++) command += std::string(i > 3 ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &child))
    return 2;
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(child.hProcess, &status);
  CloseHandle(held);
  return int(status);
}
