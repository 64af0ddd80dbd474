// file_holder r|rw|rwd file program [arguments...]: runs the Windows program while file is
// open for writing here, as a download still being written or a backup tool holds it,
// shared for reading, writing and deletion as the letters say, and exits with the
// program's status. A test tool, for tests/platform/windows_test.cpp under Wine.
#include <windows.h>

#include <cstring>

#include "start_program.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  DWORD share = 0;
  if (strchr(argv[1], 'r') != nullptr) share |= FILE_SHARE_READ;
  if (strchr(argv[1], 'w') != nullptr) share |= FILE_SHARE_WRITE;
  if (strchr(argv[1], 'd') != nullptr) share |= FILE_SHARE_DELETE;
  HANDLE held = CreateFileA(argv[2], GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 2;
  HANDLE child = start_program(argc, argv, 3, GetStdHandle(STD_INPUT_HANDLE));
  if (child == nullptr) return 2;
  int status = exit_status(child);
  CloseHandle(held);
  return status;
}
