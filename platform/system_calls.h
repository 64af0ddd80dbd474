// What each system provides beneath the file calls: opening and reading the archive's
// own bytes, for the archive stream (stream/), which does the rest (buffering, moving past
// data, detection and decoding); the file-writing pool's files; the cores there are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_calls.h"
#include "platform/file_jobs.h"

namespace platform {

// Opens the archive for reading: the named file, or standard input for "-". size is the
// file's size where it has one (and the position is at its start), else -1: a pipe, a
// device, whose end only reading finds. -1 when it cannot be opened, or is a directory.
FileHandle system_open_archive(const char* name, int64_t& size);
// Reads up to count bytes; the count read, 0 at the end, -1 on a failure.
int64_t system_read(FileHandle handle, void* buffer, size_t count);
// Moves forward by count bytes; false when the system refuses.
bool system_skip(FileHandle handle, int64_t count);
// Closes any handle the layer gave out, archive or output file.
int system_close(FileHandle handle);
// Copies count bytes from archive's position to file inside the kernel, as far as the
// system can: moves count down by what was copied. Returns COPY_DONE when count reached
// 0, COPY_SHORT_READ or COPY_SHORT_WRITE on an end or a full disk, or -1 when the kernel
// cannot (the caller then goes on by reads and writes).
int system_copy_in_kernel(FileHandle archive, FileHandle file, int64_t& count);
// The size of the archive's file now (another program may be writing or cutting it); -1
// when the system cannot tell.
int64_t system_file_size(FileHandle archive);

// A file made for a file-writing job: made on one thread, filled and closed on another.
typedef intptr_t NewFile;
// Creates name as a new file with the permission bits mode (-1: the default), on the
// calling thread: FILE_JOB_CREATED, with file set; FILE_IN_PLACE when a file is in its
// place and the system can put a file made beside it there later (system_replace_file);
// FILE_JOB_NOT_CREATED otherwise (no directory, no permission, a directory or a link in
// the place, or a file where the system cannot replace one so).
const int FILE_JOB_CREATED = -3;
const int FILE_IN_PLACE = -2;
int system_create_new_file(const char* name, int mode, NewFile& file);
// Writes count bytes to file, stamps it and closes it, on any thread: FILE_JOB_WRITTEN, or
// FILE_JOB_SHORT_WRITE (the file stays, cut).
int system_fill_new_file(NewFile file, const void* data, size_t count, const FileStamp& stamp);
// Puts the file from in name's place, in one step: what is there is replaced, never
// written through (its other hard links keep their content), nor followed if a link.
// False when a directory is there, or the system cannot; from then stays.
bool system_replace_file(const char* from, const char* name);
// The cores this process may run on (taskset, start /affinity); 0 when unknown.
int system_cores();
// Removes the file name (a '\' name, as the entries have); false when it cannot.
bool system_remove_file(const char* name);

}  // namespace platform
