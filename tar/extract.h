// What the two ways of extracting share: one at a time (extract.cpp) and on the
// file-writing threads (extract_pool.cpp).
#pragma once

#include "tar/tar_reader.h"

extern const char* const CANNOT_OPEN;
extern const char* const CANNOT_WRITE;
extern const char* const DATA_CUT;
extern const char* const DIRECTORY_ERROR;
extern const char* const UNSAFE_NAME;
extern const char* const UNSUPPORTED;

// Creates name as a new file, making its missing parents; -1 when it cannot.
FileHandle create_output_file(const char* name);
// Makes the directory name (or finds it there), with its missing parents; 0 when it cannot.
int create_directory(const char* name);
// The directory an entry names, without its trailing separator.
void directory_name(const char* entry_name, char* name);
// Extracts the entry current_entry describes, one at a time; 0 when the run stops there.
int extract_entry(FileHandle archive);
// Extracts the rest of the archive on the file-writing threads; 0 when a failure stopped it.
int extract_on_pool(FileHandle archive);
