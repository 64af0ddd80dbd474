// Dates and permission bits of what extraction makes: the same as GNU tar gives them
// without owners and with the same umask; what existed before the run keeps its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tar/tar_reader.h"

namespace fs = std::filesystem;

namespace {

const int MASK = 027;  // unlike the usual 022, so that it shows
const fs::perms ALL_BITS = fs::perms::mask;

struct Stamp {
  fs::file_time_type time;
  fs::perms bits;
};

// Each path under root, not followed, with its date and permission bits.
std::map<std::string, Stamp> stamps(const std::string& root) {
  std::map<std::string, Stamp> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().lexically_relative(root).string();
    found[path] = {fs::last_write_time(entry.path()), entry.symlink_status().permissions()};
  }
  return found;
}

// Windows keeps dates in steps of 100 ns.
int64_t kept_ticks(fs::file_time_type time) {
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Rounded down: the library's clock counts from 2174, so dates before are negative.
  return windows_program() ? (ns >= 0 ? ns / 100 : -((99 - ns) / 100)) : ns;
}

std::string octal(fs::perms bits) {
  char text[8];
  snprintf(text, sizeof text, "%04o", unsigned(bits & ALL_BITS));
  return text;
}

std::string archive_file(const std::string& bytes) {
  std::string path = make_temp_dir() + "/a.tar";
  write_file(path, bytes);
  return path;
}

std::string octal_field(long long value, int digits) {
  char text[16];
  snprintf(text, sizeof text, "%0*llo", digits, value);
  return text;
}

Header file_header(const std::string& name, int mode, long long mtime) {
  Header header{name, 3};
  header.mode = octal_field(mode, 7);
  header.mtime = octal_field(mtime, 11);
  return header;
}

std::string pax_entry(const std::string& key, const std::string& value) {
  std::string record = pax_record(key, value);
  return entry({"PaxHeaders/f", (long long)record.size(), 'x'}, record);
}

Header directory_header(const std::string& name, int mode, long long mtime) {
  Header header = file_header(name, mode, mtime);
  header.size = 0;
  header.type = '5';
  return header;
}

// A tree of the modes and dates the table's archives hold, archived by GNU tar.
std::string tree_archive(const std::string& format) {
  std::string source = make_temp_dir();
  const struct {
    const char* path;
    fs::perms bits;
    const char* date;
  } files[] = {
      {"private", fs::perms(0600), "2001-02-03 04:05:06.123456789"},
      {"configure", fs::perms(0755), "2020-01-01 00:00:00.5"},
      {"setuid", fs::perms(04755), "1999-12-31 23:59:59"},
      {"none", fs::perms(0000), "2010-06-07 08:09:10.75"},
      {"old", fs::perms(0644), "1960-05-05 01:02:03.25"},  // base-256 in the GNU format
      {"future", fs::perms(0644), "2250-01-01 00:00:00"},  // past what 11 octal digits hold
      {"readonly/inside", fs::perms(0644), "2005-05-05 05:05:05"},
      {"deep/er/est", fs::perms(0640), "2006-06-06 06:06:06"},
  };
  fs::create_directories(source + "/readonly");
  fs::create_directories(source + "/deep/er");
  for (const auto& f : files) write_file(source + "/" + f.path, "data");
  std::string commands = "cd " + quote(source);
  for (const auto& f : files)
    commands += " && touch -d '" + std::string(f.date) + "' " + f.path + " && chmod " +
                octal(f.bits) + " " + f.path;
  // Directories: one that cannot be written to, one private, one dated before 1970.
  commands += " && chmod 0555 readonly && touch -d '1995-01-01 12:00:00' readonly";
  commands += " && chmod 0700 deep/er && touch -d '1965-03-04 05:06:07' deep/er deep";
  std::string archive = make_temp_dir() + "/tree.tar";
  shell(commands + " && tar --format=" + format + " -cf " + quote(archive) + " *");
  return archive;
}

// A chain of directories depth deep, each with a date and bits of its own, a file at the
// bottom, archived by GNU tar with long names.
std::string deep_archive(int depth) {
  std::string source = make_temp_dir();
  std::string down = "cd " + quote(source), up;
  for (int level = 0; level < depth; level++) {
    std::string name = "d" + std::to_string(level % 10);
    down += " && mkdir " + name + " && cd " + name;
    // On the way up, from the bottom: dating a directory changes the date of none.
    up = " && chmod " + std::string(level % 3 == 0 ? "0500" : "0750") + " . && touch -d @" +
         std::to_string(1000000 + level) + " . && cd .." + up;
  }
  std::string archive = make_temp_dir() + "/deep.tar";
  shell(down + " && echo data > f" + up + " && tar --format=gnu -cf " + quote(archive) + " d0");
  return archive;
}

// What lies in a directory before a run, in both directories compared.
typedef void (*Prepare)(const std::string& dir);

struct Case {
  const char* what;
  std::string archive;
  Prepare before;
};

// Extracts archive by zibex and by GNU tar, both with MASK, each into a directory of its
// own; every path must have the same date and bits in both. The directory zibex runs in
// keeps its own, whatever the archive says of "./".
void check_as_gnu_tar(const Case& c) {
  SCOPED_TRACE(c.what);
  std::string by_zibex = make_temp_dir(), by_tar = make_temp_dir();
  if (c.before) {
    c.before(by_zibex);
    c.before(by_tar);
  }
  fs::permissions(by_zibex, fs::perms(0751));
  fs::file_time_type start = fs::last_write_time(by_zibex);
  run_zibex({"x", c.archive}, by_zibex, "", MASK);
  // Root keeps the archive's bits unless told otherwise. GNU tar also stamps the
  // directory it runs in from a "./" entry: that one is not compared.
  std::system(("cd " + quote(by_tar) + " && umask 027 && tar -xf " + quote(c.archive) +
               " --no-same-owner --no-same-permissions 2> /dev/null")
                  .c_str());
  std::map<std::string, Stamp> zibex = stamps(by_zibex), tar = stamps(by_tar);
  ASSERT_EQ(zibex.size(), tar.size());
  for (const auto& [path, stamp] : tar) {
    SCOPED_TRACE(path);
    ASSERT_EQ(zibex.count(path), 1u);
    EXPECT_EQ(kept_ticks(zibex[path].time), kept_ticks(stamp.time));
    // Windows keeps no permission bits; never set-user-ID, set-group-ID or sticky.
    if (!windows_program()) {
      EXPECT_EQ(octal(zibex[path].bits), octal(stamp.bits & fs::perms::all));
    }
  }
  if (!windows_program()) {
    EXPECT_EQ(octal(fs::status(by_zibex).permissions()), "0751");
  }
  EXPECT_GE(fs::last_write_time(by_zibex), start);
}

TEST(Dates, SameAsGnuTar) {
  const std::string data = "abc";
  const Case cases[] = {
      {"a GNU archive, times before 1970 and after 2242 in base 256", tree_archive("gnu"), {}},
      {"a pax archive with fractional times", tree_archive("posix"), {}},
      {"./ with mode 0700 and an old date",
       archive_file(entry(directory_header("./", 0700, 1000), "") +
                    entry(file_header("./a", 0640, 2000), data) + end_of_archive()),
       {}},
      {"directories named with a last \".\", as `tar -cf a.tar dir/.` writes them",
       archive_file(entry(directory_header("dir/./", 0700, 1500), "") +
                    entry(directory_header("dir/./sub/", 0750, 1600), "") +
                    entry(file_header("dir/./sub/f", 0640, 1700), data) +
                    entry(directory_header("a/b/./", 0500, 1800), "") +
                    entry(directory_header("a/", 0750, 1900), "") + end_of_archive()),
       {}},
      {"a directory entry before its files, another after them",
       archive_file(entry(directory_header("early/", 0750, 3000), "") +
                    entry(file_header("early/f", 0600, 4000), data) +
                    entry(file_header("late/sub/f", 0644, 5000), data) +
                    entry(directory_header("late/sub/", 0500, 6000), "") +
                    entry(directory_header("late/", 0700, 7000), "") + end_of_archive()),
       {}},
      {"a file in place of an existing one takes the entry's bits",
       archive_file(entry(file_header("replaced", 0600, 8000), data) +
                    entry(file_header("opened", 0755, 9000), data) + end_of_archive()),
       [](const std::string& dir) {
         write_file(dir + "/replaced", "old");
         write_file(dir + "/opened", "old");
         fs::permissions(dir + "/opened", fs::perms(0600));
       }},
      {"a chain of 300 directories", deep_archive(300), {}},
      {"a pax mtime with more digits than nanoseconds, one negative",
       archive_file(pax_entry("mtime", "1234567890.1234567891") +
                    entry(file_header("fine", 0644, 1), data) + pax_entry("mtime", "-1.25") +
                    entry(file_header("negative", 0644, 1), data) + end_of_archive()),
       {}},
  };
  for (const Case& c : cases) check_as_gnu_tar(c);
}

// "a/b/", "a/./b/" and "a//b" name one directory, which takes the last entry's date and
// bits at the end, also when a file came into it after that entry (GNU tar leaves it the
// time of extraction then). A directory that was there before keeps its own bits, and
// one made in it gets its entry's.
TEST(Dates, OneDirectoryUnderSeveralSpellingsAndOneThereBefore) {
  const std::string data = "abc";
  std::string archive =
      archive_file(entry(directory_header("a/", 0750, 1000), "") +
                   entry(directory_header("a/b/", 0700, 2000), "") +
                   entry(file_header("a/./b/f", 0600, 2500), data) +
                   entry(directory_header("a//b/", 0550, 3000), "") +
                   entry(file_header("a/b//g", 0600, 3500), data) +
                   entry(directory_header("there/new/", 0510, 4000), "") +
                   entry(file_header("there/new/deeper/f", 0600, 4500), data) +
                   entry(directory_header("there/", 0700, 5000), "") + end_of_archive());
  std::string dir = make_temp_dir();
  fs::create_directory(dir + "/there");
  fs::permissions(dir + "/there", fs::perms(0775));
  fs::file_time_type start = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  RunResult run = run_zibex({"x", archive}, dir, "", MASK);
  EXPECT_EQ(run.status, 0) << run.output;
  std::map<std::string, Stamp> found = stamps(dir);
  auto seconds = [&](const std::string& path) {
    return std::chrono::duration_cast<std::chrono::seconds>(found[path].time - found["a/b/f"].time)
               .count() +
           2500;
  };
  EXPECT_EQ(seconds("a"), 1000);
  EXPECT_EQ(seconds("a/b"), 3000);
  EXPECT_EQ(seconds("a/b/g"), 3500);
  EXPECT_EQ(seconds("there/new"), 4000);
  EXPECT_GE(found["there"].time, start);
  EXPECT_GE(found["there/new/deeper"].time, start);
  if (windows_program()) return;
  EXPECT_EQ(octal(found["a"].bits), "0750");
  EXPECT_EQ(octal(found["a/b"].bits), "0550");
  EXPECT_EQ(octal(found["there"].bits), "0775");
  EXPECT_EQ(octal(found["there/new"].bits), "0510");
  EXPECT_EQ(octal(found["there/new/deeper"].bits), "0750");
}

// Values that cannot be read leave the time of extraction and the default bits, with no
// message and the run going on.
TEST(Dates, UnreadableFieldsLeaveTheDefaults) {
  const std::string data = "abc";
  Header bad_time = file_header("bad-time", 0600, 0);
  bad_time.mtime = "zzzzzzzzzzz";
  Header bad_mode = file_header("bad-mode", 0600, 10000);
  bad_mode.mode = "9999999";
  Header bad_directory = directory_header("bad-dir/", 0700, 0);
  bad_directory.mtime = "12345678\x01";
  bad_directory.mode = "rwx";
  std::string archive =
      archive_file(entry(bad_time, data) + entry(bad_mode, data) + entry(bad_directory, "") +
                   pax_entry("mtime", "soon") + entry(file_header("bad-pax", 0600, 20000), data) +
                   entry(file_header("good", 0600, 30000), data) + end_of_archive());
  std::string dir = make_temp_dir();
  fs::file_time_type start = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  RunResult run = run_zibex({"x", archive}, dir, "", MASK);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, banner() +
                            "bad-time: Extracting file ...  Ok.\n"
                            "bad-mode: Extracting file ...  Ok.\n"
                            "bad-dir\\: Creating Directory ... Ok.\n"
                            "bad-pax: Extracting file ...  Ok.\n"
                            "good: Extracting file ...  Ok.\n");
  for (const char* now : {"bad-time", "bad-dir", "bad-pax"})
    EXPECT_GE(fs::last_write_time(dir + "/" + now), start) << now;
  EXPECT_LT(fs::last_write_time(dir + "/good"), start);
  if (windows_program()) return;
  EXPECT_EQ(octal(fs::status(dir + "/bad-mode").permissions()), "0640");
  EXPECT_EQ(octal(fs::status(dir + "/bad-dir").permissions()), "0750");
  EXPECT_EQ(octal(fs::status(dir + "/bad-time").permissions()), "0600");
}

// A run that stops at an error still dates, and sets the bits of, the directories it made.
TEST(Dates, DirectoriesAreStampedWhenTheRunStops) {
  const std::string data = "abc";
  std::string archive =
      archive_file(entry(directory_header("d/", 0555, 40000), "") +
                   entry(file_header("d/f", 0644, 50000), data) + std::string(512, 'x'));
  std::string dir = make_temp_dir();
  RunResult run = run_zibex({"x", archive}, dir, "", MASK);
  EXPECT_NE(run.output.find("Damaged header block"), std::string::npos) << run.output;
  Stamp made = stamps(dir)["d"];
  Stamp file = stamps(dir)["d/f"];
  EXPECT_EQ(fs::last_write_time(dir + "/d") - file.time, std::chrono::seconds(40000 - 50000));
  if (!windows_program()) {
    EXPECT_EQ(octal(made.bits), "0550");
  }
}

struct FieldCase {
  std::string mode, mtime;
  bool dated;
  int64_t seconds;
  int bits;
};

TEST(ReaderStamps, HeaderFields) {
  const FieldCase cases[] = {
      {"0000644", "00000001750", true, 1000, 0644},
      {"  755 ", " 17 ", true, 15, 0755},
      {"0004755", "77777777777", true, 8589934591, 0755},
      {"0000000", std::string("\x80\0\0\0\0\0\0\x01\0\0\0\0", 12), true, 4294967296, 0},
      {"0000600", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), true, -2,
       0600},
      {std::string(1, '\0'), std::string(1, '\0'), false, 0, -1},  // all NULs
      {"0000649", "1234x", false, 0, -1},                          // text after the digits
      {"rwx", "-100", false, 0, -1},                               // no digits at all
      {"0000600", std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), false, 0, 0600},  // 2^80
  };
  for (const FieldCase& c : cases) {
    Header header{"f", 0};
    header.mode = c.mode;
    header.mtime = c.mtime;
    TarHeaderBlock block;
    std::string bytes = header_block(header);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(&block));
    platform::FileStamp stamp = header_stamp(block);
    SCOPED_TRACE(c.mode + " / " + c.mtime);
    EXPECT_EQ(stamp.dated, c.dated);
    if (c.dated) {
      EXPECT_EQ(stamp.seconds, c.seconds);
    }
    EXPECT_EQ(stamp.mode, c.bits);
  }
}

TEST(ReaderStamps, PaxTimes) {
  const struct {
    const char* text;
    bool valid;
    int64_t seconds;
    int32_t nanoseconds;
  } cases[] = {
      {"1234567890", true, 1234567890, 0},
      {"1.5", true, 1, 500000000},
      {"1.", true, 1, 0},
      {"0.1234567899", true, 0, 123456789},
      {"-1.25", true, -2, 750000000},
      {"-7", true, -7, 0},
      {"9223372036854775807", true, INT64_MAX, 0},
      {"9223372036854775808", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
      {".5", false, 0, 0},
      {"1e9", false, 0, 0},
      {"1.5x", false, 0, 0},
      {" 1", false, 0, 0},
  };
  for (const auto& c : cases) {
    platform::FileStamp stamp = {false, 0, 0, -1};
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pax_time(c.text, strlen(c.text), stamp), c.valid);
    EXPECT_EQ(stamp.dated, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(stamp.seconds, c.seconds);
    EXPECT_EQ(stamp.nanoseconds, c.nanoseconds);
  }
}

}  // namespace
