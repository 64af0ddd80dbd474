// Compressed archives, as the real tools write them, and standard input: each is listed
// and extracted exactly as its plain archive is; damage, cuts and what is not built in
// have their own messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string DAMAGED = "ZIBEX error : Damaged compressed data !\n";
const std::string TOO_MUCH_MEMORY =
    "ZIBEX error : Compressed with settings that need too much memory !\n";
const std::string ARCHIVE_CUT = "ZIBEX error : Unexpected end of archive !\n";
const std::string DATA_CUT = "4DAD error : Unexpected end of archive !\n";

std::string unsupported(const std::string& name) {
  return "ZIBEX error : Unsupported compression (" + name + ") !\n";
}

// What zibex made of an archive: both commands' output and status, and the tree.
struct Result {
  std::string listed;
  int listed_status;
  std::string extracted;
  int extracted_status;
  std::vector<std::string> tree;
};

// Lists and extracts the archive at path; with piped, both read it from standard input.
Result run_both(const std::string& path, bool piped = false) {
  std::string dir = make_temp_dir();
  std::string box = dir + "/box";
  fs::create_directories(box);
  std::string name = piped ? "-" : path;
  std::string input = piped ? path : "";
  RunResult listed = run_zibex({"d", name}, dir, input);
  RunResult extracted = run_zibex({"x", name}, box, input);
  Result result{listed.output, listed.status, extracted.output, extracted.status, tree(box)};
  fs::remove_all(dir);
  return result;
}

void expect_same(const Result& got, const Result& expected, const std::string& what) {
  EXPECT_EQ(got.listed, expected.listed) << what;
  EXPECT_EQ(got.listed_status, expected.listed_status) << what;
  EXPECT_EQ(got.extracted, expected.extracted) << what;
  EXPECT_EQ(got.extracted_status, expected.extracted_status) << what;
  EXPECT_EQ(got.tree, expected.tree) << what;
}

// Both commands stop with message alone, and nothing is extracted.
Result refused(const std::string& message) {
  return {banner() + message, 1, banner() + message, 1, {}};
}

// Runs a shell command with $P the plain archive and $C the compressed one to write.
std::string compress(const std::string& plain, const std::string& command,
                     const std::string& suffix) {
  std::string compressed = plain + suffix;
  shell("P=" + quote(plain) + " C=" + quote(compressed) + " && " + command);
  return compressed;
}

// A skippable frame, as zstd and lz4 may write before their frames, in printf's octal;
// and one of 300 kB, longer than any buffer of the stream's.
const std::string SKIPPABLE_FRAME = "printf '\\123\\052\\115\\030\\004\\000\\000\\000abcd'";
const std::string LONG_SKIPPABLE_FRAME =
    "python3 -c 'import struct, sys; "
    "sys.stdout.buffer.write(struct.pack(\"<II\", 0x184D2A5F, 300000) + b\"s\" * 300000)'";

struct Writer {
  const char* what;
  const char* compression;
  std::string command;
};

// The plain archive of a sample tree with a file large enough for several xz blocks,
// several bzip2 blocks of 100 kB, and a zstd long window.
std::string plain_archive(const std::string& dir) {
  make_sample_tree(dir + "/src");
  std::string big;
  for (int i = 0; big.size() < 600 * 1024; i++) big += "line " + std::to_string(i * 7919LL) + "\n";
  write_file(dir + "/src/top/big.txt", big);
  std::string plain = dir + "/a.tar";
  shell("tar --format=gnu -C " + quote(dir + "/src") + " -cf " + quote(plain) + " top readme.txt");
  return plain;
}

// Each writer's archive of plain_archive is listed and extracted as the plain archive is,
// which GNU tar's extraction is, or refused as unsupported where not built in.
void expect_read_as_plain(const std::vector<Writer>& writers) {
  std::string dir = make_temp_dir();
  std::string plain = plain_archive(dir);
  const Result expected = run_both(plain);
  ASSERT_EQ(expected.listed_status, 0);
  ASSERT_EQ(expected.extracted_status, 0);
  // The plain extraction is GNU tar's.
  fs::create_directories(dir + "/tar");
  shell("tar -C " + quote(dir + "/tar") + " -xf " + quote(plain));
  ASSERT_EQ(expected.tree, tree(dir + "/tar"));
  for (const Writer& w : writers) {
    std::string compressed = compress(plain, w.command, ".c");
    expect_same(run_both(compressed), expected, w.what);
  }
}

TEST(Compression, ArchivesOfTheRealToolsReadAsTheirPlainArchive) {
  expect_read_as_plain({
      {"gzip -6", "gzip", "gzip -6 -c \"$P\" > \"$C\""},
      {"pigz", "gzip", "pigz -p 2 -c \"$P\" > \"$C\""},
      {"gzip members concatenated", "gzip",
       "head -c 70000 \"$P\" | gzip -c > \"$C\" && tail -c +70001 \"$P\" | gzip -1 -c >> \"$C\""},
      {"gzip with zero padding", "gzip",
       "gzip -c \"$P\" > \"$C\" && head -c 1000 /dev/zero >> \"$C\""},
      {"bzip2", "bzip2", "bzip2 -c \"$P\" > \"$C\""},
      {"lbzip2, blocks of 100 kB", "bzip2", "lbzip2 -1 -n 2 -c \"$P\" > \"$C\""},
      {"bzip2 streams concatenated", "bzip2",
       "head -c 70000 \"$P\" | bzip2 -c > \"$C\" && tail -c +70001 \"$P\" | bzip2 -c >> \"$C\""},
      {"xz -T2, blocks of 64 KiB", "xz", "xz -T2 --block-size=65536 -c \"$P\" > \"$C\""},
      {"xz -9", "xz", "xz -9 -c \"$P\" > \"$C\""},
      {"xz streams concatenated with padding", "xz",
       "head -c 70000 \"$P\" | xz -c > \"$C\" && head -c 8 /dev/zero >> \"$C\" && "
       "tail -c +70001 \"$P\" | xz -c >> \"$C\""},
      {"zstd --long=31", "zstd", "zstd -q --long=31 -c \"$P\" > \"$C\""},
      {"zstd frames concatenated", "zstd",
       "head -c 70000 \"$P\" | zstd -q -c > \"$C\" && tail -c +70001 \"$P\" | zstd -q -c >> "
       "\"$C\""},
  });
}

// lz4, lzip, lzma-alone and compress, in every form their tools write.
TEST(Compression, ArchivesOfLz4LzipLzmaAndCompressReadAsTheirPlainArchive) {
  expect_read_as_plain({
      {"lz4", "lz4", "lz4 -q -c \"$P\" > \"$C\""},
      {"lz4 -l, the legacy format", "lz4", "lz4 -q -l -c \"$P\" > \"$C\""},
      {"lz4 frames concatenated, with a skippable frame between", "lz4",
       "head -c 70000 \"$P\" | lz4 -q -B4 -c > \"$C\" && " + SKIPPABLE_FRAME +
           " >> \"$C\" && tail -c +70001 \"$P\" | lz4 -q --content-size -c >> \"$C\""},
      {"lz4 legacy streams concatenated, then a frame, then zeros", "lz4",
       "head -c 70000 \"$P\" | lz4 -q -l -c > \"$C\" && head -c 200000 \"$P\" | tail -c +70001 | "
       "lz4 -q -l -c >> \"$C\" && tail -c +200001 \"$P\" | lz4 -q -c >> \"$C\" && "
       "head -c 100 /dev/zero >> \"$C\""},
      {"lz4 starting with a skippable frame", "lz4",
       SKIPPABLE_FRAME + " > \"$C\" && lz4 -q -c \"$P\" >> \"$C\""},
      {"lz4 after skippable frames, one of 300 kB", "lz4",
       LONG_SKIPPABLE_FRAME + " > \"$C\" && " + SKIPPABLE_FRAME +
           " >> \"$C\" && lz4 -q -c \"$P\" >> \"$C\""},
      {"zstd starting with a skippable frame", "zstd",
       SKIPPABLE_FRAME + " > \"$C\" && zstd -q -c \"$P\" >> \"$C\""},
      {"lzip", "lzip", "lzip -c \"$P\" > \"$C\""},
      {"lzip members of 100 kB", "lzip", "lzip -b 100k -c \"$P\" > \"$C\""},
      {"lzip files concatenated with padding", "lzip",
       "head -c 70000 \"$P\" | lzip -c > \"$C\" && head -c 5000 /dev/zero >> \"$C\" && "
       "tail -c +70001 \"$P\" | lzip -0 -c >> \"$C\""},
      {"lzma-alone (xz --format=lzma)", "lzma", "xz --format=lzma -c \"$P\" > \"$C\""},
      {"lzma-alone, size in the header", "lzma",
       "python3 -c 'import lzma, struct, sys; d = open(sys.argv[1], \"rb\").read(); "
       "c = bytearray(lzma.compress(d, format=lzma.FORMAT_ALONE)); "
       "c[5:13] = struct.pack(\"<Q\", len(d)); sys.stdout.buffer.write(c)' \"$P\" > \"$C\""},
      {"compress", "compress", "compress -c \"$P\" > \"$C\""},
      {"compress -b 12: the table fills and is cleared", "compress",
       "compress -b 12 -c \"$P\" > \"$C\""},
      {"compress -b 10", "compress", "compress -b 10 -c \"$P\" > \"$C\""},
  });
}

// One large file: a cut or damage inside the stream falls inside its data.
struct DamageFixture {
  std::string plain;
  std::string big;
  Result cut;
  Result damaged_at_end;
  Result cut_at_end;
};

DamageFixture damage_fixture() {
  std::string dir = make_temp_dir();
  DamageFixture f;
  for (int i = 0; f.big.size() < 400 * 1024; i++)
    f.big += std::to_string(i * 104729LL % 99991) + " ";
  f.plain = dir + "/a.tar";
  // Decoders may hold back their last block until its check: zeros after the end marker
  // (as tar tools pad archives to whole records) keep the entry's data out of it.
  write_file(f.plain, entry({"big.txt", (long long)f.big.size()}, f.big) + end_of_archive() +
                          std::string(256 * 1024, '\0'));
  f.cut = {banner() + "big.txt\n" + ARCHIVE_CUT,
           1,
           banner() + "big.txt: Extracting file ..." + DATA_CUT,
           1,
           {}};
  // Damage found in the checks at the stream's end, after the end marker: the entries
  // are read, then the run fails.
  f.damaged_at_end = {banner() + "big.txt\n" + DAMAGED,
                      1,
                      banner() + "big.txt: Extracting file ...  Ok.\n" + DAMAGED,
                      1,
                      {"big.txt f=" + f.big}};
  // Cut after the end marker, before the stream's own end (its trailer, index or
  // checksum): the entries are read, then the check that could not be made fails the run.
  f.cut_at_end = {banner() + "big.txt\n" + ARCHIVE_CUT,
                  1,
                  banner() + "big.txt: Extracting file ...  Ok.\n" + ARCHIVE_CUT,
                  1,
                  {"big.txt f=" + f.big}};
  return f;
}

// What command wrote, less its last count bytes.
std::string last_cut(const std::string& command, int count) {
  return command + " && truncate -s -" + std::to_string(count) + " \"$C\"";
}

// A byte flipped at offset of what command wrote (from the end when negative).
std::string flipped(const std::string& command, int offset) {
  return command +
         " && python3 -c 'import sys; d = bytearray(open(sys.argv[1], \"rb\").read()); "
         "d[" +
         std::to_string(offset) + "] ^= 0x55; open(sys.argv[1], \"wb\").write(d)' \"$C\"";
}

const std::string HALVED =
    " && head -c $(($(stat -c %s \"$C\") / 2)) \"$C\" > \"$C.h\" && "
    "mv \"$C.h\" \"$C\"";

struct DamageCase {
  const char* what;
  const char* compression;
  std::string command;
  Result expected;
};

void expect_damage(const DamageFixture& f, const std::vector<DamageCase>& cases) {
  for (const DamageCase& c : cases) {
    std::string compressed = compress(f.plain, c.command, ".c");
    Result got = run_both(compressed);
    // A cut keeps what was decoded before it: the start of the file.
    if (c.expected.extracted == f.cut.extracted && got.tree.size() == 1) {
      std::string kept = got.tree[0].substr(std::string("big.txt f=").size());
      EXPECT_EQ(kept, f.big.substr(0, kept.size())) << c.what;
      got.tree.clear();
    }
    expect_same(got, c.expected, c.what);
  }
}

TEST(Compression, DamagedCutAndUnsupportedStreams) {
  const DamageFixture f = damage_fixture();
  const Result& cut = f.cut;
  const Result& damaged_at_end = f.damaged_at_end;
  expect_damage(
      f,
      {
          {"gzip cut in half", "gzip", "gzip -c \"$P\" > \"$C\"" + HALVED, cut},
          {"bzip2 cut in half", "bzip2", "bzip2 -1 -c \"$P\" > \"$C\"" + HALVED, cut},
          {"xz cut in half", "xz", "xz -c \"$P\" > \"$C\"" + HALVED, cut},
          {"zstd cut in half", "zstd", "zstd -q -c \"$P\" > \"$C\"" + HALVED, cut},
          {"gzip cut in its size", "gzip", last_cut("gzip -c \"$P\" > \"$C\"", 3), f.cut_at_end},
          {"gzip cut before its CRC", "gzip", last_cut("gzip -c \"$P\" > \"$C\"", 8), f.cut_at_end},
          {"bzip2 cut in its stream CRC", "bzip2", last_cut("bzip2 -1 -c \"$P\" > \"$C\"", 2),
           f.cut_at_end},
          {"xz cut in its footer", "xz", last_cut("xz -c \"$P\" > \"$C\"", 6), f.cut_at_end},
          {"xz cut before its index", "xz", last_cut("xz -c \"$P\" > \"$C\"", 30), f.cut_at_end},
          {"zstd cut in its checksum", "zstd", last_cut("zstd -q --check -c \"$P\" > \"$C\"", 2),
           f.cut_at_end},
          {"gzip CRC wrong", "gzip", flipped("gzip -c \"$P\" > \"$C\"", -6), damaged_at_end},
          {"xz footer wrong", "xz", flipped("xz -c \"$P\" > \"$C\"", -2), damaged_at_end},
          {"zstd checksum wrong", "zstd", flipped("zstd -q --check -c \"$P\" > \"$C\"", -1),
           damaged_at_end},
          {"gzip followed by other bytes", "gzip", "gzip -c \"$P\" > \"$C\" && echo junk >> \"$C\"",
           damaged_at_end},
          {"lzop", "lzop",
           "printf '\\211LZO\\000\\015\\012\\032\\012' > \"$C\" && cat \"$P\" >> \"$C\"",
           refused(unsupported("lzop"))},
          {"lrzip", "lrzip", "printf 'LRZI\\000\\006' > \"$C\" && cat \"$P\" >> \"$C\"",
           refused(unsupported("lrzip"))},
      });
}

TEST(Compression, DamagedAndCutLz4LzipLzmaAndCompress) {
  const DamageFixture f = damage_fixture();
  const Result& cut = f.cut;
  const Result& damaged_at_end = f.damaged_at_end;
  expect_damage(
      f,
      {
          {"lz4 cut in half", "lz4", "lz4 -q -B4 -c \"$P\" > \"$C\"" + HALVED, cut},
          // Blocks of 8 MiB: the one block, cut, gives nothing, as a plain archive cut at 0.
          {"lz4 -l cut in half", "lz4", "lz4 -q -l -c \"$P\" > \"$C\"" + HALVED,
           refused(ARCHIVE_CUT)},
          {"lzip cut in half", "lzip", "lzip -c \"$P\" > \"$C\"" + HALVED, cut},
          {"lzma-alone cut in half", "lzma", "xz --format=lzma -c \"$P\" > \"$C\"" + HALVED, cut},
          // No end marker: the decoded bytes end inside the file's data.
          {"compress cut in half", "compress", "compress -c \"$P\" > \"$C\"" + HALVED, cut},
          {"lz4 checksum wrong", "lz4", flipped("lz4 -q -c \"$P\" > \"$C\"", -1), damaged_at_end},
          {"lzip CRC wrong", "lzip", flipped("lzip -c \"$P\" > \"$C\"", -20), damaged_at_end},
          // lz4 -l and compress carry no check: damage shows where the structure breaks.
          {"lz4 -l block size wrong", "lz4", flipped("lz4 -q -l -c \"$P\" > \"$C\"", 7),
           refused(DAMAGED)},
          {"compress first code not a byte", "compress", flipped("compress -c \"$P\" > \"$C\"", 4),
           refused(DAMAGED)},
          {"compress widest code of 17 bits", "compress",
           "compress -c \"$P\" > \"$C\" && printf '\\037\\235\\221' | dd of=\"$C\" conv=notrunc "
           "status=none",
           refused(DAMAGED)},
          {"lz4 followed by other bytes", "lz4", "lz4 -q -c \"$P\" > \"$C\" && echo junk >> \"$C\"",
           damaged_at_end},
          {"lz4 -l followed by zeros and other bytes", "lz4",
           "lz4 -q -l -c \"$P\" > \"$C\" && head -c 10 /dev/zero >> \"$C\" && printf ab >> \"$C\"",
           damaged_at_end},
          {"lzip followed by other bytes", "lzip",
           "lzip -c \"$P\" > \"$C\" && head -c 30 /dev/zero >> \"$C\" && echo junk >> \"$C\"",
           damaged_at_end},
      });
}

// A byte flipped inside the compressed data: where it shows depends on the decoder, but
// the run ends with the damage, whichever message the garbled bytes bring first.
TEST(Compression, CorruptByteStopsTheRun) {
  std::string dir = make_temp_dir();
  std::string plain = plain_archive(dir);
  const Writer writers[] = {
      {"gzip", "gzip", "gzip -c \"$P\" > \"$C\""},
      {"bzip2", "bzip2", "bzip2 -c \"$P\" > \"$C\""},
      {"xz", "xz", "xz -c \"$P\" > \"$C\""},
      {"zstd", "zstd", "zstd -q -c \"$P\" > \"$C\""},
      {"lz4", "lz4", "lz4 -q -c \"$P\" > \"$C\""},
      {"lzip", "lzip", "lzip -c \"$P\" > \"$C\""},
      {"lzma-alone", "lzma", "xz --format=lzma -c \"$P\" > \"$C\""},
  };
  for (const Writer& w : writers) {
    std::string compressed = compress(plain, w.command, ".c");
    std::string bytes = read_file(compressed);
    bytes[bytes.size() / 2] ^= 0x55;
    write_file(compressed, bytes);
    Result got = run_both(compressed);
    EXPECT_EQ(got.listed_status, 1) << w.what;
    EXPECT_EQ(got.extracted_status, 1) << w.what;
    for (const std::string& output : {got.listed, got.extracted})
      EXPECT_TRUE(output.size() >= DAMAGED.size() &&
                  output.compare(output.size() - DAMAGED.size(), DAMAGED.size(), DAMAGED) == 0)
          << w.what << ":\n"
          << output;
  }
}

// Where damage stops the run may not depend on how the bytes arrive: read from the file,
// or through a pipe fed a block at a time or in larger pieces.
TEST(Compression, DamageStopsAtTheSamePlaceHoweverTheBytesArrive) {
  std::string dir = make_temp_dir();
  std::string plain;
  for (int i = 0; i < 300; i++) {
    std::string text;
    for (unsigned n = unsigned(i) * 2654435761u; text.size() < 1200; n = n * 1103515245u + 12345)
      text += std::to_string(n % 100000) + " ";
    plain += entry({"f" + std::to_string(i) + ".txt", (long long)text.size()}, text);
  }
  write_file(dir + "/a.tar", plain + end_of_archive());
  const std::string feed =
      "python3 -c 'import sys, time\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "piece = int(sys.argv[2])\n"
      "for i in range(0, len(data), piece):\n"
      "    sys.stdout.buffer.write(data[i:i + piece])\n"
      "    sys.stdout.buffer.flush()\n"
      "    time.sleep(0.0005)' ";
  // bzip2 in blocks of 100 kB, which are decoded a block a worker.
  for (const char* command : {"gzip -n -c \"$P\" > \"$C\"", "bzip2 -1 -c \"$P\" > \"$C\""}) {
    std::string packed = read_file(compress(dir + "/a.tar", command, ".c"));
    for (int eighths = 5; eighths <= 7; eighths++) {
      std::string damaged = packed;
      damaged[damaged.size() * size_t(eighths) / 8] ^= 0x55;
      write_file(dir + "/d.tar.c", damaged);
      RunResult whole = run_zibex({"d", "d.tar.c"}, dir);
      EXPECT_EQ(whole.status, 1) << command << eighths;
      for (const char* piece : {"512", "65536"}) {
        RunResult fed =
            run_zibex_fed({"d", "-"}, dir, feed + quote(dir + "/d.tar.c") + " " + piece);
        EXPECT_EQ(fed.output, whole.output) << command << eighths << "/8, pieces of " << piece;
        EXPECT_EQ(fed.status, whole.status) << command << eighths << "/8, pieces of " << piece;
      }
    }
  }
}

TEST(Compression, DecoderMemoryIsBounded) {
  std::string dir = make_temp_dir();
  // A zstd frame asking for a 4 GiB window (window descriptor 0xB0: 2^32 bytes).
  std::string zstd_frame = std::string("\x28\xb5\x2f\xfd\x00\xb0\x01\x00\x00", 9);
  // An xz stream whose LZMA2 dictionary is 4 GiB: a small stream with its block header's
  // dictionary byte raised, and that header's CRC32 made to hold again.
  std::string xz_stream = shell_output(
      "python3 -c 'import lzma, struct, sys, zlib\n"
      "d = bytearray(lzma.compress(b\"x\" * 1000, format=lzma.FORMAT_XZ))\n"
      "size = (d[12] + 1) * 4\n"
      "d[d.index(b\"\\x21\\x01\", 14) + 2] = 40\n"
      "d[12 + size - 4:12 + size] = struct.pack(\"<I\", zlib.crc32(bytes(d[12:12 + size - 4])))\n"
      "sys.stdout.buffer.write(bytes(d))'");
  const std::pair<const char*, std::string> cases[] = {{"zstd", zstd_frame}, {"xz", xz_stream}};
  for (const auto& [compression, bytes] : cases) {
    write_file(dir + "/a.tar.c", bytes);
    expect_same(run_both(dir + "/a.tar.c"), refused(TOO_MUCH_MEMORY), compression);
  }
}

// Detection goes by content: a plain archive stays plain whatever its first name.
TEST(Compression, PlainArchivesWhoseFirstBytesLookCompressed) {
  std::string dir = make_temp_dir();
  for (const char* name : {"BZh9.txt", "LZIP-notes", "LRZI-notes",
                           "\x1f\x8b"
                           "gz.txt"}) {
    write_file(dir + "/a.tar", entry({name, 2}, "hi") + end_of_archive());
    // Windows reads 0x8B in its code page (1252 in the tests): the letter ‹, no control.
    std::string shown = name[0] != '\x1f' ? name : windows_program() ? "?\x8bgz.txt" : "??gz.txt";
    Result got = run_both(dir + "/a.tar");
    EXPECT_EQ(got.listed, banner() + shown + "\n") << shown;
    EXPECT_EQ(got.listed_status, 0) << shown;
  }
}

// "-" is standard input, a pipe, compressed or not; a file named "-" is "./-".
TEST(Compression, StandardInput) {
  std::string dir = make_temp_dir();
  std::string plain = plain_archive(dir);
  const Result expected = run_both(plain);
  expect_same(run_both(plain, true), expected, "plain archive through a pipe");
  expect_same(run_both(compress(plain, "gzip -c \"$P\" > \"$C\"", ".gz"), true), expected,
              "gzip through a pipe");
  expect_same(
      run_both(
          compress(plain, LONG_SKIPPABLE_FRAME + " > \"$C\" && lz4 -q -c \"$P\" >> \"$C\"", ".lz4"),
          true),
      expected, "lz4 after a skippable frame of 300 kB through a pipe");
  std::string cut = dir + "/cut.tar";
  std::string bytes = read_file(plain);
  write_file(cut, bytes.substr(0, bytes.size() / 2));  // inside the large file's data
  Result got = run_both(cut, true);
  EXPECT_EQ(got.listed_status, 1);
  EXPECT_EQ(got.listed.substr(got.listed.size() - ARCHIVE_CUT.size()), ARCHIVE_CUT);
  fs::copy_file(plain, dir + "/-");
  RunResult listed = run_zibex({"d", windows_program() ? ".\\-" : "./-"}, dir);
  EXPECT_EQ(listed.output, expected.listed);
  EXPECT_EQ(listed.status, 0);
}

}  // namespace
