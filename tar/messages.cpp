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

int report_stream_failure(FileHandle archive) {
  switch (platform::archive_failure(archive)) {
    case platform::ARCHIVE_DAMAGED:
      report_error("%s error : Damaged compressed data !\n", PROGRAM_NAME);
      return 1;
    case platform::ARCHIVE_UNSUPPORTED:
      report_error("%s error : Unsupported compression (%s) !\n", PROGRAM_NAME,
                   platform::archive_compression(archive));
      return 1;
    case platform::ARCHIVE_TOO_MUCH_MEMORY:
      report_error("%s error : Compressed with settings that need too much memory !\n",
                   PROGRAM_NAME);
      return 1;
    case platform::ARCHIVE_CUT:
      report_error("%s error : Unexpected end of archive !\n", PROGRAM_NAME);
      return 1;
  }
  return 0;
}

int report_cut(FileHandle archive, const char* cut_message) {
  int failure = platform::archive_failure(archive);
  if (failure == platform::ARCHIVE_WHOLE || failure == platform::ARCHIVE_CUT)
    report_error(cut_message, PROGRAM_NAME);
  else
    report_stream_failure(archive);
  return 0;
}

int report_damage(FileHandle archive, const char* message) {
  // Far enough for a decoder to reach the end of its block or member and check it.
  const int64_t LOOK_AHEAD = 16 << 20;
  int failure = platform::finish_archive(archive, LOOK_AHEAD);
  if (failure == platform::ARCHIVE_DAMAGED || failure == platform::ARCHIVE_TOO_MUCH_MEMORY)
    report_stream_failure(archive);
  else
    report_error(message, PROGRAM_NAME);
  return 0;
}

int check_skip(FileHandle handle, int result, bool extracting) {
  if (result == SKIP_DONE) return 1;
  if (result == SKIP_CUT)
    return report_cut(handle, extracting ? "4DAD error : Unexpected end of archive !\n"
                                         : "%s error : Unexpected end of archive !\n");
  report_error(extracting ? "4DAD error : Seeking error !\n" : "%s erreur : Seeking error !\n",
               PROGRAM_NAME);
  return 0;
}
