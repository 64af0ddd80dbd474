// Extension entries, which describe the entry after them: GNU long names, and pax
// extended headers with the sparse-file records among them (handed to sparse.cpp). Their
// data is read a block at a time through one fixed buffer, whatever size the archive
// claims (fields.cpp).
#include <cstring>

#include "tar/tar_reader.h"

namespace {

const int NAME_RANK_GNU = 1, NAME_RANK_PAX = 2, NAME_RANK_SPARSE = 3;

int damaged(const DataReader& data) {
  return report_failure(data.handle, failure_behind(data.handle),
                        "%s error : Damaged extended header !\n");
}
int name_too_long(const DataReader& data) {
  return report_failure(data.handle, failure_behind(data.handle), NAME_TOO_LONG);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A decimal pax number of `length` bytes; -1 when it is not one or passes 2^63 - 1.
int64_t read_decimal(DataReader& data, int64_t length) {
  if (length == 0) return -1;
  int64_t value = 0;
  bool valid = true;
  for (; length > 0 && !data.cut; length--) {
    int c = next_byte(data);
    if (!is_digit(c) || value > (INT64_MAX - (c - '0')) / 10) valid = false;
    if (valid) value = value * 10 + (c - '0');
  }
  return valid ? value : -1;
}

// Reads a name value of `length` bytes, unless a name of higher rank is already set. A
// value that starts with NUL is empty, as an empty long name is: it replaces nothing.
int read_name_value(DataReader& data, int64_t length, int rank, PendingEntry& pending) {
  if (length > MAX_NAME_LENGTH) return name_too_long(data);
  bool keep = rank >= pending.name_rank && length > 0;
  for (int64_t i = 0; i < length; i++) {
    int c = next_byte(data);
    if (i == 0 && c == '\0') keep = false;
    if (keep) pending.name[i] = char(c);
  }
  if (keep) {
    pending.name[length] = '\0';
    pending.name_rank = rank;
  }
  return 1;
}

// A pax mtime. One that is not a number leaves the entry undated, without a message: a
// date is no reason to stop a run.
void read_time_value(DataReader& data, int64_t length, PendingEntry& pending) {
  char text[48];  // more digits than any time has: not a time we can set
  size_t kept = 0;
  for (int64_t i = 0; i < length && !data.cut; i++) {
    int c = next_byte(data);
    if (kept < sizeof text) text[kept++] = char(c);
  }
  pending.pax_time = true;
  pending.time.dated = false;
  if (int64_t(kept) == length) parse_pax_time(text, kept, pending.time);
}

void skip_value(DataReader& data, int64_t length) {
  for (int64_t i = 0; i < length && !data.cut; i++) next_byte(data);
}

// A 0.1 map, "OFFSET,SIZE,OFFSET,SIZE...", read as it comes: it may be megabytes long.
int read_sparse_map_value(DataReader& data, int64_t length) {
  current_sparse_map.in_records = true;
  int64_t value = 0, offset = -1;
  bool digits = false;
  for (int64_t i = 0; i < length; i++) {
    int c = next_byte(data);
    if (data.cut) return archive_cut(data.handle);
    bool last = i == length - 1;
    if (is_digit(c)) {
      if (value > (INT64_MAX - (c - '0')) / 10) return sparse_map_damaged(data.handle);
      value = value * 10 + (c - '0');
      digits = true;
      if (!last) continue;
    } else if (c != ',' || last) {
      return sparse_map_damaged(data.handle);
    }
    if (!digits) return sparse_map_damaged(data.handle);
    if (offset < 0) {
      offset = value;
    } else {
      if (!add_sparse_region(offset, value)) return sparse_map_damaged(data.handle);
      offset = -1;
    }
    value = 0;
    digits = false;
  }
  return offset < 0 ? 1 : sparse_map_damaged(data.handle);  // an offset without its size
}

// A GNU.sparse. record but the name; key is what follows that prefix. Numbers that do not
// parse damage the map, not the records: the header they came in was read whole.
int read_sparse_record(DataReader& data, const char* key, int64_t length) {
  SparseMap& map = current_sparse_map;
  map.named = true;
  if (strcmp(key, "map") == 0) return read_sparse_map_value(data, length);
  const char* const numbers[] = {"size",     "realsize", "numblocks", "offset",
                                 "numbytes", "major",    "minor"};
  bool known = false;
  for (const char* number : numbers) known = known || strcmp(key, number) == 0;
  if (!known) {
    skip_value(data, length);
    return 1;
  }
  int64_t value = read_decimal(data, length);
  if (data.cut) return archive_cut(data.handle);
  if (value < 0) return sparse_map_damaged(data.handle);
  if (strcmp(key, "size") == 0 || strcmp(key, "realsize") == 0) {
    map.real_size = value;
  } else if (strcmp(key, "numblocks") == 0) {
    if (value > MAX_SPARSE_REGIONS) return sparse_map_damaged(data.handle);
    map.announced = value;
    map.in_records = true;
  } else if (strcmp(key, "offset") == 0) {
    if (map.pending_offset >= 0) return sparse_map_damaged(data.handle);
    map.pending_offset = value;
    map.in_records = true;
  } else if (strcmp(key, "numbytes") == 0) {
    if (map.pending_offset < 0 || !add_sparse_region(map.pending_offset, value))
      return sparse_map_damaged(data.handle);
    map.pending_offset = -1;
  } else if (strcmp(key, "major") == 0) {
    map.major = value;
  } else {
    map.minor = value;
  }
  return 1;
}

// One record, "LENGTH KEY=VALUE\n", whose first byte is c.
int read_pax_record(DataReader& data, int c, PendingEntry& pending) {
  int64_t length = 0, used = 0;
  for (; is_digit(c); c = next_byte(data), used++) {
    if (length > INT64_MAX / 10 - 1) return damaged(data);
    length = length * 10 + (c - '0');
  }
  used++;  // the space
  if (data.cut) return archive_cut(data.handle);
  if (c != ' ' || used == 1 || length - used < 2 || length - used > bytes_left(data))
    return damaged(data);
  int64_t left = length - used;  // key, '=', value and '\n'
  char key[32];
  size_t key_length = 0;
  for (;; left--) {
    if (left == 1) return damaged(data);
    c = next_byte(data);
    // Where the file ends no '=' comes: stop there, not after the length claimed.
    if (data.cut) return archive_cut(data.handle);
    if (c == '=') break;
    if (key_length < sizeof key - 1) key[key_length] = char(c);
    key_length++;
  }
  left--;
  int64_t value_length = left - 1;
  // A longer key keeps its first 31 bytes: too many to equal a key we use, enough to
  // tell a GNU.sparse. one.
  key[key_length < sizeof key ? key_length : sizeof key - 1] = '\0';
  if (strcmp(key, "path") == 0) {
    if (!read_name_value(data, value_length, NAME_RANK_PAX, pending)) return 0;
  } else if (strcmp(key, "GNU.sparse.name") == 0) {
    if (!read_name_value(data, value_length, NAME_RANK_SPARSE, pending)) return 0;
    current_sparse_map.named = true;
  } else if (strcmp(key, "mtime") == 0) {
    read_time_value(data, value_length, pending);
  } else if (strcmp(key, "size") == 0) {
    pending.size = read_decimal(data, value_length);
    if (data.cut) return archive_cut(data.handle);
    if (pending.size < 0) return damaged(data);
  } else if (strncmp(key, "GNU.sparse.", 11) == 0) {
    if (!read_sparse_record(data, key + 11, value_length)) return 0;
  } else {
    skip_value(data, value_length);
  }
  int last = next_byte(data);
  if (data.cut) return archive_cut(data.handle);
  return last == '\n' ? 1 : damaged(data);
}

// Some writers pad the records with NULs up to the end of the data.
int read_nul_padding(DataReader& data) {
  int c;
  while ((c = next_byte(data)) == '\0') {
  }
  if (c == END_OF_ARCHIVE) return archive_cut(data.handle);
  return c == END_OF_DATA ? finish_data(data) : damaged(data);
}

}  // namespace

int read_long_name(FileHandle handle, int64_t size, PendingEntry& pending) {
  DataReader data = start_data(handle, size);
  int length = 0, c;
  bool keep = pending.name_rank <= NAME_RANK_GNU;
  while ((c = next_byte(data)) > 0) {
    if (length == MAX_NAME_LENGTH) return name_too_long(data);
    if (keep) pending.name[length] = char(c);
    length++;
  }
  if (c == END_OF_ARCHIVE) return archive_cut(data.handle);
  if (keep && length > 0) {
    pending.name[length] = '\0';
    pending.name_rank = NAME_RANK_GNU;
  }
  return finish_data(data);
}

int read_pax_records(FileHandle handle, int64_t size, PendingEntry& pending) {
  DataReader data = start_data(handle, size);
  for (int c = next_byte(data); c != END_OF_DATA; c = next_byte(data)) {
    if (c == END_OF_ARCHIVE) return archive_cut(data.handle);
    if (c == '\0') return read_nul_padding(data);
    if (!read_pax_record(data, c, pending)) return 0;
  }
  return finish_data(data);
}
