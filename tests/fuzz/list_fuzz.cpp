// Fuzz target: the listing loop over an archive held in memory, so that every header, long
// name and extended header the bytes describe is read with no file system in between. Each
// input is listed twice: read as a file, and delivered as a pipe delivers, a few bytes a
// read; both must print the same. A bzip2 input is also listed decoded in order, which
// must print what decoding a block a worker prints.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/file_calls_memory.h"
#include "stream/archive_stream.h"
#include "tar/tar_reader.h"

namespace {

std::string output_path;  // what a run printed

void remove_output() { std::remove(output_path.c_str()); }

std::string list(const uint8_t* data, size_t size, bool split) {
  if (freopen(output_path.c_str(), "w", stdout) == nullptr) __builtin_trap();
  platform::use_memory_archive(data, size, split);
  FileHandle archive = open_tar_file("fuzz.tar");
  if (archive == platform::HFILE_ERROR) __builtin_trap();
  int result = list_archive(archive);
  close_tar_file(archive);
  fflush(stdout);
  std::ifstream in(output_path, std::ios::binary);
  return std::to_string(result) + "\n" +
         std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Memory-backed where the system has it: every input is listed into it twice.
  namespace fs = std::filesystem;
  fs::path dir = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  output_path =
      (dir / ("zibex-list-fuzz-" + std::to_string(std::random_device{}()) + ".txt")).string();
  atexit(remove_output);
  // bzip2 in blocks on every host, one core or many: each bzip2 input is listed in order too.
  stream::set_bzip2_workers(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string whole = list(data, size, false);
  std::string split = list(data, size, true);
  if (split != whole) {
    fprintf(stderr, "read whole:\n%s\nread in pieces:\n%s\n", whole.c_str(), split.c_str());
    abort();
  }
  if (size >= 3 && memcmp(data, "BZh", 3) == 0) {
    stream::set_bzip2_workers(0);
    std::string in_order = list(data, size, false);
    stream::set_bzip2_workers(2);
    if (in_order != whole) {
      fprintf(stderr, "blocks:\n%s\nin order:\n%s\n", whole.c_str(), in_order.c_str());
      abort();
    }
  }
  return 0;
}
