// pipe_feeder archive program [arguments...]: runs the Windows program with standard input
// a pipe into which it writes archive, each 16 bytes after a write of none, and exits with
// the program's status. The pipe is read as messages, so that each write of none reaches
// the reader as a read of none whenever it reads (in a pipe of bytes, Wine drops those
// the reader does not wait on); its end is a broken pipe. The program's reads must then
// ask for whole messages: every read zibex makes is of a multiple of 16 bytes. A test
// tool, for tests/platform/windows_test.cpp under Wine.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HANDLE archive =
      CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
  std::string command;
  for (int i = 2; i < argc; i++) command += std::string(i > 2 ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = reader;
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &child))
    return 2;
  CloseHandle(reader);
  char block[16];
  DWORD count = 0, written = 0;
  while (ReadFile(archive, block, sizeof block, &count, nullptr) && count > 0)
    if (!WriteFile(writer, block, 0, &written, nullptr) ||
        !WriteFile(writer, block, count, &written, nullptr))
      break;  // the program stopped reading
  CloseHandle(writer);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD status = 2;
  GetExitCodeProcess(child.hProcess, &status);
  return int(status);
}
