// The file calls the tar code is written against. They keep the names, arguments and
// results of the Win32 calls the program was designed for; each build links one
// implementation of them (file_calls_posix.cpp or file_calls_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t FileHandle;

namespace platform {

const FileHandle HFILE_ERROR = -1;
const unsigned OF_READ = 0;
const int FILE_CURRENT = 1;  // _llseek origin: from the current position

// Filled in by OpenFile, never read by the program.
struct OFSTRUCT {
  char szPathName[128];
};

// Names use '\' as separator; the implementation maps it to the system's own.
FileHandle OpenFile(const char* name, OFSTRUCT* ofs, unsigned style);
// Returns the count read; anything short of count means end of file or failure (-1).
int32_t _lread(FileHandle handle, void* buffer, uint32_t count);
// Moves forward by offset (0 or more) from the current position; returns the new
// position, or -1.
int64_t _llseek(FileHandle handle, int64_t offset, int origin);
// Creates or truncates a file for writing; -1 when it cannot (a missing parent, say).
FileHandle _lcreat(const char* name, int attribute);
// Returns the count written; anything short of count is a failure.
int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count);
FileHandle _lclose(FileHandle handle);
// Nonzero on success; zero when it cannot be made, also when it already exists.
int CreateDirectoryA(const char* name, void* security);
// CreateDirectoryA of the first length bytes of name, a directory above it, read as the
// whole name is (Windows reads a name as UTF-8 or in its code page by all of its bytes).
int create_parent_directory(const char* name, size_t length);

// Beyond the Win32 calls: whether name is an existing directory (not a link to one).
int directory_exists(const char* name);
// Whether the system can hold name as written, so that the file made is the one named.
// Windows cannot hold device names (CON, NUL.txt, ...), components that end in a dot or
// a space, nor the characters <>:"|?*; POSIX holds them all.
int system_can_hold_name(const char* name);
// Writes name to standard output. Written to a console it shows as the characters it
// holds, whatever the console's code page; to a file or a pipe its bytes go unchanged.
void write_name(const char* name);

// Copies count bytes of the archive, from its position on, to file, as a loop of _lread
// and _lwrite would, but in as few system calls as the system allows.
const int COPY_DONE = 0;
const int COPY_SHORT_READ = 1;   // the archive ended (or failed) first
const int COPY_SHORT_WRITE = 2;  // the file took fewer bytes (a full disk)
int copy_file_data(FileHandle archive, FileHandle file, int64_t count);

}  // namespace platform
