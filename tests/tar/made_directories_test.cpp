// The record of the directories a run made, in process: what it reads and how its slots
// fill, whatever names an archive brings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tar/extract.h"

namespace {

const platform::FileStamp NO_STAMP = {false, 0, 0, -1};

// Notes each name as a directory the run made, and forgets them all again: nothing on
// disk is touched. Returns the slots looked at.
size_t probes_to_note(const std::vector<std::string>& names) {
  begin_made_directories();
  for (const std::string& name : names) note_directory_entry(name.c_str(), NO_STAMP, true);
  // Looked up again, as later entries of the same names are.
  for (const std::string& name : names) note_directory_entry(name.c_str(), NO_STAMP, false);
  size_t probes = made_directory_probes();
  forget_made_directories();
  return probes;
}

// The slot hash the record once had, unkeyed: names crafted against it fell in one run of
// slots at every table size. An archive may hold any names, so these must cost what
// random ones do.
uint32_t unkeyed_slot_bits(const std::string& component) {
  uint64_t hash = 14695981039346656037u * 1099511628211u;
  for (unsigned char c : component) hash = (hash ^ c) * 1099511628211u;
  return uint32_t((hash * 0x9e3779b97f4a7c15u) >> 32);
}

std::vector<std::string> names_of_five(size_t count, bool crafted) {
  std::vector<std::string> names;
  std::mt19937 random(7);
  while (names.size() < count) {
    std::string name(5, 'a');
    for (char& c : name) c = char('a' + random() % 26);
    if (!crafted || unkeyed_slot_bits(name) >> 22 == 0) names.push_back(name);
  }
  return names;
}

TEST(MadeDirectories, CraftedNamesCostWhatRandomOnesDo) {
  const size_t COUNT = 4000;
  size_t random = probes_to_note(names_of_five(COUNT, false));
  size_t crafted = probes_to_note(names_of_five(COUNT, true));
  EXPECT_LT(random, 8 * COUNT);
  EXPECT_LT(crafted, 8 * COUNT) << "random names took " << random;
}

// A record with a short last component at the end of a block of records, looked at for a
// long one: the comparison must stop where the record ends (the sanitizer build sees any
// byte read past the block). Many long names under one parent meet it in their probes.
TEST(MadeDirectories, ComparesNoFurtherThanARecord) {
  // 246 records of 266 bytes fill a block of 64 KiB but for 100 bytes, where "s" goes.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; i++) {
    char number[8];
    snprintf(number, sizeof number, "%06d", i);
    names.push_back(number + std::string(249, 'l'));
    if (i == 245) names.push_back("s");
  }
  probes_to_note(names);
}

}  // namespace
