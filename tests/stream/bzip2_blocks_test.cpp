// bzip2 decoded a block a worker gives exactly the bytes the in-order decoder gives, and
// stops where and as it stops: on whole streams, several streams, long runs, and cuts and
// damage at and around every block's boundary.
#include <gtest/gtest.h>

#include <algorithm>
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

// A stream as bits, one char '0' or '1' a bit, to rebuild blocks with.
std::string to_bits(const std::string& bytes) {
  std::string bits;
  bits.reserve(bytes.size() * 8);
  for (unsigned char c : bytes)
    for (int i = 7; i >= 0; i--) bits += char('0' + ((c >> i) & 1));
  return bits;
}

std::string from_bits(const std::string& bits) {
  std::string bytes((bits.size() + 7) / 8, '\0');
  for (size_t i = 0; i < bits.size(); i++)
    if (bits[i] == '1') bytes[i / 8] = char(bytes[i / 8] | 0x80 >> (i % 8));
  return bytes;
}

uint64_t bits_value(const std::string& bits, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; i++) value = value << 1 | uint64_t(bits[at + size_t(i)] == '1');
  return value;
}

std::string value_bits(uint64_t value, int count) {
  std::string bits;
  for (int i = count - 1; i >= 0; i--) bits += char('0' + ((value >> i) & 1));
  return bits;
}

const std::string BLOCK_MAGIC_BITS = value_bits(0x314159265359, 48);
const std::string END_MAGIC_BITS = value_bits(0x177245385090, 48);

// The blocks of a one-stream bzip2 file, each from its magic to the next one's.
std::vector<std::string> blocks_of(const std::string& packed) {
  std::string bits = to_bits(packed);
  size_t end = bits.rfind(END_MAGIC_BITS);
  std::vector<size_t> starts;
  for (size_t at = bits.find(BLOCK_MAGIC_BITS, 32); at < end;
       at = bits.find(BLOCK_MAGIC_BITS, at + 1))
    starts.push_back(at);
  starts.push_back(end);
  std::vector<std::string> blocks;
  for (size_t i = 0; i + 1 < starts.size(); i++)
    blocks.push_back(bits.substr(starts[i], starts[i + 1] - starts[i]));
  return blocks;
}

// One stream of these blocks, its CRC made of theirs.
std::string stream_of(const std::vector<std::string>& blocks, char level = '9') {
  std::string bits = to_bits(std::string("BZh") + level);
  uint32_t combined = 0;
  for (const std::string& block : blocks) {
    combined = (combined << 1 | combined >> 31) ^ uint32_t(bits_value(block, 48, 32));
    bits += block;
  }
  return from_bits(bits + END_MAGIC_BITS + value_bits(combined, 32));
}

// The block with extra bits after its selectors: libbz2 reads and ignores selectors past
// those the block uses, a zero bit one more (and a one before it a step in the table).
std::string with_extra_selectors(const std::string& block, const std::string& extra) {
  size_t at = 48 + 32 + 1 + 24;
  uint64_t used = bits_value(block, at, 16);
  at += 16;
  for (int i = 0; i < 16; i++)
    if ((used >> i) & 1) at += 16;
  at += 3;
  size_t count_at = at;
  uint64_t selectors = bits_value(block, count_at, 15);
  at += 15;
  for (uint64_t i = 0; i < selectors; i++) at = block.find('0', at) + 1;
  selectors += uint64_t(std::count(extra.begin(), extra.end(), '0'));
  EXPECT_LE(selectors, 18002u);
  return block.substr(0, count_at) + value_bits(selectors, 15) +
         block.substr(count_at + 15, at - count_at - 15) + extra + block.substr(at);
}

std::string flipped_bit(std::string bits, size_t at) {
  bits[at] = bits[at] == '0' ? '1' : '0';
  return bits;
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

// A block that holds many magics (in selectors libbz2 ignores) sends the blocks' decoder
// to decode the rest in order: a whole stream still reads whole, from the first block or a
// later one.
TEST(Bzip2Blocks, InOrderRestOfAWholeStreamReadsWhole) {
  std::string dir = make_temp_dir();
  std::string text = varied_text(450 * 1024, 5);
  std::vector<std::string> blocks = blocks_of(bzip2(dir, text, "-1"));
  ASSERT_EQ(blocks.size(), 5u);
  std::string magics;
  for (int i = 0; i < 300; i++) magics += BLOCK_MAGIC_BITS;
  for (size_t crafted : {size_t(0), size_t(1), size_t(3)}) {
    std::vector<std::string> with = blocks;
    with[crafted] = with_extra_selectors(with[crafted], magics + "0");
    std::string what = "magics in block " + std::to_string(crafted);
    write_file(dir + "/c.bz2", stream_of(with, '1'));
    Decoded decoded = decode(dir + "/c.bz2", 2);
    EXPECT_EQ(decoded.failure, stream::ARCHIVE_WHOLE) << what;
    EXPECT_TRUE(decoded.bytes == text) << what;
    expect_same_as_in_order(dir, stream_of(with, '1'), what);
    // Damaged after the crafted block: the same stop.
    std::string damaged = stream_of(with, '1');
    damaged[damaged.size() - 3] = char(damaged[damaged.size() - 3] ^ 0x10);
    expect_same_as_in_order(dir, damaged, what + ", the stream's CRC damaged");
  }
}

// Damage just after a block whose bytes end on a chunk's boundary (a tar padded to 2 MiB):
// in the stream's CRC, the next block's magic or header, found in the call that wrote the
// block's last byte or in the next one, as the input pieces fall.
TEST(Bzip2Blocks, DamageAfterABlockEndingOnAChunkStopsAlike) {
  std::string dir = make_temp_dir();
  const size_t CHUNK = 256 * 1024;
  auto padded = [](std::string text, size_t size) {
    return text + std::string(size - text.size(), '\0');
  };
  std::vector<std::string> next = blocks_of(bzip2(dir, varied_text(50000, 9), "-9"));
  std::vector<std::string> tar_like =
      blocks_of(bzip2(dir, padded(varied_text(300000, 1), 8 * CHUNK), "-9"));
  // Long runs: more bytes than a worker keeps, handed over as they are decoded.
  std::vector<std::string> runs =
      blocks_of(bzip2(dir, padded(varied_text(1000, 2), 24 * CHUNK), "-9"));
  // A block that ends in the last byte of the first 64 KiB the decoder is given.
  std::vector<std::string> piece =
      blocks_of(bzip2(dir, padded(varied_text(145000, 3), CHUNK), "-9"));
  ASSERT_EQ(piece.size(), 1u);
  size_t pad = 65536 * 8 - 32 - piece[0].size();
  ASSERT_LT(pad, 12000u);
  piece[0] = with_extra_selectors(piece[0], std::string(pad, '0'));
  const std::pair<const char*, std::vector<std::string>> before[] = {
      {"tar padded to 2 MiB", tar_like}, {"long runs", runs}, {"ending a piece", piece}};
  for (const auto& [name, blocks] : before) {
    std::string what = name;
    std::string alone = to_bits(stream_of(blocks));
    size_t crc_at = alone.rfind(END_MAGIC_BITS) + 48;
    expect_same_as_in_order(dir, from_bits(flipped_bit(alone, crc_at + 30)), what + ": CRC");
    std::vector<std::string> joined = blocks;
    joined.insert(joined.end(), next.begin(), next.end());
    std::string bits = to_bits(stream_of(joined));
    size_t next_at = 32;
    for (const std::string& block : blocks) next_at += block.size();
    for (size_t at : {size_t(0), size_t(20), size_t(47), size_t(48 + 32 + 1)})
      for (int workers : {1, 2, 3})
        expect_same_as_in_order(dir, from_bits(flipped_bit(bits, next_at + at)),
                                what + ": next block's bit " + std::to_string(at), workers);
  }
}

// One damaged block among many small ones costs about what it costs in order: the blocks'
// decoder does not try it to each magic after it.
TEST(Bzip2Blocks, DamagedBlockAmongManySmallOnesCostsLittle) {
  std::string dir = make_temp_dir();
  std::vector<std::string> blocks;
  for (unsigned i = 0; i < 100; i++) {
    std::vector<std::string> one = blocks_of(bzip2(dir, varied_text(20000, i), "-1"));
    blocks.insert(blocks.end(), one.begin(), one.end());
  }
  std::string packed = stream_of(blocks, '1');
  size_t block_bytes = blocks[1].size() / 8;
  for (size_t at : {size_t(32 + blocks[0].size() + blocks[1].size() / 2),
                    size_t(32 + blocks[0].size() + blocks[1].size() - 40)}) {
    std::string damaged = packed;
    damaged[at / 8] = char(damaged[at / 8] ^ 0x44);
    std::string what = "damaged at bit " + std::to_string(at);
    write_file(dir + "/c.bz2", damaged);
    uint64_t start = stream::bzip2_bytes_decoded();
    decode(dir + "/c.bz2", 0);
    uint64_t in_order = stream::bzip2_bytes_decoded() - start;
    start = stream::bzip2_bytes_decoded();
    decode(dir + "/c.bz2", 2);
    uint64_t blocks_cost = stream::bzip2_bytes_decoded() - start;
    // Twice in order, and the stretches in flight (two a worker) thrown away. Trying the
    // damaged block to every magic after it cost 50 times this.
    EXPECT_LE(blocks_cost, 2 * in_order + 4 * block_bytes) << what;
    expect_same_as_in_order(dir, damaged, what);
  }
}

// Under an address-space limit that one core reads the archive under, two cores read it
// too: what a worker cannot have, the archive is decoded in order without.
TEST(Bzip2Blocks, AddressSpaceLimitReadsAsOnOneCore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#else
  if (windows_program() || shell_output("nproc").substr(0, 2) == "1\n")
    GTEST_SKIP() << "needs two cores and ulimit";
  std::string dir = make_temp_dir();
  std::string files = dir + "/t";
  shell("mkdir " + quote(files));
  for (int i = 0; i < 40; i++)
    write_file(files + "/f" + std::to_string(i), varied_text(100000, unsigned(i)));
  shell("cd " + quote(dir) + " && tar -cf a.tar t && bzip2 -9 a.tar");
  auto list = [&](const char* cores) {
    return shell_output("cd " + quote(dir) + " && (ulimit -v 54272; taskset -c " + cores + " " +
                        quote(ZIBEX_PATH) + " d a.tar.bz2; echo status $?) 2>&1");
  };
  std::string one = list("0");
  ASSERT_NE(one.find("status 0"), std::string::npos) << one;
  EXPECT_EQ(list("0,1"), one);
#endif
}

}  // namespace
