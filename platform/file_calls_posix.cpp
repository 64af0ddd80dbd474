// The file calls over POSIX: what differs from Windows. The archive stream above it
// (archive_stream.cpp) reads the archive through these.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/file_calls.h"
#include "platform/system_calls.h"

namespace platform {
namespace {

const size_t NAME_BUFFER_SIZE = 4096;
// A new file only: nothing found in the place is replaced, followed or blocked on.
const int NEW_FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

bool standard_input_closed = false;

// Interrupts are waited for by a thread of their own, blocked on every other: what one
// does is decided under interrupt_lock, which hold_interrupts takes too, so that no entry
// starts to make anything once an interrupt has been found unheld.
std::mutex interrupt_lock;
bool interrupts_held = false;
thread_local bool holding_here = false;  // this thread holds them, and acts on one kept
std::atomic<int> interrupt_signal{0};
bool watching_failed = false;
void (*finish_while_waiting)() = nullptr;
// Every signal whose default ends the process, but those a fault raises (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which must act where they happen. Blocked,
// SIGPIPE and SIGXFSZ make a write to a closed pipe or past the file size limit fail on
// the thread that made it, which then knows: see output_failed.
const int INTERRUPTS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGTERM, SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGXFSZ, SIGPROF, SIGVTALRM, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
sigset_t watched;
// How often a holding thread that waits for input looks for an interrupt kept.
const int INPUT_WAIT_MS = 50;

// Keeps signal_number, and ends the process now unless interrupts are held.
void keep_interrupt(int signal_number) {
  std::lock_guard<std::mutex> hold(interrupt_lock);
  interrupt_signal.store(signal_number);
  if (!interrupts_held) end_as_interrupted();
}

void wait_for_interrupts() {
  for (;;) {
    int signal_number;
    if (sigwait(&watched, &signal_number) == 0) keep_interrupt(signal_number);
  }
}

bool is_watched(int signal_number) {
  struct sigaction action;
  return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler != SIG_IGN;
}

// An archive that is no regular file (a pipe, a terminal): its reads may wait for ever.
int stalling_archive = -1;

// A read by the thread that holds interrupts waits for such input in steps, so that one
// that comes while the writer is silent still ends the run within moments.
void wait_for_input(int fd) {
  if (!holding_here || fd != stalling_archive) return;
  pollfd input = {fd, POLLIN, 0};
  while (poll(&input, 1, INPUT_WAIT_MS) == 0) act_on_kept_interrupt();
}

// Turns '\' into '/'; false when the name does not fit.
bool native_name(const char* name, char* out) {
  size_t length = strlen(name);
  if (length >= NAME_BUFFER_SIZE) return false;
  for (size_t i = 0; i <= length; i++) out[i] = name[i] == '\\' ? '/' : name[i];
  return true;
}

// The create applies the umask, so a file costs no call for its mode. A new file is
// written through the descriptor the create gave, whatever its bits say (0000 included).
mode_t creation_mode(int mode) { return mode < 0 ? 0666 : mode_t(mode & 0777); }

// Whether what is in the place may be replaced by a new file: anything but a directory,
// and a link, which is left as it is.
bool replaceable(const char* path) {
  struct stat info;
  return lstat(path, &info) == 0 && !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode);
}

// A time the system cannot hold in a timespec is left as the system set it.
bool to_timespec(const FileStamp& stamp, timespec times[2]) {
  if (!stamp.dated || time_t(stamp.seconds) != stamp.seconds) return false;
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays the system's
  times[1].tv_sec = time_t(stamp.seconds);
  times[1].tv_nsec = stamp.nanoseconds;
  return true;
}

}  // namespace

void watch_interrupts() {
  sigemptyset(&watched);
  for (int signal_number : INTERRUPTS)
    if (is_watched(signal_number)) sigaddset(&watched, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++)
    if (is_watched(signal_number)) sigaddset(&watched, signal_number);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  try {
    std::thread(wait_for_interrupts).detach();
  } catch (const std::exception&) {
    // No thread to be had: interrupts end the process at once, as they always did, so
    // nothing may be made ahead of its line. Failed writes stay failures.
    watching_failed = true;
    sigdelset(&watched, SIGPIPE);
    sigdelset(&watched, SIGXFSZ);
    pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
  }
}

int interrupts_can_be_held() { return !watching_failed; }

void hold_interrupts(bool hold) {
  {
    std::lock_guard<std::mutex> guard(interrupt_lock);
    interrupts_held = hold;
  }
  holding_here = hold;
  if (!hold && interrupt_signal.load() != 0) end_as_interrupted();
}

int interrupt_kept() { return interrupt_signal.load() != 0; }

int output_closed() { return interrupt_signal.load() == SIGPIPE; }

void output_failed() {
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) keep_interrupt(SIGPIPE);
}

void on_interrupt_while_waiting(void (*finish)()) { finish_while_waiting = finish; }

void act_on_kept_interrupt() {
  if (holding_here && interrupt_signal.load() != 0 && finish_while_waiting != nullptr)
    finish_while_waiting();
}

void end_as_interrupted() {
  int signal_number = interrupt_signal.load();
  fflush(stdout);
  signal(signal_number, SIG_DFL);
  // Blocked on this thread as on every other: raised, it ends the process once let through.
  raise(signal_number);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + signal_number);  // only if the signal did not end the process
}

int open_standard_streams() {
  int result = 1;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is given: this one, as those below it are open.
    if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) return -1;
    if (fd == STDIN_FILENO) standard_input_closed = true;
    if (fd == STDOUT_FILENO) result = 0;
  }
  return result;
}

FileHandle system_open_archive(const char* name, int64_t& size) {
  if (name == nullptr && standard_input_closed) return HFILE_ERROR;
  int fd = name == nullptr ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HFILE_ERROR;
  struct stat info;
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd);
    return HFILE_ERROR;
  }
  // Only a regular file's size tells where it ends; devices and pipes are read through.
  bool sized = S_ISREG(info.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
  size = sized ? int64_t(info.st_size) : -1;
  if (!S_ISREG(info.st_mode)) stalling_archive = fd;
  return fd;
}

int64_t system_read(FileHandle handle, void* buffer, size_t count) {
  wait_for_input(handle);
  ssize_t n;
  do n = read(handle, buffer, count);
  while (n < 0 && errno == EINTR);
  return n;
}

bool system_skip(FileHandle handle, int64_t count) { return lseek(handle, count, SEEK_CUR) != -1; }

int system_close(FileHandle handle) { return handle >= 0 && close(handle) == 0 ? 0 : HFILE_ERROR; }

int system_copy_in_kernel(FileHandle archive, FileHandle file, int64_t& count) {
  static bool kernel_copies = true;  // until the kernel says it cannot
  while (kernel_copies && count > 0) {
    ssize_t n = copy_file_range(archive, nullptr, file, nullptr, size_t(count), 0);
    if (n > 0)
      count -= n;
    else if (n == 0)
      return COPY_SHORT_READ;
    else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
      return COPY_SHORT_WRITE;
    else if (errno != EINTR)
      kernel_copies = false;
  }
  return count == 0 ? COPY_DONE : -1;
}

int64_t system_file_size(FileHandle archive) {
  struct stat info;
  return fstat(archive, &info) == 0 ? int64_t(info.st_size) : -1;
}

int system_create_new_file(const char* name, int mode, NewFile& file) {
  char path[NAME_BUFFER_SIZE];
  if (!native_name(name, path)) return FILE_JOB_NOT_CREATED;
  int fd = open(path, NEW_FILE_FLAGS, creation_mode(mode));
  file = fd;
  if (fd >= 0) return FILE_JOB_CREATED;
  // A link or a directory in the place is left to one at a time, to refuse.
  return errno == EEXIST && replaceable(path) ? FILE_IN_PLACE : FILE_JOB_NOT_CREATED;
}

int system_fill_new_file(NewFile file, const void* data, size_t count, const FileStamp& stamp) {
  int fd = int(file);
  bool whole = count == 0 || _lwrite(fd, data, uint32_t(count)) == int32_t(count);
  if (whole) stamp_file(fd, stamp);
  close(fd);
  return whole ? FILE_JOB_WRITTEN : FILE_JOB_SHORT_WRITE;
}

// What is in the place was looked at when the file was made beside it: a directory put
// there since makes the rename fail, a link is replaced, never followed.
bool system_replace_file(const char* from, const char* name) {
  char from_path[NAME_BUFFER_SIZE], path[NAME_BUFFER_SIZE];
  return native_name(from, from_path) && native_name(name, path) && rename(from_path, path) == 0;
}

int system_cores() {
  cpu_set_t cores;
  return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
}

bool system_remove_file(const char* name) {
  char path[NAME_BUFFER_SIZE];
  return native_name(name, path) && unlink(path) == 0;
}

FileHandle _lclose(FileHandle handle) { return system_close(handle); }

FileHandle _lcreat(const char* name, int /*attribute: always normal here*/, int mode) {
  char path[NAME_BUFFER_SIZE];
  if (!native_name(name, path)) return HFILE_ERROR;
  // Always a new file: one in the place is removed first, so that its other hard links
  // keep their content, and the new one has the entry's bits, not the old file's.
  const int flags = NEW_FILE_FLAGS;
  int fd = open(path, flags, creation_mode(mode));
  if (fd >= 0 || errno != EEXIST) return fd;
  if (!replaceable(path) || unlink(path) != 0) return HFILE_ERROR;
  return open(path, flags, creation_mode(mode));
}

int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count) {
  uint32_t written = 0;
  while (written < count) {
    ssize_t n = write(handle, static_cast<const char*>(buffer) + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return written > 0 ? int32_t(written) : HFILE_ERROR;
    written += uint32_t(n);
  }
  return int32_t(written);
}

int CreateDirectoryA(const char* name, void* /*security: default*/, int mode) {
  char path[NAME_BUFFER_SIZE];
  return native_name(name, path) && mkdir(path, mode < 0 ? 0777 : mode_t(mode & 0777)) == 0;
}

int create_parent_directory(const char* name, size_t length) {
  char parent[NAME_BUFFER_SIZE];
  if (length >= sizeof parent) return 0;
  memcpy(parent, name, length);
  parent[length] = '\0';
  return CreateDirectoryA(parent, nullptr);
}

int RemoveDirectoryA(const char* name) {
  char path[NAME_BUFFER_SIZE];
  return native_name(name, path) && rmdir(path) == 0;
}

void stamp_file(FileHandle file, const FileStamp& stamp) {
  timespec times[2];
  if (to_timespec(stamp, times)) futimens(file, times);
}

void stamp_directory(const char* name, const FileStamp& stamp, int mode) {
  char path[NAME_BUFFER_SIZE];
  if (!native_name(name, path)) return;
  timespec times[2];
  // A date alone takes one call, which dates a link in the place, never what it names.
  if (mode < 0) {
    if (to_timespec(stamp, times)) utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
    return;
  }
  // The bits through a descriptor: Linux has no call to change them that leaves a link be.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fchmod(fd, mode_t(mode & 0777));
  stamp_file(fd, stamp);
  close(fd);
}

int directory_date(const char* name, FileStamp& stamp) {
  char path[NAME_BUFFER_SIZE];
  struct stat info;
  if (!native_name(name, path) || lstat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  stamp = {true, int64_t(info.st_mtim.tv_sec), int32_t(info.st_mtim.tv_nsec), -1};
  return 1;
}

int creation_mask() {
  mode_t mask = umask(0);
  umask(mask);
  return int(mask);
}

void fold_name_case(std::string&) {}

int directory_exists(const char* name) {
  char path[NAME_BUFFER_SIZE];
  struct stat info;
  return native_name(name, path) && lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

int system_can_hold_name(const char* /*name*/) { return 1; }

// Terminals show the bytes in their own encoding, as every other tool's output.
const char* system_argument(int, char** argv, int index) { return argv[index]; }

int system_decode_name(char*, size_t) { return NAME_AS_STORED; }

void write_name(const char* text, const char*, const char* suffix) {
  fputs(text, stdout);
  fputs(suffix, stdout);
}

// A position past the end, or a larger size, leaves a hole wherever the file system has them.
void allow_holes(FileHandle /*file*/) {}

int seek_output(FileHandle file, int64_t offset) {
  return lseek(file, off_t(offset), SEEK_SET) != -1;
}

int set_output_size(FileHandle file, int64_t size) {
  int result;
  do result = ftruncate(file, off_t(size));
  while (result != 0 && errno == EINTR);
  return result == 0;
}

int output_is_watched() {
  struct stat out, null_device;
  if (fstat(STDOUT_FILENO, &out) != 0) return 1;
  if (S_ISREG(out.st_mode)) return 0;
  return !S_ISCHR(out.st_mode) || stat("/dev/null", &null_device) != 0 ||
         out.st_rdev != null_device.st_rdev;
}

}  // namespace platform
