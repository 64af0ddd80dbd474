// A system layer over one archive held in memory, for builds that feed the reader bytes
// without a file system in between (the listing fuzz target). It stands in for
// file_calls_posix.cpp; such a build links one or the other.
#pragma once

#include <cstddef>

namespace platform {

// The next OpenFile, whatever name it is given, reads these bytes; they must stay valid
// until the handle is closed. Nothing can be written: creating a file or a directory fails.
// With split, they come as through a pipe: no size, and each read gives a few bytes, how
// many varying from read to read.
void use_memory_archive(const void* bytes, size_t size, bool split = false);

}  // namespace platform
