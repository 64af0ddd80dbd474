// bzip2 decoded a block a worker gives exactly the bytes the in-order decoder gives, and
// stops where and as it stops: on whole streams, several streams, long runs, and cuts and
// damage at and around every block's boundary.
#include <gtest/gtest.h>

#include <cstdint>

#include "stream/archive_stream.h"
#include "support.h"

namespace {

struct Decoded {
  std::string bytes;
  int failure;
};

Decoded decode(const std::string& path, int workers) {
  stream::set_bzip2_workers(workers);
  stream::OFSTRUCT ofs;
  FileHandle archive = stream::OpenFile(path.c_str(), &ofs, stream::OF_READ);
  Decoded decoded{"", -1};
  if (archive >= 0) {
    std::string piece(100000, '\0');
    for (int32_t n; (n = stream::_lread(archive, &piece[0], uint32_t(piece.size()))) > 0;)
      decoded.bytes.append(piece, 0, size_t(n));
    decoded.failure = stream::archive_failure(archive);
    stream::_lclose(archive);
  }
  stream::set_bzip2_workers(-1);
  return decoded;
}

// The blocks' decoder against the in-order one, on bytes written to dir.
void expect_same_as_in_order(const std::string& dir, const std::string& bytes,
                             const std::string& what, int workers = 2) {
  std::string path = dir + "/c.bz2";
  write_file(path, bytes);
  Decoded in_order = decode(path, 0);
  Decoded blocks = decode(path, workers);
  EXPECT_EQ(blocks.failure, in_order.failure) << what;
  EXPECT_EQ(blocks.bytes.size(), in_order.bytes.size()) << what;
  EXPECT_TRUE(blocks.bytes == in_order.bytes) << what;
}

// The byte offsets where a block's magic or the end marker starts, at whatever bit.
std::vector<size_t> magic_offsets(const std::string& bytes) {
  std::vector<size_t> offsets;
  uint64_t window = 0;
  for (size_t bit = 0; bit < bytes.size() * 8; bit++) {
    window = (window << 1 | ((uint8_t(bytes[bit / 8]) >> (7 - bit % 8)) & 1)) & 0xffffffffffff;
    if (bit >= 47 && (window == 0x314159265359 || window == 0x177245385090))
      offsets.push_back((bit - 47) / 8);
  }
  return offsets;
}

std::string varied_text(size_t size, unsigned seed) {
  std::string text;
  for (unsigned n = seed; text.size() < size; n = n * 1103515245u + 12345)
    text += std::to_string(n >> 12 & 0xfffff) + (n & 0x100 ? " " : "\n");
  return text;
}

std::string bzip2(const std::string& dir, const std::string& bytes, const std::string& level) {
  write_file(dir + "/p", bytes);
  shell("bzip2 -f " + level + " " + quote(dir + "/p"));
  return read_file(dir + "/p.bz2");
}

TEST(Bzip2Blocks, WholeStreamsGiveTheirBytes) {
  std::string dir = make_temp_dir();
  std::string text = varied_text(450 * 1024, 7);
  std::string one = bzip2(dir, text, "-1");  // five blocks
  std::string other = bzip2(dir, "tail", "-9");
  std::string empty = bzip2(dir, "", "-9");
  // Long runs: a block that decodes to more than a worker keeps, between two others.
  std::string runs = bzip2(dir, text.substr(0, 1000) + std::string(20 << 20, '\0') + text, "-9");
  const std::pair<const char*, std::string> cases[] = {
      {"blocks", one},
      {"streams and zeros after", one + other + empty + std::string(100, '\0')},
      {"an empty stream", empty},
      {"empty stream first", empty + one},
      {"other bytes after", one + "junk"},
      {"long runs", runs},
  };
  for (const auto& [what, bytes] : cases)
    for (int workers : {1, 2, 3}) expect_same_as_in_order(dir, bytes, what, workers);
  write_file(dir + "/c.bz2", one + other);
  Decoded whole = decode(dir + "/c.bz2", 2);
  EXPECT_EQ(whole.failure, stream::ARCHIVE_WHOLE);
  EXPECT_TRUE(whole.bytes == text + "tail");
}

// Cuts and flipped bytes in and around each magic and its CRC, and between them.
TEST(Bzip2Blocks, CutsAndDamageStopWhereInOrderStops) {
  std::string dir = make_temp_dir();
  std::string text = varied_text(250 * 1024, 11);
  std::string packed = bzip2(dir, text, "-1");
  std::vector<size_t> places;
  for (size_t offset : magic_offsets(packed))
    for (size_t at : {0, 1, 3, 6, 7, 10, 12}) places.push_back(offset + at);
  for (size_t at = 5; at < packed.size(); at += packed.size() / 9) places.push_back(at);
  ASSERT_GE(magic_offsets(packed).size(), 4u);
  for (size_t at : places) {
    if (at >= packed.size()) continue;
    expect_same_as_in_order(dir, packed.substr(0, at), "cut at " + std::to_string(at));
    std::string flipped = packed;
    flipped[at] = char(flipped[at] ^ 0x21);
    expect_same_as_in_order(dir, flipped, "flipped at " + std::to_string(at));
  }
  for (size_t at = packed.size() - 12; at < packed.size(); at++)
    expect_same_as_in_order(dir, packed.substr(0, at), "cut at " + std::to_string(at));
  // A block of long runs that libbz2 finds corrupt while writing it, after 16 MiB (found
  // by fuzzing): how many of the bytes before libbz2 counts depends on where its calls'
  // output space ended.
  expect_same_as_in_order(dir, read_file(std::string(FUZZ_CORPUS) + "/corrupt-long-runs.tar.bz2"),
                          "corrupt long runs");
  // The long-run block damaged, and cut: its worker's check fails.
  std::string runs = bzip2(dir, std::string(20 << 20, '\0') + text, "-9");
  for (size_t at : {size_t(40), runs.size() / 2}) {
    std::string flipped = runs;
    flipped[at] = char(flipped[at] ^ 0x21);
    expect_same_as_in_order(dir, flipped, "long runs flipped at " + std::to_string(at));
    expect_same_as_in_order(dir, runs.substr(0, at), "long runs cut at " + std::to_string(at));
  }
}

}  // namespace
