// cli/: zibex's command line. Lists (d) or extracts (x) a tar archive; all the work is
// tar/'s. Uses tar/, and platform/ for the arguments, standard streams and interrupts.
#include <cstdio>
#include <cstring>

#include "tar/tar_reader.h"

namespace {

const char* const COMMAND_LETTERS = "dDxX";
const char* const VERSION_TEXT = " - version 1.0, a tar archive reader\n";

void print_usage() {
  report_error(
      "Syntax :\n\n   %s d file.tar\n     to browse archive directory.\n\n   %s x file.tar\n"
      "     to extract archive, storing long filenames in Windows 95 format.\n\n",
      PROGRAM_NAME, PROGRAM_NAME);
}

void run(int argc, char** argv) {
  if (argc != 3) {
    print_usage();
    return;
  }
  char command = argv[1][0];
  if (command == '\0' || strchr(COMMAND_LETTERS, command) == nullptr) {
    report_error("%s error: Unknown command (%s) !\n", PROGRAM_NAME, argv[1]);
    return;
  }
  FileHandle archive = open_tar_file(platform::system_argument(argc, argv, 2));
  if (archive == platform::HFILE_ERROR) return;
  if (command == 'd' || command == 'D')
    list_archive(archive);
  else
    extract_archive(archive);
  close_tar_file(archive);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = platform::open_standard_streams();
  if (streams < 0) return 1;
  platform::watch_interrupts();
  printf("\n%s for Windows 95/NT", PROGRAM_NAME);
  puts(VERSION_TEXT);
  run(argc, argv);
  // Output that could not be written (a full disk, a closed pipe, no standard output)
  // fails the run too; the error stays set from the failed flush to the end.
  bool output_lost = streams == 0 || fflush(stdout) != 0 || ferror(stdout);
  return error_reported() || output_lost ? 1 : 0;
}
