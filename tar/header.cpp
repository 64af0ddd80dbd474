// Archive access: header blocks, their fields, and moving over entry data.
#include <cstring>

#include "tar/tar_reader.h"

TarHeaderBlock current_block;
TarEntry current_entry;

namespace {

const char* const DAMAGED_HEADER = "%s error : Damaged header block or not a tar archive !\n";

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// Octal digits after leading white space, up to the first other character, within the
// field only, where end is left. A field of white space and NULs is 0; other text before
// a digit is -1.
int64_t parse_octal(const char* field, int length, int& end) {
  int& i = end;
  i = 0;
  while (i < length && is_white_space(field[i])) i++;
  if (i == length || field[i] == '\0') return 0;
  if (!is_octal_digit(field[i])) return -1;
  int64_t value = 0;  // twelve octal digits at most: no overflow
  for (; i < length && is_octal_digit(field[i]); i++) value = value * 8 + (field[i] - '0');
  return value;
}

// Big-endian binary after the 0x80 marker byte, as tar tools write sizes of 8 GiB and
// more; -1 from 2^63 on.
int64_t parse_base256(const char* field, int length) {
  uint64_t value = 0;
  for (int i = 1; i < length; i++) {
    if (value >> 55) return -1;
    value = value << 8 | static_cast<unsigned char>(field[i]);
  }
  return int64_t(value);
}

// A numeric field as GNU tar reads it: octal digits between white space and NULs, or
// big-endian two's complement after a 0x80 (positive) or 0xff (negative) first byte, as
// written for times before 1970 or after 2242. False when it holds no such number.
bool read_number(const char* field, int length, int64_t& value) {
  unsigned char first = static_cast<unsigned char>(field[0]);
  if (first == 0x80 || first == 0xff) {
    uint64_t bits = first == 0xff ? UINT64_MAX : 0;
    for (int i = 1; i < length; i++) {
      // The bytes shifted out must only repeat the sign, or the value does not fit.
      if ((bits >> 55) != (first == 0xff ? 0x1ff : 0)) return false;
      bits = bits << 8 | static_cast<unsigned char>(field[i]);
    }
    value = int64_t(bits);
    return (first == 0xff) == (value < 0);
  }
  int i = 0;
  while (i < length && is_white_space(field[i])) i++;
  if (i == length || !is_octal_digit(field[i])) return false;
  value = 0;  // twelve octal digits at most: no overflow
  for (; i < length && is_octal_digit(field[i]); i++) value = value * 8 + (field[i] - '0');
  for (; i < length && field[i] != '\0'; i++)
    if (!is_white_space(field[i])) return false;
  return true;
}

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

int skip(FileHandle handle, int64_t count) {
  int64_t position = stream::_llseek(handle, count, stream::FILE_CURRENT);
  return position == stream::SEEK_PAST_END ? SKIP_CUT : position < 0 ? SKIP_FAILED : SKIP_DONE;
}

// A short read: a file too small to hold one block is no archive; elsewhere the
// archive simply ends there, unless its decoding failed.
int end_of_file(FileHandle handle, int32_t count) {
  if (report_stream_failure(handle)) return 0;
  if (count > 0 && stream::_llseek(handle, 0, stream::FILE_CURRENT) == count)
    report_damage(handle, DAMAGED_HEADER);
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

int64_t entry_size(const TarHeaderBlock& block) {
  return number_field(block.size, sizeof block.size);
}

int64_t number_field(const char* field, int length) {
  if (static_cast<unsigned char>(field[0]) == 0x80) return parse_base256(field, length);
  int end;
  return parse_octal(field, length, end);
}

int64_t whole_number_field(const char* field, int length) {
  if (static_cast<unsigned char>(field[0]) == 0x80) return parse_base256(field, length);
  int end;
  int64_t value = parse_octal(field, length, end);
  // Only the byte after the digits ends the number: GNU tar looks no further.
  bool ended = end == length || field[end] == '\0' || is_white_space(field[end]);
  return ended ? value : -1;
}

platform::FileStamp header_stamp(const TarHeaderBlock& block) {
  platform::FileStamp stamp = {false, 0, 0, -1};
  int64_t value;
  if (read_number(block.mtime, sizeof block.mtime, value)) {
    stamp.dated = true;
    stamp.seconds = value;
  }
  if (read_number(block.mode, sizeof block.mode, value)) stamp.mode = int(value & 0777);
  return stamp;
}

bool parse_pax_time(const char* text, size_t length, platform::FileStamp& stamp) {
  size_t i = 0;
  bool negative = length > 0 && text[0] == '-';
  if (negative) i++;
  if (i == length || text[i] < '0' || text[i] > '9') return false;
  int64_t seconds = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
    if (seconds > (INT64_MAX - (text[i] - '0')) / 10) return false;
    seconds = seconds * 10 + (text[i] - '0');
  }
  int32_t nanoseconds = 0;
  if (i < length && text[i] == '.') {
    // Digits past the ninth are finer than any system keeps.
    int32_t scale = 100000000;
    for (i++; i < length && text[i] >= '0' && text[i] <= '9'; i++, scale /= 10)
      nanoseconds += (text[i] - '0') * scale;
  }
  if (i != length) return false;
  if (negative && nanoseconds > 0) {
    // -1.25 is 1.75 seconds before -0: the fraction counts forward from a whole second.
    seconds++;
    nanoseconds = 1000000000 - nanoseconds;
  }
  stamp.dated = true;
  stamp.seconds = negative ? -seconds : seconds;
  stamp.nanoseconds = nanoseconds;
  return true;
}

int header_checksum_ok(const TarHeaderBlock& block) {
  return stream::header_checksum_holds(&block);
}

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
      return report_cut(handle, "%s error : Unexpected end of archive !\n");
    if (count != TAR_BLOCK_SIZE) return end_of_file(handle, count);
    if (is_end_marker(current_block)) {
      current_entry.name[0] = '\0';
      // A compressed archive's checks cover what follows the end marker too, to the
      // stream's own end: one cut before it may hide damage they would have found.
      stream::finish_archive(handle, INT64_MAX);
      return !report_stream_failure(handle);
    }
    if (!header_checksum_ok(current_block)) return report_damage(handle, DAMAGED_HEADER);
    int64_t size = entry_size(current_block);
    if (size < 0) return report_damage(handle, "%s error : Invalid entry size !\n");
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
    if (!resolve_entry(pending, size)) return report_damage(handle, NAME_TOO_LONG);
    // A header with no name of its own takes one from an extension before it (GNU tar
    // does); with none, it is damaged.
    if (current_entry.name[0] == '\0') return report_damage(handle, DAMAGED_HEADER);
    return resolve_sparse_entry(handle, current_entry);
  }
}

int skip_entry_data(FileHandle handle, int64_t size) {
  int64_t padding = (TAR_BLOCK_SIZE - size % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
  if (size < 0) return SKIP_FAILED;
  if (size > INT64_MAX - padding) return SKIP_CUT;  // past the end of any archive
  return skip(handle, size + padding);
}

int skip_block_padding(FileHandle handle, int64_t size, int64_t unread) {
  if (size < 0 || unread < 0 || unread > size) return SKIP_FAILED;
  int64_t padding = (TAR_BLOCK_SIZE - size % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE;
  if (unread > INT64_MAX - padding) return SKIP_CUT;  // past the end of any archive
  return skip(handle, unread + padding);
}
