// platform/: the operating system, and nothing else. The file calls the tar code writes
// with keep the names, arguments and results of the Win32 calls the program was designed
// for; each build links one implementation of them (file_calls_posix.cpp,
// file_calls_win32.cpp, or file_calls_memory.cpp for the tests). Beside them: interrupts,
// names as the system holds them, and the file-writing pool (file_jobs.h). This room uses
// no other; every room above may use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef int32_t FileHandle;

namespace platform {

// What an extracted file or directory keeps of its entry: the modification time and the
// permission bits (POSIX only; never set-user-ID, set-group-ID or sticky).
struct FileStamp {
  bool dated;           // seconds and nanoseconds hold the time to set
  int64_t seconds;      // since 1970, negative before
  int32_t nanoseconds;  // 0 to 999,999,999
  int mode;             // 0 to 0777; -1 for the system's default
};

const FileHandle HFILE_ERROR = -1;

// Entry names use '\' as separator; the implementation maps it to the system's own.
// Creates a file for writing, in place of any file of that name (which other links to it
// keep); -1 when it cannot (a missing parent, a directory or link in its place). A mode
// of 0 or more gives the file those permission bits, less the umask, where the system has
// them.
FileHandle _lcreat(const char* name, int attribute, int mode = -1);
// Returns the count written; anything short of count is a failure.
int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count);
// Closes an output file.
FileHandle _lclose(FileHandle handle);
// Nonzero on success; zero when it cannot be made, also when it already exists. A mode of
// 0 or more gives the directory those permission bits, less the umask, where the system
// has them.
int CreateDirectoryA(const char* name, void* security, int mode = -1);
// CreateDirectoryA of the first length bytes of name, a directory above it, read as the
// whole name is (Windows reads a name as UTF-8 or in its code page by all of its bytes).
int create_parent_directory(const char* name, size_t length);
// Nonzero when the empty directory name was removed.
int RemoveDirectoryA(const char* name);

// Beyond the Win32 calls. Opens whichever of standard input, output and error is closed
// (or absent) on the null device, so that no file the run creates takes its place and
// receives its output; to be called first. 1 when all were open, 0 when standard output
// was not (what the run prints is lost), -1 when they cannot be made safe to run with.
// With standard input closed, the archive "-" cannot be opened.
int open_standard_streams();

// Interrupts: every signal that ends a process by default but those a fault raises (on
// Windows, Ctrl-C and Ctrl-Break at the console). watch_interrupts, called at start before
// any other thread, has an interrupt end the process only once standard output is
// flushed, so that every line written reaches it. An interrupt the process ignores (nohup,
// a background job) stays ignored. While held, one that comes is kept, for the caller to
// finish what it made and then end with end_as_interrupted; unheld, it ends the process at
// once, nothing begun after it.
void watch_interrupts();
// False when watch_interrupts found no thread to be had (a limit on processes): an
// interrupt then ends the process at once, held or not.
int interrupts_can_be_held();
void hold_interrupts(bool hold);
// Whether an interrupt was kept while held.
int interrupt_kept();
// Whether the interrupt kept is standard output's closing (SIGPIPE): no line can show now.
int output_closed();
// To be called when writing standard output failed: where it was closed (a pipe whose
// reader has gone), that is kept as an interrupt, or ends the process if unheld.
void output_failed();
// What ends the run when an interrupt comes while the holding thread waits for the
// archive's bytes (a pipe whose writer is alive but silent): finish does what the holder
// would do at its next step and ends the process, never returning. The waits for input
// call act_on_kept_interrupt, which calls it once an interrupt is kept.
void on_interrupt_while_waiting(void (*finish)());
void act_on_kept_interrupt();
// Ends the process as the interrupt kept ends it: by that signal, or on Windows with the
// status of a Ctrl-C. Standard output is flushed first.
void end_as_interrupted();

// Sets a file's date from stamp (its mode was given at the create), on the open handle
// before it is closed, so that no name is looked up again. A date the system cannot store
// is left as it was.
void stamp_file(FileHandle file, const FileStamp& stamp);
// Sets the date of the directory name, and with mode 0 or more its permission bits as
// they are; nothing is followed. A value the system refuses is left as it was.
void stamp_directory(const char* name, const FileStamp& stamp, int mode);
// The date of the directory name, into stamp (its mode -1); 0 when it cannot be read or
// name is no directory.
int directory_date(const char* name, FileStamp& stamp);
// The permission bits the system takes from new files and directories (the umask); 0 where
// there are none. Read it before any file-writing thread starts.
int creation_mask();

// Turns key, a name, into the form under which the system finds one file: on Windows,
// whose names ignore case, its characters in upper case (as UTF-8); elsewhere as it is.
void fold_name_case(std::string& key);
// Whether name is an existing directory (not a link to one).
int directory_exists(const char* name);
// Whether the system can hold name as written, so that the file made is the one named.
// Windows cannot hold device names (CON, NUL.txt, ...), components that end in a dot or
// a space, nor the characters <>:"|?*; POSIX holds them all.
int system_can_hold_name(const char* name);
// Argument index of main's arguments, as the system can best name a file by it: on
// Windows, taken from the UTF-16 command line (split as main's was) in UTF-8, so that a
// name outside the ANSI code page opens its own file; elsewhere argv[index] as it is.
const char* system_argument(int argc, char** argv, int index);
// Turns an entry's name that the system reads in its code page (on Windows, one that is
// not UTF-8) into UTF-8 in place: NAME_DECODED when it did. Otherwise the name stays as
// it was: NAME_AS_STORED elsewhere or when a byte has no character there, and
// NAME_TOO_LONG_DECODED when its UTF-8 (up to three bytes a character) would not fit in
// capacity.
const int NAME_AS_STORED = 0;
const int NAME_DECODED = 1;
const int NAME_TOO_LONG_DECODED = 2;
int system_decode_name(char* name, size_t capacity);
// Writes text, a name or the name shown with its controls as '?', then suffix (ASCII) to
// standard output. Written to a console it shows as the characters it holds, whatever the
// console's code page; to a file or a pipe its bytes go unchanged, or for decoded_name, a
// name that system_decode_name turned into UTF-8 (null for any other), the archive's
// bytes it was read from, '?' where text has one. Names must be shown in the order they
// were decoded.
void write_name(const char* text, const char* decoded_name, const char* suffix);
// Whether someone may watch standard output as it is written: a terminal, a pipe. A
// regular file, or /dev/null, is only read once the run has ended.
int output_is_watched();

// Output files with holes (sparse entries): what a file is not written in reads as zeros,
// and takes no space where the file system keeps holes. allow_holes tells the system so
// of a file just made, where it must be told (NTFS); where it cannot, they are zeros.
void allow_holes(FileHandle file);
// Moves the position of the next write to file to offset (0 or more); 0 on failure.
int seek_output(FileHandle file, int64_t offset);
// Makes file size bytes long; 0 on failure (a full disk, a size the system cannot hold).
int set_output_size(FileHandle file, int64_t size);

// What a copy of an archive's bytes into a file comes to.
const int COPY_DONE = 0;
const int COPY_SHORT_READ = 1;   // the archive ended (or failed) first
const int COPY_SHORT_WRITE = 2;  // the file took fewer bytes (a full disk)

}  // namespace platform
