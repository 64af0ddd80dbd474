// The file calls over one archive in memory. Reads and moves behave as the POSIX layer's
// do: a short count at the end, and moving past the end is no failure.
#include "platform/file_calls_memory.h"

#include <cstdio>
#include <cstring>

#include "platform/file_calls.h"

namespace platform {
namespace {

const FileHandle ARCHIVE_HANDLE = 3;

struct MemoryArchive {
  const unsigned char* bytes;
  int64_t size;
  int64_t position;  // may pass the end after a move, as a file's may
  bool open;
};

MemoryArchive archive = {nullptr, 0, 0, false};

bool is_archive(FileHandle handle) { return archive.open && handle == ARCHIVE_HANDLE; }

}  // namespace

void use_memory_archive(const void* bytes, size_t size) {
  archive = {static_cast<const unsigned char*>(bytes), int64_t(size), 0, false};
}

FileHandle OpenFile(const char* /*name: there is one archive*/, OFSTRUCT* ofs, unsigned style) {
  if (style != OF_READ || archive.open) return HFILE_ERROR;
  ofs->szPathName[0] = '\0';
  archive.position = 0;
  archive.open = true;
  return ARCHIVE_HANDLE;
}

int32_t _lread(FileHandle handle, void* buffer, uint32_t count) {
  if (!is_archive(handle)) return HFILE_ERROR;
  int64_t left = archive.position < archive.size ? archive.size - archive.position : 0;
  uint32_t taken = left < int64_t(count) ? uint32_t(left) : count;
  if (taken > 0) memcpy(buffer, archive.bytes + archive.position, taken);
  archive.position += taken;
  return int32_t(taken);
}

int64_t _llseek(FileHandle handle, int64_t offset, int origin) {
  if (!is_archive(handle) || origin != FILE_CURRENT || offset < 0 ||
      offset > INT64_MAX - archive.position)
    return HFILE_ERROR;
  archive.position += offset;
  return archive.position;
}

FileHandle _lcreat(const char* /*name*/, int /*attribute*/) { return HFILE_ERROR; }

int32_t _lwrite(FileHandle /*handle*/, const void* /*buffer*/, uint32_t /*count*/) {
  return HFILE_ERROR;
}

FileHandle _lclose(FileHandle handle) {
  if (!is_archive(handle)) return HFILE_ERROR;
  archive.open = false;
  return 0;
}

int copy_file_data(FileHandle handle, FileHandle /*file*/, int64_t count) {
  if (!is_archive(handle) || (count > 0 && archive.position >= archive.size))
    return COPY_SHORT_READ;
  return count == 0 ? COPY_DONE : COPY_SHORT_WRITE;  // nothing takes bytes here
}

int CreateDirectoryA(const char* /*name*/, void* /*security*/) { return 0; }

int create_parent_directory(const char* /*name*/, size_t /*length*/) { return 0; }

int directory_exists(const char* /*name*/) { return 0; }

int system_can_hold_name(const char* /*name*/) { return 1; }

void write_name(const char* name) { fputs(name, stdout); }

}  // namespace platform
