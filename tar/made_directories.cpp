// The directories a run made, kept to the end of the run: creating anything in a
// directory changes its date, so each gets its entry's date once everything is extracted.
// A directory is made with its entry's bits from the start, so that a private one is
// never open to others, but with the owner's read, write and search added while the run
// fills it; it loses those at the end. What the run did not make (the current directory
// above all) is never touched. Each costs its name and a record of fixed size, found
// again through a hash.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tar/extract.h"

namespace {

struct MadeDirectory {
  int64_t seconds;
  size_t name;          // offset of its NUL-ended name in names
  int32_t nanoseconds;  // -1 when it gets no date
  int16_t mode;         // the bits to set at the end, or -1 to leave those it has then
  int16_t bits;         // the bits it has now
};

std::string names;
// Grown a block at a time, never copied whole: a run that makes a million directories
// needs no second copy of their records while it grows.
std::deque<MadeDirectory> made;
std::vector<uint32_t> slots;  // open addressing: an index into made plus 1, or 0 for free
int mask = 0;                 // the umask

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
  // Docs and DOCS are one directory where the system ignores case.
  platform::fold_name_case(key);
  return key;
}

uint64_t hash_of(const std::string& key) {
  uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211u;
  return hash;
}

// The slot that holds key, or the free one where it would go.
size_t slot_of(const std::string& key) {
  size_t mask_bits = slots.size() - 1;
  for (size_t i = size_t(hash_of(key)) & mask_bits;; i = (i + 1) & mask_bits)
    if (slots[i] == 0 || key == names.c_str() + made[slots[i] - 1].name) return i;
}

void grow_slots() {
  std::vector<uint32_t>(slots.empty() ? 64 : slots.size() * 2).swap(slots);
  for (size_t i = 0; i < made.size(); i++)
    slots[slot_of(names.c_str() + made[i].name)] = uint32_t(i + 1);
}

// The record of key, added when add and not there; null when not there.
MadeDirectory* find(const std::string& key, bool add) {
  if (slots.empty()) grow_slots();
  size_t slot = slot_of(key);
  if (slots[slot] != 0) return &made[slots[slot] - 1];
  if (!add) return nullptr;
  made.push_back({0, names.size(), -1, -1, int16_t(0777 & ~mask)});
  names.append(key.c_str(), key.size() + 1);
  slots[slot] = uint32_t(made.size());
  if (made.size() * 2 > slots.size()) grow_slots();
  return &made.back();
}

}  // namespace

void begin_made_directories() {
  forget_made_directories();
  mask = platform::creation_mask();
}

void note_made_parent(const char* name, size_t length) {
  std::string key = key_of(name, length);
  if (!key.empty()) find(key, true);
}

int working_mode(int mode) { return mode < 0 ? -1 : (mode & 0777) | 0700; }

void note_directory_entry(const char* name, const platform::FileStamp& stamp, bool made_now) {
  std::string key = key_of(name, strlen(name));
  MadeDirectory* directory = key.empty() ? nullptr : find(key, made_now);
  if (directory == nullptr) return;
  directory->seconds = stamp.seconds;
  directory->nanoseconds = stamp.dated ? stamp.nanoseconds : -1;
  if (stamp.mode < 0) {
    directory->mode = -1;
    return;
  }
  int bits = working_mode(stamp.mode) & ~mask;
  // Made earlier in this run (for a file in it, or by an entry of other bits): it gets
  // the entry's bits now, not only at the end.
  if (!made_now && directory->bits != bits)
    platform::stamp_directory(name, {false, 0, 0, -1}, bits);
  directory->bits = int16_t(bits);
  int final_bits = stamp.mode & 0777 & ~mask;
  directory->mode = int16_t(final_bits == bits ? -1 : final_bits);
}

void stamp_made_directories() {
  // The deepest first: each was made after the directories it is in, and its parent must
  // still be searchable when it is reached.
  for (size_t i = made.size(); i-- > 0;) {
    const MadeDirectory& directory = made[i];
    bool dated = directory.nanoseconds >= 0;
    if (!dated && directory.mode < 0) continue;
    platform::FileStamp stamp = {dated, directory.seconds, dated ? directory.nanoseconds : 0, -1};
    platform::stamp_directory(names.c_str() + directory.name, stamp, directory.mode);
  }
  forget_made_directories();
}

void forget_made_directories() {
  std::string().swap(names);
  std::deque<MadeDirectory>().swap(made);
  std::vector<uint32_t>().swap(slots);
}
