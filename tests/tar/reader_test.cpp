// The header reader in-process: names and types, size fields, checksums and the moves
// over entry data.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support.h"
#include "tar/tar_reader.h"

namespace {

// An archive on disk, open for the reader. Closed however the test ends: the platform
// layer keeps only two archives open at once.
struct OpenArchive {
  FileHandle handle;
  explicit OpenArchive(const std::string& bytes) {
    std::string path = make_temp_dir() + "/a.tar";
    write_file(path, bytes);
    handle = open_tar_file(path.c_str());
  }
  ~OpenArchive() {
    if (handle != platform::HFILE_ERROR) close_tar_file(handle);
  }
};

int64_t position(FileHandle handle) { return stream::_llseek(handle, 0, stream::FILE_CURRENT); }

// read_header_block's result, with what it printed.
int read_next(FileHandle handle, std::string& printed) {
  testing::internal::CaptureStdout();
  int result = read_header_block(handle);
  printed = testing::internal::GetCapturedStdout();
  return result;
}

TarHeaderBlock as_block(const std::string& bytes) {
  TarHeaderBlock block;
  memcpy(&block, bytes.data(), sizeof block);
  return block;
}

const char* const INVALID_SIZE = "ZIBEX error : Invalid entry size !\n";
const char* const DAMAGED_HEADER = "ZIBEX error : Damaged header block or not a tar archive !\n";

struct NameCase {
  std::string name;  // as stored: at most 100 bytes, no NUL when it fills the field
  char type;
  std::string expected_name;
  char expected_type;
};

TEST(Reader, NormalisesNamesAndTypes) {
  const NameCase cases[] = {
      {"dir/", '\0', "dir\\", '5'},
      {"a/b.txt", '\0', "a\\b.txt", '0'},
      // Old writers mark directories by the trailing separator alone.
      {"dir/", '0', "dir\\", '5'},
      {"a/b/c", '5', "a\\b\\c", '5'},
      {"hard", '1', "hard", '1'},
      {"sym", '2', "sym", '2'},
      {"chr", '3', "chr", '3'},
      {"blk", '4', "blk", '4'},
      {"fifo", '6', "fifo", '6'},
      {"contig", '7', "contig", '7'},
      {"dump/", 'D', "dump\\", '5'},
      {"vol", 'V', "vol", 'V'},
      // A full name field has no NUL: the mode digits after it are not part of the name.
      {std::string(100, 'n'), '0', std::string(100, 'n'), '0'},
      {std::string(99, 'n') + "/", '\0', std::string(99, 'n') + "\\", '5'},
  };
  for (const NameCase& c : cases) {
    OpenArchive archive(header_block({c.name, 0, c.type}) + end_of_archive());
    std::string printed;
    ASSERT_EQ(read_next(archive.handle, printed), 1) << c.name;
    EXPECT_EQ(printed, "") << c.name;
    EXPECT_EQ(std::string(current_entry.name), c.expected_name) << c.name;
    EXPECT_EQ(current_entry.type, c.expected_type) << c.name;
  }
}

// The size field in base-256: a marker byte, then 11 bytes big-endian.
std::string base256(uint64_t value, char marker = '\x80') {
  std::string field(1, marker);
  for (int shift = 80; shift >= 0; shift -= 8)
    field += shift >= 64 ? '\0' : char(value >> shift & 0xff);
  return field;
}

struct SizeCase {
  const char* what;
  std::string field;  // the 12 bytes, NUL-padded when shorter
  int64_t expected;   // -1: invalid
};

TEST(Reader, ReadsSizeFields) {
  const SizeCase cases[] = {
      {"octal ended by NUL", "00000001750", 1000},
      {"leading spaces, space terminator", "     1750 ", 1000},
      {"other leading white space", "\t\n\v\f\r1750 ", 1000},
      {"eleven zeros", "00000000000", 0},
      {"all NULs", std::string(12, '\0'), 0},
      {"all spaces", std::string(12, ' '), 0},
      {"spaces then NULs", "   ", 0},
      {"a 9 ends the digits", "17509", 1000},
      {"no 0x prefix", "0x1750", 0},
      {"twelve digits, no terminator", "000000001750", 1000},
      {"largest octal", "777777777777", 68719476735},
      {"2 GiB", "20000000000 ", 2147483648},
      {"base-256, 8 GiB", base256(uint64_t(1) << 33), int64_t(1) << 33},
      {"base-256, 2^63 - 1", base256(INT64_MAX), INT64_MAX},
      {"base-256, 2^63", base256(uint64_t(1) << 63), -1},
      {"base-256 beyond 64 bits", std::string("\x80\x01", 2) + std::string(10, '\0'), -1},
      {"negative base-256", std::string(12, '\xff'), -1},
      {"minus sign", "-0001750", -1},
      {"plus sign", "+0001750", -1},
      {"sign after spaces", "   -1 ", -1},
      {"text before digits", "abc", -1},
      {"an 8 first", "8", -1},
      {"a 9 after spaces", "  9 ", -1},
  };
  for (const SizeCase& c : cases) {
    // Digits in the field after it show a read that runs past the size field.
    std::string block = header_block({"f.txt", 0, '0', c.field});
    block.replace(136, 12, "14677537456 ");
    set_checksum(block);
    EXPECT_EQ(entry_size(as_block(block)), c.expected) << c.what;
    // The reader stops the archive at an invalid size, with its message.
    OpenArchive archive(block + end_of_archive());
    std::string printed;
    int result = read_next(archive.handle, printed);
    if (c.expected < 0) {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_EQ(printed, INVALID_SIZE) << c.what;
    } else {
      EXPECT_EQ(result, 1) << c.what;
      EXPECT_EQ(printed, "") << c.what;
      EXPECT_EQ(current_entry.size, c.expected) << c.what;
    }
  }
}

struct SkipCase {
  int64_t size;
  int64_t data_move;     // by skip_entry_data; -1: refused
  int64_t padding_move;  // by skip_block_padding; -1: refused
};

// What a move of `move` bytes (-1: refused) gives in an archive of `length` bytes.
int skip_result(int64_t move, int64_t length) {
  return move < 0 ? SKIP_FAILED : move <= length ? SKIP_DONE : SKIP_CUT;
}

TEST(Reader, SkipsEntryDataAndBlockPadding) {
  const SkipCase cases[] = {
      {0, 0, 0},
      {1, 512, 511},
      {511, 512, 1},
      {512, 512, 0},
      {513, 1024, 511},
      {1024, 1024, 0},
      // Past the end of the file: the archive was cut short.
      {2049, 2560, 511},
      {(int64_t(1) << 31) + 1, (int64_t(1) << 31) + 512, 511},
      {int64_t(1) << 33, int64_t(1) << 33, 0},
      {INT64_MAX - 1, INT64_MAX, 2},
      // A negative size would move backwards and list the same entry without end.
      {-1, -1, -1},
      {-512, -1, -1},
  };
  const int64_t length = 2048;
  for (const SkipCase& c : cases) {
    OpenArchive archive(std::string(length, '\0'));
    int result = skip_entry_data(archive.handle, c.size);
    EXPECT_EQ(result, skip_result(c.data_move, length)) << c.size;
    if (result == SKIP_DONE) {
      EXPECT_EQ(position(archive.handle), c.data_move) << c.size;
    }
    OpenArchive padded(std::string(length, '\0'));
    result = skip_block_padding(padded.handle, c.size);
    EXPECT_EQ(result, skip_result(c.padding_move, length)) << c.size;
    if (result == SKIP_DONE) {
      EXPECT_EQ(position(padded.handle), c.padding_move) << c.size;
    }
  }
}

struct DataCase {
  std::string name;
  char type;
  int64_t expected_size;  // of the entry, for a size field of 1000
};

TEST(Reader, LinksDevicesDirectoriesAndFifosCarryNoData) {
  const DataCase cases[] = {
      {"hard", '1', 0},
      {"sym", '2', 0},
      {"chr", '3', 0},
      {"blk", '4', 0},
      {"dir", '5', 0},
      {"fifo", '6', 0},
      {"file", '0', 1000},
      {"file", '\0', 1000},
      {"contig", '7', 1000},
      // Directories that are not of type 5 may carry data: a listing, or whatever old
      // writers put there.
      {"dump/", 'D', 1000},
      {"dir/", '\0', 1000},
      {"dir/", '0', 1000},
  };
  for (const DataCase& c : cases) {
    std::string data(c.expected_size, 'd');
    OpenArchive archive(entry({c.name, 1000, c.type}, data) + header_block({"next.txt", 0}) +
                        end_of_archive());
    std::string printed;
    ASSERT_EQ(read_next(archive.handle, printed), 1) << c.name;
    EXPECT_EQ(current_entry.size, c.expected_size) << c.name;
    int64_t before = position(archive.handle);
    EXPECT_EQ(skip_entry_data(archive.handle, current_entry.size), 1) << c.name;
    EXPECT_EQ(position(archive.handle) - before, c.expected_size == 0 ? 0 : 1024) << c.name;
    ASSERT_EQ(read_next(archive.handle, printed), 1) << c.name;
    EXPECT_EQ(std::string(current_entry.name), "next.txt") << c.name;
  }
}

// Sum of the block's bytes with the checksum field as spaces.
long block_sum(std::string block, bool is_signed) {
  block.replace(148, 8, 8, ' ');
  long sum = 0;
  for (char c : block)
    sum += is_signed ? long(static_cast<signed char>(c)) : long((unsigned char)c);
  return sum;
}

std::string with_checksum(std::string block, const std::string& field) {
  std::string padded = field;
  padded.resize(8, '\0');
  return block.replace(148, 8, padded);
}

std::string octal_checksum(long sum, const char* format = "%06o") {
  char field[16];
  std::snprintf(field, sizeof field, format, unsigned(sum));
  return std::string(field) + std::string("\0 ", 2);
}

struct ChecksumCase {
  const char* what;
  std::string block;
  int valid;
};

TEST(Reader, ChecksHeaderChecksums) {
  // Bytes above 0x7f make the signed and unsigned sums differ: in the name only, and in
  // every field (every byte value, at every place of a 16-byte row).
  std::string every_byte = header_block({"caf\xc3\xa9-\xff.txt", 3});
  for (size_t i = 0; i < 512; i++)
    if (i >= 257 || (i >= 100 && i < 124) || (i >= 136 && i < 148)) every_byte[i] = char(i * 37);
  for (const std::string& block : {header_block({"caf\xc3\xa9-\xff.txt", 3}), every_byte}) {
    long unsigned_sum = block_sum(block, false), signed_sum = block_sum(block, true);
    ASSERT_NE(unsigned_sum, signed_sum);
    const ChecksumCase cases[] = {
        {"unsigned sum", with_checksum(block, octal_checksum(unsigned_sum)), 1},
        {"unsigned sum after spaces", with_checksum(block, octal_checksum(unsigned_sum, "%6o")), 1},
        {"signed sum", with_checksum(block, octal_checksum(signed_sum)), 1},
        {"wrong sum", with_checksum(block, octal_checksum(unsigned_sum + 1)), 0},
        {"wrong signed sum", with_checksum(block, octal_checksum(signed_sum - 1)), 0},
        {"all spaces", with_checksum(block, std::string(8, ' ')), 0},
        {"all NULs", with_checksum(block, std::string(8, '\0')), 0},
    };
    for (const ChecksumCase& c : cases) {
      EXPECT_EQ(header_checksum_ok(as_block(c.block)), c.valid) << c.what;
      OpenArchive archive(c.block + "abc" + std::string(509, '\0') + end_of_archive());
      std::string printed;
      EXPECT_EQ(read_next(archive.handle, printed), c.valid) << c.what;
      EXPECT_EQ(printed, c.valid ? "" : DAMAGED_HEADER) << c.what;
    }
  }
}

// Only a block of zeros ends the archive; any other block is a header and checked as one.
TEST(Reader, OnlyAZeroBlockEndsTheArchive) {
  std::string garbage(512, '\0');
  garbage.replace(100, 20, "garbage, no checksum");
  const std::pair<std::string, std::string> cases[] = {
      {std::string(512, '\0'), ""},
      {garbage, DAMAGED_HEADER},
      {header_block({"", 0}), DAMAGED_HEADER},
  };
  for (const auto& [block, message] : cases) {
    OpenArchive archive(block + header_block({"hidden.txt", 0}) + end_of_archive());
    std::string printed;
    EXPECT_EQ(read_next(archive.handle, printed), message.empty() ? 1 : 0) << message;
    EXPECT_EQ(printed, message);
    if (message.empty()) {
      EXPECT_EQ(current_entry.name[0], '\0');
    }
  }
}

}  // namespace
