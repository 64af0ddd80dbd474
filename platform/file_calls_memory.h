// A system layer over one archive held in memory, for builds that feed the reader bytes
// without a file system in between (the listing fuzz target). It stands in for
// file_calls_posix.cpp; such a build links one or the other.
#pragma once

#include <cstddef>

namespace platform {

// The next OpenFile, whatever name it is given, reads these bytes; they must stay valid
// until the handle is closed. Nothing can be written: creating a file or a directory fails.
void use_memory_archive(const void* bytes, size_t size);

}  // namespace platform
