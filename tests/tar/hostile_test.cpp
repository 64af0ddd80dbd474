// Hostile inputs: files that are no archive, archives cut short, bad sizes, names and
// checksums, unsafe names from every name field, malformed extended headers and long runs
// of extension entries. Each archive is listed and extracted, as it is and gzipped; output
// and exit status are exact, and extraction leaves nothing beside its own directory. A
// hang fails on CTest's per-test timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string NOT_AN_ARCHIVE = "ZIBEX error : Damaged header block or not a tar archive !\n";
const std::string BAD_SIZE = "ZIBEX error : Invalid entry size !\n";
const std::string BAD_EXTENDED_HEADER = "ZIBEX error : Damaged extended header !\n";
const std::string NAME_TOO_LONG = "ZIBEX error : Entry name too long !\n";
const std::string ARCHIVE_CUT = "ZIBEX error : Unexpected end of archive !\n";
const std::string DATA_CUT = "4DAD error : Unexpected end of archive !\n";
const std::string UNSAFE = "*** Unsafe path name, entry skipped !\n";

struct Outcome {
  std::string output;  // after the banner
  int status;
};

struct HostileCase {
  std::string fixture;  // named after the fault it shows
  std::string archive;
  Outcome listed;
  Outcome extracted;
  std::vector<std::string> tree;  // tree() of the extraction directory
};

std::string file_line(const std::string& name) { return name + ": Extracting file ...  Ok.\n"; }

// Lists the archive in parent, then extracts it from parent/box, where nothing else is:
// whatever escapes the extraction directory lands beside the archive and is seen there.
void check_in(const std::string& parent, const HostileCase& c) {
  const std::string box = parent + "/box";
  fs::create_directory(box);
  write_file(parent + "/a.tar", c.archive);
  RunResult listed = run_zibex({"d", "a.tar"}, parent);
  EXPECT_EQ(listed.output, banner() + c.listed.output) << c.fixture;
  EXPECT_EQ(listed.status, c.listed.status) << c.fixture;
  RunResult extracted = run_zibex({"x", "../a.tar"}, box);
  EXPECT_EQ(extracted.output, banner() + c.extracted.output) << c.fixture;
  EXPECT_EQ(extracted.status, c.extracted.status) << c.fixture;
  EXPECT_EQ(tree(box), c.tree) << c.fixture;
  std::vector<std::string> beside;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"a.tar", "box"})) << c.fixture;
  // Compared without printing: some archives are megabytes long.
  EXPECT_TRUE(read_file(parent + "/a.tar") == c.archive) << c.fixture << ": archive changed";
  fs::remove_all(parent);
}

std::string gzipped(const std::string& bytes) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", bytes);
  return shell_output("gzip -n -c " + quote(dir + "/a.tar"));
}

// Each archive is checked as it is, and compressed: the decoded bytes must give the same.
void check(const HostileCase& c) {
  check_in(make_temp_dir(), c);
  HostileCase compressed = c;
  compressed.fixture += " (gzip)";
  compressed.archive = gzipped(c.archive);
  check_in(make_temp_dir(), compressed);
}

// Both commands stop with message before any entry.
HostileCase refused(const std::string& fixture, const std::string& archive,
                    const std::string& message) {
  return {fixture, archive, {message, 1}, {message, 1}, {}};
}

// A good file a.txt, then `rest`, which stops both commands with message.
HostileCase stops_after_a(const std::string& fixture, const std::string& rest,
                          const std::string& message) {
  return {fixture,
          entry({"a.txt", 3}, "abc") + rest,
          {"a.txt\n" + message, 1},
          {file_line("a.txt") + message, 1},
          {"a.txt f=abc"}};
}

// An archive of one file, shown as `shown`, listed and extracted whole.
HostileCase one_file(const std::string& fixture, const std::string& archive,
                     const std::string& shown, const std::vector<std::string>& tree) {
  return {fixture, archive, {shown + "\n", 0}, {file_line(shown), 0}, tree};
}

// An entry shown as `shown` that extraction skips as unsafe, then ok.txt, extracted.
HostileCase skipped(const std::string& fixture, const std::string& unsafe_entry,
                    const std::string& shown) {
  return {fixture,
          unsafe_entry + entry({"ok.txt", 2}, "ok") + end_of_archive(),
          {shown + "\nok.txt\n", 0},
          {shown + ": " + UNSAFE + file_line("ok.txt"), 1},
          {"ok.txt f=ok"}};
}

std::string python_bytes(const std::string& script) {
  return shell_output("python3 -c " + quote(script));
}

std::string long_name_entry(const std::string& name) {
  return entry({"././@LongLink", static_cast<long long>(name.size() + 1), 'L'}, name + '\0');
}

std::string pax_entry(const std::string& records) {
  return entry({"PaxHeaders/x", static_cast<long long>(records.size()), 'x'}, records);
}

// The checksum as old tools wrote it: the bytes summed as signed chars.
std::string with_signed_checksum(std::string block) {
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  int sum = 0;
  for (char c : block) sum += static_cast<signed char>(c);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy(field, field + 7, block.begin() + 148);
  return block;
}

TEST(Hostile, FilesThatAreNoArchive) {
  std::mt19937 random(6);
  std::string noise(4096, '\0');
  for (char& c : noise) c = char(random());
  noise[0] = 'R';  // a first NUL would read as the end of an empty archive
  std::string text;
  for (int i = 0; i < 40; i++) text += "This is a text file, not an archive.\n";
  // Whole blocks, so that the header check and not the file's size refuses them.
  const std::string gzip = python_bytes(
      "import gzip, random, sys; random.seed(6); "
      "sys.stdout.buffer.write(gzip.compress(random.randbytes(2000), mtime=0))");
  const std::string zip = python_bytes(
      "import io, sys, zipfile; out = io.BytesIO(); z = zipfile.ZipFile(out, 'w'); "
      "z.writestr('a.txt', 'member\\n' * 200); z.close(); sys.stdout.buffer.write(out.getvalue())");
  ASSERT_GT(gzip.size(), 512u);
  ASSERT_GT(zip.size(), 512u);
  // zstd's and lz4's skippable frames hold no compressed data: what follows them decides.
  auto skippable_frame = [](const std::string& content) {
    uint32_t size = uint32_t(content.size());
    return std::string("\x5a\x2a\x4d\x18", 4) + char(size) + char(size >> 8) + char(size >> 16) +
           char(size >> 24) + content;
  };
  const HostileCase cases[] = {
      // Compressed and other archive formats mistaken for tar.
      refused("gzip", gzip, NOT_AN_ARCHIVE),
      refused("zip", zip, NOT_AN_ARCHIVE),
      refused("skippable-frames-only",
              skippable_frame(std::string(300, 'a')) + skippable_frame(std::string(900, 'b')),
              NOT_AN_ARCHIVE),
      refused("skippable-frame-then-noise", skippable_frame("x") + noise, NOT_AN_ARCHIVE),
      refused("skippable-frame-cut", skippable_frame(noise).substr(0, 1000), NOT_AN_ARCHIVE),
      // No archive at all.
      refused("random-bytes", noise, NOT_AN_ARCHIVE),
      refused("text-file", text, NOT_AN_ARCHIVE),
      // Shorter than a block: empty is an archive of no entries, 1 to 511 bytes is none.
      {"empty-file", "", {"", 0}, {"", 0}, {}},
      refused("one-byte-file", "x", NOT_AN_ARCHIVE),
  };
  for (const HostileCase& c : cases) check(c);
}

TEST(Hostile, ArchivesCutShort) {
  std::string data(700, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
  const std::string whole =
      entry({"a.txt", 3}, "abc") + entry({"b.txt", 700}, data) + end_of_archive();
  const size_t b_header = 1024, b_data = 1536;
  const Outcome b_cut = {file_line("a.txt") + "b.txt: Extracting file ..." + DATA_CUT, 1};
  const std::string long_name = long_name_entry("dir/a-long-name.txt");
  const std::string pax = pax_entry(pax_record("path", "dir/a-pax-name.txt"));
  const std::string huge_pax = header_block({"PaxHeaders/x", 0, 'x', "77777777777"});
  const HostileCase cases[] = {
      // A partial block after whole ones ends the archive quietly.
      {"cut-inside-header",
       whole.substr(0, b_header + 100),
       {"a.txt\n", 0},
       {file_line("a.txt"), 0},
       {"a.txt f=abc"}},
      // Moving past data the file does not hold is a cut, listing or extracting.
      {"cut-after-header",
       whole.substr(0, b_data),
       {"a.txt\nb.txt\n" + ARCHIVE_CUT, 1},
       b_cut,
       {"a.txt f=abc", "b.txt f="}},
      {"cut-inside-data",
       whole.substr(0, b_data + 600),
       {"a.txt\nb.txt\n" + ARCHIVE_CUT, 1},
       b_cut,
       {"a.txt f=abc", "b.txt f=" + data.substr(0, 600)}},
      // Long names and extended headers describe the entry after them, which must come.
      refused("cut-inside-long-name", long_name.substr(0, 512 + 10), ARCHIVE_CUT),
      refused("cut-inside-pax-records", pax.substr(0, 512 + 10), ARCHIVE_CUT),
      refused("long-name-then-end-of-file", long_name, ARCHIVE_CUT),
      refused("long-name-then-end-marker", long_name + end_of_archive(), ARCHIVE_CUT),
      refused("pax-header-then-end-marker", pax + end_of_archive(), ARCHIVE_CUT),
      refused("long-link-name-then-end-marker",
              entry({"././@LongLink", 7, 'K'}, "target") + end_of_archive(), ARCHIVE_CUT),
      // A record claiming far more than the file holds, in whole blocks: read byte by
      // byte, the rest of its claim took minutes. It stops where the file ends.
      refused("pax-key-longer-than-file", huge_pax + "8000000000 " + std::string(501, 'k'),
              ARCHIVE_CUT),
      refused("pax-size-longer-than-file", huge_pax + "8000000000 size=" + std::string(496, '1'),
              ARCHIVE_CUT),
      refused("pax-value-longer-than-file",
              huge_pax + "8000000000 comment=" + std::string(493, 'v'), ARCHIVE_CUT),
      {"cut-inside-data-passed-over",
       entry({"a.txt", 3}, "abc") + header_block({"vol", 700, 'V'}) + data.substr(0, 600),
       {"a.txt\nvol\n" + ARCHIVE_CUT, 1},
       {file_line("a.txt") + "vol: *** File type not supported !\n" + DATA_CUT, 1},
       {"a.txt f=abc"}},
      // A sparse file is written as far as its data goes, as any file; its map must come
      // whole before anything is.
      {"cut-inside-sparse-data",
       entry({"a.txt", 3}, "abc") +
           gnu_sparse_entry("sp", 5000, {{1000, data}}).substr(0, 512 + 600),
       {"a.txt\nsp\n" + ARCHIVE_CUT, 1},
       {file_line("a.txt") + "sp: Extracting file ..." + DATA_CUT, 1},
       {"a.txt f=abc", "sp f=" + std::string(1000, '\0') + data.substr(0, 600)}},
      // Data stored past a 1.0 file's regions is passed over: a cut there comes after the
      // file is whole.
      {"cut-inside-data-past-sparse-regions",
       entry({"a.txt", 3}, "abc") +
           pax_sparse_entry("1.0", "sp", 2000, {{1000, data}}, std::string(1000, 'x'))
               .substr(0, 2048 + 512 + 700 + 300),
       {"a.txt\nsp\n" + ARCHIVE_CUT, 1},
       {file_line("a.txt") + "sp: Extracting file ..." + DATA_CUT, 1},
       {"a.txt f=abc", "sp f=" + std::string(1000, '\0') + data + std::string(300, '\0')}},
      refused("cut-inside-sparse-map-blocks",
              gnu_sparse_header("sp", 0, "0",
                                std::vector<std::pair<std::string, std::string>>(30, {"0", "0"}))
                  .substr(0, 1024),
              ARCHIVE_CUT),
      refused("cut-inside-sparse-map-in-data",
              pax_sparse_entry("1.0", "sp", 100000, {{0, "a"}, {50000, "b"}}).substr(0, 1536 + 5),
              ARCHIVE_CUT),
      // Whole entries, with or without the end marker, end the archive quietly.
      {"cut-on-entry-boundary",
       whole.substr(0, b_data + 1024),
       {"a.txt\nb.txt\n", 0},
       {file_line("a.txt") + file_line("b.txt"), 0},
       {"a.txt f=abc", "b.txt f=" + data}},
      refused("global-header-claiming-8-GiB",
              header_block({"pax_global_header", 0, 'g', "100000000000"}) + std::string(1024, '\0'),
              ARCHIVE_CUT),
      // A global header describes no one entry: alone it is an empty archive.
      {"global-header-then-end-marker",
       entry({"pax_global_header", 19, 'g'}, pax_record("comment", "abcdefg")) + end_of_archive(),
       {"", 0},
       {"", 0},
       {}},
  };
  for (const HostileCase& c : cases) check(c);
}

TEST(Hostile, SizesOutOfRange) {
  auto sized = [](const std::string& field) { return header_block({"big", 0, '0', field}); };
  const std::string end = end_of_archive();
  const std::string little(100, 'd');
  const std::string base256_largest("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12);
  const Outcome big_cut = {file_line("a.txt") + "big: Extracting file ..." + DATA_CUT, 1};
  const std::vector<std::string> big_tree = {"a.txt f=abc", "big f=" + little};
  const HostileCase cases[] = {
      stops_after_a("negative-size", sized("-1") + end, BAD_SIZE),
      // -512 would move the position back onto the header just read, without end.
      stops_after_a("size-minus-512", sized("-0000001000") + end, BAD_SIZE),
      stops_after_a("size-not-a-number", sized("nonsense") + end, BAD_SIZE),
      stops_after_a("base256-negative", sized(std::string(12, '\xff')) + end, BAD_SIZE),
      stops_after_a("base256-two-to-the-63", sized(std::string("\x80\0\0\0\x80", 5)) + end,
                    BAD_SIZE),
      // Valid sizes far beyond the file: listing moves past the end, extraction runs out.
      {"eleven-sevens-little-data",
       entry({"a.txt", 3}, "abc") + sized("77777777777") + little,
       {"a.txt\nbig\n" + ARCHIVE_CUT, 1},
       big_cut,
       big_tree},
      {"base256-largest",
       entry({"a.txt", 3}, "abc") + sized(base256_largest) + little,
       {"a.txt\nbig\n" + ARCHIVE_CUT, 1},
       big_cut,
       big_tree},
  };
  for (const HostileCase& c : cases) check(c);
}

TEST(Hostile, NamesWithoutNulAndChecksums) {
  const std::string name(100, 'n'), prefix(155, 'p');
  const std::string data_and_end = "hi" + std::string(510, '\0') + end_of_archive();
  std::string wrong = header_block({"b.txt", 2});
  wrong[148] = wrong[148] == '1' ? '2' : '1';
  std::string spaces = header_block({"b.txt", 2});
  spaces.replace(148, 8, 8, ' ');
  const std::string latin1 = "caf\xe9.txt";  // a high byte: signed and unsigned sums differ
  const HostileCase cases[] = {
      one_file("name-without-nul", entry({name, 2}, "hi") + end_of_archive(), name,
               {name + " f=hi"}),
      one_file("prefix-and-name-without-nul",
               entry({name, 2, '0', "", prefix}, "hi") + end_of_archive(), prefix + "\\" + name,
               {prefix + "/", prefix + "/" + name + " f=hi"}),
      stops_after_a("checksum-wrong", wrong + data_and_end, NOT_AN_ARCHIVE),
      stops_after_a("checksum-all-spaces", spaces + data_and_end, NOT_AN_ARCHIVE),
      // Only a block of zeros ends the archive: one damaged byte hides nothing after it.
      stops_after_a("nul-first-byte-no-checksum",
                    std::string(1, '\0') + wrong.substr(1) + data_and_end, NOT_AN_ARCHIVE),
      stops_after_a("empty-name-valid-checksum", header_block({"", 2}) + data_and_end,
                    NOT_AN_ARCHIVE),
      // GNU tar takes an empty header name from the extension before it.
      one_file("empty-name-after-pax-path",
               pax_entry(pax_record("path", "from-pax.txt")) + header_block({"", 2}) + data_and_end,
               "from-pax.txt", {"from-pax.txt f=hi"}),
      one_file("empty-name-after-long-name",
               long_name_entry("from-long-name.txt") + header_block({"", 2}) + data_and_end,
               "from-long-name.txt", {"from-long-name.txt f=hi"}),
      // Windows reads the name in its code page (1252 in the tests), and makes "café.txt".
      one_file("checksum-signed", with_signed_checksum(header_block({latin1, 2})) + data_and_end,
               latin1, {(windows_program() ? "café.txt" : latin1) + " f=hi"}),
  };
  for (const HostileCase& c : cases) check(c);
}

// An entry named `name` through one of the name fields, with data "evil".
enum NameField { NAME, PREFIX, GNU_LONG_NAME, PAX_PATH };
std::string named_entry(NameField field, const std::string& name) {
  switch (field) {
    case NAME:
      return entry({name, 4}, "evil");
    case PREFIX: {  // the last component stays in the name field
      size_t cut = name.find_last_of("/\\");
      return entry({name.substr(cut + 1), 4, '0', "", name.substr(0, cut)}, "evil");
    }
    case GNU_LONG_NAME:
      return long_name_entry(name) + entry({"placeholder", 4}, "evil");
    case PAX_PATH:
      return pax_entry(pax_record("path", name)) + entry({"placeholder", 4}, "evil");
  }
  return "";
}

std::string with_backslashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

TEST(Hostile, UnsafeNamesFromEveryField) {
  const char* const field_names[] = {"name", "prefix", "gnu-long-name", "pax-path"};
  for (NameField field : {NAME, PREFIX, GNU_LONG_NAME, PAX_PATH}) {
    for (char separator : {'/', '\\'}) {
      for (bool rooted : {false, true}) {
        // Both kinds aim at the directory beside the extraction directory, where the
        // check looks: "../evil" from inside it, or the same place by its absolute path.
        std::string parent = make_temp_dir();
        std::string name = rooted ? parent + "/evil" : "../evil";
        if (separator == '\\') name = with_backslashes(name);
        std::string fixture =
            std::string(field_names[field]) + (rooted ? "-rooted-" : "-dotdot-") + separator;
        check_in(parent, skipped(fixture, named_entry(field, name), with_backslashes(name)));
      }
    }
  }
}

TEST(Hostile, UnsafeNamesOfOtherKinds) {
  const HostileCase cases[] = {
      skipped("dotdot-inside-name", named_entry(NAME, "a/../../evil"), "a\\..\\..\\evil"),
      skipped("drive-in-pax-path", named_entry(PAX_PATH, "C:evil"), "C:evil"),
      skipped("control-character-in-long-name", named_entry(GNU_LONG_NAME, "a\x1b[2Jb"), "a?[2Jb"),
  };
  for (const HostileCase& c : cases) check(c);
}

TEST(Hostile, MalformedPaxRecords) {
  const std::string after = entry({"f.txt", 2}, "hi") + end_of_archive();
  const std::pair<const char*, std::string> records[] = {
      {"length-zero", "0 path=x\n"},
      {"length-past-data", "99 path=x\n"},
      {"record-longer-than-data", "12 path=xyz"},
      {"length-overflows", "99999999999999999999 path=x\n"},
      {"length-not-a-number", "1x path=x\n"},
      {"length-missing", " path=x\n"},
      {"no-equals-sign", "11 pathxyz\n"},
      {"no-line-feed", "12 path=xyz!"},
      {"size-empty", pax_record("size", "")},
      {"size-negative", pax_record("size", "-1")},
      {"size-not-a-number", pax_record("size", "12a")},
      {"size-past-2-to-the-63", pax_record("size", "9223372036854775808")},
  };
  for (const auto& [fixture, record] : records)
    check(refused(std::string("pax-") + fixture, pax_entry(record) + after, BAD_EXTENDED_HEADER));
  // Writers may pad the records with NULs; anything else after them is damage.
  check(one_file("pax-records-padded-with-nul",
                 pax_entry(pax_record("path", "p.txt") + std::string(20, '\0')) + after, "p.txt",
                 {"p.txt f=hi"}));
  check(refused("pax-nul-padding-then-text",
                pax_entry(pax_record("path", "p.txt") + std::string(20, '\0') + "x") + after,
                BAD_EXTENDED_HEADER));
  // A path that starts with NUL is empty, not the end of the archive: nothing is hidden.
  check(one_file("pax-path-starting-with-nul",
                 pax_entry(pax_record("path", std::string("\0../evil", 8))) + after, "f.txt",
                 {"f.txt f=hi"}));
  // Names have a bound of their own, whichever field holds them.
  const std::string too_long(5000, 'n');
  check(refused("long-name-too-long", long_name_entry(too_long) + after, NAME_TOO_LONG));
  check(
      refused("pax-path-too-long", pax_entry(pax_record("path", too_long)) + after, NAME_TOO_LONG));
}

TEST(Hostile, TenThousandExtensionHeadersInARow) {
  std::string run;
  for (int i = 0; i < 5000; i++)
    run += long_name_entry("gnu-" + std::to_string(i)) +
           pax_entry(pax_record("path", "pax-" + std::to_string(i)));
  std::string long_names;
  for (int i = 0; i < 10000; i++) long_names += long_name_entry("gnu-" + std::to_string(i));
  // Each describes the next entry; the last pax path wins, as it outranks a GNU long name.
  check(one_file("extension-headers-then-entry", run + entry({"short", 2}, "hi") + end_of_archive(),
                 "pax-4999", {"pax-4999 f=hi"}));
  check(refused("extension-headers-then-end", long_names + end_of_archive(), ARCHIVE_CUT));
}

}  // namespace
