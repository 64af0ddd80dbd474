// pipe_feeder [--message=N] archive program [arguments...]: runs the Windows program with
// standard input a pipe into which it writes archive, in messages of N bytes (16 unless
// given), each after a write of none, and exits with the program's status. The pipe is
// read as messages, so that each write of none reaches the reader as a read of none
// whenever it reads (in a pipe of bytes, Wine drops those the reader does not wait on); its
// end is a broken pipe. Of 16 bytes, the messages divide every read zibex makes; of other
// sizes, a read shorter than a message gets its first part, the rest coming next. A test
// tool, for tests/platform/windows_test.cpp under Wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "start_program.h"

int main(int argc, char** argv) {
  size_t message = 16;
  int first = 1;
  if (argc > 1 && strncmp(argv[1], "--message=", 10) == 0) {
    message = size_t(strtoul(argv[1] + 10, nullptr, 10));
    first = 2;
  }
  if (argc < first + 2 || message == 0) return 2;
  HANDLE archive =
      CreateFileA(argv[first], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  char name[64];
  snprintf(name, sizeof name, "\\\\.\\pipe\\zibex-pipe-feeder-%lu", GetCurrentProcessId());
  HANDLE writer = CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1,
                                   65536, 65536, 0, nullptr);
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE reader = CreateFileA(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &inherited,
                              OPEN_EXISTING, 0, nullptr);
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (archive == INVALID_HANDLE_VALUE || writer == INVALID_HANDLE_VALUE ||
      reader == INVALID_HANDLE_VALUE || !SetNamedPipeHandleState(reader, &mode, nullptr, nullptr))
    return 2;
  HANDLE child = start_program(argc, argv, first + 1, reader);
  if (child == nullptr) return 2;
  CloseHandle(reader);
  std::vector<char> block(message);
  DWORD count = 0, written = 0;
  while (ReadFile(archive, block.data(), DWORD(message), &count, nullptr) && count > 0)
    if (!WriteFile(writer, block.data(), 0, &written, nullptr) ||
        !WriteFile(writer, block.data(), count, &written, nullptr))
      break;  // the program stopped reading
  CloseHandle(writer);
  return exit_status(child);
}
