// Fuzz target: a whole extraction through the real file calls, once one file at a time and
// once on the file-writing threads. The archive, the directory it is extracted into and
// the output are the only things in a private sandbox; whatever the bytes, nothing else
// may appear there, the archive may not change, and both extractions must print the same
// and leave the same tree, with the same dates and permission bits.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/file_jobs.h"
#include "tar/tar_reader.h"

namespace fs = std::filesystem;

namespace {

fs::path sandbox;       // holds archive.tar and box/, nothing else
fs::path archive_path;  // sandbox/archive.tar
fs::path box;           // sandbox/box, the current directory during each run
fs::path output_path;   // sandbox/output.txt: what a run printed
fs::path start;         // the current directory between runs, for libFuzzer's own paths

fs::path make_sandbox() {
  // Memory-backed when the system has it: every run creates and removes files.
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::random_device random;
  for (;;) {
    fs::path dir = base / ("zibex-fuzz-" + std::to_string(random()));
    if (fs::create_directory(dir)) return dir;
  }
}

void remove_sandbox() {
  std::error_code ignored;
  fs::remove_all(sandbox, ignored);
}

[[noreturn]] void escaped(const std::string& what) {
  fprintf(stderr, "extraction wrote outside its directory: %s\n", what.c_str());
  remove_sandbox();  // libFuzzer keeps the input; abort skips the atexit clean-up
  abort();
}

void check_sandbox(const uint8_t* data, size_t size) {
  for (const fs::directory_entry& entry : fs::directory_iterator(sandbox))
    if (entry.path() != archive_path && entry.path() != box && entry.path() != output_path)
      escaped(entry.path().string());
  if (fs::is_symlink(box) || !fs::is_directory(box)) escaped(box.string());
  std::ifstream in(archive_path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() != size || (size > 0 && memcmp(bytes.data(), data, size) != 0))
    escaped(archive_path.string());
}

void empty_box() {
  // An archive's directory may be left without write or search permission.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(box))
    if (entry.is_directory() && !entry.is_symlink())
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
  for (const fs::directory_entry& entry : fs::directory_iterator(box)) fs::remove_all(entry.path());
}

// A path's date and permission bits. A date from the run itself (a directory made for a
// file, a file cut short) shows as "now", the same whichever run made it.
std::string stamp_of(const fs::directory_entry& entry, fs::file_time_type began) {
  std::error_code far;  // a date the library's clock cannot hold
  fs::file_time_type time = entry.last_write_time(far);
  std::string date = far ? "far" : std::to_string(time.time_since_epoch().count());
  char bits[8];
  snprintf(bits, sizeof bits, " %04o", unsigned(entry.symlink_status().permissions()));
  return " " + (!far && time >= began ? "now" : date) + bits;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sparse entry may make a file of any size from a few bytes, nearly all hole: its size,
// and its bytes as far as an input could have put data.
const size_t COMPARED_BYTES = 4 * 1024 * 1024;
std::string file_summary(const fs::path& path) {
  uintmax_t size = fs::file_size(path);
  std::string bytes(size_t(std::min<uintmax_t>(size, COMPARED_BYTES)), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(&bytes[0], std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return std::to_string(size) + ":" + bytes;
}

struct Run {
  int result;
  std::string output;
  std::vector<std::string> tree;  // each path with its kind, and a file's bytes
};

bool operator!=(const Run& a, const Run& b) {
  return a.result != b.result || a.output != b.output || a.tree != b.tree;
}

Run extract_with(int workers) {
  platform::set_file_workers(workers);
  if (freopen(output_path.c_str(), "w", stdout) == nullptr) __builtin_trap();
  fs::current_path(box);
  // The system's file dates run a little behind its clock.
  fs::file_time_type began = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  FileHandle archive = open_tar_file(archive_path.c_str());
  if (archive == platform::HFILE_ERROR) __builtin_trap();
  Run run = {extract_archive(archive), "", {}};
  close_tar_file(archive);
  fflush(stdout);
  fs::current_path(start);
  run.output = contents(output_path);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(box)) {
    std::string path = entry.path().lexically_relative(box).string();
    if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file()))
      run.tree.push_back(path + " other");
    else if (entry.is_directory())
      run.tree.push_back(path + "/" + stamp_of(entry, began));
    else
      run.tree.push_back(path + stamp_of(entry, began) + "=" + file_summary(entry.path()));
  }
  std::sort(run.tree.begin(), run.tree.end());
  return run;
}

void show(const char* title, const Run& run) {
  fprintf(stderr, "%s: result %d\n%s\n", title, run.result, run.output.c_str());
  // In hexadecimal: a file's bytes may hold NULs and differ only after them.
  for (const std::string& path : run.tree) {
    fprintf(stderr, " ");
    for (size_t i = 0; i < path.size() && i < 200; i++)
      fprintf(stderr, " %02x", static_cast<unsigned char>(path[i]));
    fprintf(stderr, "\n");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Progress lines are not what is checked here, and a terminal would slow every run.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  sandbox = make_sandbox();
  archive_path = sandbox / "archive.tar";
  box = sandbox / "box";
  output_path = sandbox / "output.txt";
  fs::create_directory(box);
  start = fs::current_path();
  atexit(remove_sandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(archive_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  // More threads than cores, so that jobs finish in many orders.
  Run alone = extract_with(0);
  check_sandbox(data, size);
  empty_box();
  Run pooled = extract_with(4);
  check_sandbox(data, size);
  empty_box();
  if (pooled != alone) {
    show("one file at a time", alone);
    show("on the file-writing threads", pooled);
    remove_sandbox();
    abort();
  }
  return 0;
}
