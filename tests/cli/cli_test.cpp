// The command line: arguments, command words and the exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string USAGE =
    "Syntax :\n\n   ZIBEX d file.tar\n     to browse archive directory.\n\n"
    "   ZIBEX x file.tar\n     to extract archive, storing long filenames in Windows 95 "
    "format.\n\n";

struct CommandCase {
  std::vector<std::string> args;
  std::string output;  // after the banner
  int status;
};

TEST(CommandLine, FailuresPrintTheirMessageAndExitOne) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar",
             entry({"dir/"}, "") + entry({"dir/a.txt", 3}, "abc") + end_of_archive());
  const CommandCase cases[] = {
      {{}, USAGE, 1},
      {{"d"}, USAGE, 1},
      {{"d", "a.tar", "extra"}, USAGE, 1},
      {{"list", "a.tar"}, "ZIBEX error: Unknown command (list) !\n", 1},
      {{"extract", "a.tar"}, "ZIBEX error: Unknown command (extract) !\n", 1},
      {{"", "a.tar"}, "ZIBEX error: Unknown command () !\n", 1},
      // The archive is not opened when the command is unknown.
      {{"q", "missing.tar"}, "ZIBEX error: Unknown command (q) !\n", 1},
      {{"d", "missing.tar"}, "ZIBEX error : unable to open archive (missing.tar) !\n", 1},
      {{"x", "."}, "ZIBEX error : unable to open archive (.) !\n", 1},
      {{"d", "a.tar"}, "dir\\\ndir\\a.txt\n", 0},
      {{"D", "a.tar"}, "dir\\\ndir\\a.txt\n", 0},
      {{"dir", "a.tar"}, "dir\\\ndir\\a.txt\n", 0},
      {{"Delete", "a.tar"}, "dir\\\ndir\\a.txt\n", 0},
  };
  // The archive path is the system's own: on POSIX a '\\' is part of a file name.
  std::vector<CommandCase> native;
  if (!windows_program()) {
    write_file(dir + "/back\\slash.tar", read_file(dir + "/a.tar"));
    native.push_back({{"d", "back\\slash.tar"}, "dir\\\ndir\\a.txt\n", 0});
  }
  for (const CommandCase& c : cases) {
    RunResult result = run_zibex(c.args, dir);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.output, banner() + c.output) << shown;
    EXPECT_EQ(result.status, c.status) << shown;
  }
  for (const CommandCase& c : native) {
    RunResult result = run_zibex(c.args, dir);
    EXPECT_EQ(result.output, banner() + c.output) << c.args[1];
    EXPECT_EQ(result.status, c.status) << c.args[1];
  }
  fs::remove(dir + "/back\\slash.tar");
  EXPECT_EQ(tree(dir), std::vector<std::string>{"a.tar f=" + read_file(dir + "/a.tar")});
}

// Output that cannot be written is a failure, though there is nowhere to say so.
TEST(CommandLine, UnwritableOutputExitsOne) {
  if (windows_program()) GTEST_SKIP() << "/dev/full is a Linux device";
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", entry({"f.txt", 2}, "hi") + end_of_archive());
  for (const char* command : {"d", "x"}) {
    std::string run =
        "cd " + quote(dir) + " && " + quote(ZIBEX_PATH) + " " + command + " a.tar > /dev/full 2>&1";
    int status = std::system(run.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
  }
}

// A run started with standard descriptors closed must not let the files it creates take
// their place: progress text written to descriptor 1 would land in an extracted file. The
// files are many and small, so that the file-writing threads hold files open while the
// progress lines are flushed.
TEST(CommandLine, ClosedStandardStreams) {
  std::string dir = make_temp_dir();
  std::string archive;
  for (int i = 0; i < 3000; i++)
    archive += entry({"d/f" + std::to_string(i), i % 300}, std::string(size_t(i % 300), 'x'));
  write_file(dir + "/a.tar", archive + end_of_archive());
  fs::create_directory(dir + "/box");
  ASSERT_EQ(run_zibex({"x", "../a.tar"}, dir + "/box").status, 0);
  const std::vector<std::string> whole = tree(dir + "/box");
  struct Case {
    std::vector<std::string> args;
    std::string redirections;
    int status;  // what was printed is lost when standard output is closed
  };
  std::vector<Case> cases = {{{"x", "../a.tar"}, ">&-", 1}};
  // Wine does not start a program with standard input closed, nor open a file redirected
  // to it.
  if (!windows_program())
    cases.insert(cases.end(), {{{"x", "-"}, "< ../a.tar >&-", 1},
                               {{"x", "../a.tar"}, "<&- >&- 2>&-", 1},
                               {{"x", "../a.tar"}, "<&- 2>&-", 0},
                               {{"d", "../a.tar"}, "<&- >&-", 1}});
  for (const Case& c : cases) {
    fs::remove_all(dir + "/box");
    fs::create_directory(dir + "/box");
    RunResult result = run_zibex_redirected(c.args, dir + "/box", c.redirections);
    EXPECT_EQ(result.status, c.status) << c.redirections;
    // Compared without printing: the tree is 3,000 files.
    bool same = c.args[0] != "x" || tree(dir + "/box") == whole;
    EXPECT_TRUE(same) << c.redirections;
  }
  if (windows_program()) return;
  // Standard input closed is no archive.
  RunResult result = run_zibex_redirected({"d", "-"}, dir, "<&-");
  EXPECT_EQ(result.output, banner() + "ZIBEX error : unable to open archive (-) !\n");
  EXPECT_EQ(result.status, 1);
}

// A read that fails is no end of the archive: a descriptor open for writing only cannot be
// read (as the standard input nohup gives). An empty input still is an empty archive.
TEST(CommandLine, ReadErrorsAreReported) {
  if (windows_program()) GTEST_SKIP() << "Wine opens no file redirected to standard input";
  std::string dir = make_temp_dir();
  write_file(dir + "/empty", "");
  const CommandCase cases[] = {
      {{"d", "-"}, "ZIBEX error : Unable to read archive !\n", 1},
      {{"x", "-"}, "4DAD error : Unable to read archive !\n", 1},
  };
  for (const CommandCase& c : cases) {
    RunResult result = run_zibex_redirected(c.args, dir, "0> written");
    EXPECT_EQ(result.output, banner() + c.output) << c.args[0];
    EXPECT_EQ(result.status, c.status) << c.args[0];
    result = run_zibex_redirected(c.args, dir, "< empty");
    EXPECT_EQ(result.output, banner()) << c.args[0];
    EXPECT_EQ(result.status, 0) << c.args[0];
  }
}

TEST(CommandLine, ExtractWordsStartingWithX) {
  for (const char* word : {"x", "X", "Xtract", "xvf"}) {
    std::string dir = make_temp_dir();
    write_file(dir + "/a.tar", entry({"f.txt", 2}, "hi") + end_of_archive());
    RunResult result = run_zibex({word, "a.tar"}, dir);
    EXPECT_EQ(result.output, banner() + "f.txt: Extracting file ...  Ok.\n") << word;
    EXPECT_EQ(result.status, 0) << word;
    EXPECT_EQ(read_file(dir + "/f.txt"), "hi") << word;
  }
}

}  // namespace
