// Fuzz target: a whole extraction through the real file calls. The archive and the
// directory it is extracted into are the only things in a private sandbox; whatever the
// bytes, nothing else may appear there and the archive may not change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tar/tar_reader.h"

namespace fs = std::filesystem;

namespace {

fs::path sandbox;       // holds archive.tar and box/, nothing else
fs::path archive_path;  // sandbox/archive.tar
fs::path box;           // sandbox/box, the current directory during each run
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
    if (entry.path() != archive_path && entry.path() != box) escaped(entry.path().string());
  if (fs::is_symlink(box) || !fs::is_directory(box)) escaped(box.string());
  std::ifstream in(archive_path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.size() != size || (size > 0 && memcmp(bytes.data(), data, size) != 0))
    escaped(archive_path.string());
}

void empty_box() {
  for (const fs::directory_entry& entry : fs::directory_iterator(box)) fs::remove_all(entry.path());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Progress lines are not what is checked here, and a terminal would slow every run.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  sandbox = make_sandbox();
  archive_path = sandbox / "archive.tar";
  box = sandbox / "box";
  fs::create_directory(box);
  start = fs::current_path();
  atexit(remove_sandbox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(archive_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  fs::current_path(box);
  FileHandle archive = open_tar_file(archive_path.c_str());
  if (archive == platform::HFILE_ERROR) __builtin_trap();
  extract_archive(archive);
  close_tar_file(archive);
  fs::current_path(start);
  check_sandbox(data, size);
  empty_box();
  return 0;
}
