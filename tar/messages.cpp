// Everything the program says goes to standard output; errors also decide the exit status.
#include <cstdarg>
#include <cstdio>

#include "tar/tar_reader.h"

const char* const PROGRAM_NAME = "ZIBEX";
const char* const NAME_TOO_LONG = "%s error : Entry name too long !\n";
const char* const DAMAGED_HEADER = "%s error : Damaged header block or not a tar archive !\n";
const char* const LIST_CUT = "%s error : Unexpected end of archive !\n";
// DATA_CUT has no conversion, so the PROGRAM_NAME that callers pass with it is ignored by vprintf
// and vsnprintf.
const char* const DATA_CUT = "4DAD error : Unexpected end of archive !\n";

namespace {
// Set by every report_error and never cleared, so one error decides the exit status through
// error_reported().
int error_seen = 0;
bool extracting = false;
bool holding = false;
char held[1024];
size_t held_length = 0;
}  // namespace

void report_error(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (holding) {
    size_t room = sizeof held - held_length;
    int n = vsnprintf(held + held_length, room, format, arguments);
    // vsnprintf returns the full length even when it truncates, so the stored length is capped at
    // room - 1. For example, with 1000 bytes held, room is 24; a 40-byte message stores 23 bytes
    // and held_length becomes 1023. Later messages then get a room of 1 and add nothing.
    if (n > 0) held_length += size_t(n) < room ? size_t(n) : room - 1;
  } else {
    vprintf(format, arguments);
  }
  va_end(arguments);
  // This is set even while messages are held, so a held error still fails the run.
  error_seen = 1;
}

int error_reported() { return error_seen; }

void use_extraction_words(bool extraction) { extracting = extraction; }

void hold_messages(bool hold) {
  holding = hold;
  if (hold) held_length = 0;
  // When holding stops, held_length is kept, so the NUL ends the text already gathered and
  // held_messages() returns it.
  held[held_length] = '\0';
}

const char* held_messages() { return held; }

int report_failure(FileHandle archive, int failure, const char* message) {
  // The reader's message is used only when the stream itself is whole or merely cut; a decoding
  // failure is told in its own words.
  if (message != nullptr && (failure == stream::ARCHIVE_WHOLE || failure == stream::ARCHIVE_CUT)) {
    report_error(message, PROGRAM_NAME);
    return 0;
  }
  // ARCHIVE_WHOLE with no message matches no case, so nothing is printed and no error is set.
  switch (failure) {
    case stream::ARCHIVE_DAMAGED:
      report_error("%s error : Damaged compressed data !\n", PROGRAM_NAME);
      break;
    case stream::ARCHIVE_UNSUPPORTED:
      report_error("%s error : Unsupported compression (%s) !\n", PROGRAM_NAME,
                   stream::archive_compression(archive));
      break;
    case stream::ARCHIVE_TOO_MUCH_MEMORY:
      report_error("%s error : Compressed with settings that need too much memory !\n",
                   PROGRAM_NAME);
      break;
    case stream::ARCHIVE_CUT:
      report_error(LIST_CUT, PROGRAM_NAME);
      break;
    case stream::ARCHIVE_UNREADABLE:
      report_error(extracting ? "4DAD error : Unable to read archive !\n"
                              : "%s error : Unable to read archive !\n",
                   PROGRAM_NAME);
      break;
  }
  return 0;
}

int archive_cut(FileHandle archive) {
  return report_failure(archive, stream::archive_failure(archive), LIST_CUT);
}

int failure_behind(FileHandle archive) {
  // Far enough for a decoder to reach the end of its block or member and check it.
  const int64_t LOOK_AHEAD = 16 << 20;
  int failure = stream::finish_archive(archive, LOOK_AHEAD);
  // A cut or unreadable stream is not blamed here; only failures the decoder finds by checking its
  // data count.
  bool found = failure == stream::ARCHIVE_DAMAGED || failure == stream::ARCHIVE_TOO_MUCH_MEMORY;
  return found ? failure : stream::ARCHIVE_WHOLE;
}

int check_skip(FileHandle handle, int result, bool extracting) {
  if (result == SKIP_DONE) return 1;
  if (result == SKIP_CUT)
    return report_failure(handle, stream::archive_failure(handle),
                          extracting ? DATA_CUT : LIST_CUT);
  // Any result other than SKIP_DONE or SKIP_CUT is treated as a failed move.
  report_error(extracting ? "4DAD error : Seeking error !\n" : "%s erreur : Seeking error !\n",
               PROGRAM_NAME);
  return 0;
}
