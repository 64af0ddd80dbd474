// Everything the program says goes to standard output; errors also decide the exit status.
#include <cstdarg>
#include <cstdio>

#include "tar/tar_reader.h"

const char* const PROGRAM_NAME = "ZIBEX";

namespace {
int error_seen = 0;
}

void report_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  error_seen = 1;
}

int error_reported() { return error_seen; }

int check_skip(int result, bool extracting) {
  if (result == SKIP_DONE) return 1;
  if (extracting)
    report_error(result == SKIP_CUT ? "4DAD error : Unexpected end of archive !\n"
                                    : "4DAD error : Seeking error !\n");
  else
    report_error(result == SKIP_CUT ? "%s error : Unexpected end of archive !\n"
                                    : "%s erreur : Seeking error !\n",
                 PROGRAM_NAME);
  return 0;
}
