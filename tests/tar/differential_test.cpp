// Archives written by real tar tools, read by zibex and by GNU tar: both must list the
// same names, and extract the same files and directories byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support.h"

namespace fs = std::filesystem;

namespace {

// Every tool runs in one locale, so UTF-8 names are written and shown as their bytes.
const std::string LOCALE = "LC_ALL=C.UTF-8 ";

// Names that sit on the limits of the header fields.
const std::string NAME_100 = std::string(100, 'n');  // fills the name field, no NUL
const std::string BASE_110 = std::string(110, 'b');  // no ustar split can hold it
const std::string PATH_160 =                         // ustar needs the prefix for it
    std::string(90, 'c') + "/" + std::string(69, 'd');
const std::string PATH_300 =  // beyond what ustar can hold at all
    std::string(100, 'e') + "/" + std::string(100, 'f') + "/" + std::string(98, 'g');

// Bytes of every value, NULs included, different for each file.
std::string content(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = char((i * 31 + seed * 7) % 256);
  return bytes;
}

// The tree every writer archives.
void make_tree(const std::string& root) {
  for (const char* dir : {"sizes", "empty", "outer/inner", "ünïcödé"})
    fs::create_directories(root + "/" + dir);
  fs::create_directories(root + "/" + fs::path(PATH_160).parent_path().string());
  fs::create_directories(root + "/" + fs::path(PATH_300).parent_path().string());
  int seed = 0;
  for (size_t size : {0, 1, 511, 512, 513, 700})
    write_file(root + "/sizes/s" + std::to_string(size), content(size, seed++));
  write_file(root + "/" + NAME_100, content(100, seed++));
  write_file(root + "/" + BASE_110, content(200, seed++));
  write_file(root + "/" + PATH_160, content(513, seed++));
  write_file(root + "/" + PATH_300, content(1, seed++));
  write_file(root + "/ünïcödé/日本語.txt", "utf-8\n");
  fs::create_symlink("sizes/s513", root + "/link");
  fs::create_hard_link(root + "/sizes/s1", root + "/hard-short");
  // A link to a long name: GNU formats keep its target in a K entry, pax in linkpath.
  fs::create_hard_link(root + "/" + PATH_160, root + "/hard-long");
}

// Adds the tree one member at a time, leaving out those the format cannot hold.
const char* const PYTHON_WRITER = R"(
import os, sys, tarfile
form, archive, source, dot = sys.argv[1:]
os.chdir(source)
paths = [os.path.join(top, name) for top, dirs, files in os.walk(".") for name in dirs + files]
with tarfile.open(archive, "w", format=getattr(tarfile, form + "_FORMAT")) as tar:
    if dot == "1":
        tar.add(".", recursive=False)
    for path in sorted(paths):
        try:
            tar.add(path, path if dot == "1" else path[2:], recursive=False)
        except ValueError:
            pass
)";

struct Writer {
  const char* name;
  // Writes ARCHIVE from the tree in SOURCE; ITEMS is "." or the tree's top names.
  const char* command;
  // Formats that cannot hold every name: the writer leaves them out and may fail.
  bool may_refuse;
};

const Writer WRITERS[] = {
    {"GnuV7", "tar --format=v7 --sort=name -cf ARCHIVE -C SOURCE ITEMS", true},
    {"GnuOldgnu", "tar --format=oldgnu --sort=name -cf ARCHIVE -C SOURCE ITEMS", false},
    {"GnuGnu", "tar --format=gnu --sort=name -cf ARCHIVE -C SOURCE ITEMS", false},
    {"GnuUstar", "tar --format=ustar --sort=name -cf ARCHIVE -C SOURCE ITEMS", true},
    {"GnuPosix", "tar --format=posix --sort=name -cf ARCHIVE -C SOURCE ITEMS", false},
    {"PythonUstar", "python3 -c PYTHON USTAR ARCHIVE SOURCE DOT", false},
    {"PythonGnu", "python3 -c PYTHON GNU ARCHIVE SOURCE DOT", false},
    {"PythonPax", "python3 -c PYTHON PAX ARCHIVE SOURCE DOT", false},
    {"Bsdtar", "bsdtar -cf ARCHIVE -C SOURCE ITEMS", false},
    {"BsdtarUstar", "bsdtar --format=ustar -cf ARCHIVE -C SOURCE ITEMS", true},
    {"BsdtarPax", "bsdtar --format=pax -cf ARCHIVE -C SOURCE ITEMS", false},
    {"BsdtarGnutar", "bsdtar --format=gnutar -cf ARCHIVE -C SOURCE ITEMS", false},
};

void replace_word(std::string& text, const std::string& word, const std::string& by) {
  size_t at = text.find(word);
  if (at != std::string::npos) text.replace(at, word.size(), by);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string backslashed(std::string name) {
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

// The tree's top names, for an archive that is not of ".".
std::string top_items(const std::string& source) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(source))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string items;
  for (const std::string& name : names) items += " " + quote(name);
  return items;
}

void write_archive(const Writer& writer, bool dot, const std::string& source,
                   const std::string& archive) {
  std::string command = writer.command;
  replace_word(command, "ARCHIVE", quote(archive));
  replace_word(command, "SOURCE", quote(source));
  replace_word(command, "DOT", dot ? "1" : "0");
  replace_word(command, "ITEMS", dot ? "." : top_items(source));
  replace_word(command, "PYTHON", quote(PYTHON_WRITER));  // last: the script is not scanned
  command = LOCALE + command;
  if (writer.may_refuse)
    std::system((command + " 2> /dev/null").c_str());
  else
    shell(command);
  ASSERT_TRUE(fs::exists(archive)) << command;
}

// The entry lines of GNU tar's listing with the file type of each: 'd', '-', 'h', 'l'.
struct Listed {
  std::string name;
  char type;
};

std::vector<Listed> gnu_listing(const std::string& archive) {
  std::string list = LOCALE + "tar --quoting-style=literal -tf " + quote(archive);
  std::vector<std::string> names = lines_of(shell_output(list));
  std::string verbose = LOCALE + "tar --quoting-style=literal -tvf " + quote(archive);
  std::vector<std::string> details = lines_of(shell_output(verbose));
  EXPECT_EQ(names.size(), details.size());
  std::vector<Listed> entries;
  for (size_t i = 0; i < names.size() && i < details.size(); i++)
    entries.push_back({names[i], details[i][0]});
  return entries;
}

bool is_link(const Listed& entry) { return entry.type == 'h' || entry.type == 'l'; }

// What zibex x must print for the entries GNU tar lists.
std::string expected_extraction(const std::vector<Listed>& entries) {
  std::string output;
  for (const Listed& entry : entries) {
    output += backslashed(entry.name) + ": ";
    if (is_link(entry))
      output += "*** File type not supported !\n";
    else if (entry.type == 'd')
      output += "Creating Directory ... Ok.\n";
    else
      output += "Extracting file ...  Ok.\n";
  }
  return output;
}

// tree() with each file's bytes replaced by their count and hash, for readable failures.
std::vector<std::string> summary(std::vector<std::string> paths) {
  for (std::string& path : paths) {
    size_t at = path.find(" f=");
    if (at == std::string::npos) continue;
    std::string bytes = path.substr(at + 3);
    path = path.substr(0, at) + " f=" + std::to_string(bytes.size()) + " bytes #" +
           std::to_string(std::hash<std::string>{}(bytes));
  }
  return paths;
}

// GNU tar's extracted tree less the links, which zibex does not create.
std::vector<std::string> without_links(std::vector<std::string> paths,
                                       const std::vector<Listed>& entries) {
  for (const Listed& entry : entries) {
    if (!is_link(entry)) continue;
    std::string path = entry.name.rfind("./", 0) == 0 ? entry.name.substr(2) : entry.name;
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&](const std::string& p) { return p.rfind(path + " ", 0) == 0; }),
                paths.end());
  }
  return paths;
}

struct DifferentialCase {
  const Writer* writer;
  bool dot;
};

void PrintTo(const DifferentialCase& c, std::ostream* out) {
  *out << c.writer->name << (c.dot ? " of ." : " of the top names");
}

class Differential : public ::testing::TestWithParam<DifferentialCase> {};

TEST_P(Differential, ListsAndExtractsAsGnuTar) {
  const DifferentialCase& c = GetParam();
  std::string work = make_temp_dir();
  std::string source = work + "/source", archive = work + "/a.tar";
  fs::create_directory(source);
  make_tree(source);
  write_archive(*c.writer, c.dot, source, archive);
  if (HasFatalFailure()) return;

  std::vector<Listed> entries = gnu_listing(archive);
  ASSERT_GE(entries.size(), 10u);  // whatever a format refuses, the short names are in
  std::string listing;
  for (const Listed& entry : entries) listing += backslashed(entry.name) + "\n";
  RunResult listed = run_zibex({"d", archive}, work);
  EXPECT_EQ(listed.output, banner() + listing);
  EXPECT_EQ(listed.status, 0);

  std::string by_tar = work + "/by-tar", by_zibex = work + "/by-zibex";
  fs::create_directory(by_tar);
  fs::create_directory(by_zibex);
  std::string extract = LOCALE + "tar -xf " + quote(archive) + " -C " + quote(by_tar);
  // Where a writer left a name out it may still have stored a hard link to it, which
  // GNU tar then cannot make; it extracts the rest all the same.
  if (c.writer->may_refuse)
    std::system((extract + " 2> /dev/null").c_str());
  else
    shell(extract);
  RunResult extracted = run_zibex({"x", archive}, by_zibex);
  EXPECT_EQ(extracted.output, banner() + expected_extraction(entries));
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(summary(tree(by_zibex)), summary(without_links(tree(by_tar), entries)));
}

long long blocks_of(const std::string& path) {
  return std::stoll(shell_output("stat -c %b " + quote(path)));
}

// GNU tar's sparse files, in each of the ways it stores them: zibex extracts the bytes and
// the size GNU tar does, and on Linux leaves the holes, one file at a time and on the pool.
TEST(DifferentialSparse, ExtractedAsGnuTarExtractsThem) {
  std::string work = make_temp_dir(), src = work + "/src";
  fs::create_directory(src);
  // Thirty runs of data between holes, more than a GNU header and its first extra map
  // block hold (4 and 21), ending in a hole; a file whose data ends it, at no block's
  // end; one that is all hole.
  const int RUNS = 30;
  {
    std::ofstream out(src + "/holes", std::ios::binary);
    for (int run = 0; run < RUNS; run++) out.seekp(run * 65536) << content(700, run);
  }
  fs::resize_file(src + "/holes", RUNS * 65536 + 1000);
  {
    std::ofstream out(src + "/tail", std::ios::binary);
    out.seekp(1 << 20) << content(333, 99);
  }
  std::ofstream(src + "/nothing").close();
  fs::resize_file(src + "/nothing", 1 << 20);
  if (blocks_of(src + "/holes") * 512 >= RUNS * 65536)
    GTEST_SKIP() << "no holes on this file system";
  write_file(src + "/after.txt", "after\n");
  const std::vector<std::string> names = {"holes", "tail", "nothing", "after.txt"};

  for (const char* options :
       {"--format=gnu", "--format=posix --sparse-version=0.0",
        "--format=posix --sparse-version=0.1", "--format=posix --sparse-version=1.0"}) {
    SCOPED_TRACE(options);
    std::string archive = work + "/a.tar";
    shell("tar -S " + std::string(options) + " -cf " + quote(archive) + " -C " + quote(src) +
          " holes tail nothing after.txt");
    if (std::string(options) == "--format=gnu") {
      std::string header = read_file(archive).substr(0, 512);
      ASSERT_EQ(header[156], 'S');
      ASSERT_NE(header[482], '\0');  // extra map blocks follow
    }
    std::string listing = shell_output("tar -tf " + quote(archive));
    EXPECT_EQ(listing, "holes\ntail\nnothing\nafter.txt\n");
    EXPECT_EQ(run_zibex({"d", archive}, work).output, banner() + listing);

    std::string by_tar = make_temp_dir(), by_zibex = make_temp_dir(), alone = make_temp_dir();
    shell("tar -xf " + quote(archive) + " -C " + quote(by_tar));
    RunResult extracted = run_zibex({"x", archive}, by_zibex);
    std::string lines;
    for (const std::string& name : names) lines += name + ": Extracting file ...  Ok.\n";
    EXPECT_EQ(extracted.output, banner() + lines);
    EXPECT_EQ(extracted.status, 0);
    std::vector<std::string> outputs = {by_zibex};
    if (!windows_program()) {  // one core: one file at a time
      shell("cd " + quote(alone) + " && taskset -c 0 " + quote(ZIBEX_PATH) + " x " +
            quote(archive) + " > /dev/null");
      outputs.push_back(alone);
    }
    for (const std::string& out : outputs) {
      EXPECT_EQ(tree(out), tree(by_tar)) << out;
      if (windows_program()) continue;
      // A region's data is written in whole file-system blocks, as GNU tar writes it.
      long long slack =
          (RUNS + 1) * std::stoll(shell_output("stat -c %o " + quote(out + "/holes")));
      for (const std::string& name : names)
        EXPECT_NEAR(blocks_of(out + "/" + name) * 512, blocks_of(by_tar + "/" + name) * 512, slack)
            << name;
    }
  }
}

// The numbers of a GNU sparse map are read as GNU tar reads them: octal digits up to the
// field's end, a NUL or white space, whatever comes after that, or base-256; a number with
// anything else in it damages the map, where GNU tar refuses the file. Every refused map
// would be a good one if read up to its first bad character.
TEST(DifferentialSparse, MapNumbersReadAsGnuTarReadsThem) {
  typedef std::vector<std::pair<std::string, std::string>> Map;
  const std::string base256_1024 = std::string("\x80", 1) + std::string(9, '\0') + "\x04";
  const std::string o512 = "00000001000", o1024 = "00000002000", o1536 = "00000003000";
  const struct {
    const char* what;
    std::string real_size;  // where the last region ends: GNU tar makes the file no longer
    Map map;                // regions of 512 bytes
    bool refused;
  } cases[] = {
      {"ended by a space, a letter after", o1024, {{"0001000 x", "0001000 x"}}, false},
      {"ended by a NUL, a letter after", o1024, {{o512 + std::string("\0x", 2), "1000\0x"}}, false},
      {"twelve digits", "000000002000", {{"000000001000", "000000001000"}}, false},
      {"a base-256 offset", o1536, {{base256_1024, o512}}, false},
      {"a region that is not there, a letter after its NUL",
       o1024,
       {{o512, o512}, {"x", std::string("\0x", 2)}},
       false},
      {"a letter after an offset's digits", o1024, {{o512 + "x", o512}}, true},
      {"an 8 after a size's digits", o1024, {{o512, o512 + "8"}}, true},
      {"a letter after the real size's digits", o1024 + "x", {{o512, o512}}, true},
      {"a letter in an extra map block",
       "00000010000",
       {{"0", o512},
        {o1024, o512},
        {o1536, o512},
        {"00000004000", o512},
        {"00000005000", o512},
        {"00000006000", o512 + "x"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data;
    for (size_t i = 0; i < c.map.size(); i++)
      if (c.map[i].second[0] != '\0') data += content(512, int(i));
    std::string work = make_temp_dir(), by_tar = make_temp_dir(), by_zibex = make_temp_dir();
    std::string archive = work + "/a.tar";
    write_file(archive, gnu_sparse_header("s", (long long)data.size(), c.real_size, c.map) + data +
                            entry({"after.txt", 5}, "after") + end_of_archive());
    std::string extract = LOCALE + "tar -xf " + quote(archive) + " -C " + quote(by_tar);
    EXPECT_EQ(std::system((extract + " 2> /dev/null").c_str()) != 0, c.refused);
    RunResult extracted = run_zibex({"x", archive}, by_zibex);
    if (c.refused) {
      EXPECT_EQ(extracted.output,
                banner() + "ZIBEX error : Damaged header block or not a tar archive !\n");
      EXPECT_EQ(tree(by_zibex), std::vector<std::string>{});
    } else {
      EXPECT_EQ(extracted.output, banner() + "s: Extracting file ...  Ok.\n" +
                                      "after.txt: Extracting file ...  Ok.\n");
      EXPECT_EQ(tree(by_zibex), tree(by_tar));
    }
  }
}

std::vector<DifferentialCase> all_cases() {
  std::vector<DifferentialCase> cases;
  for (const Writer& writer : WRITERS)
    for (bool dot : {false, true}) cases.push_back({&writer, dot});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Writers, Differential, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<DifferentialCase>& info) {
                           return std::string(info.param.writer->name) +
                                  (info.param.dot ? "_Dot" : "_Items");
                         });

}  // namespace
