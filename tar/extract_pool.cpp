// Extraction on the file-writing threads. The archive is read and every entry decided and
// made in order, as one at a time (extract.cpp): each file is created in its turn, on this
// thread, so that every entry meets the tree as one at a time would; only the writing,
// dating and closing of small files go to the pool. An entry's line is shown once every
// line before it is complete and its file is written. A file in the place of an entry's
// is written beside it and put in place when the entry is shown. An entry that cannot be
// made so (no parent, a directory or link in its place) waits for every entry before it,
// and is then done one at a time. When a file cannot be written whole (a full disk), all
// that the entries after it made is taken back, and from that entry on they are done
// again one at a time from the data kept, so the tree and the output are the same either
// way. An interrupt is held while entries are pending: their lines are shown, and then it
// ends the run, so that it too leaves only the files of the lines shown.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_jobs.h"
#include "tar/extract.h"

namespace {

enum Kind : char { FILE_ENTRY, DIRECTORY_ENTRY, PASSED_ENTRY, UNSAFE_ENTRY, MESSAGE_ENTRY };

struct Pending {
  Kind kind;
  // The messages, for MESSAGE_ENTRY. Its room stays with the slot, so that after the first
  // few entries no name costs an allocation, and a short name only the memory it needs.
  std::string name;
  platform::FileJob job;
  platform::FileStamp stamp;
  int64_t size;         // of the entry's data, as announced
  int64_t data_read;    // a file's: what the archive held of it
  int data_result;      // moving past the data (a file's padding): SKIP_DONE, or a failure
  int stream_failure;   // stream::archive_failure just after the data
  bool made;            // a directory this entry created
  bool doubtful;        // a directory that could not be made as things stood
  bool code_page_name;  // as TarEntry's
  // The first of a run of entries that make something in one directory: that directory's
  // date before they did, which it gets back if they are taken back.
  bool parent_dated;
  platform::FileStamp parent_date;
};

const int PENDING_LIMIT = platform::FILE_JOB_LIMIT;
// Once the pool is full, the caller waits for this many files at once, not each.
const int WAIT_BATCH = 8;

Pending pending[PENDING_LIMIT];
int first_pending = 0;
int pending_count = 0;
bool first_line_begun = false;  // the first pending entry's name and progress text shown
platform::FileJob last_job = -1;

Pending& first() { return pending[first_pending]; }

// The directory of the last entry that made something, "." for the current one; the
// last directory a pending entry made.
std::string last_parent, last_made;

void parent_of(const std::string& name, std::string& parent) {
  size_t end = name.find_last_of('\\', name.size() > 1 ? name.size() - 2 : 0);
  if (end == std::string::npos || end == 0)
    parent = ".";
  else
    parent.assign(name, 0, end);
}

// Before entry makes anything: notes its directory's date, when the entries before it
// made nothing there, so that taking back what it made leaves the directory as one at a
// time would have, never having touched it. One the run made gets its date at the end,
// or is taken back itself.
void note_parent_date(Pending& entry) {
  static std::string parent;
  parent_of(entry.name, parent);
  entry.parent_dated = parent != last_parent && parent != last_made &&
                       !made_by_run(parent.c_str()) &&
                       platform::directory_date(parent.c_str(), entry.parent_date);
  last_parent = parent;
}

void drop_first() {
  if (first().kind == FILE_ENTRY) platform::release_file_job(first().job);
  first_pending = (first_pending + 1) % PENDING_LIMIT;
  pending_count--;
  first_line_begun = false;
  // Nothing is pending whose line is not complete: an interrupt, now or kept, ends the run.
  if (pending_count == 0) platform::hold_interrupts(false);
}

void begin_line(const Pending& entry) {
  if (entry.kind == MESSAGE_ENTRY) return;
  print_name(entry.name.c_str(), ": ", entry.code_page_name);
  if (entry.kind == FILE_ENTRY) fputs("Extracting file ...", stdout);
  if (entry.kind == DIRECTORY_ENTRY) fputs("Creating Directory ...", stdout);
}

// Writes a file's data as one-at-a-time extraction does; 0 after printing why it failed.
int write_again(FileHandle archive, const Pending& entry) {
  FileHandle file = create_output_file(entry.name.c_str(), entry.stamp.mode);
  if (file == platform::HFILE_ERROR) {
    report_error(CANNOT_OPEN);
    return 0;
  }
  size_t size;
  const unsigned char* data = platform::file_job_data(entry.job, size);
  bool whole = size == 0 || platform::_lwrite(file, data, uint32_t(size)) == int32_t(size);
  if (whole && entry.data_read == entry.size) platform::stamp_file(file, entry.stamp);
  platform::_lclose(file);
  return whole || report_failure(archive, entry.stream_failure, CANNOT_WRITE);
}

// The rest of an entry's line, its work done; again: the work is done now, one at a time.
// 0 when the run stops at the entry.
int end_line(FileHandle archive, const Pending& entry, bool again) {
  switch (entry.kind) {
    case FILE_ENTRY:
      if (again && !write_again(archive, entry)) return 0;
      if (entry.data_read < entry.size)
        return report_failure(archive, entry.stream_failure, DATA_CUT);
      if (!check_skip(archive, entry.data_result, true)) return 0;
      fputs("  Ok.\n", stdout);
      return 1;
    case DIRECTORY_ENTRY: {
      char name[MAX_NAME_LENGTH + 1];
      directory_name(entry.name.c_str(), name);
      int made = again        ? create_directory(name, working_mode(entry.stamp.mode))
                 : entry.made ? DIRECTORY_MADE
                              : DIRECTORY_FOUND;
      if (made == DIRECTORY_FAILED) {
        report_error(DIRECTORY_ERROR);
        return 0;
      }
      note_directory_entry(name, entry.stamp, made == DIRECTORY_MADE);
      if (!check_skip(archive, entry.data_result, true)) return 0;
      fputs(" Ok.\n", stdout);
      return 1;
    }
    case UNSAFE_ENTRY:
      report_error(UNSAFE_NAME);
      return check_skip(archive, entry.data_result, true);
    case PASSED_ENTRY:
      fputs(UNSUPPORTED, stdout);
      return check_skip(archive, entry.data_result, true);
    case MESSAGE_ENTRY:
      fputs(entry.name.c_str(), stdout);
      return 1;
  }
  return 0;
}

Pending& pending_at(int i) { return pending[(first_pending + i) % PENDING_LIMIT]; }

// Takes back all that the pending entries made. Files first: one may be in a directory
// that a later entry made. Then the directories, latest first, since each was made after
// the ones it is in. One that an entry already shown put a file in stays: to that entry
// it was a missing parent, which the run made.
void take_back_all() {
  platform::wait_file_jobs();
  for (int i = 0; i < pending_count; i++)
    if (pending_at(i).kind == FILE_ENTRY) platform::undo_file_job(pending_at(i).job);
  char name[MAX_NAME_LENGTH + 1];
  for (int i = pending_count - 1; i >= 0; i--) {
    Pending& entry = pending_at(i);
    if (entry.kind != DIRECTORY_ENTRY || !entry.made) continue;
    directory_name(entry.name.c_str(), name);
    entry.made = !platform::RemoveDirectoryA(name);
  }
  // In the order they were made, as one at a time would have noted them.
  for (int i = 0; i < pending_count; i++) {
    if (pending_at(i).kind != DIRECTORY_ENTRY || !pending_at(i).made) continue;
    directory_name(pending_at(i).name.c_str(), name);
    note_made_parent(name, strlen(name));
  }
  // Each directory gets the date it had before the first of them made something in it.
  std::string parent;
  for (int i = pending_count - 1; i >= 0; i--) {
    if (!pending_at(i).parent_dated) continue;
    parent_of(pending_at(i).name, parent);
    platform::stamp_directory(parent.c_str(), pending_at(i).parent_date, -1);
  }
  last_parent.clear();
  last_made.clear();
}

void drop_all() {
  while (pending_count > 0) drop_first();
}

bool done_as_one_at_a_time(const Pending& entry) {
  if (entry.kind == FILE_ENTRY)
    return platform::file_job_result(entry.job) == platform::FILE_JOB_WRITTEN;
  return entry.kind != DIRECTORY_ENTRY || !entry.doubtful;
}

// The pending entries from the first on, done again one at a time; 0 when the run stops.
int do_again(FileHandle archive) {
  take_back_all();
  while (pending_count > 0) {
    if (!first_line_begun) begin_line(first());
    show_progress();
    int going_on = end_line(archive, first(), true);
    drop_first();
    if (!going_on) {
      drop_all();
      return 0;
    }
  }
  return 1;
}

// Puts a file written beside what was in its place there, now that every entry before
// it has succeeded, as one at a time would have replaced it now.
bool put_in_place(const Pending& entry) {
  return entry.kind == FILE_ENTRY &&
         platform::file_job_result(entry.job) == platform::FILE_JOB_BESIDE &&
         platform::place_file_job(entry.job);
}

// Shows the first pending entry, its work done; 0 when the run stops there.
int show_first(FileHandle archive) {
  if (!done_as_one_at_a_time(first()) && !put_in_place(first())) return do_again(archive);
  if (!first_line_begun) begin_line(first());
  int going_on = end_line(archive, first(), false);
  drop_first();
  if (!going_on) {
    take_back_all();
    drop_all();
  }
  return going_on;
}

// Shows the entries whose work is done, in order; with wait, first waits for the first
// (and a few after it). 0 when the run stops at one of them.
int show_done(FileHandle archive, bool wait) {
  bool shown = false;
  if (wait && pending_count > 0 && first().kind == FILE_ENTRY) {
    if (!first_line_begun) begin_line(first());
    first_line_begun = true;
    show_progress();
    platform::FileJob until = first().job + WAIT_BATCH - 1;
    platform::wait_file_job(until < last_job ? until : last_job);
  }
  while (pending_count > 0 &&
         (first().kind != FILE_ENTRY ||
          platform::file_job_result(first().job) != platform::FILE_JOB_RUNNING)) {
    shown = true;
    if (!show_first(archive)) return 0;
  }
  if (shown) show_progress();
  return 1;
}

int show_all(FileHandle archive) {
  while (pending_count > 0)
    if (!show_done(archive, true)) return 0;
  return 1;
}

// The next pending entry, for current_entry (a message entry puts its text in the name).
Pending& next_pending(Kind kind) {
  // Before the entry makes anything.
  if (pending_count == 0) platform::hold_interrupts(true);
  Pending& entry = pending_at(pending_count);
  entry.kind = kind;
  entry.name = current_entry.name;
  entry.stamp = current_entry.stamp;
  entry.code_page_name = current_entry.code_page_name;
  entry.size = current_entry.size;
  entry.data_read = 0;
  entry.data_result = SKIP_DONE;
  entry.made = entry.doubtful = entry.parent_dated = false;
  return entry;
}

// Reads a file's data into the pool and starts writing it; 0 when the run stops.
int queue_file(FileHandle archive) {
  size_t size = size_t(current_entry.size);
  unsigned char* space;
  while ((space = platform::file_job_space(size)) == nullptr)
    if (!show_done(archive, true)) return 0;
  Pending& entry = next_pending(FILE_ENTRY);
  int32_t read = stream::_lread(archive, space, uint32_t(size));
  entry.data_read = read > 0 ? read : 0;
  if (entry.data_read == current_entry.size)
    entry.data_result = skip_block_padding(archive, current_entry.size);
  entry.stream_failure = stream::archive_failure(archive);
  // A file cut short keeps the time it was written, as one at a time.
  platform::FileStamp stamp = entry.stamp;
  stamp.dated = stamp.dated && entry.data_read == current_entry.size;
  note_parent_date(entry);
  entry.job = last_job =
      platform::start_file_job(entry.name.c_str(), size_t(entry.data_read), stamp);
  return 1;
}

// Directories are made here, on this thread, so that the files after them find them;
// after the entry's data (an incremental dump's listing) is passed, so that nothing is
// made while the archive is awaited.
void queue_directory(FileHandle archive) {
  Pending& entry = next_pending(DIRECTORY_ENTRY);
  entry.data_result = skip_entry_data(archive, current_entry.size);
  char name[MAX_NAME_LENGTH + 1];
  directory_name(entry.name.c_str(), name);
  note_parent_date(entry);
  entry.made = platform::CreateDirectoryA(name, nullptr, working_mode(entry.stamp.mode)) != 0;
  if (entry.made) last_made = name;
  entry.doubtful = !entry.made && !platform::directory_exists(name);
}

void queue_passed_over(FileHandle archive, Kind kind) {
  Pending& entry = next_pending(kind);
  entry.data_result = skip_entry_data(archive, current_entry.size);
}

// Queues the entry current_entry describes. 0 when the run stops, at it or before it.
int queue_entry(FileHandle archive) {
  if (!is_safe_name(current_entry.name)) {
    queue_passed_over(archive, UNSAFE_ENTRY);
  } else if (current_entry.type == '0' || current_entry.type == '7') {
    // A large file is written here, its progress text shown while it is; so is a sparse
    // one, whose holes the pool's whole-file writes would not keep.
    if (current_entry.size > int64_t(platform::FILE_JOB_MAX_SIZE) || current_entry.sparse)
      return show_all(archive) && extract_entry(archive);
    if (!queue_file(archive)) return 0;
  } else if (current_entry.type == '5') {
    queue_directory(archive);
  } else {
    queue_passed_over(archive, PASSED_ENTRY);
  }
  Pending& entry = pending_at(pending_count++);
  // After a cut or a failed move, nothing more is read: the run stops at this entry, if
  // not before.
  if (entry.data_result != SKIP_DONE ||
      (entry.kind == FILE_ENTRY && entry.data_read < entry.size)) {
    show_all(archive);
    return 0;
  }
  // What could not be made as things stand is done one at a time, once every entry before
  // it is, before any entry after it makes anything.
  bool alone = entry.kind == FILE_ENTRY
                   ? platform::file_job_result(entry.job) == platform::FILE_JOB_NOT_CREATED
                   : entry.kind == DIRECTORY_ENTRY && entry.doubtful;
  return !alone || show_all(archive);
}

void queue_messages(const char* messages) {
  Pending& entry = next_pending(MESSAGE_ENTRY);
  entry.name = messages;
  pending_count++;
}

FileHandle pool_archive = platform::HFILE_ERROR;
bool reading_header = false;

// Ends the run on an interrupt kept: the pending entries' lines are shown, and the run
// ends as the last one goes; with the output closed, no line can show, and what the
// pending entries made is taken back. Between entries, or from inside a read that waits
// for the archive's bytes, which is never returned to.
void end_interrupted() {
  if (reading_header) {
    // What the header's reading said so far comes after the entries before it.
    hold_messages(false);
    reading_header = false;
    if (held_messages()[0] != '\0') queue_messages(held_messages());
  }
  if (platform::output_closed()) {
    take_back_all();
    drop_all();
  } else {
    show_all(pool_archive);
  }
  platform::end_as_interrupted();
}

}  // namespace

int extract_on_pool(FileHandle archive) {
  pool_archive = archive;
  last_parent.clear();
  last_made.clear();
  platform::on_interrupt_while_waiting(end_interrupted);
  for (;;) {
    if (platform::interrupt_kept()) end_interrupted();
    // Room for an entry and the messages before it.
    while (pending_count >= PENDING_LIMIT - 1)
      if (!show_done(archive, true)) return 0;
    hold_messages(true);
    reading_header = true;
    int read = read_header_block(archive);
    reading_header = false;
    hold_messages(false);
    if (held_messages()[0] != '\0') queue_messages(held_messages());
    if (!read || current_entry.name[0] == '\0') return show_all(archive);
    if (!queue_entry(archive)) return 0;
  }
}
