// Fuzz target: the listing loop over an archive held in memory, so that every header, long
// name and extended header the bytes describe is read with no file system in between.
#include <cstdint>
#include <cstdio>

#include "platform/file_calls_memory.h"
#include "tar/tar_reader.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The names printed are not what is checked here, and a terminal would slow every run.
  if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::use_memory_archive(data, size);
  FileHandle archive = open_tar_file("fuzz.tar");
  if (archive == platform::HFILE_ERROR) __builtin_trap();
  list_archive(archive);
  close_tar_file(archive);
  return 0;
}
