// Runs another program takes part in as they go. Archives cut or extended while zibex
// reads them: zibex writes to a pipe of one page that a driver script reads only after
// changing the archive, so zibex is held early in the run, far before the place changed,
// until the change is made. And progress text watched through a pipe while zibex waits
// for the data that follows it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support.h"

namespace fs = std::filesystem;

namespace {

const std::string ARCHIVE_CUT = "ZIBEX error : Unexpected end of archive !\n";
const std::string DATA_CUT = "4DAD error : Unexpected end of archive !\n";

// Arguments: zibex, taskset ("" or "-c 0"), command, archive, directory to run in, "cut"
// and the size to cut to, or "grow" and a file whose bytes are appended. Prints zibex's
// output, then "status N" (negative: the signal that ended it).
const char* const DRIVER = R"(
import fcntl, os, subprocess, sys
zibex, taskset, command, archive, cwd, change, argument = sys.argv[1:8]
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ
prefix = ["taskset"] + taskset.split() if taskset else []
process = subprocess.Popen(prefix + [zibex, command, archive], stdout=w, cwd=cwd)
os.close(w)
output = os.read(r, 1)  # zibex has the archive open
if change == "cut":
    os.truncate(archive, int(argument))
else:
    with open(archive, "ab") as archive_file, open(argument, "rb") as more:
        archive_file.write(more.read())
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    output += chunk
status = process.wait()
sys.stdout.buffer.write(output)
sys.stdout.write("status %d\n" % status)
)";

// Arguments: zibex, taskset, the archive, the directory to extract in, the text to wait
// for, and how many of the archive's bytes come before it. The rest comes once the text
// has shown or 20 seconds have passed; prints "shown" or what was shown.
const char* const WATCHER = R"(
import os, select, subprocess, sys
zibex, taskset, archive, cwd, awaited, first = sys.argv[1:7]
data = open(archive, "rb").read()
prefix = ["taskset"] + taskset.split() if taskset else []
process = subprocess.Popen(prefix + [zibex, "x", "-"], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, cwd=cwd)
process.stdin.write(data[:int(first)])
process.stdin.flush()
seen = b""
while not seen.endswith(awaited.encode()):
    if not select.select([process.stdout], [], [], 20)[0]:
        break
    chunk = os.read(process.stdout.fileno(), 65536)
    if not chunk:
        break
    seen += chunk
shown = seen.endswith(awaited.encode())
process.stdin.write(data[int(first):])
process.stdin.close()
process.stdout.read()
process.wait()
print("shown" if shown else "not shown: " + repr(seen))
)";

struct Changed {
  std::string output;  // after the banner
  std::string status;
};

Changed run_changing(const std::string& taskset, const std::string& command,
                     const std::string& archive, const std::string& cwd, const std::string& change,
                     const std::string& argument) {
  std::string driver = make_temp_dir() + "/driver.py";
  write_file(driver, DRIVER);
  std::string output = shell_output("python3 " + quote(driver) + " " + quote(ZIBEX_PATH) + " " +
                                    quote(taskset) + " " + command + " " + quote(archive) + " " +
                                    quote(cwd) + " " + change + " " + quote(argument));
  size_t status = output.rfind("status ");
  EXPECT_EQ(output.compare(0, banner().size(), banner()), 0);
  if (status == std::string::npos || output.size() < banner().size()) return {output, "none"};
  return {output.substr(banner().size(), status - banner().size()),
          output.substr(status + 7, output.size() - status - 8)};
}

std::string name_of(int i) {
  char index[8];
  std::snprintf(index, sizeof index, "%04d", i);
  return "changing/" + std::string(80, 'n') + index;
}

std::string shown(const std::string& name) {
  std::string text = name;
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string content(int i, size_t size) {
  std::string bytes(size, '\0');
  for (size_t j = 0; j < size; j++) bytes[j] = char('a' + (j * 7 + size_t(i)) % 26);
  return bytes;
}

std::string entries(int from, int to, size_t size) {
  std::string bytes;
  for (int i = from; i < to; i++) bytes += entry({name_of(i), (long long)size}, content(i, size));
  return bytes;
}

std::string line_of(const std::string& command, int i) {
  return command == "d" ? shown(name_of(i)) + "\n"
                        : shown(name_of(i)) + ": Extracting file ...  Ok.\n";
}

bool available(const std::string& program) {
  return std::system(("command -v " + program + " > /dev/null").c_str()) == 0;
}

struct CutCase {
  std::string what;
  std::string command;
  std::string taskset;
  int count;    // entries in the archive
  size_t size;  // of each entry's data
  int cut;      // the archive is cut inside this entry's data
};

TEST(ChangingArchive, CutWhileReadEndsWithTheCutMessage) {
  if (windows_program()) GTEST_SKIP() << "truncates a file another process has open";
  if (!available("python3") || !available("taskset")) GTEST_SKIP() << "needs python3 and taskset";
  const CutCase cases[] = {
      {"listing", "d", "", 400, 16 * 1024, 300},
      {"extraction on the file-writing threads", "x", "", 400, 16 * 1024, 300},
      {"extraction one file at a time", "x", "-c 0", 400, 16 * 1024, 300},
      {"extraction of large files, copied in the kernel", "x", "", 120, 96 * 1024, 90},
  };
  for (const CutCase& c : cases) {
    std::string dir = make_temp_dir();
    std::string archive = dir + "/a.tar";
    write_file(archive, entries(0, c.count, c.size) + end_of_archive());
    size_t entry_bytes = 512 + (c.size + 511) / 512 * 512;
    size_t cut = entry_bytes * size_t(c.cut) + 512 + c.size / 2;
    fs::create_directory(dir + "/out");
    Changed run =
        run_changing(c.taskset, c.command, archive, dir + "/out", "cut", std::to_string(cut));
    std::string expected;
    for (int i = 0; i < c.cut; i++) expected += line_of(c.command, i);
    expected += c.command == "d" ? shown(name_of(c.cut)) + "\n" + ARCHIVE_CUT
                                 : shown(name_of(c.cut)) + ": Extracting file ..." + DATA_CUT;
    EXPECT_EQ(run.status, "1") << c.what;
    // Compared without printing: the output is many lines long.
    EXPECT_TRUE(run.output == expected)
        << c.what << " ends:\n"
        << run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
    if (c.command == "x") {
      EXPECT_TRUE(read_file(dir + "/out/" + name_of(c.cut - 1)) == content(c.cut - 1, c.size))
          << c.what;
    }
  }
}

TEST(ChangingArchive, GrowingWhileReadIsReadToItsNewEnd) {
  if (windows_program()) GTEST_SKIP() << "appends to a file another process has open";
  if (!available("python3")) GTEST_SKIP() << "needs python3";
  for (const std::string command : {"d", "x"}) {
    std::string dir = make_temp_dir();
    std::string archive = dir + "/a.tar";
    // The archive ends after whole entries, as one still being written does; what is
    // added holds small entries, read from the buffer, and large ones, moved past.
    write_file(archive, entries(0, 300, 16 * 1024));
    write_file(dir + "/more",
               entries(300, 320, 1000) + entries(320, 323, 300 * 1024) + end_of_archive());
    fs::create_directory(dir + "/out");
    Changed run = run_changing("", command, archive, dir + "/out", "grow", dir + "/more");
    std::string expected;
    for (int i = 0; i < 323; i++) expected += line_of(command, i);
    EXPECT_EQ(run.status, "0") << command;
    EXPECT_TRUE(run.output == expected)
        << command << " ends:\n"
        << run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
    if (command == "x") {
      EXPECT_TRUE(read_file(dir + "/out/" + name_of(322)) == content(322, 300 * 1024));
    }
  }
}

// On a pipe, as on a terminal, each progress text shows before the slow step after it:
// here, waiting for the rest of a large file's data.
TEST(ChangingArchive, ProgressShowsOnAPipeBeforeTheDataComes) {
  if (windows_program()) GTEST_SKIP() << "watches the native program's pipes";
  if (!available("python3") || !available("taskset")) GTEST_SKIP() << "needs python3 and taskset";
  std::string dir = make_temp_dir();
  std::string archive = dir + "/a.tar";
  write_file(dir + "/watcher.py", WATCHER);
  std::string small = entry({"small", 1000}, content(1, 1000));
  write_file(archive,
             small + entry({"big", 200 * 1024}, content(2, 200 * 1024)) + end_of_archive());
  std::string awaited = "small: Extracting file ...  Ok.\nbig: Extracting file ...";
  for (const std::string taskset : {"", "-c 0"}) {
    fs::create_directory(dir + "/out" + taskset);
    std::string watched =
        shell_output("python3 " + quote(dir + "/watcher.py") + " " + quote(ZIBEX_PATH) + " " +
                     quote(taskset) + " " + quote(archive) + " " + quote(dir + "/out" + taskset) +
                     " " + quote(awaited) + " " + std::to_string(small.size() + 512 + 50 * 1024));
    EXPECT_EQ(watched, "shown\n") << (taskset.empty() ? "on the pool" : "one core");
  }
}

}  // namespace
