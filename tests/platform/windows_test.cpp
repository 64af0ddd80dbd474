// Where the Windows program differs or could fall short: names Windows cannot hold are
// refused there and extracted elsewhere; deep folders and data past 4 GiB work on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "support.h"

namespace {

const char* const UNSAFE = "*** Unsafe path name, entry skipped !\n";

struct NameCase {
  std::string name;      // as stored
  std::string shown;     // as printed
  bool windows_refuses;  // Linux extracts every one of them
};

TEST(WindowsNames, RefusedOnWindowsOnly) {
  const NameCase cases[] = {
      {"CON", "CON", true},
      {"con.txt", "con.txt", true},
      {"Aux.tar.gz", "Aux.tar.gz", true},
      {"dir/NUL", "dir\\NUL", true},
      {"nul .txt", "nul .txt", true},
      {"prn/inside.txt", "prn\\inside.txt", true},
      {"COM1", "COM1", true},
      {"lpt9.log", "lpt9.log", true},
      {"dot.", "dot.", true},
      {"dots./in.txt", "dots.\\in.txt", true},
      {"space ", "space ", true},
      {"a<b", "a<b", true},
      {"a>b", "a>b", true},
      {"ab:c", "ab:c", true},
      {"a\"b", "a\"b", true},
      {"a|b", "a|b", true},
      {"a?b", "a?b", true},
      {"a*b", "a*b", true},
      // The console's own devices: Windows makes them \\.\CONOUT$, outside the folder.
      {"CONOUT$", "CONOUT$", true},
      {"conin$.txt", "conin$.txt", true},
      {"sub/Conout$ .log", "sub\\Conout$ .log", true},
      // Checked on the name as it will be created, read as UTF-8 or in the code page
      // (1252 in the tests): superscript digits make devices too.
      {"com¹", "com¹", true},
      {"LPT\xb2.txt", "LPT\xb2.txt", true},
      // Near misses Windows holds as they are.
      {"console", "console", false},
      {"com10", "com10", false},
      {"lpt", "lpt", false},
      {"auxiliary.txt", "auxiliary.txt", false},
      {"conout$2", "conout$2", false},
      {"conin", "conin", false},
      {"nul_/x.txt", "nul_\\x.txt", false},
      {"./here.txt", ".\\here.txt", false},
      {"mid. dot", "mid. dot", false},
      {".hidden", ".hidden", false},
      {"a＜b．", "a＜b．", false},  // fullwidth forms are other characters
  };
  std::string dir = make_temp_dir();
  std::string archive;
  for (const NameCase& c : cases) archive += entry({c.name, 1}, "x");
  write_file(dir + "/a.tar", archive + end_of_archive());

  RunResult result = run_zibex({"x", "a.tar"}, dir);

  std::string expected = banner();
  std::vector<std::string> files;
  for (const NameCase& c : cases) {
    bool refused = windows_program() && c.windows_refuses;
    expected += c.shown + ": " + (refused ? UNSAFE : "Extracting file ...  Ok.\n");
    if (!refused)
      files.push_back(std::filesystem::path(c.name).lexically_normal().string() + " f=x");
  }
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.status, windows_program() ? 1 : 0);
  std::vector<std::string> found;
  for (const std::string& path : tree(dir))
    if (path.back() != '/' && path.rfind("a.tar ", 0) != 0) found.push_back(path);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(found, files);
}

TEST(WindowsNames, DirectoryEntriesAreRefusedAlike) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", entry({"AUX/", 0, '5'}, "") + entry({"trail. /", 0, '5'}, "") +
                                 entry({"fine/", 0, '5'}, "") + end_of_archive());
  RunResult result = run_zibex({"x", "a.tar"}, dir);
  std::string refused = windows_program() ? UNSAFE : "Creating Directory ... Ok.\n";
  EXPECT_EQ(result.output, banner() + "AUX\\: " + refused + "trail. \\: " + refused +
                               "fine\\: Creating Directory ... Ok.\n");
  EXPECT_EQ(std::filesystem::is_directory(dir + "/AUX"), !windows_program());
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/fine"));
}

// Windows also names a file or folder of a long name by a short alias (LONGFI~1.TXT): an
// entry of that name would land on the other file. A name with a '~' of its own is fine.
TEST(WindowsNames, ShortAliasOfAnotherFileIsRefused) {
  if (!windows_program()) GTEST_SKIP() << "Linux names a file one way only";
  std::string dir = make_temp_dir();
  write_file(dir + "/longfilename.txt", "precious");
  std::filesystem::create_directory(dir + "/Program Files");
  write_file(dir + "/mine~1.txt", "own");
  // The aliases the system made, as its dir /x shows them beside the long names.
  const char* runner = std::getenv("ZIBEX_RUNNER");
  std::string shown =
      shell_output("cd " + quote(dir) + " && " + (runner != nullptr ? quote(runner) + " " : "") +
                   "cmd /c dir /x");
  std::smatch file_alias, folder_alias;
  ASSERT_TRUE(std::regex_search(shown, file_alias, std::regex("(\\S+~\\S+) +longfilename\\.txt")))
      << shown;
  ASSERT_TRUE(std::regex_search(shown, folder_alias, std::regex("(\\S+~\\S+) +Program Files")))
      << shown;
  write_file(dir + "/a.tar", entry({file_alias[1], 4}, "evil") +
                                 entry({folder_alias[1].str() + "/app.cfg", 4}, "evil") +
                                 entry({"mine~1.txt", 3}, "new") + end_of_archive());

  RunResult result = run_zibex({"x", "a.tar"}, dir);
  EXPECT_EQ(result.output, banner() + file_alias[1].str() + ": " + UNSAFE + folder_alias[1].str() +
                               "\\app.cfg: " + UNSAFE + "mine~1.txt: Extracting file ...  Ok.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(dir + "/longfilename.txt"), "precious");
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/Program Files"));
  EXPECT_EQ(read_file(dir + "/mine~1.txt"), "new");

  // The same aliases, of a file and a folder an earlier entry of the archive makes: the
  // check sees what that entry made, on the file-writing threads too.
  std::string fresh = dir + "/fresh";
  std::filesystem::create_directory(fresh);
  write_file(fresh + "/a.tar",
             entry({"longfilename.txt", 8}, "precious") +
                 entry({"Program Files/app.cfg", 4}, "good") + entry({file_alias[1], 4}, "evil") +
                 entry({folder_alias[1].str() + "/app.cfg", 4}, "evil") + end_of_archive());
  result = run_zibex({"x", "a.tar"}, fresh);
  EXPECT_EQ(result.output, banner() + "longfilename.txt: Extracting file ...  Ok.\n" +
                               "Program Files\\app.cfg: Extracting file ...  Ok.\n" +
                               file_alias[1].str() + ": " + UNSAFE + folder_alias[1].str() +
                               "\\app.cfg: " + UNSAFE);
  EXPECT_EQ(read_file(fresh + "/longfilename.txt"), "precious");
  EXPECT_EQ(read_file(fresh + "/Program Files/app.cfg"), "good");
}

// The file the pool writes beside one in an entry's place has a short alias of its own;
// a later entry named like it meets the tree as one at a time would, where that file is
// not: it is extracted.
TEST(WindowsNames, AliasOfThePoolsOwnFileBesideIsNoOtherFile) {
  if (!windows_program()) GTEST_SKIP() << "Linux names a file one way only";
  std::string dir = make_temp_dir();
  // The alias the system gives the file beside a.txt (the first job's), as dir /x shows it.
  std::string probe = make_temp_dir();
  write_file(probe + "/a.txt.zibex-0~", "");
  const char* runner = std::getenv("ZIBEX_RUNNER");
  std::string shown =
      shell_output("cd " + quote(probe) + " && " + (runner != nullptr ? quote(runner) + " " : "") +
                   "cmd /c dir /x");
  std::smatch alias;
  ASSERT_TRUE(std::regex_search(shown, alias, std::regex("(\\S+~\\S+) +a\\.txt\\.zibex-0~")))
      << shown;
  write_file(dir + "/a.txt", "old");
  write_file(dir + "/a.tar",
             entry({"a.txt", 3}, "new") + entry({alias[1], 5}, "alias") + end_of_archive());
  RunResult result = run_zibex({"x", "a.tar"}, dir);
  EXPECT_EQ(result.output, banner() + "a.txt: Extracting file ...  Ok.\n" + alias[1].str() +
                               ": Extracting file ...  Ok.\n");
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> expected = {"a.txt f=new", alias[1].str() + " f=alias"}, found;
  for (const std::string& path : tree(dir))
    if (path.rfind("a.tar ", 0) != 0) found.push_back(path);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// A directory entry that differs from an earlier one only by case names the same folder
// on Windows, made by this run: it takes the later entry's date, as a repeated entry does,
// also below a folder named under another case.
TEST(WindowsNames, CaseVariantsOfAFolderMadeByTheRun) {
  std::string dir = make_temp_dir();
  auto dated = [](const std::string& name, const char* mtime) {
    Header header{name, 0, '5'};
    header.mtime = mtime;
    return header_block(header);
  };
  write_file(dir + "/a.tar",
             dated("Docs/", "07346545000") + dated("docs/", "10144125400") +
                 dated("Docs/Inner/", "07346545000") + dated("DOCS/inner/", "10144125400") +
                 entry({"Src/main.c", 2}, "c\n") + dated("SRC/", "10741506000") + end_of_archive());
  RunResult result = run_zibex({"x", "a.tar"}, dir);
  EXPECT_EQ(result.status, 0) << result.output;
  auto seconds = [&](const std::string& name) {
    return shell_output("stat -c %Y " + quote(dir + "/" + name));
  };
  if (windows_program()) {
    EXPECT_EQ(seconds("Docs"), "1100000000\n");
    EXPECT_EQ(seconds("Docs/Inner"), "1100000000\n");
    EXPECT_EQ(seconds("Src"), "1200000000\n");
  } else {
    EXPECT_EQ(seconds("Docs"), "1000000000\n");
    EXPECT_EQ(seconds("docs"), "1100000000\n");
    EXPECT_EQ(seconds("Docs/Inner"), "1000000000\n");
    EXPECT_EQ(seconds("DOCS/inner"), "1100000000\n");
    EXPECT_EQ(seconds("SRC"), "1200000000\n");
  }
}

// Runs zibex as run_zibex does, in locale. Wine takes its code page from the locale: 1252
// for C.UTF-8, 932 for a Japanese one, made here with localedef (in UTF-8, so that Wine
// still names the Linux files in UTF-8).
RunResult run_zibex_in_locale(const std::string& locale, const std::vector<std::string>& args,
                              const std::string& cwd) {
  static const std::string locales = [] {
    std::string dir = make_temp_dir();
    shell("localedef -i ja_JP -f UTF-8 " + quote(dir + "/ja_JP.UTF-8") + " 2> /dev/null");
    return dir;
  }();
  setenv("LC_ALL", locale.c_str(), 1);
  setenv("LOCPATH", locales.c_str(), 1);
  RunResult result = run_zibex(args, cwd);
  setenv("LC_ALL", "C.UTF-8", 1);
  unsetenv("LOCPATH");
  return result;
}

// A name that is not UTF-8 is read in the ANSI code page first, and then split, tested
// and masked as the characters it holds: in 1252 the bytes 0x80 to 0x9F are letters, and
// in 932 a character's second byte can be 0x5C, the '\' of ASCII. Listed to a file, the
// names stay the archive's bytes, also those of a character with two codes.
TEST(WindowsCodePages, NamesAreReadAsTheirCharacters) {
  if (!windows_program()) GTEST_SKIP() << "Linux keeps a name's bytes";
  struct Entry {
    std::string stored;  // in the code page
    std::string made;    // the file or folder made, in UTF-8
  };
  struct Case {
    const char* locale;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"C.UTF-8",
       {{"\x80uro.txt", "€uro.txt"},
        {"\x92quote\x85\x96\x99.txt", "’quote…–™.txt"},
        {"\x93"
         "dir\x94/",
         "“dir”/"},
        {"\x93"
         "dir\x94/\x8a.txt",
         "“dir”/Š.txt"}}},
      {"ja_JP.UTF-8",
       {{"\x97\x5c\x92\xe8\x95\x5c.txt", "予定表.txt"},  // 予 and 表 end in 0x5C
        {"\x8b\x40\x94\x5c/", "機能/"},
        {"\x8b\x40\x94\x5c/\x90\xe0\x96\xbe.txt", "機能/説明.txt"},
        {"\x95\x5c", "表"},  // a file, though its last byte is 0x5C
        {"\x83\x4a\x83\x69.txt", "カナ.txt"},
        // NEC's row 13 and its selection of IBM's characters have a second code each,
        // which Windows encodes them in: 81 E0 and FA 5C. Also below a folder, and as a
        // folder's own name.
        {"\x87\x90\xed\x40.txt", "≒纊.txt"},
        {"dir/", "dir/"},
        {"dir/\xed\x40.txt", "dir/纊.txt"},
        {"d\x87\x90/", "d≒/"},
        {"d\x87\x90/\x87\x90.txt", "d≒/≒.txt"}}},
  };
  for (const Case& c : cases) {
    std::string dir = make_temp_dir();
    std::string archive, listing = banner(), extracted = banner();
    std::vector<std::string> made;
    for (const Entry& e : c.entries) {
      bool folder = e.stored.back() == '/';
      archive += folder ? entry({e.stored, 0, '5'}, "") : entry({e.stored, 1}, "x");
      std::string shown = e.stored;
      std::replace(shown.begin(), shown.end(), '/', '\\');
      listing += shown + "\n";
      extracted +=
          shown + (folder ? ": Creating Directory ... Ok.\n" : ": Extracting file ...  Ok.\n");
      made.push_back(folder ? e.made : e.made + " f=x");
    }
    write_file(dir + "/a.tar", archive + end_of_archive());
    std::string box = make_temp_dir();
    RunResult listed = run_zibex_in_locale(c.locale, {"d", dir + "/a.tar"}, dir);
    RunResult result = run_zibex_in_locale(c.locale, {"x", dir + "/a.tar"}, box);
    EXPECT_EQ(listed.output, listing) << c.locale;
    EXPECT_EQ(result.output, extracted) << c.locale;
    EXPECT_EQ(result.status, 0) << c.locale;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(tree(box), made) << c.locale;
  }
}

// Names are held in UTF-8, where a character of the code page can take three times its
// bytes: a name whose UTF-8 passes the longest name kept is refused as a long name past it
// is, never cut inside a character nor read as bytes (where a last byte 0x5C would make a
// file a directory). Such names are too long for Linux to extract under Wine: the names
// kept are only listed.
TEST(WindowsCodePages, NamesTooLongInUtf8AreRefused) {
  if (!windows_program()) GTEST_SKIP() << "Linux keeps a name's bytes";
  const std::string too_long = "ZIBEX error : Entry name too long !\n";
  struct Case {
    const char* locale;
    std::string name;  // in the code page
    bool refused;
  };
  const Case cases[] = {
      {"C.UTF-8", std::string(1365, '\x80'), false},  // 1,365 euro signs: 4,095 bytes
      {"C.UTF-8", std::string(1366, '\x80'), true},
      {"ja_JP.UTF-8", std::string(1366, '\xb1'), true},                // half-width katakana
      {"ja_JP.UTF-8", std::string(1364, '\xb1') + "\x95\x5c", false},  // ending in 表
      {"ja_JP.UTF-8", std::string(1365, '\xb1') + "\x95\x5c", true},
  };
  for (const Case& c : cases) {
    std::string dir = make_temp_dir(), box = make_temp_dir();
    write_file(dir + "/a.tar",
               entry({"././@LongLink", (long long)c.name.size() + 1, 'L'}, c.name + '\0') +
                   entry({c.name.substr(0, 100), 1}, "x") + entry({"after.txt", 1}, "a") +
                   end_of_archive());
    RunResult listed = run_zibex_in_locale(c.locale, {"d", dir + "/a.tar"}, dir);
    EXPECT_EQ(listed.output, banner() + (c.refused ? too_long : c.name + "\nafter.txt\n"))
        << c.locale << " " << c.name.size();
    EXPECT_EQ(listed.status, c.refused ? 1 : 0) << c.locale << " " << c.name.size();
    if (!c.refused) continue;
    RunResult extracted = run_zibex_in_locale(c.locale, {"x", dir + "/a.tar"}, box);
    EXPECT_EQ(extracted.output, banner() + too_long) << c.locale << " " << c.name.size();
    EXPECT_EQ(extracted.status, 1);
    EXPECT_TRUE(tree(box).empty()) << c.locale << " " << c.name.size();
  }
}

// A file in the place is replaced by a new one whatever its attributes and however long
// its name, and nothing it was moved aside to stays behind.
TEST(WindowsReplace, ReadOnlyAndLongNamedFilesLeaveNothingAside) {
  const std::string names[] = {"ro.txt", std::string(250, 'r'), std::string(255, 'm'),
                               "sub/" + std::string(255, 's')};
  std::string dir = make_temp_dir();
  std::string list;
  for (const std::string& name : names) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/src/" + name).parent_path());
    write_file(dir + "/src/" + name, "new");
    list += " " + quote(name);
  }
  shell("tar --format=gnu -C " + quote(dir + "/src") + " -cf " + quote(dir + "/a.tar") + list);
  std::string box = make_temp_dir();
  std::filesystem::create_directory(box + "/sub");
  std::vector<std::string> expected_tree = {"sub/"};
  std::string expected = banner();
  for (const std::string& name : names) {
    write_file(box + "/" + name, "old");
    std::filesystem::permissions(box + "/" + name, std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
    expected_tree.push_back(name + " f=new");
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    expected += shown + ": Extracting file ...  Ok.\n";
  }
  RunResult result = run_zibex({"x", dir + "/a.tar"}, box);
  EXPECT_EQ(result.output, expected);
  EXPECT_EQ(result.status, 0);
  std::sort(expected_tree.begin(), expected_tree.end());
  EXPECT_EQ(tree(box), expected_tree);
}

// Ctrl-C while files in the entries' places are replaced (one at a time, as the pool does
// for files over 64 KiB): the old file moved aside is deleted, or put back, before the run
// ends, so each entry's place holds the old file or the new one (cut, if it was being
// written), and nothing else is left.
TEST(WindowsReplace, InterruptLeavesTheOldFileOrTheNewOne) {
  if (!windows_program()) GTEST_SKIP() << "Windows moves the old file aside";
  std::string work = make_temp_dir();
  const int FILES = 300;
  const size_t SIZE = 70 * 1024;
  std::string archive;
  auto content = [&](int i) { return std::string(SIZE, char('a' + i % 26)); };
  auto name = [](int i) { return "f" + std::to_string(1000 + i); };
  for (int i = 0; i < FILES; i++) archive += entry({name(i), (long long)SIZE}, content(i));
  write_file(work + "/a.tar", archive + end_of_archive());
  // Starts the run, waits until it has replaced its second file, then sends the interrupt
  // after the given milliseconds; prints the run's status.
  write_file(work + "/interrupt.py",
             "import os, signal, subprocess, sys, time\n"
             "box, delay = sys.argv[1], float(sys.argv[2]) / 1000\n"
             "out = open(os.path.join(box, '..', 'out'), 'wb')\n"
             "p = subprocess.Popen(sys.argv[3:], cwd=box, stdout=out, stdin=subprocess.DEVNULL)\n"
             "def replaced():\n"
             "    try:\n"
             "        return open(os.path.join(box, 'f1001'), 'rb').read(3) != b'old'\n"
             "    except OSError:  # moved aside\n"
             "        return False\n"
             "while p.poll() is None and not replaced():\n"
             "    time.sleep(0.005)\n"
             "time.sleep(delay)\n"
             "p.send_signal(signal.SIGINT)\n"
             "print(p.wait())\n");
  const char* runner = std::getenv("ZIBEX_RUNNER");
  std::string command = "python3 " + quote(work + "/interrupt.py") + " " + quote(work + "/box");
  int interrupted = 0;
  for (int delay = 0; delay < 240; delay += 20) {
    std::string box = work + "/box";
    std::filesystem::create_directory(box);
    for (int i = 0; i < FILES; i++) write_file(box + "/" + name(i), "old");
    std::string status =
        shell_output(command + " " + std::to_string(delay) + " " +
                     (runner != nullptr ? quote(runner) + " " : "") +
                     quote(std::getenv("ZIBEX_EXE")) + " x " + quote(work + "/a.tar"));
    interrupted += status != "0\n";
    std::map<std::string, std::string> left;
    for (const std::string& path : tree(box)) {
      size_t content_at = path.find(" f=");
      left[path.substr(0, content_at)] =
          content_at == std::string::npos ? "" : path.substr(content_at + 3);
    }
    int cut = 0;
    for (int i = 0; i < FILES; i++) {
      auto held = left.find(name(i));
      if (held == left.end()) {
        ADD_FAILURE() << delay << " ms: " << name(i) << " is missing";
        continue;
      }
      bool whole = held->second == "old" || held->second == content(i);
      cut += !whole;
      EXPECT_TRUE(whole || content(i).compare(0, held->second.size(), held->second) == 0)
          << delay << " ms: " << name(i) << " holds " << held->second.substr(0, 16);
      left.erase(held);
    }
    for (const auto& other : left)
      ADD_FAILURE() << delay << " ms: " << other.first << " is left, holding "
                    << other.second.substr(0, 16);
    EXPECT_LE(cut, 1) << delay << " ms";
    std::filesystem::remove_all(box);
  }
  EXPECT_GT(interrupted, 0) << "no run was interrupted: the test shows nothing";
}

// "-" reads standard input whatever it is: a pipe, or a file redirected to it, whose
// handle may tell nothing of itself.
TEST(WindowsStandardInput, FromAPipeAndAFile) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar",
             entry({"one.txt", 1}, "1") + entry({"two.txt", 1}, "2") + end_of_archive());
  for (bool input_is_file : {false, true}) {
    RunResult listed = run_zibex({"d", "-"}, dir, dir + "/a.tar", -1, input_is_file);
    EXPECT_EQ(listed.output, banner() + "one.txt\ntwo.txt\n") << input_is_file;
    EXPECT_EQ(listed.status, 0) << input_is_file;
    std::string box = make_temp_dir();
    RunResult extracted = run_zibex({"x", "-"}, box, dir + "/a.tar", -1, input_is_file);
    EXPECT_EQ(extracted.status, 0) << input_is_file << extracted.output;
    EXPECT_EQ(tree(box), (std::vector<std::string>{"one.txt f=1", "two.txt f=2"}));
  }
}

// A pipe's writer may write no bytes, which its reader gets as a read of none: not the
// pipe's end, which is a broken pipe. The feeder (tests/windows/pipe_feeder.cpp) writes
// none before every 512 bytes of the archive, plain or compressed.
TEST(WindowsStandardInput, WritesOfNoBytesAreNotThePipesEnd) {
  const char* feeder = std::getenv("ZIBEX_PIPE_FEEDER");
  if (!windows_program() || feeder == nullptr) GTEST_SKIP() << "a Windows pipe's writer";
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", entry({"one.txt", 1}, "1") +
                                 entry({"two.txt", 600}, std::string(600, '2')) +
                                 entry({"three.txt", 1}, "3") + end_of_archive());
  shell("gzip -c " + quote(dir + "/a.tar") + " > " + quote(dir + "/a.tar.gz"));
  for (const std::string archive : {"a.tar", "a.tar.gz"}) {
    RunResult listed = run_zibex_started_by({feeder, dir + "/" + archive}, {"d", "-"}, dir);
    EXPECT_EQ(listed.output, banner() + "one.txt\ntwo.txt\nthree.txt\n") << archive;
    EXPECT_EQ(listed.status, 0) << archive;
    std::string box = make_temp_dir();
    RunResult extracted = run_zibex_started_by({feeder, dir + "/" + archive}, {"x", "-"}, box);
    EXPECT_EQ(extracted.status, 0) << archive << extracted.output;
    EXPECT_EQ(tree(box), (std::vector<std::string>{"one.txt f=1", "three.txt f=3",
                                                   "two.txt f=" + std::string(600, '2')}))
        << archive;
  }
}

// A pipe read as messages: a read shorter than the message gets its first part (Windows
// says there is more), and the rest comes with the next read.
TEST(WindowsStandardInput, MessagesOfAnySize) {
  const char* feeder = std::getenv("ZIBEX_PIPE_FEEDER");
  if (!windows_program() || feeder == nullptr) GTEST_SKIP() << "a Windows pipe's writer";
  std::string dir = make_temp_dir();
  const std::string big(300000, 'b');
  write_file(dir + "/a.tar", entry({"one.txt", 1}, "1") + entry({"big.bin", 300000}, big) +
                                 entry({"three.txt", 1}, "3") + end_of_archive());
  shell("gzip -c " + quote(dir + "/a.tar") + " > " + quote(dir + "/a.tar.gz"));
  for (const char* size : {"100", "4096", "65536", "200000"}) {
    for (const std::string archive : {"a.tar", "a.tar.gz"}) {
      std::vector<std::string> starter = {feeder, std::string("--message=") + size,
                                          dir + "/" + archive};
      std::string what = archive + " in messages of " + size;
      RunResult listed = run_zibex_started_by(starter, {"d", "-"}, dir);
      EXPECT_EQ(listed.output, banner() + "one.txt\nbig.bin\nthree.txt\n") << what;
      EXPECT_EQ(listed.status, 0) << what;
      std::string box = make_temp_dir();
      RunResult extracted = run_zibex_started_by(starter, {"x", "-"}, box);
      EXPECT_EQ(extracted.status, 0) << what << extracted.output;
      EXPECT_EQ(tree(box),
                (std::vector<std::string>{"big.bin f=" + big, "one.txt f=1", "three.txt f=3"}))
          << what;
    }
  }
}

// An archive another program has open for writing (a download still being written, a
// backup tool's) is read, whatever that program shares beside reading.
TEST(WindowsPaths, ArchiveOpenForWritingElsewhere) {
  const char* holder = std::getenv("ZIBEX_FILE_HOLDER");
  if (!windows_program() || holder == nullptr) GTEST_SKIP() << "a Windows program holding it";
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar", entry({"one.txt", 1}, "1") + end_of_archive());
  for (const char* share : {"r", "rw", "rwd"}) {
    RunResult listed = run_zibex_started_by({holder, share, "a.tar"}, {"d", "a.tar"}, dir);
    EXPECT_EQ(listed.output, banner() + "one.txt\n") << share;
    EXPECT_EQ(listed.status, 0) << share;
  }
}

// On a console the Windows program writes each name as the characters it holds, whatever
// the console's code page: Wine's console passes them to the terminal in UTF-8. Linux
// sends the bytes as they are. Control characters are masked either way.
TEST(WindowsConsole, NamesShowAsTheirCharacters) {
  std::string dir = make_temp_dir();
  write_file(dir + "/a.tar",
             header_block({"Résumé/", 0, '5'}) + entry({"Résumé/日本.txt", 2}, "jp") +
                 entry({"caf\xe9.txt", 1}, "c") + entry({"a\x1b[2Jb", 1}, "x") + end_of_archive());
  const std::string latin1 = windows_program() ? "café.txt" : "caf\xe9.txt";
  RunResult listed = run_zibex_on_terminal({"d", "a.tar"}, dir);
  EXPECT_EQ(listed.output, banner() + "Résumé\\\nRésumé\\日本.txt\n" + latin1 + "\na?[2Jb\n");
  EXPECT_EQ(listed.status, 0);
  // Progress text and names go out in their order.
  RunResult extracted = run_zibex_on_terminal({"x", "a.tar"}, dir);
  EXPECT_EQ(extracted.output,
            banner() + "Résumé\\: Creating Directory ... Ok.\n" +
                "Résumé\\日本.txt: Extracting file ...  Ok.\n" + latin1 +
                ": Extracting file ...  Ok.\na?[2Jb: *** Unsafe path name, entry skipped !\n");
  EXPECT_EQ(extracted.status, 1);
  EXPECT_EQ(read_file(dir + "/Résumé/日本.txt"), "jp");
}

// The program was designed over calls that refuse full paths of 128 characters or more,
// and Windows' ANSI calls refuse those of 260 or more.
TEST(WindowsPaths, ArchiveAndFilesInFoldersPast260Characters) {
  std::string root = make_temp_dir();
  std::string deep = root;
  for (int i = 0; deep.size() <= 200; i++)
    deep += "/folder-" + std::to_string(i) + std::string(40, 'f');
  std::filesystem::create_directories(deep);
  const std::string sub = std::string(50, 's') + "/" + std::string(30, 't');
  const std::string shown = std::string(50, 's') + "\\" + std::string(30, 't');
  const std::string data(1300, 'd');
  write_file(deep + "/a.tar", entry({sub + "/", 0, '5'}, "") +
                                  entry({sub + "/file.txt", 1300}, data) +
                                  entry({"last.txt", 2}, "ok") + end_of_archive());

  RunResult listed = run_zibex({"d", deep + "/a.tar"}, root);
  EXPECT_EQ(listed.output, banner() + shown + "\\\n" + shown + "\\file.txt\nlast.txt\n");
  EXPECT_EQ(listed.status, 0);

  RunResult extracted = run_zibex({"x", "a.tar"}, deep);
  EXPECT_EQ(extracted.output, banner() + shown + "\\: Creating Directory ... Ok.\n" + shown +
                                  "\\file.txt: Extracting file ...  Ok.\n"
                                  "last.txt: Extracting file ...  Ok.\n");
  EXPECT_EQ(extracted.status, 0);
  EXPECT_EQ(read_file(deep + "/" + sub + "/file.txt"), data);
  EXPECT_EQ(read_file(deep + "/last.txt"), "ok");
}

// The archive is opened by the name typed, whatever the code page: Windows' ANSI form of
// it would miss a name outside the code page, or swap in a look-alike that exists too.
TEST(WindowsPaths, ArchiveNamesOutsideTheCodePage) {
  struct Case {
    std::string name;
    std::string look_alike;  // holds another entry; "" for none
  };
  const Case cases[] = {
      {"日本語.tar", ""},         {"ダウンロード/a.tar", ""}, {"ｆｕｌｌ.tar", "full.tar"},
      {"Ωmega.tar", "Omega.tar"}, {"Ã©.tar", "é.tar"},  // its 1252 bytes are the UTF-8 of é
  };
  std::string dir = make_temp_dir();
  for (const Case& c : cases) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + c.name).parent_path());
    write_file(dir + "/" + c.name, entry({"right.txt", 1}, "r") + end_of_archive());
    if (!c.look_alike.empty())
      write_file(dir + "/" + c.look_alike, entry({"wrong.txt", 1}, "w") + end_of_archive());
    RunResult result = run_zibex({"d", c.name}, dir);
    EXPECT_EQ(result.output, banner() + "right.txt\n") << c.name;
    EXPECT_EQ(result.status, 0) << c.name;
  }
  // A missing archive is named in the message as the characters typed on a console, and
  // redirected as the ANSI bytes of the code page (1252 in the tests), '?' where it has none:
  // never as the look-alike that exists.
  const struct {
    std::string missing, look_alike, redirected;
  } missing_cases[] = {
      {"café-日本.tar", "", "caf\xe9-??.tar"},
      {"ｆｕｌｌ.tar", "full.tar", "????.tar"},
      {"Ωmega.tar", "Omega.tar", "?mega.tar"},
  };
  const std::string message = "ZIBEX error : unable to open archive (";
  for (const auto& c : missing_cases) {
    std::string empty = make_temp_dir();
    if (!c.look_alike.empty())
      write_file(empty + "/" + c.look_alike, entry({"wrong.txt", 1}, "w") + end_of_archive());
    RunResult redirected = run_zibex({"d", c.missing}, empty);
    EXPECT_EQ(redirected.output,
              banner() + message + (windows_program() ? c.redirected : c.missing) + ") !\n");
    EXPECT_EQ(redirected.status, 1);
    RunResult shown = run_zibex_on_terminal({"d", c.missing}, empty);
    EXPECT_EQ(shown.output, banner() + message + c.missing + ") !\n");
  }
}

// The design's seek call stopped at 2 GiB; the file is sparse, so it costs no disk.
TEST(WindowsSizes, EntryAfterDataPast4GiBIsFound) {
  std::string dir = make_temp_dir();
  const long long huge = (5LL << 30) + 100;
  std::string size_field("\x80\0\0\0\0\0\0\0\0\0\0\0", 12);
  for (int i = 0; i < 8; i++) size_field[11 - i] = char(huge >> (8 * i));
  write_file(dir + "/a.tar", header_block({"huge", 0, '0', size_field}));
  std::filesystem::resize_file(dir + "/a.tar", 512 + (huge + 511) / 512 * 512);
  std::ofstream(dir + "/a.tar", std::ios::binary | std::ios::app)
      << entry({"after.txt", 2}, "ok") + end_of_archive();

  RunResult result = run_zibex({"d", "a.tar"}, dir);
  EXPECT_EQ(result.output, banner() + "huge\nafter.txt\n");
  EXPECT_EQ(result.status, 0);
  std::filesystem::remove_all(dir);  // sparse, yet 5 GiB to whatever copies it
}

}  // namespace
