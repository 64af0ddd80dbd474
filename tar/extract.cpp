// The x command: directories and regular files are created under the current directory,
// one progress line an entry; the first failure stops the run. Entries are extracted here
// one at a time, or, where there are cores to spare, on the file-writing threads
// (extract_pool.cpp), with the same output and the same tree.
#include <cstdio>
#include <cstring>

#include "platform/file_jobs.h"
#include "tar/extract.h"

const char* const CANNOT_OPEN = "4DAD error : Unable to open output file !\n";
const char* const CANNOT_WRITE = "4DAD error : Unable to write output file !\n";
const char* const DIRECTORY_ERROR = "4DAD error : Directory error !\n";
const char* const UNSAFE_NAME = "*** Unsafe path name, entry skipped !\n";
const char* const UNSUPPORTED = "*** File type not supported !\n";

namespace {

// Asked once a run: the flushes are two system calls a file, where nobody watches.
bool output_watched = true;

void progress(const char* text) {
  fputs(text, stdout);
  show_progress();
}

// Creates the missing directories above name; what fails shows at the create after.
void create_parents(const char* name) {
  for (size_t i = 1; name[i] != '\0'; i++)
    if (name[i] == '\\' && platform::create_parent_directory(name, i)) note_made_parent(name, i);
}

}  // namespace

void show_progress() {
  if (output_watched && fflush(stdout) != 0) platform::output_failed();
}

// Parents are made only when the create fails, so an archive with directory entries
// costs nothing extra.
FileHandle create_output_file(const char* name, int mode) {
  FileHandle file = platform::_lcreat(name, 0, mode);
  if (file != platform::HFILE_ERROR) return file;
  create_parents(name);
  return platform::_lcreat(name, 0, mode);
}

int create_directory(const char* name, int mode) {
  if (platform::CreateDirectoryA(name, nullptr, mode)) return DIRECTORY_MADE;
  if (platform::directory_exists(name)) return DIRECTORY_FOUND;
  create_parents(name);
  if (platform::CreateDirectoryA(name, nullptr, mode)) return DIRECTORY_MADE;
  // "dir\." names dir, just made as its parent: found, and the record knows it as made.
  return platform::directory_exists(name) ? DIRECTORY_FOUND : DIRECTORY_FAILED;
}

// The directory an entry names, without its trailing separator.
void directory_name(const char* entry_name, char* name) {
  size_t length = strlen(entry_name);
  memcpy(name, entry_name, length + 1);
  if (length > 1 && name[length - 1] == '\\') name[length - 1] = '\0';
}

namespace {

int extract_file(FileHandle archive) {
  progress("Extracting file ...");
  FileHandle file = create_output_file(current_entry.name, current_entry.stamp.mode);
  if (file == platform::HFILE_ERROR) {
    report_error(CANNOT_OPEN);
    return 0;
  }
  const char* failure = nullptr;
  int copied = current_entry.sparse ? copy_sparse_data(archive, file)
                                    : stream::copy_file_data(archive, file, current_entry.size);
  switch (copied) {
    case platform::COPY_SHORT_READ:
      failure = DATA_CUT;
      break;
    case platform::COPY_SHORT_WRITE:
      failure = CANNOT_WRITE;
      break;
  }
  // A file cut short keeps the time it was written: no tool should take it for whole.
  if (failure == nullptr) platform::stamp_file(file, current_entry.stamp);
  platform::_lclose(file);
  if (failure != nullptr) return report_failure(archive, stream::archive_failure(archive), failure);
  int64_t unread = current_entry.sparse ? current_sparse_map.unread : 0;
  if (!check_skip(archive, skip_block_padding(archive, current_entry.size, unread), true)) return 0;
  fputs("  Ok.\n", stdout);
  return 1;
}

int extract_directory(FileHandle archive) {
  progress("Creating Directory ...");
  char name[MAX_NAME_LENGTH + 1];
  directory_name(current_entry.name, name);
  int made = create_directory(name, working_mode(current_entry.stamp.mode));
  if (made == DIRECTORY_FAILED) {
    report_error(DIRECTORY_ERROR);
    return 0;
  }
  note_directory_entry(name, current_entry.stamp, made == DIRECTORY_MADE);
  // Some directories carry data: an incremental dump's listing, say.
  if (!check_skip(archive, skip_entry_data(archive, current_entry.size), true)) return 0;
  fputs(" Ok.\n", stdout);
  return 1;
}

// Entries that are not extracted still have their data moved past.
int skip_entry(FileHandle archive) {
  return check_skip(archive, skip_entry_data(archive, current_entry.size), true);
}

}  // namespace

int extract_entry(FileHandle archive) {
  print_name(current_entry.name, ": ", current_entry.code_page_name);
  show_progress();
  if (!is_safe_name(current_entry.name)) {
    report_error(UNSAFE_NAME);
    return skip_entry(archive);
  }
  switch (current_entry.type) {
    case '0':
    case '7':  // contiguous: a regular file to systems without them
      return extract_file(archive);
    case '5':
      return extract_directory(archive);
    default:
      progress(UNSUPPORTED);
      return skip_entry(archive);
  }
}

namespace {

int extract_one_at_a_time(FileHandle archive) {
  while (read_header_block(archive) && current_entry.name[0] != '\0')
    if (!extract_entry(archive)) return 0;
  return 1;
}

}  // namespace

int extract_archive(FileHandle archive) {
  use_extraction_words(true);
  // Where an interrupt cannot be held, it ends the process wherever it is: each line is
  // out before its entry makes anything, one at a time.
  bool holding = platform::interrupts_can_be_held();
  output_watched = !holding || platform::output_is_watched();
  begin_made_directories();
  int result;
  if (platform::file_workers() == 0 || !holding) {
    result = extract_one_at_a_time(archive);
  } else {
    result = extract_on_pool(archive);
    fflush(stdout);
    platform::stop_file_workers();
  }
  // Every file is closed: nothing more changes the directories' dates.
  stamp_made_directories();
  return result;
}
