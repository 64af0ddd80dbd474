// The system under the archive stream, over one archive in memory: reads and moves
// behave as a file's do, a short count at the end. Nothing can be written.
#include "platform/file_calls_memory.h"

#include <cstdio>
#include <cstring>

#include "platform/file_calls.h"
#include "platform/system_calls.h"

namespace platform {
namespace {

const FileHandle ARCHIVE_HANDLE = 3;

struct MemoryArchive {
  const unsigned char* bytes;
  int64_t size;
  int64_t position;  // may pass the end after a move, as a file's may
  bool open;
  bool split;
  int64_t reads;
};

MemoryArchive archive = {nullptr, 0, 0, false, false, 0};

bool is_archive(FileHandle handle) { return archive.open && handle == ARCHIVE_HANDLE; }

}  // namespace

void use_memory_archive(const void* bytes, size_t size, bool split) {
  archive = {static_cast<const unsigned char*>(bytes), int64_t(size), 0, false, split, 0};
}

int open_standard_streams() { return 1; }

// Nothing is written here, so there is nothing to take back.
void watch_interrupts() {}
int interrupts_can_be_held() { return 1; }
void hold_interrupts(bool /*hold*/) {}
int interrupt_kept() { return 0; }
int output_closed() { return 0; }
void output_failed() {}
void on_interrupt_while_waiting(void (* /*finish*/)()) {}
void act_on_kept_interrupt() {}
void end_as_interrupted() {}

FileHandle system_open_archive(const char* /*name: there is one archive*/, int64_t& size) {
  if (archive.open) return HFILE_ERROR;
  archive.position = 0;
  archive.open = true;
  size = archive.split ? -1 : archive.size;
  return ARCHIVE_HANDLE;
}

int64_t system_read(FileHandle handle, void* buffer, size_t count) {
  if (!is_archive(handle)) return -1;
  int64_t left = archive.position < archive.size ? archive.size - archive.position : 0;
  size_t taken = left < int64_t(count) ? size_t(left) : count;
  // From 1 byte to a few blocks, as pipes deliver.
  size_t piece = size_t(1 + archive.reads++ * 7919 % 1500);
  if (archive.split && taken > piece) taken = piece;
  if (taken > 0) memcpy(buffer, archive.bytes + archive.position, taken);
  archive.position += int64_t(taken);
  return int64_t(taken);
}

bool system_skip(FileHandle handle, int64_t count) {
  if (!is_archive(handle) || count > INT64_MAX - archive.position) return false;
  archive.position += count;
  return true;
}

int system_close(FileHandle handle) {
  if (!is_archive(handle)) return HFILE_ERROR;
  archive.open = false;
  return 0;
}

int system_copy_in_kernel(FileHandle, FileHandle, int64_t&) { return -1; }

int64_t system_file_size(FileHandle handle) { return is_archive(handle) ? archive.size : -1; }

FileHandle _lclose(FileHandle handle) { return system_close(handle); }

FileHandle _lcreat(const char* /*name*/, int /*attribute*/, int /*mode*/) { return HFILE_ERROR; }

int32_t _lwrite(FileHandle /*handle*/, const void* /*buffer*/, uint32_t /*count*/) {
  return HFILE_ERROR;
}

int system_create_new_file(const char* /*name*/, int /*mode*/, NewFile& /*file*/) {
  return FILE_JOB_NOT_CREATED;
}

int system_fill_new_file(NewFile /*file*/, const void* /*data*/, size_t /*count*/,
                         const FileStamp& /*stamp*/) {
  return FILE_JOB_SHORT_WRITE;
}

bool system_replace_file(const char* /*from*/, const char* /*name*/) { return false; }

bool system_remove_file(const char* /*name*/) { return false; }

int system_cores() { return 0; }

int CreateDirectoryA(const char* /*name*/, void* /*security*/, int /*mode*/) { return 0; }

void fold_name_case(std::string&) {}

int create_parent_directory(const char* /*name*/, size_t /*length*/) { return 0; }

int RemoveDirectoryA(const char* /*name*/) { return 0; }

int directory_exists(const char* /*name*/) { return 0; }

void stamp_file(FileHandle /*file*/, const FileStamp& /*stamp*/) {}

void stamp_directory(const char* /*name*/, const FileStamp& /*stamp*/, int /*mode*/) {}

int directory_date(const char* /*name*/, FileStamp& /*stamp*/) { return 0; }

int creation_mask() { return 0; }

int system_can_hold_name(const char* /*name*/) { return 1; }

int system_decode_name(char*, size_t) { return NAME_AS_STORED; }

void write_name(const char* text, const char*, const char* suffix) {
  fputs(text, stdout);
  fputs(suffix, stdout);
}

void allow_holes(FileHandle /*file*/) {}

int seek_output(FileHandle /*file*/, int64_t /*offset*/) { return 0; }

int set_output_size(FileHandle /*file*/, int64_t /*size*/) { return 0; }

int output_is_watched() { return 1; }

}  // namespace platform
