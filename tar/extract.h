// What the two ways of extracting share: one at a time (extract.cpp) and on the
// file-writing threads (extract_pool.cpp).
#pragma once

#include "tar/tar_reader.h"

extern const char* const CANNOT_OPEN;
extern const char* const CANNOT_WRITE;
extern const char* const DIRECTORY_ERROR;
extern const char* const UNSAFE_NAME;
extern const char* const UNSUPPORTED;

// Creates name as a new file with the permission bits mode (-1: the default), making its
// missing parents; -1 when it cannot.
FileHandle create_output_file(const char* name, int mode);
// Makes the directory name (or finds it there), with its missing parents: DIRECTORY_MADE,
// DIRECTORY_FOUND, or DIRECTORY_FAILED (0) when it cannot. mode as working_mode gives it.
const int DIRECTORY_FAILED = 0;
const int DIRECTORY_FOUND = 1;
const int DIRECTORY_MADE = 2;
int create_directory(const char* name, int mode);
// The directory an entry names, without its trailing separator.
void directory_name(const char* entry_name, char* name);
// Flushes standard output where someone may be watching it (a terminal, a pipe), so that
// the progress text shows before the slow step after it; to a file it goes out in blocks.
void show_progress();
// Extracts the entry current_entry describes, one at a time; 0 when the run stops there.
int extract_entry(FileHandle archive);
// Extracts the rest of the archive on the file-writing threads; 0 when a failure stopped it.
int extract_on_pool(FileHandle archive);

// The directories this run made (made_directories.cpp), which get their entries' dates
// and permission bits at the end of the run, whether it stopped at an error or not.
// Starts a run: forgets what an earlier one noted, reads the umask.
void begin_made_directories();
// Whether this run made the directory name.
bool made_by_run(const char* name);
// A missing parent made, the first length bytes of name.
void note_made_parent(const char* name, size_t length);
// The bits a directory entry's directory is made with: the entry's, with the owner's read,
// write and search added while the run fills it; -1 for the default.
int working_mode(int mode);
// A directory entry done: its directory was made now (made_now), or found there; a
// directory this run made takes stamp, one made before the run is left alone.
void note_directory_entry(const char* name, const platform::FileStamp& stamp, bool made_now);
// The slots the record has looked at since the run began: how evenly names spread.
size_t made_directory_probes();
// Sets the dates and bits noted, deepest directories first, and forgets them.
void stamp_made_directories();
void forget_made_directories();
