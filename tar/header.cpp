// Archive access: header blocks and the entries they describe. The extension and sparse
// readers read what follows a header on its behalf; they never call back here.
#include <cstring>

#include "tar/tar_reader.h"

TarHeaderBlock current_block;
TarEntry current_entry;

namespace {

// The field up to its first NUL, or all of it.
size_t field_length(const char* field, size_t size) {
  const void* nul = memchr(field, '\0', size);
  return nul ? static_cast<const char*>(nul) - field : size;
}

bool has_ustar_prefix(const TarHeaderBlock& block) {
  return memcmp(block.magic, "ustar", sizeof block.magic) == 0 && block.prefix[0] != '\0';
}

// Only zeros end the archive: any other block is a header, checked as one, so a damaged
// block cannot hide the entries after it.
bool is_end_marker(const TarHeaderBlock& block) {
  const char* bytes = reinterpret_cast<const char*>(&block);
  return bytes[0] == '\0' && memcmp(bytes, bytes + 1, TAR_BLOCK_SIZE - 1) == 0;
}

bool ends_in_separator(const char* name, size_t length) {
  return length > 0 && name[length - 1] == '\\';
}

// The name fields of the block: ustar keeps the leading part of long paths in prefix.
void block_name(const TarHeaderBlock& block, char* name) {
  size_t length = 0;
  if (has_ustar_prefix(block)) {
    length = field_length(block.prefix, sizeof block.prefix);
    memcpy(name, block.prefix, length);
    name[length++] = '/';
  }
  size_t name_length = field_length(block.name, sizeof block.name);
  memcpy(name + length, block.name, name_length);
  name[length + name_length] = '\0';
}

// False when the name, read in the code page, is too long in UTF-8.
bool resolve_entry(const PendingEntry& pending, int64_t size) {
  TarEntry& entry = current_entry;
  entry.stamp = header_stamp(current_block);
  if (pending.pax_time) {
    entry.stamp.dated = pending.time.dated;
    entry.stamp.seconds = pending.time.seconds;
    entry.stamp.nanoseconds = pending.time.nanoseconds;
  }
  if (pending.name_rank > 0)
    memcpy(entry.name, pending.name, strlen(pending.name) + 1);
  else
    block_name(current_block, entry.name);
  // Separators, the directory test and the safety checks then work on its characters: in
  // a code page a '\\' byte can be the second half of another character.
  int decoded = platform::system_decode_name(entry.name, sizeof entry.name);
  if (decoded == platform::NAME_TOO_LONG_DECODED) return false;
  entry.code_page_name = decoded == platform::NAME_DECODED;
  size_t length = 0;
  for (; entry.name[length] != '\0'; length++)
    if (entry.name[length] == '/') entry.name[length] = '\\';
  char type = current_block.typeflag;
  // Links, devices, directories and FIFOs carry no data, whatever their size says.
  bool has_data = type < '1' || type > '6';
  // Old writers mark directories by the trailing separator alone; GNU incremental dumps
  // give theirs a listing of their contents as data (type D). Their data is passed over.
  if ((type == '\0' || type == '0') && ends_in_separator(entry.name, length))
    type = '5';
  else if (type == '\0')
    type = '0';
  else if (type == 'D')
    type = '5';
  entry.type = type;
  entry.sparse = false;
  entry.size = !has_data ? 0 : pending.size >= 0 ? pending.size : size;
  return true;
}

// A short read: a file too small to hold one block is no archive; elsewhere the
// archive simply ends there, unless its decoding failed.
int end_of_file(FileHandle handle, int32_t count) {
  if (int failure = stream::archive_failure(handle))
    return report_failure(handle, failure, nullptr);
  if (count > 0 && stream::_llseek(handle, 0, stream::FILE_CURRENT) == count)
    report_failure(handle, failure_behind(handle), DAMAGED_HEADER);
  return 0;
}

}  // namespace

FileHandle open_tar_file(const char* name) {
  stream::OFSTRUCT ofs;
  FileHandle handle = stream::OpenFile(name, &ofs, stream::OF_READ);
  // The name goes out as the system shows names (on Windows, its characters on a console).
  if (handle == platform::HFILE_ERROR) {
    report_error("%s error : unable to open archive (", PROGRAM_NAME);
    platform::write_name(name, nullptr, "");
    report_error(") !\n");
  }
  return handle;
}

void close_tar_file(FileHandle handle) { stream::_lclose(handle); }

int read_header_block(FileHandle handle) {
  PendingEntry pending;
  pending.name_rank = 0;
  pending.size = -1;
  start_sparse_map();
  pending.pax_time = false;
  bool described = false;  // a long name or extended header awaits its entry
  for (;;) {
    int32_t count = stream::_lread(handle, &current_block, TAR_BLOCK_SIZE);
    if (described && (count != TAR_BLOCK_SIZE || is_end_marker(current_block)))
      return archive_cut(handle);
    if (count != TAR_BLOCK_SIZE) return end_of_file(handle, count);
    if (is_end_marker(current_block)) {
      current_entry.name[0] = '\0';
      // A compressed archive's checks cover what follows the end marker too, to the
      // stream's own end: one cut before it may hide damage they would have found.
      int failure = stream::finish_archive(handle, INT64_MAX);
      return failure == stream::ARCHIVE_WHOLE || report_failure(handle, failure, nullptr);
    }
    if (!header_checksum_ok(current_block))
      return report_failure(handle, failure_behind(handle), DAMAGED_HEADER);
    int64_t size = entry_size(current_block);
    if (size < 0)
      return report_failure(handle, failure_behind(handle), "%s error : Invalid entry size !\n");
    switch (current_block.typeflag) {
      case 'L':
        if (!read_long_name(handle, size, pending)) return 0;
        described = true;
        continue;
      case 'x':
      case 'X':
        if (!read_pax_records(handle, size, pending)) return 0;
        described = true;
        continue;
      case 'K':
      case 'g':
        if (!check_skip(handle, skip_entry_data(handle, size), false)) return 0;
        described = described || current_block.typeflag == 'K';
        continue;
    }
    if (!resolve_entry(pending, size))
      return report_failure(handle, failure_behind(handle), NAME_TOO_LONG);
    // A header with no name of its own takes one from an extension before it (GNU tar
    // does); with none, it is damaged.
    if (current_entry.name[0] == '\0')
      return report_failure(handle, failure_behind(handle), DAMAGED_HEADER);
    return resolve_sparse_entry(handle, current_block, current_entry);
  }
}
