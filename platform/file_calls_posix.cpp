// The file calls over POSIX. Archives are read through a buffer of their own, so the
// reader's 512-byte reads and its moves over entry data cost no system call until the
// buffer runs dry.
#include "platform/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

const size_t NAME_BUFFER_SIZE = 4096;
const size_t CHUNK_SIZE = 128 * 1024;
const int STREAM_COUNT = 2;

struct ReadStream {
  int fd;
  int64_t position;  // of the next byte the caller gets
  size_t next;
  size_t end;
  unsigned char data[CHUNK_SIZE];
};

ReadStream streams[STREAM_COUNT] = {{-1, 0, 0, 0, {}}, {-1, 0, 0, 0, {}}};

// The stream of handle; with -1, a free one.
ReadStream* stream_of(FileHandle handle) {
  for (ReadStream& stream : streams)
    if (stream.fd == handle) return &stream;
  return nullptr;
}

// Turns '\' into '/'; false when the name does not fit.
bool native_name(const char* name, char* out) {
  size_t length = strlen(name);
  if (length >= NAME_BUFFER_SIZE) return false;
  for (size_t i = 0; i <= length; i++) out[i] = name[i] == '\\' ? '/' : name[i];
  return true;
}

ssize_t read_some(int fd, void* buffer, size_t count) {
  ssize_t n;
  do n = read(fd, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

// Refills the buffer; false at the end of the file or on a read error.
bool refill(ReadStream& stream) {
  ssize_t n = read_some(stream.fd, stream.data, CHUNK_SIZE);
  stream.next = 0;
  stream.end = n > 0 ? size_t(n) : 0;
  return n > 0;
}

// Moves over count bytes past the buffer: a seek, or reads where the input is a pipe.
bool move_past(ReadStream& stream, int64_t count) {
  if (lseek(stream.fd, count, SEEK_CUR) != -1) return true;
  if (errno != ESPIPE) return false;
  while (count > 0 && refill(stream)) {
    size_t taken = count < int64_t(stream.end) ? size_t(count) : stream.end;
    stream.next = taken;
    count -= taken;
  }
  return true;  // as lseek, moving past the end is no failure
}

const int64_t KERNEL_COPY_MIN = 64 * 1024;

// Copies straight from the archive's file to file while the kernel can; false when it
// cannot (other file systems, old kernels) and the caller is to go on by reads and writes.
bool copy_in_kernel(ReadStream& stream, int file, int64_t& count, int& result) {
  static bool kernel_copies = true;
  while (kernel_copies && count > 0) {
    ssize_t n = copy_file_range(stream.fd, nullptr, file, nullptr, size_t(count), 0);
    if (n > 0) {
      count -= n;
      stream.position += n;
    } else if (n == 0) {
      result = COPY_SHORT_READ;
      return true;
    } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
      result = COPY_SHORT_WRITE;
      return true;
    } else if (errno != EINTR) {
      kernel_copies = false;
      return false;
    }
  }
  result = COPY_DONE;
  return count == 0;
}

}  // namespace

FileHandle OpenFile(const char* name, OFSTRUCT* ofs, unsigned style) {
  char path[NAME_BUFFER_SIZE];
  if (style != OF_READ || !native_name(name, path)) return HFILE_ERROR;
  size_t kept = strnlen(path, sizeof ofs->szPathName - 1);
  memcpy(ofs->szPathName, path, kept);
  ofs->szPathName[kept] = '\0';
  ReadStream* stream = stream_of(-1);
  if (stream == nullptr) return HFILE_ERROR;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HFILE_ERROR;
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return HFILE_ERROR;
  }
  *stream = {fd, 0, 0, 0, {}};
  return fd;
}

int32_t _lread(FileHandle handle, void* buffer, uint32_t count) {
  ReadStream* stream = handle < 0 ? nullptr : stream_of(handle);
  if (stream == nullptr) return HFILE_ERROR;
  uint32_t copied = 0;
  while (copied < count) {
    if (stream->next == stream->end && !refill(*stream)) break;
    size_t taken = count - copied;
    if (taken > stream->end - stream->next) taken = stream->end - stream->next;
    memcpy(static_cast<char*>(buffer) + copied, stream->data + stream->next, taken);
    stream->next += taken;
    copied += taken;
  }
  stream->position += copied;
  return int32_t(copied);
}

int64_t _llseek(FileHandle handle, int64_t offset, int origin) {
  ReadStream* stream = handle < 0 ? nullptr : stream_of(handle);
  if (stream == nullptr || origin != FILE_CURRENT || offset < 0 ||
      offset > INT64_MAX - stream->position)
    return HFILE_ERROR;
  size_t buffered = stream->end - stream->next;
  if (offset <= int64_t(buffered)) {
    stream->next += size_t(offset);
  } else {
    stream->next = stream->end = 0;
    if (!move_past(*stream, offset - int64_t(buffered))) return HFILE_ERROR;
  }
  stream->position += offset;
  return stream->position;
}

FileHandle _lcreat(const char* name, int /*attribute: always normal here*/) {
  char path[NAME_BUFFER_SIZE];
  if (!native_name(name, path)) return HFILE_ERROR;
  // No following a link in the final place, and no blocking on a FIFO found there.
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
}

int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count) {
  uint32_t written = 0;
  while (written < count) {
    ssize_t n = write(handle, static_cast<const char*>(buffer) + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written > 0 ? int32_t(written) : HFILE_ERROR;
    written += uint32_t(n);
  }
  return int32_t(written);
}

FileHandle _lclose(FileHandle handle) {
  if (handle < 0) return HFILE_ERROR;
  if (ReadStream* stream = stream_of(handle)) stream->fd = -1;
  return close(handle) == 0 ? 0 : HFILE_ERROR;
}

int copy_file_data(FileHandle archive, FileHandle file, int64_t count) {
  ReadStream* stream = archive < 0 ? nullptr : stream_of(archive);
  if (stream == nullptr) return COPY_SHORT_READ;
  while (count > 0) {
    if (stream->next == stream->end) {
      int result;
      if (count >= KERNEL_COPY_MIN && copy_in_kernel(*stream, file, count, result)) return result;
      if (!refill(*stream)) return COPY_SHORT_READ;
    }
    // What the buffer holds goes out from it directly, in one write.
    uint32_t taken =
        uint32_t(count < int64_t(stream->end - stream->next) ? count : stream->end - stream->next);
    int32_t written = _lwrite(file, stream->data + stream->next, taken);
    if (written > 0) {
      stream->next += size_t(written);
      stream->position += written;
    }
    if (written != int32_t(taken)) return COPY_SHORT_WRITE;
    count -= taken;
  }
  return COPY_DONE;
}

int CreateDirectoryA(const char* name, void* /*security: default*/) {
  char path[NAME_BUFFER_SIZE];
  return native_name(name, path) && mkdir(path, 0777) == 0;
}

int create_parent_directory(const char* name, size_t length) {
  char parent[NAME_BUFFER_SIZE];
  if (length >= sizeof parent) return 0;
  memcpy(parent, name, length);
  parent[length] = '\0';
  return CreateDirectoryA(parent, nullptr);
}

int directory_exists(const char* name) {
  char path[NAME_BUFFER_SIZE];
  struct stat info;
  return native_name(name, path) && lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int system_can_hold_name(const char* /*name*/) { return 1; }

// Terminals show the bytes in their own encoding, as every other tool's output.
void write_name(const char* name) { fputs(name, stdout); }

}  // namespace platform
