// Long names and extended headers: which name and size the next entry gets, entries that
// are passed over, and what malformed or cut extension data does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support.h"

namespace {

// Each of these lines is compared whole, after banner(), to what zibex prints. The "ZIBEX error"
// lines end the run with status 1 in the tests below. UNSAFE follows an entry's name and the run
// goes on to the next entry.
const std::string DAMAGED = "ZIBEX error : Damaged extended header !\n";
const std::string CUT = "ZIBEX error : Unexpected end of archive !\n";
const std::string TOO_LONG = "ZIBEX error : Entry name too long !\n";
const std::string NOT_SUPPORTED = "*** File type not supported !\n";
const std::string UNSAFE = "*** Unsafe path name, entry skipped !\n";
// The eight bytes are given by count so the trailing NUL is kept, which a plain literal would
// drop. With this magic the prefix field is not joined to the name, as the "GNU magic" case shows.
const std::string GNU_MAGIC("ustar  \0", 8);

// The name passed in must already be backslashed, since zibex prints separators as backslashes.
std::string file_line(const std::string& name) { return name + ": Extracting file ...  Ok.\n"; }

// A GNU long name (L) or long link name (K) entry.
std::string long_name(const std::string& name, char type = 'L') {
  // The stored size counts the NUL after the name, so "long-a" is stored with size 7. Type 'K'
  // builds a long link name instead.
  return entry({"././@LongLink", (long long)name.size() + 1, type}, name + '\0');
}

// A pax extended header of the given records.
std::string pax(const std::string& records, char type = 'x') {
  // The size is exactly the records' bytes. Type 'g' or 'X' builds the global or old-style header
  // for the cases that need one.
  return entry({"PaxHeaders/entry", (long long)records.size(), type}, records);
}

// Writes archive as a.tar in a fresh directory, and runs zibex with command there.
RunResult run_on(const std::string& command, const std::string& archive, std::string& dir) {
  // dir is an out parameter: each call makes a fresh directory, so a later run with the same
  // variable never sees files an earlier run left.
  dir = make_temp_dir();
  write_file(dir + "/a.tar", archive);
  // zibex gets the relative name a.tar, so the names it prints and the files it creates are
  // relative to dir.
  return run_zibex({command, "a.tar"}, dir);
}

// What a run left beside a.tar.
std::vector<std::string> created(const std::string& dir) {
  // tree() puts a space after each path ("after.txt f=after"), so the prefix "a.tar " with its
  // space matches only the archive's own line.
  std::vector<std::string> paths = tree(dir);
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [](const std::string& p) { return p.rfind("a.tar ", 0) == 0; }),
              paths.end());
  return paths;
}

// A relative path of exactly length bytes, in components a file system takes.
std::string path_of_length(size_t length) {
  std::string path;
  while (length - path.size() > 200) path += std::string(199, 'd') + "/";
  return path + std::string(length - path.size(), 'f');
}

// Expected listings are built from stored names this way, to match zibex's backslashed output.
std::string backslashed(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// One archive and the listing zibex d must print for it, banner left out.
struct ListCase {
  const char* what;
  std::string archive;  // without the end marker
  std::string listing;
};

TEST(ExtensionNames, ListedUnderTheNameTheyResolveTo) {
  // The 155-byte prefix and 100-byte name fill both ustar fields to the last byte. The 300-byte
  // path fits neither, so only a long name or a pax path can carry it.
  const std::string prefix_155(155, 'p'), name_100(100, 'n'), long_path = path_of_length(300);
  // The long name "ended by the data's end" stores 300 bytes with no NUL, padded with X to 512
  // (300 + 212), so the name must stop at the stored size. Cases with a second plain entry show
  // that an extension names only the entry right after it.
  const ListCase cases[] = {
      {"ustar prefix joined", entry({"file.txt", 0, '0', "", "dir/sub"}, ""),
       "dir\\sub\\file.txt\n"},
      {"prefix and name filling their fields", entry({name_100, 0, '0', "", prefix_155}, ""),
       prefix_155 + "\\" + name_100 + "\n"},
      {"whole path in the prefix, name empty",
       entry({"", 0, '5', "", "dir/" + name_100}, "") + entry({"after"}, ""),
       "dir\\" + name_100 + "\\\nafter\n"},
      {"GNU magic: prefix not joined", entry({"file.txt", 0, '0', "", "dir", GNU_MAGIC}, ""),
       "file.txt\n"},
      {"no magic: prefix not joined",
       entry({"file.txt", 0, '0', "", "dir", std::string(8, '\0')}, ""), "file.txt\n"},
      {"GNU long name", long_name(long_path) + entry({long_path.substr(0, 100)}, ""),
       backslashed(long_path) + "\n"},
      {"GNU long name ended by the data's end",
       header_block({"././@LongLink", 300, 'L'}) + long_path + std::string(212, 'X') +
           entry({"short"}, ""),
       backslashed(long_path) + "\n"},
      {"GNU long name for one entry only",
       long_name("long-a") + entry({"a"}, "") + entry({"b"}, ""), "long-a\nb\n"},
      {"long link name dropped", long_name(long_path, 'K') + entry({"hard", 0, '1'}, ""), "hard\n"},
      {"global header dropped", pax(pax_record("path", "global"), 'g') + entry({"a"}, ""), "a\n"},
      {"X read as x", pax(pax_record("path", "from-X"), 'X') + entry({"a"}, ""), "from-X\n"},
      {"pax path", pax(pax_record("path", long_path)) + entry({"a"}, ""),
       backslashed(long_path) + "\n"},
      {"pax path in UTF-8", pax(pax_record("path", "dír/ファイル")) + entry({"a"}, ""),
       "dír\\ファイル\n"},
      {"pax header for one entry only",
       pax(pax_record("path", "p")) + entry({"a"}, "") + entry({"b"}, ""), "p\nb\n"},
      {"other keys ignored",
       pax(pax_record("mtime", "1.5") + pax_record("uname", "me") + pax_record("linkpath", "t")) +
           entry({"a"}, ""),
       "a\n"},
      {"pax path over long name",
       pax(pax_record("path", "pax")) + long_name("gnu") +
           entry({"name", 0, '0', "", "prefix"}, ""),
       "pax\n"},
      {"pax path over a later long name",
       long_name("gnu") + pax(pax_record("path", "pax")) + entry({"name"}, ""), "pax\n"},
      {"long name over prefix", long_name("gnu") + entry({"name", 0, '0', "", "prefix"}, ""),
       "gnu\n"},
      // A pax path that starts with NUL is empty: it replaces no name already given.
      {"empty pax path leaves the long name",
       long_name("gnu") + pax(pax_record("path", std::string("\0pax", 4))) + entry({"name"}, ""),
       "gnu\n"},
  };
  for (const ListCase& c : cases) {
    std::string dir;
    // The end marker is added here, so each case is only its entries.
    RunResult result = run_on("d", c.archive + end_of_archive(), dir);
    EXPECT_EQ(result.output, banner() + c.listing) << c.what;
    // Status 0 shows that none of these resolutions is treated as damage.
    EXPECT_EQ(result.status, 0) << c.what;
  }
}

// header_size goes in the ustar size field and pax_size in a size record. data_size is what is
// really stored and always equals the pax size.
struct SizeCase {
  long long header_size;
  std::string pax_size;
  size_t data_size;
};

TEST(ExtensionSizes, PaxSizeOverridesTheHeaders) {
  // The pax size is larger than the header's (0 to 700), smaller (1000 to 3), zero against a whole
  // block (512 to 0) and crossing a block (1 to 513). Were the header's size used, "next" would be
  // read from the wrong offset and come out wrong.
  const SizeCase cases[] = {{0, "700", 700}, {1000, "3", 3}, {512, "0", 0}, {1, "513", 513}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.pax_size);
    std::string data(c.data_size, 'z');
    std::string archive = pax(pax_record("size", c.pax_size)) +
                          entry({"big", c.header_size}, data) + entry({"next", 3}, "abc") +
                          end_of_archive();
    std::string dir;
    RunResult listed = run_on("d", archive, dir);
    EXPECT_EQ(listed.output, banner() + "big\nnext\n");
    // run_on gives a new dir here, so created(dir) sees only this extraction.
    RunResult extracted = run_on("x", archive, dir);
    EXPECT_EQ(extracted.output, banner() + file_line("big") + file_line("next"));
    EXPECT_EQ(extracted.status, 0);
    // Exact bytes in both files show that big took pax_size bytes and that next began right after
    // them.
    EXPECT_EQ(created(dir), (std::vector<std::string>{"big f=" + data, "next f=abc"}));
  }
}

// Built by path_of_length, so only the total length sits at the limit, never a single component:
// 4095 bytes are kept and 4096 refused.
const std::string LONGEST = path_of_length(4095), TOO_LONG_NAME = path_of_length(4096);

// One way an extension can name the next entry, once at the longest kept length and once a byte
// over it.
struct LongNameSource {
  const char* what;
  std::string kept, refused;  // extension entries naming the next entry LONGEST, TOO_LONG_NAME
};

std::vector<LongNameSource> long_name_sources() {
  // The NUL-less GNU form stores the name with a size equal to its length, so the reader must end
  // the name at the data's end. long_name() adds one for the NUL.
  return {
      {"GNU long name", long_name(LONGEST), long_name(TOO_LONG_NAME)},
      {"GNU long name with no NUL", entry({"././@LongLink", 4095, 'L'}, LONGEST),
       entry({"././@LongLink", 4096, 'L'}, TOO_LONG_NAME)},
      {"pax path", pax(pax_record("path", LONGEST)), pax(pax_record("path", TOO_LONG_NAME))},
  };
}

TEST(ExtensionLongNames, ListedWholeUpTo4095BytesAndRefusedBeyond) {
  for (const LongNameSource& source : long_name_sources()) {
    SCOPED_TRACE(source.what);
    // The plain entry's name "short" is replaced by LONGEST, which must be listed whole.
    std::string kept = source.kept + entry({"short", 2}, "ok") + end_of_archive();
    std::string dir;
    EXPECT_EQ(run_on("d", kept, dir).output, banner() + backslashed(LONGEST) + "\n");

    // "first" comes before the refused name, to show the refusal stops the run at that entry:
    // "first" is still listed or written, "short" is never reached, and the status is 1.
    std::string refused =
        entry({"first", 1}, "1") + source.refused + entry({"short", 2}, "ok") + end_of_archive();
    for (const char* command : {"d", "x"}) {
      RunResult result = run_on(command, refused, dir);
      std::string first = command[0] == 'd' ? "first\n" : file_line("first");
      EXPECT_EQ(result.output, banner() + first + TOO_LONG) << command;
      EXPECT_EQ(result.status, 1) << command;
    }
  }
}

TEST(ExtensionLongNames, ExtractedWholeAt4095Bytes) {
  for (const LongNameSource& source : long_name_sources()) {
    SCOPED_TRACE(source.what);
    std::string dir;
    RunResult extracted =
        run_on("x", source.kept + entry({"short", 2}, "ok") + end_of_archive(), dir);
    // The long name must be created on disk, not only listed, and it must hold the next entry's
    // two bytes.
    EXPECT_EQ(extracted.output, banner() + file_line(backslashed(LONGEST)));
    EXPECT_EQ(extracted.status, 0);
    // The whole path is too long for the file calls of the test itself: cat it from dir.
    EXPECT_EQ(shell_output("cd " + quote(dir) + " && cat " + quote(LONGEST)), "ok");
  }
}

const std::string DAMAGED_HEADER = "ZIBEX error : Damaged header block or not a tar archive !\n";
// "GNU" selects the old GNU header with its map in the header. The three version numbers are
// passed on as they stand to pax_sparse_entry.
const char* const SPARSE_FORMS[] = {"GNU", "0.0", "0.1", "1.0"};

std::string sparse_entry(const std::string& form, const std::string& name, long long real_size,
                         const DataRuns& runs) {
  return form == "GNU" ? gnu_sparse_entry(name, real_size, runs)
                       : pax_sparse_entry(form, name, real_size, runs);
}

// Runs of data between holes, every thousand bytes, then the empty run at the file's end
// that GNU tar writes where a file ends in a hole (GNU tar itself needs it to make the file
// whole). Every run holds whole blocks, as in GNU tar's archives: GNU tar reads each run's
// data from a block of its own, other readers from where the last one ended, and these
// agree only on whole blocks.
DataRuns spaced_runs(int count) {
  DataRuns runs;
  // For 60 runs the offsets are 0, 1000, … 59000, each run 512 bytes of one letter cycling from a
  // to z. An empty run follows at 60000, which callers pass as the real size.
  for (int i = 0; i < count; i++)
    runs.push_back({i * 1000LL, std::string(512, char('a' + i % 26))});
  runs.push_back({count * 1000LL, ""});
  return runs;
}

// The "empty" file still has one empty run at 0, and the all-hole file has its size only in that
// last run.
TEST(ExtensionSparse, ExtractedWholeInEachForm) {
  const struct {
    const char* what;
    long long real_size;
    DataRuns runs;
  } files[] = {
      {"ending in a hole",
       5000,
       {{0, std::string(1024, 'a')}, {2048, std::string(512, 'b')}, {5000, ""}}},
      {"ending in data", 3000, {{1000, std::string(512, 'c')}, {2800, std::string(200, 'd')}}},
      {"all hole, its size in a last empty run", 4096, {{4096, ""}}},
      {"empty", 0, {{0, ""}}},
      // More runs than a GNU header and its first map block hold (4 and 21), and a 1.0 map
      // of two blocks.
      {"sixty runs", 60000, spaced_runs(60)},
  };
  // Every file in every form, twenty cases, each with its own directories.
  for (const char* form : SPARSE_FORMS) {
    for (const auto& file : files) {
      SCOPED_TRACE(std::string(form) + ", " + file.what);
      // No directory entry is stored for dir, so the "dir/" line in the expected tree shows that
      // zibex makes the parent itself.
      std::string archive = sparse_entry(form, "dir/sparse", file.real_size, file.runs) +
                            entry({"after.txt", 5}, "after") + end_of_archive();
      std::string dir;
      RunResult listed = run_on("d", archive, dir);
      // The listing shows the entry's real name, not any name the sparse form stores it under.
      EXPECT_EQ(listed.output, banner() + "dir\\sparse\nafter.txt\n");
      RunResult extracted = run_on("x", archive, dir);
      EXPECT_EQ(extracted.output, banner() + file_line("dir\\sparse") + file_line("after.txt"));
      EXPECT_EQ(extracted.status, 0);
      const std::vector<std::string> expected = {
          "after.txt f=after", "dir/", "dir/sparse f=" + sparse_content(file.real_size, file.runs)};
      EXPECT_EQ(created(dir), expected);
      // The fixture is one GNU tar reads so too.
      std::string by_tar = make_temp_dir();
      shell("tar -xf " + quote(dir + "/a.tar") + " -C " + quote(by_tar));
      // The same expected tree is checked against zibex's output and GNU tar's, so the fixture and
      // the reader are tested together.
      EXPECT_EQ(tree(by_tar), expected);
    }
  }
}

TEST(ExtensionSparse, UnsafeNamesArePassedOverWithTheirMapAndData) {
  for (const char* form : SPARSE_FORMS) {
    SCOPED_TRACE(form);
    // A 60-run map spans extra map blocks and more data. If any of these were read as a header
    // after the skip, after.txt would not come out as it does.
    std::string archive = sparse_entry(form, "../up", 60000, spaced_runs(60)) +
                          entry({"after.txt", 5}, "after") + end_of_archive();
    std::string dir;
    RunResult extracted = run_on("x", archive, dir);
    EXPECT_EQ(extracted.output, banner() + "..\\up: " + UNSAFE + file_line("after.txt"));
    // The skip is reported in the status, though the run goes on to after.txt.
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(created(dir), std::vector<std::string>{"after.txt f=after"});
  }
}

std::string field(long long value) {
  // Eleven zero-padded octal digits plus snprintf's NUL fill 12 bytes. The returned string holds
  // the 11 digits, so 5000 gives "00000011610".
  char digits[13];
  snprintf(digits, sizeof digits, "%011llo", value);
  return digits;
}

// A pax header of records, then the entry stored as name with data.
std::string pax_with(const std::string& records, const std::string& data,
                     const std::string& name = "GNUSparseFile.0/s") {
  // The path record comes after the given records, so the entry resolves to the name s whatever
  // they hold.
  return pax(records + pax_record("path", "s")) + entry({name, (long long)data.size()}, data);
}

std::string pax_1_0(const std::string& map, const std::string& data,
                    const std::string& major = "1") {
  std::string padded = map;
  // The map is padded with NULs to whole 512-byte blocks, placed before the data: the 6-byte map
  // "1\n0\n10\n" takes 512 bytes, and an empty map takes none. major lets a case name an unknown
  // version.
  padded.resize((map.size() + 511) / 512 * 512, '\0');
  return pax_with(pax_record("GNU.sparse.major", major) + pax_record("GNU.sparse.minor", "0") +
                      pax_record("GNU.sparse.realsize", "100000"),
                  padded + data);
}

// announced becomes numblocks as it stands, independent of the pairs given, so a case can claim
// more or fewer regions than it holds.
std::string pax_0_0(const std::string& pairs, const std::string& data, int announced = 1) {
  return pax_with(pax_record("GNU.sparse.size", "100000") +
                      pax_record("GNU.sparse.numblocks", std::to_string(announced)) + pairs,
                  data);
}

// The map goes into a single record, commas and all, as the caller wrote it.
std::string pax_0_1(const std::string& map, const std::string& data) {
  return pax_with(pax_record("GNU.sparse.size", "100000") + pax_record("GNU.sparse.map", map),
                  data);
}

std::string repeated(const std::string& text, int count) {
  std::string all;
  for (int i = 0; i < count; i++) all += text;
  return all;
}

// The bound on a map's regions.
const int MAX_REGIONS = 262144;

TEST(ExtensionSparse, DamagedMapsStopTheRunBeforeAnythingIsWritten) {
  // Ten bytes are stored for cases whose map holds 10 bytes of data, and twenty where it holds 20
  // or where the map disagrees on purpose.
  const std::string ten(10, 't'), twenty(20, 't');
  const std::string huge_offset = std::string("\x80\0\0\0\x7f", 5) + std::string(7, '\xff');
  // The two halves of one 0.0 region, for cases that give one without the other.
  const std::string offset = pax_record("GNU.sparse.offset", "0");
  const std::string numbytes = pax_record("GNU.sparse.numbytes", "10");
  // Each GNU case is a sparse header followed by what entry() puts after its first 512 bytes, that
  // is, the stored bytes with no header of their own. "A region before the last" gives (1000, 10)
  // and then (0, 10), which goes back.
  const struct {
    const char* what;
    std::string entry;
  } cases[] = {
      {"GNU: a region before the last",
       gnu_sparse_header("s", 20, field(5000), {{field(1000), field(10)}, {field(0), field(10)}}) +
           entry({}, twenty).substr(512)},
      {"GNU: overlapping regions",
       gnu_sparse_header("s", 20, field(5000), {{field(0), field(10)}, {field(5), field(10)}}) +
           entry({}, twenty).substr(512)},
      {"GNU: a region past the real size",
       gnu_sparse_header("s", 20, field(100), {{field(90), field(20)}}) +
           entry({}, twenty).substr(512)},
      {"GNU: an offset that is not a number",
       gnu_sparse_header("s", 10, field(100), {{"9", field(10)}}) + entry({}, ten).substr(512)},
      {"GNU: a real size that is not a number",
       gnu_sparse_header("s", 10, "x", {{field(0), field(10)}}) + entry({}, ten).substr(512)},
      // Numbers whose digits before the first bad character make a good map: each is read
      // whole or not at all.
      {"GNU: an offset with an 8 and a letter in it",
       gnu_sparse_header("s", 10, field(100), {{"000010485x6", field(10)}}) +
           entry({}, ten).substr(512)},
      {"GNU: a size with a letter after its digits",
       gnu_sparse_header("s", 10, field(100), {{field(0), "000000012x6"}}) +
           entry({}, ten).substr(512)},
      {"GNU: a real size with a letter after its digits",
       gnu_sparse_header("s", 10, "00000000144x", {{field(0), field(10)}}) +
           entry({}, ten).substr(512)},
      {"GNU: a size with a letter in an extra map block",
       gnu_sparse_header("s", 10, field(100),
                         {{field(0), field(2)},
                          {field(10), field(2)},
                          {field(20), field(2)},
                          {field(30), field(2)},
                          {field(40), "00000000002x"}}) +
           entry({}, ten).substr(512)},
      {"GNU: a region past 2^63",
       gnu_sparse_header("s", 10, field(100), {{huge_offset, field(10)}}) +
           entry({}, ten).substr(512)},
      {"GNU: regions holding more than is stored",
       gnu_sparse_header("s", 10, field(100), {{field(0), field(20)}}) +
           entry({}, ten).substr(512)},
      {"GNU: regions holding less than is stored",
       gnu_sparse_header("s", 20, field(100), {{field(0), field(10)}}) +
           entry({}, twenty).substr(512)},
      {"0.0: an offset without its size", pax_0_0(offset, "")},
      {"0.0: a size without its offset", pax_0_0(numbytes, ten)},
      {"0.0: fewer regions than announced", pax_0_0(offset + numbytes, ten, 2)},
      {"0.0: more regions than the bound announced",
       pax_0_0(offset + numbytes, ten, MAX_REGIONS + 1)},
      {"0.0: an offset that is not a number",
       pax_0_0(pax_record("GNU.sparse.offset", "1x") + numbytes, ten)},
      {"0.0: an empty size", pax_0_0(offset + pax_record("GNU.sparse.numbytes", ""), "")},
      {"0.1: an odd count of numbers", pax_0_1("0,10,20", ten)},
      {"0.1: an empty number", pax_0_1("0,,10", ten)},
      {"0.1: a comma at the end", pax_0_1("0,10,", ten)},
      {"0.1: a number with a letter", pax_0_1("0,1x", ten)},
      {"0.1: a number past 2^63", pax_0_1("0,99999999999999999999", ten)},
      {"0.1: regions going back", pax_0_1("100,5,0,5", ten)},
      {"0.1: more regions than the bound", pax_0_1(repeated("0,0,", MAX_REGIONS) + "0,0", "")},
      {"1.0: a count that is not a number", pax_1_0("x\n", "")},
      {"1.0: more regions than the bound announced", pax_1_0("1000000\n0\n10\n", ten)},
      {"1.0: a map that runs past the data",
       pax_with(pax_record("GNU.sparse.major", "1"), "1\n0\n")},
      {"1.0: a number without its line feed", pax_1_0("1\n0\n10", ten)},
      {"1.0: a map past the real size", pax_1_0("1\n100000\n10\n", ten)},
      {"1.0: overlapping regions", pax_1_0("2\n0\n10\n5\n10\n", twenty)},
      {"1.0: regions holding more than is stored", pax_1_0("1\n0\n20\n", ten)},
      {"a version whose map we cannot read", pax_1_0("1\n0\n10\n", ten, "2")},
      {"a sparse name and no map", pax_with(pax_record("GNU.sparse.name", "s"), ten)},
  };
  // Each case sits between two good entries, to show where the run stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive = entry({"before.txt", 6}, "before") + c.entry +
                          entry({"after.txt", 5}, "after") + end_of_archive();
    std::string dir;
    RunResult listed = run_on("d", archive, dir);
    EXPECT_EQ(listed.output, banner() + "before.txt\n" + DAMAGED_HEADER);
    EXPECT_EQ(listed.status, 1);
    RunResult extracted = run_on("x", archive, dir);
    // before.txt is written, then the damaged map stops the run before its entry or after.txt is
    // begun.
    EXPECT_EQ(extracted.output, banner() + file_line("before.txt") + DAMAGED_HEADER);
    EXPECT_EQ(extracted.status, 1);
    // No partial s and no after.txt: the map is judged whole before any of its file is written.
    EXPECT_EQ(created(dir), std::vector<std::string>{"before.txt f=before"});
  }
}

// Some writers store more data after a 1.0 map and its regions than these need (4,612
// bytes for a map of 512 and regions of 4,096 and 3). The regions are read, the rest
// passed over, as GNU tar does, whether it ends inside a block, at its end or after it.
TEST(ExtensionSparse, DataStoredPastThe10RegionsIsPassedOver) {
  // The 4096 + 3 = 4099 region bytes follow a 512-byte map. With 509 extra bytes the data ends
  // exactly on the tenth block (512 + 4099 + 509 = 5120), with 1 it ends inside that block, and
  // with 1000 it runs into the next.
  const DataRuns runs = {{0, std::string(4096, 'a')}, {8000, "bcd"}};
  const std::vector<std::string> expected = {"after.txt f=after",
                                             "s f=" + sparse_content(8003, runs)};
  for (size_t past : {1, 509, 1000}) {
    SCOPED_TRACE(past);
    std::string archive = pax_sparse_entry("1.0", "s", 8003, runs, std::string(past, 'X')) +
                          entry({"after.txt", 5}, "after") + end_of_archive();
    std::string dir;
    EXPECT_EQ(run_on("d", archive, dir).output, banner() + "s\nafter.txt\n");
    RunResult extracted = run_on("x", archive, dir);
    EXPECT_EQ(extracted.output, banner() + file_line("s") + file_line("after.txt"));
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(created(dir), expected);
    std::string by_tar = make_temp_dir();
    shell("tar -xf " + quote(dir + "/a.tar") + " -C " + quote(by_tar));
    // GNU tar, given the same archive, must pass over the extra bytes and make the same two files.
    EXPECT_EQ(tree(by_tar), expected);
  }
}

// As many regions as the bound allows are read, in both forms that can hold that many
// in little space.
TEST(ExtensionSparse, MapsUpToTheBoundAreRead) {
  // Each map has exactly MAX_REGIONS regions: MAX_REGIONS - 1 empty ones at 0, then one of a
  // single byte at 0. The one stored byte "z" is thus the file's first, and NULs fill the rest up
  // to 100000.
  const std::string entries[] = {
      pax_0_1(repeated("0,0,", MAX_REGIONS - 1) + "0,1", "z"),
      pax_1_0(std::to_string(MAX_REGIONS) + "\n" + repeated("0\n0\n", MAX_REGIONS - 1) + "0\n1\n",
              "z"),
  };
  for (const std::string& sparse : entries) {
    std::string dir;
    RunResult extracted = run_on("x", sparse + end_of_archive(), dir);
    EXPECT_EQ(extracted.output, banner() + file_line("s"));
    EXPECT_EQ(extracted.status, 0);
    EXPECT_EQ(created(dir), std::vector<std::string>{"s f=z" + std::string(100000 - 1, '\0')});
  }
}

TEST(ExtensionMalformedPax, EveryFaultStopsWithDamagedExtendedHeader) {
  // "2 path=a\n" claims fewer bytes than its digits and space take. "99 …" claims more than the 9
  // the header holds. "9 pathab\n" is the 9 bytes it claims but has no '='. "5 a\n" is 4 bytes
  // claiming 5.
  const struct {
    const char* what;
    std::string records;
  } cases[] = {
      {"length 0", "0 path=a\n"},
      {"length shorter than its own digits", "2 path=a\n"},
      {"length past the data's end", "99 path=a\n"},
      {"no length", " path=a\n"},
      {"length not a number", "1x path=a\n"},
      {"length past 2^63", "99999999999999999999 path=a\n"},
      {"no '='", "9 pathab\n"},
      {"no line feed", "9 path=ab"},
      {"size not a number", pax_record("size", "12x")},
      {"size empty", pax_record("size", "")},
      {"size of 2^63", pax_record("size", "9223372036854775808")},
      {"negative size", pax_record("size", "-1")},
      {"good record, then a bad one", pax_record("path", "p") + "5 a\n"},
  };
  for (const auto& c : cases) {
    // a.txt is there to show the damage stops the run before the next entry is reached.
    std::string archive = pax(c.records) + entry({"a.txt", 1}, "a") + end_of_archive();
    for (const char* command : {"d", "x"}) {
      std::string dir;
      RunResult result = run_on(command, archive, dir);
      EXPECT_EQ(result.output, banner() + DAMAGED) << c.what << ", " << command;
      EXPECT_EQ(result.status, 1) << c.what << ", " << command;
      // Nothing is made, not even a.txt, whether listing or extracting.
      EXPECT_EQ(created(dir), std::vector<std::string>{}) << c.what << ", " << command;
    }
  }
}

// A record of exactly size bytes, to bring the next one to a block's end.
std::string filler(size_t size) {
  std::string record;
  // The value counts down from size until the whole record is no longer than size. The record also
  // holds its length digits, the key and its separators, so the value ends well short of size.
  for (size_t value = size; record.empty() || record.size() > size; value--)
    record = pax_record("comment", std::string(value, 'c'));
  return record;
}

// A pax header whose data is records, cut after its first block.
std::string pax_cut_at_512(const std::string& records) {
  // The header announces all of the records' bytes, but only their first 512 follow, with no end
  // marker, so the reader meets the file's end inside the data.
  return header_block({"PaxHeaders/a", (long long)records.size(), 'x'}) + records.substr(0, 512);
}

TEST(ExtensionData, CutShortByTheEndOfTheFile) {
  // Each filler brings the next record across offset 512. After filler(510) only the digits "12"
  // of "12 path=abc\n" are in the block. After filler(496) all 17 bytes of the path record are,
  // but its line feed.
  const struct {
    const char* what;
    std::string archive;  // all there is of the file
  } cases[] = {
      {"long name header alone", header_block({"././@LongLink", 600, 'L'})},
      {"long name cut before its NUL",
       header_block({"././@LongLink", 1000, 'L'}) + std::string(512, 'n')},
      {"long name, then the end marker", long_name("long") + end_of_archive()},
      {"pax header alone", header_block({"PaxHeaders/a", 600, 'x'})},
      {"pax cut in a length", pax_cut_at_512(filler(510) + pax_record("path", "abc"))},
      {"pax cut in a key", pax_cut_at_512(filler(506) + pax_record("size", "123"))},
      {"pax cut in a size", pax_cut_at_512(filler(503) + pax_record("size", "123"))},
      {"pax cut in a path", pax_cut_at_512(filler(500) + pax_record("path", "abcdefghi"))},
      {"pax cut in a long path", pax_cut_at_512(pax_record("path", std::string(600, 'p')))},
      {"pax cut in an unknown value", pax_cut_at_512(filler(501) + pax_record("other", "123"))},
      {"pax cut before a line feed", pax_cut_at_512(filler(496) + pax_record("path", "abcdefgh"))},
      // A record as long as the size field allows, in a file of two blocks: the reader
      // must stop where the file does, not walk the length the archive claims.
      {"pax record longer than the file", header_block({"PaxHeaders/a", 0, 'x', "77777777777"}) +
                                              "8000000000 " + std::string(501, 'k')},
      {"sparse map cut",
       gnu_sparse_header("sparse", 0, "0",
                         std::vector<std::pair<std::string, std::string>>(30, {"0", "0"}))
           .substr(0, 1024)},
  };
  for (const auto& c : cases) {
    // Listing must meet the cut as extraction does, since both read an extension's data before the
    // entry it names.
    for (const char* command : {"d", "x"}) {
      std::string dir;
      RunResult result = run_on(command, c.archive, dir);
      EXPECT_EQ(result.output, banner() + CUT) << c.what << ", " << command;
      EXPECT_EQ(result.status, 1) << c.what << ", " << command;
    }
  }
}

TEST(ExtensionNames, UnsafeLongNamesAreNotWritten) {
  std::string work = make_temp_dir();  // extraction runs in work/out
  // 700 bytes run past one block, so the skipped entry's data must be passed over whole to reach
  // next.
  const std::string data(700, 'e');
  // shown is how zibex prints each name: separators as backslashes and the control character as
  // '?'.
  const struct {
    const char* what;
    std::string archive;  // an entry of data, named by its extension or prefix
    std::string shown;
  } cases[] = {
      {"long name with ..", long_name("../evil") + entry({"safe", 700}, data), "..\\evil"},
      {"long name with a drive", long_name("C:evil") + entry({"safe", 700}, data), "C:evil"},
      {"pax path with ..", pax(pax_record("path", "a/../../evil")) + entry({"safe", 700}, data),
       "a\\..\\..\\evil"},
      {"pax path from the root",
       pax(pax_record("path", work + "/evil")) + entry({"safe", 700}, data),
       backslashed(work + "/evil")},
      {"pax path with a control character",
       pax(pax_record("path", "ev\033il")) + entry({"safe", 700}, data), "ev?il"},
      {"prefix with ..", entry({"evil", 700, '0', "", ".."}, data), "..\\evil"},
      {"prefix from the root", entry({"evil", 700, '0', "", work}, data),
       backslashed(work + "/evil")},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh out under work, so a path aimed at work/evil would land beside out,
    // where tree(work) sees it.
    std::string out = work + "/out";
    std::filesystem::create_directory(out);
    write_file(out + "/a.tar", c.archive + entry({"next", 4}, "next") + end_of_archive());
    RunResult result = run_zibex({"x", "a.tar"}, out);
    EXPECT_EQ(result.output, banner() + c.shown + ": " + UNSAFE + file_line("next")) << c.what;
    EXPECT_EQ(result.status, 1) << c.what;
    std::vector<std::string> left = tree(work);
    EXPECT_EQ(left.size(), 3u) << c.what;  // out/, out/a.tar and out/next only
    EXPECT_EQ(std::count(left.begin(), left.end(), "out/next f=next"), 1) << c.what;
    // Removed so the next case starts empty and its count of three is its own.
    std::filesystem::remove_all(out);
  }
}

}  // namespace
