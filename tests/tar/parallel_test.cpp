// Extraction on the file-writing threads against extraction one file at a time, both
// in-process on the same archive and the same starting tree: the output, the result and
// the tree left behind, with its dates and permission bits, must be the same, for good
// archives and hostile ones alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "platform/file_jobs.h"
#include "support.h"
#include "tar/tar_reader.h"

namespace fs = std::filesystem;

namespace {

// One worker beside the reading thread, as on two cores; more threads than this machine
// has cores shuffles the order jobs finish in.
const int POOL_SIZES[] = {1, 2, 8};

struct Outcome {
  std::string output;
  int result;
  std::vector<std::string> tree;
  std::vector<std::string> stamps;
};

// Each path with its date and permission bits; a date from the run itself (a directory
// made for a file, a file cut short) shows as "now", the same whichever run made it.
std::vector<std::string> stamps(const std::string& root, fs::file_time_type start) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::error_code far;  // a date the library's clock cannot hold
    fs::file_time_type time = entry.last_write_time(far);
    char bits[8];
    snprintf(bits, sizeof bits, " %04o", unsigned(entry.symlink_status().permissions()));
    std::string date = far ? "far" : std::to_string(time.time_since_epoch().count());
    found.push_back(entry.path().lexically_relative(root).string() + " " +
                    (!far && time >= start ? "now" : date) + bits);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Makes what the tree holds before the run, inside dir.
typedef std::function<void(const std::string& dir)> Prepare;

Outcome extract_in(const std::string& dir, const std::string& archive, int workers) {
  platform::set_file_workers(workers);
  fs::path back = fs::current_path();
  fs::current_path(dir);
  // The system's file dates run a little behind its clock.
  fs::file_time_type start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  FileHandle handle = open_tar_file(archive.c_str());
  testing::internal::CaptureStdout();
  int result = handle == platform::HFILE_ERROR ? -1 : extract_archive(handle);
  std::string output = testing::internal::GetCapturedStdout();
  if (handle != platform::HFILE_ERROR) close_tar_file(handle);
  fs::current_path(back);
  platform::set_file_workers(0);
  return {output, result, tree(dir), stamps(dir, start)};
}

Outcome extract_fresh(const std::string& archive, const Prepare& setup, int workers) {
  std::string dir = make_temp_dir() + "/out";
  fs::create_directory(dir);
  if (setup) setup(dir);
  return extract_in(dir, archive, workers);
}

// One archive, extracted one at a time and then on pools of several sizes.
void check_same(const std::string& what, const std::string& archive, const Prepare& setup = {}) {
  Outcome alone = extract_fresh(archive, setup, 0);
  for (int workers : POOL_SIZES) {
    Outcome pooled = extract_fresh(archive, setup, workers);
    EXPECT_EQ(pooled.output, alone.output) << what << ", " << workers << " workers";
    EXPECT_EQ(pooled.result, alone.result) << what << ", " << workers << " workers";
    EXPECT_EQ(pooled.tree, alone.tree) << what << ", " << workers << " workers";
    EXPECT_EQ(pooled.stamps, alone.stamps) << what << ", " << workers << " workers";
  }
}

std::string saved(const std::string& bytes) {
  std::string path = make_temp_dir() + "/a.tar";
  write_file(path, bytes);
  return path;
}

void check_bytes(const std::string& what, const std::string& bytes, const Prepare& setup = {}) {
  check_same(what, saved(bytes), setup);
}

std::string data(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = char('a' + (i * 7 + size_t(seed)) % 26);
  return bytes;
}

// Modes and dates differ from entry to entry, so that one given to the wrong file shows.
Header stamped(const std::string& name, long long size, char type, int seed) {
  static const char* const MODES[] = {"0000644", "0000600", "0000755", "0000400", "0004750"};
  Header header{name, size, type};
  header.mode = MODES[seed % 5];
  char mtime[16];
  snprintf(mtime, sizeof mtime, "%011o", 1000000 + seed * 10);
  header.mtime = mtime;
  return header;
}

std::string file(const std::string& name, size_t size, int seed = 0) {
  return entry(stamped(name, (long long)size, '0', seed), data(size, seed));
}

std::string dir(const std::string& name, int seed = 0) {
  return header_block(stamped(name, 0, '5', seed));
}

// Files enough to keep every worker busy, so that the entries after them are in flight
// when something goes wrong.
std::string many_files(const std::string& prefix, int count) {
  std::string bytes;
  for (int i = 0; i < count; i++)
    bytes += file(prefix + std::to_string(i), size_t(i * 37 % 3000), i);
  return bytes;
}

TEST(Parallel, EntriesThatDependOnEachOther) {
  const std::string busy = many_files("busy", 40);
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"the same name three times", busy + file("same", 10, 1) + many_files("x", 5) +
                                        file("same", 3000, 2) + file("same", 0) +
                                        many_files("y", 5)},
      {"a file, then a directory of its name",
       busy + file("f", 5) + dir("f/") + file("f/in", 4) + many_files("z", 10)},
      {"a directory, then a file of its name",
       busy + dir("d/") + file("d/a", 5) + file("d", 7) + many_files("z", 10)},
      {"a file, then a file inside it", busy + file("p", 5) + file("p/q", 5) + many_files("z", 10)},
      {"files whose directories have no entry", busy + file("n1/n2/n3/f", 9) + file("n1/g", 9) +
                                                    file("n1/n2/h", 9) + many_files("n1/z", 10)},
      {"a file in a directory whose entry comes after a file done again",
       busy + file("x/f", 5) + file("z/g", 5) + dir("x/", 3) + many_files("after", 10)},
      {"a directory entry after its files",
       busy + file("late/f", 3) + dir("late/", 1) + dir("late/", 2)},
      {"the current directory itself", busy + dir("./", 3) + many_files("after", 10)},
      {"a large file among small ones",
       busy + file("large", 700 * 1024, 3) + many_files("after", 10) + file("large", 5)},
      {"unsafe names and unsupported types among files",
       busy + file("../up", 5) + header_block({"link", 0, '2'}) +
           entry({"fifo", 700, '6'}, data(700, 4)) + many_files("after", 10)},
      {"sparse files among small ones, one of them in place of a file before it",
       busy + file("sp", 7) + gnu_sparse_entry("sp", 9000, {{100, data(600, 5)}}) +
           many_files("after", 10) + pax_sparse_entry("1.0", "sp2", 70000, {{65536, data(9, 6)}}) +
           many_files("more", 5)},
      {"a damaged sparse map among small ones",
       busy + gnu_sparse_header("bad", 0, "0", {{"10", "0"}, {"0", "0"}}) +
           many_files("after", 10)},
  };
  for (const auto& c : cases) check_bytes(c.what, c.archive + end_of_archive());
}

// One file under two spellings: "g/b", and "g/./././.../b", whose thousands of components
// take the system a while to walk, so that the file made under the short one is made
// first even when its job starts later. The later entry's file must still be the one left,
// as one at a time.
TEST(Parallel, OneFileUnderTwoSpellings) {
  std::string slow = "";
  for (int i = 0; i < 1900; i++) slow += "/.";
  std::string archive = many_files("busy", 40);
  for (int i = 0; i < 20; i++) {
    std::string group = "g" + std::to_string(i), name = group + slow + "/b";
    archive += entry({"././@LongLink", (long long)name.size() + 1, 'L'}, name + '\0') +
               file(name.substr(0, 99), 5, 1) + file(group + "/b", 7, 2);
  }
  check_bytes("pairs", archive + end_of_archive(), [](const std::string& d) {
    for (int i = 0; i < 20; i++) fs::create_directory(d + "/g" + std::to_string(i));
  });
}

TEST(Parallel, FailuresInTheMiddleLeaveNothingOfLaterEntries) {
  const std::string busy = many_files("busy", 40);
  const std::string after = many_files("after", 30) + dir("later/") + file("later/f", 5);
  const struct {
    const char* what;
    std::string archive;
    Prepare before;
  } cases[] = {
      {"a directory in the place of a file", busy + file("taken", 5) + after,
       [](const std::string& d) { fs::create_directory(d + "/taken"); }},
      {"a link in the place of a file", busy + file("linked", 5) + after,
       [](const std::string& d) { fs::create_symlink("busy0", d + "/linked"); }},
      {"a file in the place of a directory", busy + dir("blocked/") + after,
       [](const std::string& d) { write_file(d + "/blocked", "old"); }},
      {"a file in the place of a parent", busy + file("blocked/f", 5) + after,
       [](const std::string& d) { write_file(d + "/blocked", "old"); }},
      {"existing files replaced in their turn", busy + file("old", 5) + after + file("old2", 9),
       [](const std::string& d) {
         write_file(d + "/old", "before");
         write_file(d + "/old2", "before");
         write_file(d + "/after3", "before");
       }},
      {"a header damaged after many files", busy + std::string(512, 'x') + after, {}},
      {"a bad size after many files",
       busy + header_block({"bad", 0, '0', "12345678901x"}) + after,
       {}},
      // What later entries made in a directory that was there before is taken back without
      // leaving its date changed.
      {"later entries in an old directory", busy + file("taken", 5) + many_files("old/f", 20),
       [](const std::string& d) {
         fs::create_directory(d + "/taken");
         fs::create_directory(d + "/old");
         shell("touch -d @1000000000 " + quote(d + "/old"));
       }},
  };
  for (const auto& c : cases) check_bytes(c.what, c.archive + end_of_archive(), c.before);
}

// Over a tree that holds the archive's names already, files are made beside the old ones
// and put in their place in order: old files are replaced, never written through (their
// other hard links keep their content), and links and directories stop the run as one at
// a time.
TEST(Parallel, OverAnExistingTree) {
  const std::string busy = many_files("busy", 40);
  const std::string update =
      busy + dir("d/") + many_files("d/f", 20) + file("big", 100 * 1024) + many_files("after", 20);
  const std::string over_itself = saved(update + end_of_archive());
  const std::string long_name(250, 'n');
  const struct {
    const char* what;
    std::string archive;
    Prepare before;
  } cases[] = {
      {"an archive over its own tree", update,
       [&](const std::string& d) { shell("tar -xf " + quote(over_itself) + " -C " + quote(d)); }},
      {"files with other hard links", busy + file("linked", 5, 1) + many_files("after", 20),
       [](const std::string& d) {
         for (const char* name : {"busy3", "busy30", "linked", "after7"}) {
           write_file(d + "/" + name, "old");
           fs::create_directories(d + "/backup");
           fs::create_hard_link(d + "/" + name, d + "/backup/" + name);
         }
       }},
      {"a FIFO in the place of a file", busy + file("fifo", 5) + many_files("after", 20),
       [](const std::string& d) { shell("mkfifo " + quote(d + "/fifo")); }},
      {"old files, then a link in the place of one", busy + file("linked", 5) + many_files("x", 9),
       [](const std::string& d) {
         for (int i = 0; i < 40; i += 3) write_file(d + "/busy" + std::to_string(i), "old");
         fs::create_symlink("busy0", d + "/linked");
       }},
      {"old files, then a directory in the place of one",
       busy + file("taken", 5) + many_files("x", 9),
       [](const std::string& d) {
         for (int i = 0; i < 40; i += 2) write_file(d + "/busy" + std::to_string(i), "old");
         fs::create_directory(d + "/taken");
       }},
      {"one name three times over an old file",
       busy + file("same", 10, 1) + many_files("x", 3) + file("same", 3000, 2) + file("same", 0) +
           many_files("y", 5),
       [](const std::string& d) { write_file(d + "/same", "old"); }},
      {"an old file whose name leaves no room beside it",
       busy + file(long_name, 5) + many_files("after", 10),
       [&](const std::string& d) { write_file(d + "/" + long_name, "old"); }},
      {"an old file in the place of a directory entry's file",
       busy + dir("p/") + file("p", 5) + file("p/q", 5) + many_files("after", 10),
       [](const std::string& d) { write_file(d + "/p", "old"); }},
  };
  for (const auto& c : cases) check_bytes(c.what, c.archive + end_of_archive(), c.before);
}

TEST(Parallel, ArchivesCutAnywhere) {
  const std::string whole = many_files("f", 30) + dir("d/") + file("d/g", 1500) +
                            entry({"long", 0, 'L'}, "") + many_files("d/h", 5) + end_of_archive();
  for (size_t cut = 512; cut < whole.size(); cut += 1024 + 3)
    check_bytes("cut at " + std::to_string(cut), whole.substr(0, cut));
}

TEST(Parallel, SparseArchivesCutAnywhere) {
  const std::string whole =
      many_files("f", 20) +
      gnu_sparse_entry("g", 90000, {{0, data(1024, 1)}, {80000, data(1500, 2)}}) +
      pax_sparse_entry("1.0", "p", 90000, {{4000, data(2000, 3)}}) +
      // Data stored past the regions, passed over.
      pax_sparse_entry("1.0", "q", 9000, {{100, data(700, 4)}}, data(900, 5)) + many_files("h", 5) +
      end_of_archive();
  for (size_t cut = 512; cut < whole.size(); cut += 512 + 3)
    check_bytes("cut at " + std::to_string(cut), whole.substr(0, cut));
}

// Archives of random entries over a handful of names, so that names repeat and files and
// directories collide in every order, with a few existing files and directories.
TEST(Parallel, RandomCollidingEntries) {
  const char* const names[] = {"a", "b", "a/b", "a/c", "b/a", "c", "c/d/e", "./a", "a//b"};
  for (int seed = 1; seed <= 40; seed++) {
    std::mt19937 random(seed);
    std::string archive;
    int entries = 20 + int(random() % 60);
    for (int i = 0; i < entries; i++) {
      std::string name = names[random() % (sizeof names / sizeof names[0])];
      if (random() % 4 == 0)
        archive += dir(name + "/", i);
      else
        archive += file(name, random() % 1100, i);
    }
    Prepare before = [seed](const std::string& d) {
      if (seed % 3 == 0) write_file(d + "/b", "old");
      if (seed % 5 == 0) fs::create_directories(d + "/c/d");
    };
    check_bytes("seed " + std::to_string(seed), archive + end_of_archive(), before);
  }
}

TEST(Parallel, ArchivesOfOtherTools) {
  std::string source = make_temp_dir();
  make_sample_tree(source);
  std::string work = make_temp_dir();
  // A fixed old date: dates from seconds ago would pass for dates of the run on some runs.
  shell("cd " + quote(source) + " && export TAR_OPTIONS=--mtime=@1000000000 && " +
        "tar --format=gnu -cf " + quote(work + "/gnu.tar") + " . && " + "tar --format=pax -cf " +
        quote(work + "/pax.tar") + " top && tar --format=ustar -cf " + quote(work + "/ustar.tar") +
        " readme.txt top/one top/nested");
  for (const char* name : {"gnu.tar", "pax.tar", "ustar.tar"}) check_same(name, work + "/" + name);
  for (const fs::directory_entry& fixture : fs::directory_iterator(FUZZ_CORPUS))
    check_same(fixture.path().filename().string(), fixture.path().string());
}

// Where no thread can be started (a limit on processes, or on memory for their stacks),
// the run does all that it would have done with threads: files are written by the reading
// thread, and a compressed archive decoded there. A stack limit far beyond the machine's
// memory makes every new thread's stack fail to map, whoever runs the test.
TEST(Parallel, NoThreadToBeHad) {
  if (windows_program()) GTEST_SKIP() << "a limit of the Linux process";
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "the thread sanitizer cannot lay out its memory under such a stack limit";
#endif
  std::string work = make_temp_dir();
  write_file(work + "/a.tar",
             many_files("f", 60) + dir("d/") + file("d/f", 70 * 1024) + end_of_archive());
  shell("gzip -n -c " + quote(work + "/a.tar") + " > " + quote(work + "/a.tar.gz"));
  std::string box = work + "/box";
  for (const char* archive : {"a.tar", "a.tar.gz"}) {
    for (const char* command : {"d", "x"}) {
      fs::create_directory(box);
      RunResult free_run = run_zibex({command, std::string("../") + archive}, box);
      std::vector<std::string> free_tree = tree(box);
      fs::remove_all(box);
      fs::create_directory(box);
      std::string out = work + "/out";
      int status =
          std::system(("cd " + quote(box) + " && ulimit -s 1000000000 && " + quote(ZIBEX_PATH) +
                       " " + command + " ../" + archive + " > " + quote(out) + " 2>&1")
                          .c_str());
      std::string what = std::string(command) + " " + archive;
      EXPECT_TRUE(WIFEXITED(status)) << what << ": " << read_file(out);
      EXPECT_EQ(WEXITSTATUS(status), free_run.status) << what;
      EXPECT_EQ(read_file(out), free_run.output) << what;
      EXPECT_TRUE(tree(box) == free_tree) << what;
      fs::remove_all(box);
    }
  }
}

// However a run ends in the middle of an extraction (a signal, the output closed, the
// file size limit), it leaves what one at a time could have left: the files of the lines
// the output got, and at most the one whose line is showing, no file of its own beside
// an old one, and a private directory private from the start. The archive comes through
// a pipe that stops partway, so that entries are in flight when the signal comes; the
// rest follows after it, or never while the run lasts. Output goes to a file, or to a
// one-page pipe whose reader lags or closes it, over a tree whose files the archive
// replaces or not.
TEST(Parallel, EveryEndingLeavesOnlyWhatTheOutputNamed) {
  if (windows_program()) GTEST_SKIP() << "POSIX signals";
  std::string work = make_temp_dir();
  Header private_dir{"private/", 0, '5'};
  private_dir.mode = "0000700";
  const std::string small =
      header_block(private_dir) + many_files("private/f", 100) + dir("d/") + many_files("d/g", 100);
  const std::string big = file("big", 4 << 20);
  write_file(work + "/a.tar", small + big + many_files("h", 100) + end_of_archive());
  // Prints "during" and "after" with the bits of private/, then the signal that ended
  // the run, or minus its exit status; "hung" when it did not end within 10 seconds.
  const std::string feed =
      "import fcntl, os, resource, signal, subprocess, sys, threading, time\n"
      "zibex, archive, box, out, half, signame, wrap, sink, rest = sys.argv[1:10]\n"
      "wrap = wrap.split()\n"
      "data = open(archive, 'rb').read()\n"
      "half = int(half)\n"
      "def limits():\n"
      "    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
      "    if 'no-thread' in wrap:  # no stack for another thread\n"
      "        resource.setrlimit(resource.RLIMIT_STACK, (1 << 40, 1 << 40))\n"
      "    if 'file-size' in wrap:\n"
      "        resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))\n"
      "command = [zibex, 'x', '-']\n"
      "if 'one-core' in wrap:\n"
      "    command = ['taskset', '-c', '0'] + command\n"
      "piped = sink != 'file'\n"
      "p = subprocess.Popen(command, stdin=subprocess.PIPE, preexec_fn=limits,\n"
      "                     stdout=subprocess.PIPE if piped else open(out, 'wb'), cwd=box)\n"
      "if piped:\n"
      "    fcntl.fcntl(p.stdout.fileno(), 1031, 4096)  # F_SETPIPE_SZ: one page\n"
      "first, signalled = threading.Event(), threading.Event()\n"
      "def feed():\n"
      "    try:\n"
      "        p.stdin.write(data[:half])\n"
      "        p.stdin.flush()\n"
      "        first.set()\n"
      "        signalled.wait()\n"
      "        p.stdin.write(data[half:])\n"
      "        p.stdin.close()\n"
      "    except BrokenPipeError:\n"
      "        pass\n"
      "writer = threading.Thread(target=feed)\n"
      "writer.start()\n"
      "first.wait(2)  # a lagging reader may hold the rest back\n"
      "time.sleep(0.5)\n"
      "def bits():\n"
      "    return oct(os.stat(box + '/private').st_mode & 0o777)\n"
      "print('during', bits())\n"
      "if sink == 'closed':\n"
      "    open(out, 'wb').write(p.stdout.read(100))\n"
      "    p.stdout.close()\n"
      "if signame != 'none':\n"
      "    p.send_signal(getattr(signal, signame))\n"
      "time.sleep(0.2)\n"
      "if rest == 'follows':\n"
      "    signalled.set()\n"
      "if sink == 'slow':\n"
      "    open(out, 'wb').write(p.stdout.read())\n"
      "try:\n"
      "    status = p.wait(10)\n"
      "except subprocess.TimeoutExpired:\n"
      "    print('hung')\n"
      "    p.kill()\n"
      "    status = p.wait()\n"
      "signalled.set()\n"
      "writer.join()\n"
      "print('after', bits())\n"
      "print(-status)\n";
  write_file(work + "/feed.py", feed);
  const size_t in_small = small.size() / 2, in_big = small.size() + big.size() / 2;
  const struct {
    const char* what;
    size_t stop;       // where the archive's first part ends
    const char* wrap;  // one-core (one file at a time), no-thread, file-size (a limit)
    const char* sink;  // file, slow (a lagging pipe) or closed (a pipe closed early)
    bool over_old;     // the tree holds old files of the archive's names
    bool rest_follows;
    const char* signal_name;  // or none
    int ended_by;             // the signal, or minus the exit status
  } cases[] = {
      {"among small files, on the pool", in_small, "", "file", false, true, "SIGINT", SIGINT},
      {"among small files, on the pool", in_small, "", "file", false, true, "SIGTERM", SIGTERM},
      {"among small files, one at a time", in_small, "one-core", "file", false, true, "SIGINT",
       SIGINT},
      {"inside a large file, on the pool", in_big, "", "file", false, true, "SIGINT", SIGINT},
      {"inside a large file, one at a time", in_big, "one-core", "file", false, true, "SIGTERM",
       SIGTERM},
      {"over old files, output lagging", in_big, "", "slow", true, true, "SIGINT", SIGINT},
      {"over old files, output lagging, one at a time", in_big, "one-core", "slow", true, true,
       "SIGINT", SIGINT},
      // Every signal that ends a process, not only the two a user types most.
      {"over old files, output lagging", in_big, "", "slow", true, true, "SIGHUP", SIGHUP},
      {"over old files, output lagging", in_big, "", "slow", true, true, "SIGQUIT", SIGQUIT},
      {"over old files, output lagging", in_big, "", "slow", true, true, "SIGUSR1", SIGUSR1},
      {"over old files, to a file", in_small, "", "file", true, true, "SIGALRM", SIGALRM},
      // The input's writer alive but silent: the run ends all the same.
      {"among small files, input stalled", in_small, "", "file", true, false, "SIGTERM", SIGTERM},
      {"among small files, input stalled, one at a time", in_small, "one-core", "file", true, false,
       "SIGTERM", SIGTERM},
      {"inside a large file, input stalled", in_big, "", "slow", true, false, "SIGINT", SIGINT},
      // The output's reader gone: the end of output ends the run, as SIGPIPE.
      {"over old files, output closed", in_big, "", "closed", true, true, "none", SIGPIPE},
      {"over old files, output closed, one at a time", in_big, "one-core", "closed", true, true,
       "none", SIGPIPE},
      // The file size limit: a write that fails, as on a full disk.
      {"over old files, a file size limit", in_big, "file-size", "slow", true, true, "none", -1},
      {"over old files, a file size limit, one at a time", in_big, "one-core file-size", "slow",
       true, true, "none", -1},
      // No thread to watch for signals: they end the run at once, wherever it is.
      {"over old files, no thread to be had", in_small, "no-thread", "file", true, true, "SIGINT",
       SIGINT},
  };
  for (const auto& c : cases) {
    std::string what = std::string(c.what) + ", " + c.signal_name;
#ifdef __SANITIZE_THREAD__
    if (std::string(c.wrap).find("no-thread") != std::string::npos)
      continue;  // it cannot lay out its memory so
#endif
    std::string box = work + "/box";
    fs::create_directory(box);
    if (c.over_old) {
      fs::create_directories(box + "/private");
      fs::permissions(box + "/private", fs::perms(0700));
      fs::create_directories(box + "/d");
      for (int i = 0; i < 100; i++) {
        write_file(box + "/private/f" + std::to_string(i), "old");
        write_file(box + "/d/g" + std::to_string(i), "old");
        write_file(box + "/h" + std::to_string(i), "old");
      }
    }
    std::string report =
        shell_output("python3 " + quote(work + "/feed.py") + " " + quote(ZIBEX_PATH) + " " +
                     quote(work + "/a.tar") + " " + quote(box) + " " + quote(work + "/out") + " " +
                     std::to_string(c.stop) + " " + c.signal_name + " '" + c.wrap + "' " + c.sink +
                     " " + (c.rest_follows ? "follows" : "never"));
    EXPECT_EQ(report, "during 0o700\nafter 0o700\n" + std::to_string(c.ended_by) + "\n") << what;
    std::string output = read_file(work + "/out");
    for (const std::string& path : tree(box)) {
      size_t content = path.find(" f=");
      if (path.back() == '/' || path.substr(content + 3) == "old") continue;
      std::string name = path.substr(0, content);
      EXPECT_EQ(name.find(".zibex-"), std::string::npos) << what << ": " << name << " left";
      // What a closed output's reader got is not all that was written to it.
      if (std::string(c.sink) == "closed") continue;
      std::replace(name.begin(), name.end(), '/', '\\');
      size_t line = output.find("\n" + name + ": ");
      EXPECT_NE(line, std::string::npos) << what << ": " << name << " left, never named";
    }
    fs::remove_all(box);
  }
}

// On a file system that folds case (exFAT, NTFS, a casefolded ext4 directory), F5 and f5
// name one file: the later entry's bytes are the ones that stay, as one at a time leaves
// them, whether a file was there before or not. Where the system lets the test make one.
TEST(Parallel, NamesThatDifferOnlyByCase) {
  std::string top = make_temp_dir();
  std::string disk = top + "/disk";
  fs::create_directories(disk);
  std::string image = quote(top + "/image");
  if (std::system(("truncate -s 16M " + image + " && mkfs.ext4 -q -O casefold " + image +
                   " 2>/dev/null && mount -o loop " + image + " " + quote(disk) + " 2>/dev/null")
                      .c_str()))
    GTEST_SKIP() << "cannot mount a file system that folds case here";
  std::string folded = disk + "/folded";
  fs::create_directory(folded);
  bool folds = std::system(("chattr +F " + quote(folded) + " 2>/dev/null").c_str()) == 0;
  std::string bytes;
  for (int i = 0; i < 400; i++) {
    std::string name = "F" + std::to_string(i);
    bytes += file(name, size_t(i % 7 * 100), i) + file("f" + std::to_string(i), 5, i + 1);
  }
  std::string archive = saved(bytes + end_of_archive());
  Outcome outcomes[2];
  for (int workers : {0, 2}) {
    for (const fs::directory_entry& left : fs::directory_iterator(folded))
      fs::remove_all(left.path());
    for (int i = 0; i < 400; i += 2) write_file(folded + "/F" + std::to_string(i), "old");
    outcomes[workers / 2] = extract_in(folded, archive, workers);
  }
  std::system(("umount " + quote(disk)).c_str());
  if (!folds) GTEST_SKIP() << "the file system does not fold case here";
  EXPECT_EQ(outcomes[1].output, outcomes[0].output);
  EXPECT_EQ(outcomes[1].tree, outcomes[0].tree);
  EXPECT_EQ(outcomes[1].stamps, outcomes[0].stamps);
}

// A full disk in the middle of the run, where the system lets the test mount a small one.
// A directory that was there before keeps its date when what the entries after the
// failure made in it is taken back: one at a time never touched it.
TEST(Parallel, FullDisk) {
  std::string top = make_temp_dir();
  std::string disk = top + "/disk";
  fs::create_directories(disk);
  if (std::system(("mount -t tmpfs -o size=256k tmpfs " + quote(disk) + " 2>/dev/null").c_str()))
    GTEST_SKIP() << "cannot mount a small file system here";
  std::string fill;
  for (int i = 0; i < 50; i++) fill += file("fill" + std::to_string(i), 4000, i);
  const struct {
    const char* what;
    std::string archive;
  } cases[] = {
      {"small files, then a large one", many_files("f", 300) + file("big", 200 * 1024)},
      {"the disk full, then files in an old directory",
       fill + file("last", 60 * 1024) + many_files("old/f", 30)},
  };
  for (const auto& c : cases) {
    std::string archive = saved(c.archive + end_of_archive());
    Outcome outcomes[2];
    for (int workers : {0, 4}) {
      for (const fs::directory_entry& left : fs::directory_iterator(disk))
        fs::remove_all(left.path());
      fs::create_directory(disk + "/old");
      shell("touch -d @1000000000 " + quote(disk + "/old"));
      outcomes[workers / 4] = extract_in(disk, archive, workers);
    }
    const Outcome &alone = outcomes[0], &pooled = outcomes[1];
    EXPECT_NE(alone.output.find("Unable to write output file"), std::string::npos) << alone.output;
    EXPECT_EQ(pooled.output, alone.output) << c.what;
    EXPECT_EQ(pooled.result, alone.result) << c.what;
    EXPECT_EQ(pooled.tree, alone.tree) << c.what;
    EXPECT_EQ(pooled.stamps, alone.stamps) << c.what;
  }
  std::system(("umount " + quote(disk)).c_str());
}

}  // namespace
