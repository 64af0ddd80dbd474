// stream/: how the archive's bytes arrive. The tar reader reads the archive through the
// calls below, whatever it is: a file, a pipe, or compressed (any compression a file in
// this folder decodes, found by the first bytes, never by the name). The bytes come
// through a buffer, and decoded bytes from a thread of their own (archive_stream.cpp).
// This room uses platform/ only; tar/ and cli/ above it use it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_calls.h"

namespace stream {

const unsigned OF_READ = 0;
const int FILE_CURRENT = 1;  // _llseek origin: from the current position

// Filled in by OpenFile, never read by the program.
struct OFSTRUCT {
  char szPathName[128];
};

// The archive's name is the system's own, as the user typed it; "-" is standard input.
FileHandle OpenFile(const char* name, OFSTRUCT* ofs, unsigned style);
// Returns the count read; anything short of count means end of file or failure (-1).
int32_t _lread(FileHandle handle, void* buffer, uint32_t count);
// Moves forward by offset (0 or more) from the current position; returns the new
// position, -1 on failure, or SEEK_PAST_END when the archive ends before it.
int64_t _llseek(FileHandle handle, int64_t offset, int origin);
const int64_t SEEK_PAST_END = -2;
// Closes the archive, and stops its decoding.
FileHandle _lclose(FileHandle handle);

// The archive may come compressed, which its first bytes tell; reads and moves then give the
// decoded bytes. When they end early, this says why: ARCHIVE_WHOLE for a plain end of the bytes (or
// a cut), a failed read, or what stopped the decoding.
const int ARCHIVE_WHOLE = 0;
const int ARCHIVE_DAMAGED = 1;
const int ARCHIVE_UNSUPPORTED = 2;  // a compression recognised but not built in
const int ARCHIVE_TOO_MUCH_MEMORY = 3;
const int ARCHIVE_CUT = 4;         // the compressed stream ends inside itself
const int ARCHIVE_UNREADABLE = 5;  // a read failed: the bytes after it are unknown
int archive_failure(FileHandle archive);
// Reads on in a compressed stream, up to limit decoded bytes or its end, so that its
// checks cover what was read; returns archive_failure. Nothing for a plain archive.
int finish_archive(FileHandle archive, int64_t limit);
// The archive's compression: "gzip", "lz4", ... or "none".
const char* archive_compression(FileHandle archive);

// Copies count bytes of the archive, from its position on, to file, as a loop of _lread
// and platform::_lwrite would, but in as few system calls as the system allows: a
// platform::COPY_ result.
int copy_file_data(FileHandle archive, FileHandle file, int64_t count);

// Threads that decode bzip2 blocks: 0 decodes in order; -1 (the default) one a core the
// process may use, at most 8, and none on one core. Set it before OpenFile.
void set_bzip2_workers(int count);
// The compressed bytes libbz2 has taken, by all bzip2 decoding since the process began,
// tried stretches too: what decoding cost, for the tests.
uint64_t bzip2_bytes_decoded();

// Whether the 512 bytes at block are a tar header: its checksum holds, as old tools
// (signed bytes) or new ones (unsigned) summed it. A plain archive starts with one.
int header_checksum_holds(const void* block);

}  // namespace stream
