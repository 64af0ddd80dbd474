// The directories a run made, kept to the end of the run: creating anything in a
// directory changes its date, so each gets its entry's date once everything is extracted.
// A directory is made with its entry's bits from the start, so that a private one is
// never open to others, but with the owner's read, write and search added while the run
// fills it; it loses those at the end. What the run did not make (the current directory
// above all) is never touched.
//
// A run may make millions of directories, so each is kept small: a record of its parent,
// its last name component, its date and its bits, packed in blocks that are never moved,
// and found again through a hash whose table grows a block at a time. No structure is
// ever copied whole while it grows, so that the peak is what is kept. The directories
// above a made one that were there before have records too, for their names only.
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tar/extract.h"

namespace {

// A record, at a byte offset of its block: its parent's reference (0: the current
// directory), its date, its state, then its last component, NUL-ended. A reference is the
// offset of a record in all the blocks, plus 1, so that 0 names no record.
const size_t PARENT = 0, DATE = 4, STATE = 8, COMPONENT = 10;
const size_t BLOCK_SIZE = size_t(1) << 16;  // more than a record of the longest name
// References are 32 bits: past 4 GiB of records, the directories made are no longer kept,
// and keep the date and bits they were made with.
const size_t BLOCK_LIMIT = size_t((uint64_t(1) << 32) / BLOCK_SIZE - 1);

// The state's bits. The bits a directory has and those it gets at the end differ only in
// the owner's, which the run adds while it fills it: of those, only the owner's are kept.
const unsigned BITS_NOW = 0777;
const unsigned FINAL_OWNER_SHIFT = 9;  // the owner's bits it gets at the end
const unsigned HAS_FINAL_BITS = 1u << 12;
const unsigned DATE_KIND_SHIFT = 13;
const unsigned NO_DATE = 0;
const unsigned SHORT_DATE = 1;   // DATE holds seconds since 1970, below 2^32, and no fraction
const unsigned WIDE_DATE = 2;    // DATE holds an index into wide_dates
const unsigned MADE = 1u << 15;  // made by the run; if not, there before and never touched

struct Block {
  std::unique_ptr<unsigned char[]> bytes;
  size_t used;
};
std::vector<Block> blocks;

// Dates with a fraction of a second (pax) or outside 1970 to 2106: 12 bytes, not 16.
struct WideDate {
  uint32_t seconds_low;
  int32_t seconds_high;
  int32_t nanoseconds;
};
std::deque<WideDate> wide_dates;

// Open addressing over blocks of slots: a reference, or 0 for free. Growing, it keeps its
// blocks, adds some, and puts the records back from the blocks of records.
const size_t SLOT_BLOCK_SIZE = size_t(1) << 12;
std::vector<std::unique_ptr<uint32_t[]>> slot_blocks;
size_t slot_count = 0;
size_t record_count = 0;
size_t probes = 0;
int mask = 0;  // the umask

unsigned char* record_at(uint32_t reference) {
  size_t offset = size_t(reference) - 1;
  return blocks[offset / BLOCK_SIZE].bytes.get() + offset % BLOCK_SIZE;
}

uint32_t load32(const unsigned char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof value);
  return value;
}

void store32(unsigned char* at, uint32_t value) { memcpy(at, &value, sizeof value); }

unsigned load_state(const unsigned char* record) {
  uint16_t value;
  memcpy(&value, record + STATE, sizeof value);
  return value;
}

void store_state(unsigned char* record, unsigned state) {
  uint16_t value = uint16_t(state);
  memcpy(record + STATE, &value, sizeof value);
}

uint32_t& slot(size_t i) { return slot_blocks[i / SLOT_BLOCK_SIZE][i % SLOT_BLOCK_SIZE]; }

// SipHash-1-3 of the parent and the component, under a key drawn afresh each run: names
// from an archive cannot be chosen to meet in one run of slots, as they could under any
// fixed function, and make each lookup walk all of them.
uint64_t key[2];

uint64_t rotate(uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

void sip_round(uint64_t v[4]) {
  v[0] += v[1], v[1] = rotate(v[1], 13), v[1] ^= v[0], v[0] = rotate(v[0], 32);
  v[2] += v[3], v[3] = rotate(v[3], 16), v[3] ^= v[2];
  v[0] += v[3], v[3] = rotate(v[3], 21), v[3] ^= v[0];
  v[2] += v[1], v[1] = rotate(v[1], 17), v[1] ^= v[2], v[2] = rotate(v[2], 32);
}

void absorb(uint64_t v[4], uint64_t word) {
  v[3] ^= word;
  sip_round(v);
  v[0] ^= word;
}

size_t first_slot(uint32_t parent, const char* component, size_t length) {
  uint64_t v[4] = {key[0] ^ 0x736f6d6570736575u, key[1] ^ 0x646f72616e646f6du,
                   key[0] ^ 0x6c7967656e657261u, key[1] ^ 0x7465646279746573u};
  absorb(v, parent);
  size_t whole = length / 8 * 8;
  uint64_t word;
  for (size_t i = 0; i < whole; i += 8) {
    memcpy(&word, component + i, 8);
    absorb(v, word);
  }
  word = uint64_t(length) << 56;
  for (size_t i = whole; i < length; i++)
    word |= uint64_t(static_cast<unsigned char>(component[i])) << (8 * (i - whole));
  absorb(v, word);
  v[2] ^= 0xff;
  for (int round = 0; round < 3; round++) sip_round(v);
  uint64_t hash = v[0] ^ v[1] ^ v[2] ^ v[3];
  return size_t(((hash >> 32) * uint64_t(slot_count)) >> 32);
}

// The slot that holds the record of component in parent, or the free one where it would go.
size_t slot_of(uint32_t parent, const char* component, size_t length) {
  for (size_t i = first_slot(parent, component, length);; i = i + 1 == slot_count ? 0 : i + 1) {
    probes++;
    uint32_t reference = slot(i);
    if (reference == 0) return i;
    const unsigned char* record = record_at(reference);
    // strncmp stops at the record's end, which may come before length.
    if (load32(record + PARENT) == parent &&
        strncmp(reinterpret_cast<const char*>(record + COMPONENT), component, length) == 0 &&
        record[COMPONENT + length] == 0)
      return i;
  }
}

// Calls visit with the reference of each record of block b, in the order they were added.
template <typename Visit>
void for_each_record(size_t b, Visit visit) {
  const unsigned char* bytes = blocks[b].bytes.get();
  for (size_t offset = 0; offset < blocks[b].used;) {
    visit(uint32_t(b * BLOCK_SIZE + offset + 1));
    offset += COMPONENT + strlen(reinterpret_cast<const char*>(bytes + offset + COMPONENT)) + 1;
  }
}

// A quarter more slots (a block more while they are few), filled again from the records.
void grow_slots() {
  size_t count = slot_count + slot_count / 4;
  count = (count / SLOT_BLOCK_SIZE + 1) * SLOT_BLOCK_SIZE;
  for (std::unique_ptr<uint32_t[]>& slots : slot_blocks)
    memset(slots.get(), 0, SLOT_BLOCK_SIZE * sizeof(uint32_t));
  while (slot_blocks.size() < count / SLOT_BLOCK_SIZE)
    slot_blocks.emplace_back(new uint32_t[SLOT_BLOCK_SIZE]());
  slot_count = count;
  for (size_t b = 0; b < blocks.size(); b++)
    for_each_record(b, [](uint32_t reference) {
      const unsigned char* record = record_at(reference);
      const char* component = reinterpret_cast<const char*>(record + COMPONENT);
      slot(slot_of(load32(record + PARENT), component, strlen(component))) = reference;
    });
}

// A new record of component in parent; 0 when there is no room left for it.
uint32_t add_record(uint32_t parent, const char* component, size_t length) {
  size_t size = COMPONENT + length + 1;
  if (blocks.empty() || blocks.back().used + size > BLOCK_SIZE) {
    if (blocks.size() == BLOCK_LIMIT) return 0;
    blocks.push_back({std::unique_ptr<unsigned char[]>(new unsigned char[BLOCK_SIZE]), 0});
  }
  Block& block = blocks.back();
  uint32_t reference = uint32_t((blocks.size() - 1) * BLOCK_SIZE + block.used + 1);
  unsigned char* record = block.bytes.get() + block.used;
  block.used += size;
  store32(record + PARENT, parent);
  store32(record + DATE, 0);
  store_state(record, 0777 & ~unsigned(mask));
  memcpy(record + COMPONENT, component, length);
  record[COMPONENT + length] = 0;
  record_count++;
  return reference;
}

// The record of key (components separated by '\'), or 0 when it has none. With add, the
// missing records are added: the last as made by the run, those above it as there before
// (a made one is always noted before what is made in it).
uint32_t find(const std::string& key, bool add) {
  if (slot_count == 0) grow_slots();
  uint32_t reference = 0;
  for (size_t start = 0; start < key.size();) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    const char* component = key.data() + start;
    size_t length = end - start;
    uint32_t parent = reference;
    size_t i = slot_of(parent, component, length);
    reference = slot(i);
    if (reference == 0) {
      if (!add || (reference = add_record(parent, component, length)) == 0) return 0;
      slot(i) = reference;
      if (record_count * 4 > slot_count * 3) grow_slots();
    }
    start = end + 1;
  }
  if (add) {
    unsigned char* record = record_at(reference);
    store_state(record, load_state(record) | MADE);
  }
  return reference;
}

// The name of a record, from the current directory, into name.
void name_of(uint32_t reference, std::string& name, std::vector<uint32_t>& chain) {
  chain.clear();
  for (; reference != 0; reference = load32(record_at(reference) + PARENT))
    chain.push_back(reference);
  name.clear();
  for (size_t i = chain.size(); i-- > 0;) {
    name += reinterpret_cast<const char*>(record_at(chain[i]) + COMPONENT);
    if (i > 0) name += '\\';
  }
}

// The name with its empty and "." components left out, so that "a/./b/" and "a//b" find
// the directory "a/b"; the current directory comes out empty.
std::string key_of(const char* name, size_t length) {
  std::string key;
  for (size_t start = 0; start < length;) {
    size_t end = start;
    while (end < length && name[end] != '\\') end++;
    size_t size = end - start;
    if (size > 0 && !(size == 1 && name[start] == '.')) {
      if (!key.empty()) key += '\\';
      key.append(name + start, size);
    }
    start = end + 1;
  }
  // Docs and DOCS are one directory where the system ignores case. The whole name is
  // folded, as the system reads it whole.
  platform::fold_name_case(key);
  return key;
}

void set_date(unsigned char* record, unsigned& state, const platform::FileStamp& stamp) {
  unsigned kind = (state >> DATE_KIND_SHIFT) & 3;
  unsigned new_kind = !stamp.dated ? NO_DATE
                      : stamp.nanoseconds == 0 && stamp.seconds >= 0 && stamp.seconds <= UINT32_MAX
                          ? SHORT_DATE
                          : WIDE_DATE;
  if (new_kind == SHORT_DATE) store32(record + DATE, uint32_t(stamp.seconds));
  if (new_kind == WIDE_DATE) {
    // A directory dated again keeps its wide date's place.
    if (kind != WIDE_DATE) {
      store32(record + DATE, uint32_t(wide_dates.size()));
      wide_dates.push_back({});
    }
    wide_dates[load32(record + DATE)] = {uint32_t(uint64_t(stamp.seconds)),
                                         int32_t(stamp.seconds >> 32), stamp.nanoseconds};
  }
  // A wide date given up (an entry again, with another date or none) leaves its 12 bytes
  // unused.
  state = (state & ~(3u << DATE_KIND_SHIFT)) | new_kind << DATE_KIND_SHIFT;
}

platform::FileStamp stamp_of(const unsigned char* record, unsigned state) {
  switch ((state >> DATE_KIND_SHIFT) & 3) {
    case SHORT_DATE:
      return {true, int64_t(load32(record + DATE)), 0, -1};
    case WIDE_DATE: {
      const WideDate& date = wide_dates[load32(record + DATE)];
      return {true, int64_t(uint64_t(date.seconds_high) << 32 | date.seconds_low), date.nanoseconds,
              -1};
    }
  }
  return {false, 0, 0, -1};
}

}  // namespace

void begin_made_directories() {
  forget_made_directories();
  mask = platform::creation_mask();
  try {
    std::random_device random;
    for (uint64_t& half : key) half = uint64_t(random()) << 32 | random();
  } catch (const std::exception&) {
    // No source of randomness: a key of this moment, still unknown to the archive.
    key[0] = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

bool made_by_run(const char* name) {
  std::string key = key_of(name, strlen(name));
  uint32_t reference = key.empty() || slot_count == 0 ? 0 : find(key, false);
  return reference != 0 && (load_state(record_at(reference)) & MADE);
}

void note_made_parent(const char* name, size_t length) {
  std::string key = key_of(name, length);
  if (!key.empty()) find(key, true);
}

int working_mode(int mode) { return mode < 0 ? -1 : (mode & 0777) | 0700; }

void note_directory_entry(const char* name, const platform::FileStamp& stamp, bool made_now) {
  std::string key = key_of(name, strlen(name));
  uint32_t reference = key.empty() ? 0 : find(key, made_now);
  if (reference == 0) return;
  unsigned char* record = record_at(reference);
  unsigned state = load_state(record);
  if (!(state & MADE)) return;
  set_date(record, state, stamp);
  if (stamp.mode < 0) {
    store_state(record, state & ~HAS_FINAL_BITS);
    return;
  }
  unsigned bits = unsigned(working_mode(stamp.mode) & ~mask);
  // Made earlier in this run (for a file in it, or by an entry of other bits): it gets
  // the entry's bits now, not only at the end.
  if (!made_now && (state & BITS_NOW) != bits)
    platform::stamp_directory(name, {false, 0, 0, -1}, int(bits));
  unsigned final_bits = unsigned(stamp.mode) & 0777 & ~unsigned(mask);
  state = (state & ~(BITS_NOW | 7u << FINAL_OWNER_SHIFT | HAS_FINAL_BITS)) | bits;
  if (final_bits != bits) state |= HAS_FINAL_BITS | (final_bits >> 6) << FINAL_OWNER_SHIFT;
  store_state(record, state);
}

size_t made_directory_probes() { return probes; }

void stamp_made_directories() {
  std::string name;
  std::vector<uint32_t> chain, block_records;
  // The deepest first: each was made after the directories it is in, and its parent must
  // still be searchable when it is reached.
  for (size_t b = blocks.size(); b-- > 0;) {
    block_records.clear();
    for_each_record(b, [&](uint32_t reference) { block_records.push_back(reference); });
    for (size_t i = block_records.size(); i-- > 0;) {
      const unsigned char* record = record_at(block_records[i]);
      unsigned state = load_state(record);
      platform::FileStamp stamp = stamp_of(record, state);
      if (!(state & MADE) || (!stamp.dated && !(state & HAS_FINAL_BITS))) continue;
      int final_bits = -1;
      if (state & HAS_FINAL_BITS)
        final_bits = int((state & 077) | ((state >> FINAL_OWNER_SHIFT) & 7) << 6);
      name_of(block_records[i], name, chain);
      platform::stamp_directory(name.c_str(), stamp, final_bits);
    }
  }
  forget_made_directories();
}

void forget_made_directories() {
  std::vector<Block>().swap(blocks);
  std::deque<WideDate>().swap(wide_dates);
  std::vector<std::unique_ptr<uint32_t[]>>().swap(slot_blocks);
  slot_count = record_count = probes = 0;
}
