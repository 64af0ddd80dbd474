// What every reader of the format shares: the numbers and times headers and pax records
// hold, and the moves through an entry's data and over its padding. Below the header,
// extension and sparse readers; it reads through the stream only.
#include <cstring>

#include "tar/tar_reader.h"

namespace {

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

int skip(FileHandle handle, int64_t count) {
  int64_t position = stream::_llseek(handle, count, stream::FILE_CURRENT);
  return position == stream::SEEK_PAST_END ? SKIP_CUT : position < 0 ? SKIP_FAILED : SKIP_DONE;
}

}  // namespace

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

DataReader start_data(FileHandle handle, int64_t size) { return {handle, size, {}, 0, 0, false}; }

int next_byte(DataReader& data) {
  if (data.next == data.end) {
    if (data.left == 0) return END_OF_DATA;
    if (data.cut || stream::_lread(data.handle, data.block, TAR_BLOCK_SIZE) != TAR_BLOCK_SIZE) {
      data.cut = true;
      return END_OF_ARCHIVE;
    }
    data.end = data.left < TAR_BLOCK_SIZE ? int(data.left) : TAR_BLOCK_SIZE;
    data.left -= data.end;
    data.next = 0;
  }
  return data.block[data.next++];
}

int64_t bytes_left(const DataReader& data) { return data.left + (data.end - data.next); }

// Moves past what is left of the data, and the padding of its last block.
int finish_data(DataReader& data) {
  return check_skip(data.handle, skip_entry_data(data.handle, data.left), false);
}
