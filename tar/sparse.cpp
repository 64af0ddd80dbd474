// Sparse files: GNU tar leaves the runs of zeros of a file out of the archive and stores
// a map of where its data goes, in a type S header and its extra map blocks, in pax
// records (0.0, 0.1) or at the start of the data (1.0). Whatever the form, the whole map
// is checked before the entry is given out, so that a damaged one writes nothing.
#include "tar/tar_reader.h"

SparseMap current_sparse_map;

namespace {

// Where a GNU header keeps its map: four regions of two 12-byte numbers from offset 386,
// then the flag of more map blocks and the file's real size. An extra map block holds 21
// regions and its own flag at 504.
const int GNU_MAP_OFFSET = 386;
const int GNU_HEADER_REGIONS = 4;
const int GNU_MORE_OFFSET = 482;
const int GNU_REAL_SIZE_OFFSET = 483;
const int GNU_BLOCK_REGIONS = 21;
const int GNU_BLOCK_MORE_OFFSET = 504;
const int NUMBER_LENGTH = 12;

// Adds the regions of count slots; after the first empty slot (unused ones are NULs, as
// GNU tar reads them) the map is closed and the rest ignored.
int add_gnu_regions(FileHandle handle, const char* slots, int count, bool& closed) {
  for (int i = 0; i < count && !closed; i++) {
    const char* slot = slots + i * 2 * NUMBER_LENGTH;
    if (slot[NUMBER_LENGTH] == '\0') {
      closed = true;
      break;
    }
    int64_t offset = whole_number_field(slot, NUMBER_LENGTH);
    int64_t size = whole_number_field(slot + NUMBER_LENGTH, NUMBER_LENGTH);
    if (!add_sparse_region(offset, size)) return sparse_map_damaged(handle);
  }
  return 1;
}

// The end of the last region, and the data the regions hold: no overflow, as the regions
// are in order and within 2^63.
int64_t map_end() {
  const SparseMap& map = current_sparse_map;
  if (map.count == 0) return 0;
  const SparseRegion& last = map.regions[map.count - 1];
  return last.offset + last.size;
}

int64_t map_data_size() {
  int64_t total = 0;
  for (int i = 0; i < current_sparse_map.count; i++) total += current_sparse_map.regions[i].size;
  return total;
}

// One number of a 1.0 map and its line feed; 0 after reporting what is wrong.
int read_map_number(DataReader& data, int64_t& value) {
  value = 0;
  int c, digits = 0;
  for (; (c = next_byte(data)) >= '0' && c <= '9'; digits++) {
    if (value > (INT64_MAX - (c - '0')) / 10) return sparse_map_damaged(data.handle);
    value = value * 10 + (c - '0');
  }
  if (c == END_OF_ARCHIVE) return archive_cut(data.handle);
  return c == '\n' && digits > 0 ? 1 : sparse_map_damaged(data.handle);
}

// Reads the map of a pax 1.0 sparse file from the start of its data; the entry's size
// becomes what follows the map.
int read_sparse_map_in_data(FileHandle handle, TarEntry& entry) {
  DataReader data = start_data(handle, entry.size);
  int64_t count, offset, size;
  if (!read_map_number(data, count)) return 0;
  if (count > MAX_SPARSE_REGIONS) return sparse_map_damaged(handle);
  for (int64_t i = 0; i < count; i++) {
    if (!read_map_number(data, offset) || !read_map_number(data, size)) return 0;
    if (!add_sparse_region(offset, size)) return sparse_map_damaged(handle);
  }
  // The map fills whole blocks; the file's data starts at the next.
  entry.size = data.left;
  return 1;
}

// The map of pax records: 0.0 pairs or a 0.1 list, whole, and as many regions as announced.
int check_record_map(FileHandle handle) {
  const SparseMap& map = current_sparse_map;
  if (!map.in_records || map.pending_offset >= 0) return sparse_map_damaged(handle);
  if (map.announced >= 0 && map.announced != map.count) return sparse_map_damaged(handle);
  return 1;
}

// Reads the map of a GNU type S header and its extra map blocks.
int read_gnu_sparse_map(FileHandle handle, const TarHeaderBlock& block) {
  const char* header = reinterpret_cast<const char*>(&block);
  SparseMap& map = current_sparse_map;
  // Some old writers left the real size out: the map's end then tells it.
  if (header[GNU_REAL_SIZE_OFFSET] != '\0') {
    map.real_size = whole_number_field(header + GNU_REAL_SIZE_OFFSET, NUMBER_LENGTH);
    if (map.real_size < 0) return sparse_map_damaged(handle);
  }
  bool closed = false;
  if (!add_gnu_regions(handle, header + GNU_MAP_OFFSET, GNU_HEADER_REGIONS, closed)) return 0;
  char extra[TAR_BLOCK_SIZE];
  for (bool more = header[GNU_MORE_OFFSET] != '\0'; more;
       more = extra[GNU_BLOCK_MORE_OFFSET] != '\0') {
    if (stream::_lread(handle, extra, TAR_BLOCK_SIZE) != TAR_BLOCK_SIZE) return archive_cut(handle);
    if (!add_gnu_regions(handle, extra, GNU_BLOCK_REGIONS, closed)) return 0;
  }
  return 1;
}

}  // namespace

void start_sparse_map() {
  SparseMap& map = current_sparse_map;
  map.real_size = map.announced = map.pending_offset = map.major = map.minor = -1;
  map.in_records = map.named = false;
  map.unread = 0;
  map.count = 0;
}

int add_sparse_region(int64_t offset, int64_t size) {
  SparseMap& map = current_sparse_map;
  if (offset < 0 || size < 0 || size > INT64_MAX - offset || offset < map_end()) return 0;
  if (map.count == MAX_SPARSE_REGIONS) return 0;
  map.regions[map.count++] = {offset, size};
  return 1;
}

int sparse_map_damaged(FileHandle handle) {
  return report_failure(handle, failure_behind(handle), DAMAGED_HEADER);
}

int resolve_sparse_entry(FileHandle handle, const TarHeaderBlock& block, TarEntry& entry) {
  SparseMap& map = current_sparse_map;
  if (block.typeflag == 'S') {
    start_sparse_map();  // the header's own map, whatever records came before it
    if (!read_gnu_sparse_map(handle, block)) return 0;
    entry.type = '0';
  } else if (!map.named || (entry.type != '0' && entry.type != '7')) {
    return 1;  // records before a link or a directory describe nothing there is to write
  } else if (map.major == 1 && map.minor <= 0) {
    map.count = 0;  // 1.0 keeps its map in the data
    if (!read_sparse_map_in_data(handle, entry)) return 0;
  } else if (map.major > 0) {
    return sparse_map_damaged(handle);  // a version whose map we cannot read
  } else if (!check_record_map(handle)) {
    return 0;
  }
  if (map.real_size < 0) map.real_size = map_end();
  // Some writers of 1.0 (major 1 here) store more data than the regions hold: it is
  // passed over, as GNU tar does. Less is damage in every form, and more in the others.
  int64_t data_size = map_data_size();
  if (map_end() > map.real_size || data_size > entry.size ||
      (data_size < entry.size && map.major != 1))
    return sparse_map_damaged(handle);
  map.unread = entry.size - data_size;
  entry.sparse = true;
  return 1;
}

int copy_sparse_data(FileHandle archive, FileHandle file) {
  const SparseMap& map = current_sparse_map;
  platform::allow_holes(file);
  for (int i = 0; i < map.count; i++) {
    const SparseRegion& region = map.regions[i];
    if (region.size == 0) continue;
    if (!platform::seek_output(file, region.offset)) return platform::COPY_SHORT_WRITE;
    int result = stream::copy_file_data(archive, file, region.size);
    if (result != platform::COPY_DONE) return result;
  }
  // A file that ends in a hole is given its size past its last data.
  return platform::set_output_size(file, map.real_size) ? platform::COPY_DONE
                                                        : platform::COPY_SHORT_WRITE;
}
