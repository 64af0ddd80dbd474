// The d command end to end: the whole output and the exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace {

const char* const DAMAGED_HEADER = "ZIBEX error : Damaged header block or not a tar archive !\n";
const char* const INVALID_SIZE = "ZIBEX error : Invalid entry size !\n";
const char* const ARCHIVE_CUT = "ZIBEX error : Unexpected end of archive !\n";

RunResult list(const std::string& archive) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", archive);
  return run_zibex({"d", "a.tar"}, dir);
}

std::string with_bad_checksum(std::string block) {
  block[148] = block[148] == '1' ? '2' : '1';
  return block;
}

struct ListCase {
  const char* what;
  std::string archive;
  std::string output;  // after the banner
  int status;
};

TEST(List, PrintsEveryNameOrStopsWithItsMessage) {
  std::string dir_and_file = header_block({"dir/", 0, '5'}) + entry({"dir/a.txt", 3}, "abc");
  const ListCase cases[] = {
      {"directory and file", dir_and_file + end_of_archive(), "dir\\\ndir\\a.txt\n", 0},
      {"first block all zeros", end_of_archive() + dir_and_file, "", 0},
      {"empty file", "", "", 0},
      {"one byte", "x", DAMAGED_HEADER, 1},
      {"511 bytes", std::string(511, 'x'), DAMAGED_HEADER, 1},
      {"not a tar file", std::string(2048, 'P'), DAMAGED_HEADER, 1},
      {"partial last block", dir_and_file + std::string(100, 'x'), "dir\\\ndir\\a.txt\n", 0},
      {"no end marker", dir_and_file, "dir\\\ndir\\a.txt\n", 0},
      {"size 513 moves two blocks",
       entry({"big", 513}, std::string(513, 'b')) + entry({"next"}, "") + end_of_archive(),
       "big\nnext\n", 0},
      {"unsupported types listed",
       entry({"sym", 0, '2'}, "") + entry({"dev", 0, '3'}, "") + end_of_archive(), "sym\ndev\n", 0},
      {"control characters",
       entry({"a\x1b[2Jb\x7f\tc\n"}, "") + entry({"ok"}, "") + end_of_archive(), "a?[2Jb??c?\nok\n",
       0},
      // C1 controls too, as UTF-8 or lone bytes; other UTF-8 and Latin-1 letters stay.
      // Windows reads a name that is no UTF-8 in its code page (1252 in the tests), where
      // 0x9B and 0x85 are the letters › and …, 0x9D no character but its C1 control.
      {"C1 controls",
       entry({"a\xc2\x9b"
              "31mb\x9d"
              "0;x\x07\xc2\x85"},
             "") +
           entry({"caf\xc3\xa9 \xe6\x97\xa5 caf\xe9 \xa0\xc2"}, "") + end_of_archive(),
       std::string(windows_program() ? "a\xc2\x9b"
                                       "31mb?0;x?\xc2\x85"
                                     : "a?31mb?0;x??") +
           "\ncaf\xc3\xa9 \xe6\x97\xa5 caf\xe9 \xa0\xc2\n",
       0},
      // Links, devices and directories have no data blocks, whatever their size says.
      {"directory with a size",
       header_block({"dir/", 1000, '5'}) + header_block({"hard", 700, '1'}) +
           entry({"dir/a.txt", 3}, "abc") + end_of_archive(),
       "dir\\\nhard\ndir\\a.txt\n", 0},
      {"invalid size stops",
       entry({"ok"}, "") + header_block({"bad", 0, '0', "-1"}) + entry({"after"}, "") +
           end_of_archive(),
       std::string("ok\n") + INVALID_SIZE, 1},
      {"damaged header stops",
       entry({"ok"}, "") + with_bad_checksum(header_block({"bad"})) + entry({"after"}, "") +
           end_of_archive(),
       std::string("ok\n") + DAMAGED_HEADER, 1},
      // Data the file does not hold: the listing would pass as whole a download cut short.
      {"8 GiB entry cut short",
       header_block({"huge", 0, '0', std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)}) +
           std::string(512, 'h'),
       std::string("huge\n") + ARCHIVE_CUT, 1},
      {"incremental directory's listing passed over",
       entry({"inc/", 600, 'D'}, std::string(600, 'D')) + entry({"inc/a"}, "") + end_of_archive(),
       "inc\\\ninc\\a\n", 0},
  };
  for (const ListCase& c : cases) {
    RunResult result = list(c.archive);
    EXPECT_EQ(result.output, banner() + c.output) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
  }
}

// Through a pipe the end of the archive is known only by reading to it.
TEST(List, CutArchiveThroughAPipe) {
  if (windows_program()) GTEST_SKIP() << "/dev/stdin is a Linux device";
  std::string dir = make_temp_dir();
  std::string whole = entry({"a.txt", 3}, "abc") + entry({"b.txt", 700}, std::string(700, 'b'));
  const ListCase cases[] = {
      {"cut inside data", whole.substr(0, 2000), std::string("a.txt\nb.txt\n") + ARCHIVE_CUT, 1},
      {"whole entries", whole, "a.txt\nb.txt\n", 0},
  };
  for (const ListCase& c : cases) {
    write_file(dir + "/a.tar", c.archive);
    RunResult result = run_zibex({"d", "/dev/stdin"}, dir, dir + "/a.tar");
    EXPECT_EQ(result.output, banner() + c.output) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
  }
}

// A reader that stops (`zibex d a.tar | head`) ends the listing at once, by SIGPIPE, as
// any tool's, rather than read on to the archive's end with its output lost.
TEST(List, EndsWhenTheOutputIsClosed) {
  if (windows_program()) GTEST_SKIP() << "SIGPIPE is a POSIX signal";
  std::string dir = make_temp_dir();
  std::string archive;
  for (int i = 0; i < 20000; i++) archive += header_block({"entry" + std::to_string(i), 0});
  write_file(dir + "/a.tar", archive + end_of_archive());
  std::string status =
      shell_output("bash -c " + quote("cd " + quote(dir) + " && " + quote(ZIBEX_PATH) +
                                      " d a.tar | head -c 100 > /dev/null; "
                                      "echo ${PIPESTATUS[0]}"));
  EXPECT_EQ(status, "141\n");
}

struct GnuCase {
  const char* format;
  const char* members;
};

TEST(List, MatchesGnuTarListing) {
  const GnuCase cases[] = {
      {"gnu", "top readme.txt"},
      {"ustar", "top readme.txt"},
      {"gnu", "."},
      {"ustar", "."},
  };
  for (const GnuCase& c : cases) {
    std::string dir = make_temp_dir();
    make_sample_tree(dir + "/src");
    shell("tar --format=" + std::string(c.format) + " -C " + quote(dir + "/src") + " -cf " +
          quote(dir + "/a.tar") + " " + c.members);
    shell("tar -tf " + quote(dir + "/a.tar") + " > " + quote(dir + "/names"));
    std::string names = read_file(dir + "/names");
    std::replace(names.begin(), names.end(), '/', '\\');
    RunResult result = run_zibex({"d", "a.tar"}, dir);
    std::string what = std::string(c.format) + " " + c.members;
    EXPECT_EQ(result.output, banner() + names) << what;
    EXPECT_EQ(result.status, 0) << what;
  }
}

}  // namespace
