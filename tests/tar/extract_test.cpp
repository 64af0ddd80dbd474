// The x command end to end: the whole output, the exit status and the tree left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <utility>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const char* const UNSUPPORTED = "*** File type not supported !\n";
const char* const CUT_SHORT = "4DAD error : Unexpected end of archive !\n";

// Bytes that show where a copy went wrong.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = char('a' + i % 23 + i / 512);
  return bytes;
}

// Extracts archive into dir; the archive itself lives elsewhere.
RunResult extract(const std::string& archive, const std::string& dir) {
  std::string path = make_temp_dir() + "/a.tar";
  write_file(path, archive);
  return run_zibex({"x", path}, dir);
}

std::string file_line(const std::string& name) { return name + ": Extracting file ...  Ok.\n"; }
std::string directory_line(const std::string& name) {
  return name + ": Creating Directory ... Ok.\n";
}

std::string directory(const std::string& name) { return header_block({name, 0, '5'}); }

struct ExtractCase {
  const char* what;
  // Made before the run: a path ending in '/' is a directory, any other a file holding
  // the text after it.
  std::vector<std::pair<std::string, std::string>> before;
  std::string archive;
  std::string output;  // after the banner
  int status;
  std::vector<std::string> tree;
};

TEST(Extract, CreatesFilesAndDirectories) {
  const std::string p700 = pattern(700), p1000 = pattern(1000), large = pattern(400 * 1024 + 77);
  // Data that looks like a header: read as one, it would create evil.txt.
  const std::string header_like = entry({"evil.txt", 4}, "evil");
  const ExtractCase cases[] = {
      {"directory, then a 700-byte file",
       {},
       directory("docs/") + entry({"docs/a.txt", 700}, p700) + entry({"docs/b.txt", 3}, "bee") +
           end_of_archive(),
       directory_line("docs\\") + file_line("docs\\a.txt") + file_line("docs\\b.txt"),
       0,
       {"docs/", "docs/a.txt f=" + p700, "docs/b.txt f=bee"}},
      {"size 0",
       {},
       entry({"empty"}, "") + entry({"next.txt", 1}, "x") + end_of_archive(),
       file_line("empty") + file_line("next.txt"),
       0,
       {"empty f=", "next.txt f=x"}},
      {"longer existing file replaced",
       {{"f.txt", "old content, longer than the new"}},
       entry({"f.txt", 3}, "new") + end_of_archive(),
       file_line("f.txt"),
       0,
       {"f.txt f=new"}},
      {"links and devices not created",
       {},
       header_block({"hard", 100, '1'}) + header_block({"sym", 0, '2'}) +
           header_block({"chr", 0, '3'}) + header_block({"blk", 0, '4'}) +
           header_block({"fifo", 100, '6'}) + entry({"after.txt", 2}, "ok") + end_of_archive(),
       "hard: " + std::string(UNSUPPORTED) + "sym: " + UNSUPPORTED + "chr: " + UNSUPPORTED +
           "blk: " + UNSUPPORTED + "fifo: " + UNSUPPORTED + file_line("after.txt"),
       0,
       {"after.txt f=ok"}},
      {"other types' data passed over",
       {},
       entry({"vol", 700, 'V'}, p700) +
           entry({"multi", int64_t(header_like.size()), 'M'}, header_like) +
           entry({"after.txt", 2}, "ok") + end_of_archive(),
       "vol: " + std::string(UNSUPPORTED) + "multi: " + UNSUPPORTED + file_line("after.txt"),
       0,
       {"after.txt f=ok"}},
      // GNU incremental dumps list a directory's contents as its data.
      {"incremental directory created, its listing passed over",
       {},
       entry({"inc/", int64_t(header_like.size()), 'D'}, header_like) +
           entry({"inc/a.txt", 2}, "ok") + end_of_archive(),
       directory_line("inc\\") + file_line("inc\\a.txt"),
       0,
       {"inc/", "inc/a.txt f=ok"}},
      // Old writers mark directories by the trailing separator alone.
      {"regular-file entries named as directories",
       {},
       entry({"old/", 0, '0'}, "") +
           entry({"typeless/", int64_t(header_like.size()), '\0'}, header_like) +
           entry({"data/", int64_t(header_like.size()), '0'}, header_like) +
           entry({"old/a.txt", 2}, "ok") + end_of_archive(),
       directory_line("old\\") + directory_line("typeless\\") + directory_line("data\\") +
           file_line("old\\a.txt"),
       0,
       {"data/", "old/", "old/a.txt f=ok", "typeless/"}},
      // C1 controls (here CSI, U+009B) drive terminals as ESC does; the name is still safe.
      {"C1 control in a name shown as ?",
       {},
       entry({"c1-\xc2\x9b"
              "1m",
              2},
             "ok") +
           entry({"lone-\x9b"
                  "1m",
                  2},
                 "ok") +
           entry({"caf\xc3\xa9", 2}, "ok") + end_of_archive(),
       file_line("c1-?1m") +
           file_line(windows_program() ? "lone-\x9b"
                                         "1m"
                                       : "lone-?1m") +
           file_line("caf\xc3\xa9"),
       0,
       // Windows reads a name that is no UTF-8 in its code page: 0x9B is U+203A there, a
       // letter, not the C1 control it is as a lone byte on Linux.
       {"c1-\xc2\x9b"
        "1m f=ok",
        "caf\xc3\xa9 f=ok",
        std::string(windows_program() ? "lone-\xe2\x80\xba" : "lone-\x9b") + "1m f=ok"}},
      {"large file, then another",
       {},
       entry({"large.bin", int64_t(large.size())}, large) + entry({"after.txt", 2}, "ok") +
           end_of_archive(),
       file_line("large.bin") + file_line("after.txt"),
       0,
       {"after.txt f=ok", "large.bin f=" + large}},
      {"contiguous file",
       {},
       entry({"c.txt", 6, '7'}, "contig") + end_of_archive(),
       file_line("c.txt"),
       0,
       {"c.txt f=contig"}},
      {"directory without trailing separator",
       {},
       entry({"plain", 0, '5'}, "") + end_of_archive(),
       directory_line("plain"),
       0,
       {"plain/"}},
      {"directory with a size",
       {},
       header_block({"dir/", 1000, '5'}) + entry({"dir/a.txt", 3}, "abc") + end_of_archive(),
       directory_line("dir\\") + file_line("dir\\a.txt"),
       0,
       {"dir/", "dir/a.txt f=abc"}},
      // Names as tar tools write them today, in UTF-8: each character, whatever its length
      // (a four-byte one is two UTF-16 units on Windows), lands as itself.
      {"names in UTF-8",
       {},
       directory("ünï/") + entry({"ünï/Résumé.txt", 1}, "r") + entry({"日本.txt", 1}, "j") +
           entry({"😀.txt", 1}, "e") + end_of_archive(),
       directory_line("ünï\\") + file_line("ünï\\Résumé.txt") + file_line("日本.txt") +
           file_line("😀.txt"),
       0,
       {"ünï/", "ünï/Résumé.txt f=r", "日本.txt f=j", "😀.txt f=e"}},
      // A name that is not UTF-8 came from Windows, in its code page (1252 in the tests):
      // Windows makes the characters, found from here in UTF-8; Linux keeps the bytes. The
      // others are UTF-8 but for their last byte, and are read in the code page whole,
      // the parent made for the last among them.
      {"names in a Windows code page",
       {},
       entry({"caf\xe9.txt", 1}, "c") + entry({"\xc3\xa9t\xe9", 1}, "e") +
           entry({"\xc3\xa9t\xc3\xa9/\xe9t\xe9", 1}, "d") + end_of_archive(),
       file_line("caf\xe9.txt") + file_line("\xc3\xa9t\xe9") +
           file_line("\xc3\xa9t\xc3\xa9\\\xe9t\xe9"),
       0,
       windows_program()
           ? std::vector<std::string>{"café.txt f=c", "Ã©tÃ©/", "Ã©tÃ©/été f=d", "Ã©té f=e"}
           : std::vector<std::string>{"caf\xe9.txt f=c", "été/", "été/\xe9t\xe9 f=d",
                                      "\xc3\xa9t\xe9 f=e"}},
      {"existing directory",
       {{"docs/", ""}},
       directory("docs/") + entry({"docs/a.txt", 1}, "a") + end_of_archive(),
       directory_line("docs\\") + file_line("docs\\a.txt"),
       0,
       {"docs/", "docs/a.txt f=a"}},
      {"archive of ./",
       {},
       directory("./") + entry({"./a.txt", 1}, "a") + end_of_archive(),
       directory_line(".\\") + file_line(".\\a.txt"),
       0,
       {"a.txt f=a"}},
      // As `tar -cf a.tar dir/.` writes them: "dir/./" is dir, just made as a parent.
      {"directory entries that end in .",
       {},
       directory("dir/./") + directory("dir/./sub/") + entry({"dir/./sub/f", 1}, "f") +
           directory("./top/./") + directory("a/b/./") + end_of_archive(),
       directory_line("dir\\.\\") + directory_line("dir\\.\\sub\\") + file_line("dir\\.\\sub\\f") +
           directory_line(".\\top\\.\\") + directory_line("a\\b\\.\\"),
       0,
       {"a/", "a/b/", "dir/", "dir/sub/", "dir/sub/f f=f", "top/"}},
      {"missing parents created",
       {},
       entry({"a/b/c.txt", 1}, "c") + directory("x/y/z/") + end_of_archive(),
       file_line("a\\b\\c.txt") + directory_line("x\\y\\z\\"),
       0,
       {"a/", "a/b/", "a/b/c.txt f=c", "x/", "x/y/", "x/y/z/"}},
      {"directory over a file",
       {{"d", "file"}},
       directory("d/") + directory("later/") + end_of_archive(),
       "d\\: Creating Directory ...4DAD error : Directory error !\n",
       1,
       {"d f=file"}},
      {"file over a directory",
       {{"f/", ""}},
       entry({"f", 3}, "abc") + entry({"later.txt", 1}, "l") + end_of_archive(),
       "f: Extracting file ...4DAD error : Unable to open output file !\n",
       1,
       {"f/"}},
      {"file under a file",
       {{"d", "file"}},
       entry({"d/x.txt", 3}, "abc") + end_of_archive(),
       "d\\x.txt: Extracting file ...4DAD error : Unable to open output file !\n",
       1,
       {"d f=file"}},
      // Truncations: inside file data is an error and the bytes written so far stay;
      // inside the last block's padding or the next header the archive just ends.
      {"cut after the first data block",
       {},
       entry({"first.txt", 2}, "ok") + header_block({"cut.bin", 1000}) + p1000.substr(0, 512),
       file_line("first.txt") + "cut.bin: Extracting file ..." + CUT_SHORT,
       1,
       {"cut.bin f=" + p1000.substr(0, 512), "first.txt f=ok"}},
      // Past the first read buffer, so copied by other means than 512-byte blocks.
      {"large file cut",
       {},
       header_block({"cut.bin", int64_t(large.size())}) + large.substr(0, 300 * 512),
       std::string("cut.bin: Extracting file ...") + CUT_SHORT,
       1,
       {"cut.bin f=" + large.substr(0, 300 * 512)}},
      {"cut right after the header",
       {},
       header_block({"cut.bin", 1000}),
       std::string("cut.bin: Extracting file ...") + CUT_SHORT,
       1,
       {"cut.bin f="}},
      {"cut in the padding",
       {},
       header_block({"pad.bin", 700}) + p700,
       std::string("pad.bin: Extracting file ...") + CUT_SHORT,
       1,
       {"pad.bin f=" + p700}},
      {"cut inside an entry passed over",
       {},
       entry({"first.txt", 2}, "ok") + header_block({"vol", 1000, 'V'}) + p700,
       file_line("first.txt") + "vol: " + UNSUPPORTED + CUT_SHORT,
       1,
       {"first.txt f=ok"}},
      {"cut inside an incremental directory's listing",
       {},
       header_block({"inc/", 1000, 'D'}) + p700,
       "inc\\: Creating Directory ..." + std::string(CUT_SHORT),
       1,
       {"inc/"}},
      {"cut in the next header",
       {},
       entry({"a.txt", 1}, "a") + std::string(100, 'x'),
       file_line("a.txt"),
       0,
       {"a.txt f=a"}},
  };
  for (const ExtractCase& c : cases) {
    std::string dir = make_temp_dir();
    for (const auto& [path, text] : c.before)
      if (path.back() == '/')
        fs::create_directories(dir + "/" + path);
      else
        write_file(dir + "/" + path, text);
    RunResult result = extract(c.archive, dir);
    EXPECT_EQ(result.output, banner() + c.output) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(tree(dir), c.tree) << c.what;
  }
}

TEST(Extract, SecondRunReusesDirectoriesAndReplacesFiles) {
  std::string dir = make_temp_dir();
  std::string archive = directory("docs/") + directory("docs/sub/") +
                        entry({"docs/sub/a.txt", 5}, "hello") + end_of_archive();
  std::string output =
      directory_line("docs\\") + directory_line("docs\\sub\\") + file_line("docs\\sub\\a.txt");
  for (int run = 1; run <= 2; run++) {
    RunResult result = extract(archive, dir);
    EXPECT_EQ(result.output, banner() + output) << run;
    EXPECT_EQ(result.status, 0) << run;
    EXPECT_EQ(tree(dir), (std::vector<std::string>{"docs/", "docs/sub/", "docs/sub/a.txt f=hello"}))
        << run;
  }
}

// An existing file is replaced by a new one, never written through: other hard links to
// it keep their content, and an archive may hold an entry of its own name.
TEST(Extract, ReplacesExistingFilesWithNewOnes) {
  std::string dir = make_temp_dir();
  write_file(dir + "/f.txt", "old");
  fs::create_directories(dir + "/backup");
  fs::create_hard_link(dir + "/f.txt", dir + "/backup/f.txt");
  std::string archive =
      entry({"a.tar", 3}, "new") + entry({"after.txt", 5}, "after") + entry({"f.txt", 3}, "new");
  std::string output = file_line("a.tar") + file_line("after.txt") + file_line("f.txt");
  // Wine does not show Linux symbolic links to the program as links.
  bool links_seen = !windows_program();
  if (links_seen) {
    write_file(dir + "/target.txt", "target");
    fs::create_symlink("target.txt", dir + "/link.txt");
    archive += entry({"link.txt", 4}, "evil");
    output += "link.txt: Extracting file ...4DAD error : Unable to open output file !\n";
  }
  write_file(dir + "/a.tar", archive + end_of_archive());
  RunResult result = run_zibex({"x", "a.tar"}, dir);
  EXPECT_EQ(result.output, banner() + output);
  EXPECT_EQ(result.status, links_seen ? 1 : 0);
  EXPECT_EQ(read_file(dir + "/a.tar"), "new");
  EXPECT_EQ(read_file(dir + "/after.txt"), "after");
  EXPECT_EQ(read_file(dir + "/f.txt"), "new");
  EXPECT_EQ(read_file(dir + "/backup/f.txt"), "old");
  if (links_seen) {
    // A link in the final place is neither written through nor replaced.
    EXPECT_EQ(read_file(dir + "/target.txt"), "target");
    EXPECT_TRUE(fs::is_symlink(dir + "/link.txt"));
  }
}

// The name as the program shows it: '\' separators, control characters as '?'.
std::string shown(std::string name) {
  for (char& c : name)
    if (c == '/')
      c = '\\';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return name;
}

struct UnsafeCase {
  std::string name;
  char type;
};

TEST(Extract, SkipsUnsafeNamesAndGoesOn) {
  // Extraction runs in parent/sub, so anything written outside it shows in parent.
  std::string parent = make_temp_dir();
  std::string absolute = parent + "/abs";
  std::string backslashed = absolute;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const UnsafeCase cases[] = {
      {"../x", '0'},         {"a/../../x", '0'},      {"..\\x", '0'},      {"C:x", '0'},
      {"C:\\x", '0'},        {"c:/x", '0'},           {"..", '0'},         {"../", '5'},
      {"../escape/", '5'},   {"a/../../escape", '5'}, {absolute, '0'},     {backslashed, '0'},
      {absolute + "/", '5'}, {"bad\x01name", '0'},    {"esc\x1b[2J", '0'}, {"del\x7f", '0'},
      {"dir\n/", '5'},
  };
  for (const UnsafeCase& c : cases) {
    std::string sub = parent + "/sub";
    fs::remove_all(sub);
    fs::create_directories(sub);
    // Directories have no data blocks.
    std::string unsafe =
        c.type == '5' ? header_block({c.name, 0, '5'}) : entry({c.name, 4, c.type}, "evil");
    RunResult result = extract(unsafe + entry({"ok.txt", 4}, "fine") + end_of_archive(), sub);
    EXPECT_EQ(result.output, banner() + shown(c.name) +
                                 ": *** Unsafe path name, entry skipped !\n" + file_line("ok.txt"))
        << shown(c.name);
    EXPECT_EQ(result.status, 1) << shown(c.name);
    EXPECT_EQ(tree(parent), (std::vector<std::string>{"sub/", "sub/ok.txt f=fine"}))
        << shown(c.name);
  }
}

struct GnuCase {
  const char* format;
  const char* command;  // run in the source tree, writing the archive to $A
};

TEST(Extract, GivesWhatGnuTarGives) {
  const char* const with_directories = "tar --format=$F -cf \"$A\" top readme.txt";
  const char* const files_only =
      "find . -type f | sed 's|^\\./||' | sort | tar --format=$F --no-recursion -cf \"$A\" -T -";
  const char* const current_directory = "tar --format=$F -cf \"$A\" .";
  // Incremental dumps hold each directory with a listing of its contents as data.
  const char* const incremental = "tar --format=$F -g \"$A.snar\" -cf \"$A\" top readme.txt";
  const GnuCase cases[] = {
      {"gnu", with_directories}, {"ustar", with_directories}, {"gnu", files_only},
      {"ustar", files_only},     {"gnu", current_directory},  {"ustar", current_directory},
      {"gnu", incremental},
  };
  for (const GnuCase& c : cases) {
    std::string dir = make_temp_dir();
    std::string what = std::string(c.format) + ": " + c.command;
    make_sample_tree(dir + "/src");
    fs::create_directories(dir + "/zibex");
    fs::create_directories(dir + "/tar");
    std::string archive = dir + "/a.tar";
    shell("cd " + quote(dir + "/src") + " && F=" + c.format + " A=" + quote(archive) + " && " +
          c.command);
    shell("tar -C " + quote(dir + "/tar") + " -xf " + quote(archive));
    shell("tar -tf " + quote(archive) + " > " + quote(dir + "/names"));
    // Every entry is a directory or a regular file, so each gets its success line.
    std::string expected, name;
    std::istringstream names(read_file(dir + "/names"));
    while (std::getline(names, name))
      expected += name.back() == '/' ? directory_line(shown(name)) : file_line(shown(name));
    RunResult result = run_zibex({"x", archive}, dir + "/zibex");
    EXPECT_EQ(result.output, banner() + expected) << what;
    EXPECT_EQ(result.status, 0) << what;
    EXPECT_EQ(tree(dir + "/zibex"), tree(dir + "/tar")) << what;
  }
}

// A full disk: a file system of 64 KiB takes the first file whole, then fills up inside
// the second, which stays as far as it got. Needs the right to mount (root, as in CI).
TEST(Extract, FullDiskStopsWithTheWriteMessage) {
  std::string dir = make_temp_dir();
  std::string disk = dir + "/disk";
  fs::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + quote(disk) + " 2>/dev/null").c_str()))
    GTEST_SKIP() << "cannot mount a small file system here";
  std::string big(200 * 1024, 'b');
  write_file(dir + "/a.tar", entry({"small.txt", 10}, "0123456789") +
                                 entry({"big.bin", (long long)big.size()}, big) +
                                 entry({"after.txt", 2}, "no") + end_of_archive());
  RunResult result = run_zibex({"x", "../a.tar"}, disk);
  std::string small = read_file(disk + "/small.txt");
  std::error_code missing;
  bool big_cut = fs::file_size(disk + "/big.bin", missing) < big.size() && !missing;
  bool after_absent = !fs::exists(disk + "/after.txt");
  std::system(("umount " + quote(disk)).c_str());
  EXPECT_EQ(result.output, banner() +
                               "small.txt: Extracting file ...  Ok.\n"
                               "big.bin: Extracting file ...4DAD error : Unable to write output "
                               "file !\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(small, "0123456789");
  EXPECT_TRUE(big_cut);
  EXPECT_TRUE(after_absent);
}

}  // namespace
