// The file calls over Win32. The 16-bit-era calls the names come from would refuse paths
// of 128 characters or more and stop at 2 GiB, so each is built from the handle-based
// calls instead; and since the ANSI forms of those stop at 260 characters, names are
// turned into full paths of the "\\?\" form for the wide ones (see reads_as_utf8 for how
// their bytes are read).
// Handles are kept in a small table and given out as its indexes, which fit the 32-bit
// FileHandle on every Windows. The archive stream above (archive_stream.cpp) reads the
// archive through these.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winioctl.h>
// Our declarations reuse these names as constants.
const DWORD SEEK_FROM_CURRENT = FILE_CURRENT;
#undef HFILE_ERROR
#undef OF_READ
#undef FILE_CURRENT

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_calls.h"
#include "platform/system_calls.h"
#include "platform/utf8.h"

// Arguments reach main as typed: a '*' or '?' in a name is no pattern to expand.
extern "C" {
int _dowildcard = 0;
// The runtime's wide twin of the call that split main's arguments (the last argument is
// its start-up settings, one int).
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand_wildcards,
                   int* startup);
}

namespace platform {
namespace {

const int SLOT_COUNT = 8;
const DWORD WIDE_PATH_SIZE = 32768;  // the longest path Windows takes, with its NUL

struct Slot {
  HANDLE handle;  // null when free: CreateFileW never gives null
  bool pipe;      // whose writer may make writes of no bytes
};

Slot slots[SLOT_COUNT];
bool standard_input_absent = false;

// What an interrupt does is decided under interrupt_lock, which hold_interrupts takes too,
// so that no entry starts to make anything once one has been found unheld.
std::mutex interrupt_lock;
bool interrupts_held = false;
thread_local bool holding_here = false;  // this thread holds them, and acts on one kept
std::atomic<int> interrupt_event{0};     // the console event kept, plus one
void (*finish_while_waiting)() = nullptr;

// Runs on a thread of its own. FALSE hands the event on: the process ends at once.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard<std::mutex> hold(interrupt_lock);
  interrupt_event.store(int(event) + 1);
  if (!interrupts_held) end_as_interrupted();
  return TRUE;
}

// Whether standard output is a console, asked once: each question is a call into the
// system, and the answer stays.
bool console_output = false;
// The most a console is given in one call: the runtime writes it one character a call
// otherwise, each asking again whether it is a console. What must show before a slow step
// is flushed, and a name goes out with what came before it.
const size_t CONSOLE_BUFFER_SIZE = 16384;
// Whether standard output is a character device that is not a console (NUL, a port).
bool other_device_output = false;

// The argument system_argument gave in UTF-8. Redirected output shows it in the code
// page, '?' for what that lacks: main's ANSI form of it has look-alikes in their place
// (Windows' best fit makes "full" of the fullwidth letters), naming another file.
const char* utf8_argument = nullptr;

Slot* slot_of(FileHandle handle) {
  if (handle < 0 || handle >= SLOT_COUNT || slots[handle].handle == nullptr) return nullptr;
  return &slots[handle];
}

// Takes a free slot for handle; closes it and gives -1 when none is left.
FileHandle keep_handle(HANDLE handle) {
  for (int i = 0; i < SLOT_COUNT; i++) {
    if (slots[i].handle == nullptr) {
      slots[i] = {handle, false};
      return i;
    }
  }
  ::CloseHandle(handle);
  return HFILE_ERROR;
}

// Today's tar tools write names in UTF-8 (pax paths are UTF-8 by definition, and the
// others copy the bytes of UTF-8 file systems), so a name that is valid UTF-8 as a whole
// is read so; any other is taken to come from an archive written on Windows, in its ANSI
// code page. ASCII reads the same either way.
bool reads_as_utf8(const char* name) { return is_valid_utf8(name); }

// name in UTF-16, read as UTF-8 or in the code page as utf8 says. False when a byte has
// no character in the code page (a stand-in could name another file) or out is too small.
bool to_wide(const char* name, bool utf8, wchar_t* out, size_t capacity) {
  if (utf8) return utf8_to_utf16(name, out, capacity);
  return ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, out, int(capacity)) != 0;
}

// The full path of name for the wide calls, in a buffer of its own until the next call;
// null when the name cannot be converted or the path would be too long.
const wchar_t* wide_path(const char* name, bool utf8) {
  // One set a thread: the file-writing threads convert names too.
  static thread_local wchar_t relative[WIDE_PATH_SIZE], full[WIDE_PATH_SIZE], path[WIDE_PATH_SIZE];
  if (!to_wide(name, utf8, relative, WIDE_PATH_SIZE)) return nullptr;
  DWORD length = ::GetFullPathNameW(relative, WIDE_PATH_SIZE, full, nullptr);
  if (length == 0 || length >= WIDE_PATH_SIZE) return nullptr;
  const wchar_t* prefix = L"\\\\?\\";
  const wchar_t* rest = full;
  if (full[0] == L'\\' && full[1] == L'\\') {
    bool device = (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\';
    prefix = device ? L"" : L"\\\\?\\UNC\\";  // a server share otherwise
    rest = device ? full : full + 2;
  }
  size_t prefix_length = wcslen(prefix), rest_length = wcslen(rest);
  if (prefix_length + rest_length >= WIDE_PATH_SIZE) return nullptr;
  wmemcpy(path, prefix, prefix_length);
  wmemcpy(path + prefix_length, rest, rest_length + 1);
  return path;
}
const wchar_t* wide_path(const char* name) { return wide_path(name, reads_as_utf8(name)); }

DWORD attributes_of(const char* name) {
  const wchar_t* path = wide_path(name);
  return path ? ::GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
}

// Returns the count written; anything short of count is a failure.
int32_t write_all(HANDLE handle, const void* buffer, uint32_t count) {
  uint32_t written = 0;
  while (written < count) {
    DWORD n = 0;
    if (!::WriteFile(handle, static_cast<const char*>(buffer) + written, count - written, &n,
                     nullptr) ||
        n == 0)
      return written > 0 ? int32_t(written) : HFILE_ERROR;
    written += n;
  }
  return int32_t(written);
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/' || c == L'\0'; }

bool same_letters(const wchar_t* text, const char* upper, size_t length) {
  for (size_t i = 0; i < length; i++) {
    wchar_t c = text[i] >= L'a' && text[i] <= L'z' ? wchar_t(text[i] - L'a' + L'A') : text[i];
    if (c != wchar_t(upper[i])) return false;
  }
  return true;
}

// Windows counts the superscripts 1, 2 and 3 among the digits of COM and LPT devices.
bool is_device_digit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == 0xb9 || c == 0xb2 || c == 0xb3;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 and the console's own CONIN$ and CONOUT$ name
// devices whatever extension follows, and whatever spaces end the base name.
bool is_device_name(const wchar_t* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') base++;
  while (base > 0 && component[base - 1] == ' ') base--;
  static const char* const PLAIN[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  static const char* const NUMBERED[] = {"COM", "LPT"};  // followed by 1 to 9
  for (const char* device : PLAIN)
    if (base == strlen(device) && same_letters(component, device, base)) return true;
  if (base == 4 && is_device_digit(component[3]))
    for (const char* device : NUMBERED)
      if (same_letters(component, device, 3)) return true;
  return false;
}

// Windows drops a final dot or space, so "a." would land on "a"; "." itself stays.
bool loses_its_end(const wchar_t* component, size_t length) {
  if (length == 0 || (length == 1 && component[0] == L'.')) return false;
  return component[length - 1] == L'.' || component[length - 1] == L' ';
}

HANDLE create_new(const wchar_t* path) {
  return ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A new file in place of the one at path. A file still open (the archive itself, say)
// cannot be deleted at once, so it is moved aside under a free name in its folder first
// (a short one of its own, which fits however long the file's name is) and deleted
// there, read-only or not: Windows then removes it when nothing holds it any more. When
// the old file cannot be removed, or no new file made, everything is put back. An interrupt
// waits for the steps to end, so that it leaves the old file or the new one in the place,
// and nothing aside.
HANDLE create_in_place_of(const wchar_t* path) {
  std::lock_guard<std::mutex> steps(interrupt_lock);
  static wchar_t original[WIDE_PATH_SIZE], aside[WIDE_PATH_SIZE];
  size_t length = wcslen(path);
  size_t folder = length;
  while (folder > 0 && path[folder - 1] != L'\\') folder--;
  const size_t ASIDE_SIZE = 24;
  if (folder == 0 || folder + ASIDE_SIZE >= WIDE_PATH_SIZE) return INVALID_HANDLE_VALUE;
  wmemcpy(original, path, length + 1);
  wmemcpy(aside, path, folder);
  bool moved = false;
  for (unsigned attempt = 0; attempt < 100 && !moved; attempt++) {
    swprintf(aside + folder, ASIDE_SIZE, L"zibex-%lx-%u.tmp", ::GetCurrentProcessId(), attempt);
    moved = ::MoveFileExW(original, aside, 0) != 0;
    if (!moved && ::GetLastError() != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
  }
  if (!moved) return INVALID_HANDLE_VALUE;
  DWORD attributes = ::GetFileAttributesW(aside);
  bool read_only =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) ::SetFileAttributesW(aside, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  HANDLE handle = create_new(original);
  if (handle != INVALID_HANDLE_VALUE && !::DeleteFileW(aside)) {
    ::CloseHandle(handle);
    ::DeleteFileW(original);
    handle = INVALID_HANDLE_VALUE;
  }
  if (handle == INVALID_HANDLE_VALUE) {
    ::MoveFileExW(aside, original, 0);
    if (read_only) ::SetFileAttributesW(original, attributes);
  }
  return handle;
}

// Windows counts time in 100-nanosecond steps from 1601; a date before that, or past
// what the count holds, cannot be stored.
const int64_t SECONDS_1601_TO_1970 = 11644473600;
const int64_t STEPS_A_SECOND = 10000000;

bool to_file_time(const FileStamp& stamp, FILETIME& time) {
  if (!stamp.dated || stamp.seconds < -SECONDS_1601_TO_1970 ||
      stamp.seconds > INT64_MAX / STEPS_A_SECOND - SECONDS_1601_TO_1970 - 1)
    return false;
  uint64_t steps =
      uint64_t((stamp.seconds + SECONDS_1601_TO_1970) * STEPS_A_SECOND + stamp.nanoseconds / 100);
  time.dwLowDateTime = DWORD(steps);
  time.dwHighDateTime = DWORD(steps >> 32);
  return true;
}

// Only the modification time: the creation and access times stay the system's.
void set_write_time(HANDLE handle, const FileStamp& stamp) {
  FILETIME time;
  if (to_file_time(stamp, time)) ::SetFileTime(handle, nullptr, nullptr, &time);
}

bool is_absent(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

// Whether name, made a full path as the wide calls will make it, lies under the current
// folder: a device (CONOUT$ is \\.\CONOUT$) or any other place Windows maps a name to is
// not.
bool stays_in_current_folder(const wchar_t* name) {
  static wchar_t here[WIDE_PATH_SIZE], full[WIDE_PATH_SIZE];
  DWORD here_length = ::GetFullPathNameW(L".\\", WIDE_PATH_SIZE, here, nullptr);
  DWORD length = ::GetFullPathNameW(name, WIDE_PATH_SIZE, full, nullptr);
  if (here_length == 0 || here_length >= WIDE_PATH_SIZE || length == 0 || length >= WIDE_PATH_SIZE)
    return false;
  // here ends in '\\'; "." itself is the folder without it.
  size_t folder = here_length - 1;
  if (here[folder] != L'\\' || length < folder || wcsncmp(full, here, folder) != 0) return false;
  return full[folder] == L'\\' || full[folder] == L'\0';
}

// The files the pool writes beside a file in an entry's place ("a.txt.zibex-0~", see
// file_jobs.cpp), by full path, while they are there. Each has a short alias of its own,
// which a later entry may be named like: one at a time would not meet it, so neither does
// the alias check. A file made right after a file was found in the place of name, named
// name and the beside file's ending, is one.
std::mutex beside_lock;
std::vector<std::wstring> beside_files;
std::string last_in_place;  // on the reading thread, which makes the files

bool is_beside_name(const char* name) {
  size_t length = last_in_place.size();
  const char* rest = name + length;
  if (length == 0 || last_in_place.compare(0, length, name, length) != 0 ||
      strncmp(rest, ".zibex-", 7) != 0 || rest[7] < '0' || rest[7] > '9')
    return false;
  rest += 7;
  while (*rest >= '0' && *rest <= '9') rest++;
  return strcmp(rest, "~") == 0;
}

// Whether path, a full "\\?\" path, is a beside file; forgets it with forget.
bool is_beside_file(const wchar_t* path, bool forget = false) {
  std::lock_guard<std::mutex> hold(beside_lock);
  for (size_t i = 0; i < beside_files.size(); i++) {
    if (_wcsicmp(beside_files[i].c_str(), path) != 0) continue;
    if (forget) beside_files.erase(beside_files.begin() + long(i));
    return true;
  }
  return false;
}

// Whether the file or folder that partial (a relative path) names exists under another
// long name, partial's last component being its short (8.3) alias: an entry written
// through it would land on that other file. Aliases hold a '~'. The directory's own entry
// tells the long name (GetLongPathNameW leaves "\\\\?\\" paths as they are under some
// systems).
bool is_short_alias(const wchar_t* partial) {
  static wchar_t full[WIDE_PATH_SIZE];
  const DWORD PREFIX = 4;  // "\\\\?\\", for paths past 260 characters
  DWORD length = ::GetFullPathNameW(partial, WIDE_PATH_SIZE - PREFIX, full + PREFIX, nullptr);
  if (length == 0 || length >= WIDE_PATH_SIZE - PREFIX) return false;
  const wchar_t* path = full + PREFIX;
  if (path[0] != L'\\') {  // a drive; a server share's path is taken as it is
    wmemcpy(full, L"\\\\?\\", PREFIX);
    path = full;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(path, &found);
  if (search == INVALID_HANDLE_VALUE) return false;  // nothing there
  ::FindClose(search);
  const wchar_t* name = wcsrchr(path, L'\\');
  if (name == nullptr || _wcsicmp(name + 1, found.cFileName) == 0) return false;
  std::wstring long_path(path, size_t(name + 1 - path));
  return !is_beside_file((long_path + found.cFileName).c_str());
}

// The archive's bytes of the names decoded lately and not yet shown, oldest first, for
// output to a file or a pipe, which carries them: encoded again, a character with two
// codes would get the other (in 932, NEC's row 13 and its selection of IBM's characters:
// ED 40 would become FA 5C). Names are shown in the order they were decoded, at most the
// pool's entries in flight later.
struct StoredName {
  std::string decoded, stored;
};
const size_t STORED_NAME_COUNT = 64;
StoredName stored_names[STORED_NAME_COUNT];
size_t first_stored = 0, stored_count = 0;

void keep_stored_name(const char* decoded, const char* stored) {
  if (stored_count == STORED_NAME_COUNT) {
    first_stored = (first_stored + 1) % STORED_NAME_COUNT;
    stored_count--;
  }
  StoredName& kept = stored_names[(first_stored + stored_count++) % STORED_NAME_COUNT];
  kept.decoded = decoded;
  kept.stored = stored;
}

// Whether decoded, as kept, is shown: a '/' of it shows as '\\'.
bool same_name(const std::string& decoded, const char* shown) {
  size_t i = 0;
  for (; i < decoded.size() && shown[i] != '\0'; i++)
    if (decoded[i] != shown[i] && !(decoded[i] == '/' && shown[i] == '\\')) return false;
  return i == decoded.size() && shown[i] == '\0';
}

// The bytes decoded_name was read from into out, '?' for each character that text, the
// name as shown, masks, and '\\' for each '/'; false when they were not kept. Names
// decoded before it are forgotten: they will not be shown.
bool stored_form(const char* text, const char* decoded_name, char* out, size_t capacity) {
  size_t i = 0;
  while (i < stored_count &&
         !same_name(stored_names[(first_stored + i) % STORED_NAME_COUNT].decoded, decoded_name))
    i++;
  if (i == stored_count) return false;
  const char* stored = stored_names[(first_stored + i) % STORED_NAME_COUNT].stored.c_str();
  size_t used = 0;
  // A character of the code page is one in UTF-8 too.
  while (*stored != '\0' && *text != '\0') {
    size_t bytes = ::IsDBCSLeadByte(BYTE(*stored)) && stored[1] != '\0' ? 2 : 1;
    size_t shown = utf8_sequence_length(text);
    if (shown == 0 || used + bytes >= capacity) break;
    if (*text == '?' || *text == '\\') {
      out[used++] = *text;
    } else {
      memcpy(out + used, stored, bytes);
      used += bytes;
    }
    stored += bytes;
    text += shown;
  }
  out[used] = '\0';
  bool whole = *stored == '\0' && *text == '\0';
  first_stored = (first_stored + i + 1) % STORED_NAME_COUNT;
  stored_count -= i + 1;
  return whole;
}

}  // namespace

void watch_interrupts() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

// The handler runs on a thread of its own, which the system starts for it: there is
// always one to be had.
int interrupts_can_be_held() { return 1; }

void hold_interrupts(bool hold) {
  {
    std::lock_guard<std::mutex> guard(interrupt_lock);
    interrupts_held = hold;
  }
  holding_here = hold;
  if (!hold && interrupt_event.load() != 0) end_as_interrupted();
}

int interrupt_kept() { return interrupt_event.load() != 0; }

// A closed pipe makes a write fail and nothing more: the run goes on, its output lost.
int output_closed() { return 0; }
void output_failed() {}

void on_interrupt_while_waiting(void (*finish)()) { finish_while_waiting = finish; }

void act_on_kept_interrupt() {
  if (holding_here && interrupt_event.load() != 0 && finish_while_waiting != nullptr)
    finish_while_waiting();
}

void end_as_interrupted() {
  fflush(stdout);
  ::ExitProcess(STATUS_CONTROL_C_EXIT);  // what the console's own handling gives
}

// Files here are handles of the program's own table, never the C library's descriptors, so
// an absent standard handle cannot lead output into one; what is printed is lost all the
// same.
int open_standard_streams() {
  standard_input_absent = is_absent(STD_INPUT_HANDLE);
  DWORD mode = 0;
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  console_output = ::GetConsoleMode(output, &mode) != 0;
  other_device_output = !console_output && ::GetFileType(output) == FILE_TYPE_CHAR;
  // The runtime takes any character device for a terminal: it would flush every line and
  // ask again whether the device is a console at each write. NUL, where output nobody wants
  // goes, is written as a file is, in blocks.
  if (console_output || other_device_output) setvbuf(stdout, nullptr, _IOFBF, CONSOLE_BUFFER_SIZE);
  if (!is_absent(STD_OUTPUT_HANDLE)) return 1;
  return freopen("NUL", "w", stdout) != nullptr ? 0 : -1;
}

FileHandle system_open_archive(const char* name, int64_t& size) {
  HANDLE handle;
  if (name == nullptr) {
    if (standard_input_absent) return HFILE_ERROR;
    // Standard input: its handle is the process's own, so a copy is kept and closed.
    HANDLE process = ::GetCurrentProcess();
    if (!::DuplicateHandle(process, ::GetStdHandle(STD_INPUT_HANDLE), process, &handle, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      return HFILE_ERROR;
  } else {
    const wchar_t* path = wide_path(name);
    if (path == nullptr) return HFILE_ERROR;
    // Shared for deletion too: an entry of the archive's own name replaces it, as on POSIX,
    // while the archive is still read through this handle. And for writing: an archive
    // another program is still writing (a download) or holds open is read to its end.
    handle = ::CreateFileW(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return HFILE_ERROR;
  }
  DWORD type = ::GetFileType(handle);
  bool seekable = type == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info;
  // A handle whose information cannot be read (standard input under some consoles and
  // emulators) is still read, as a stream; a directory is no archive.
  if (seekable && !::GetFileInformationByHandle(handle, &info)) seekable = false;
  if (seekable && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    return HFILE_ERROR;
  }
  LARGE_INTEGER here = {}, start = {};
  // A redirected file is read from where its handle stands; only from its start does its
  // size tell where the archive ends.
  seekable =
      seekable && ::SetFilePointerEx(handle, start, &here, SEEK_FROM_CURRENT) && here.QuadPart == 0;
  size = seekable ? int64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow : -1;
  FileHandle kept = keep_handle(handle);
  if (kept != HFILE_ERROR) slots[kept].pipe = type == FILE_TYPE_PIPE;
  return kept;
}

int64_t system_read(FileHandle handle, void* buffer, size_t count) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr) return -1;
  for (;;) {
    DWORD n = 0, available = 0;
    if (!::ReadFile(slot->handle, buffer, DWORD(count), &n, nullptr)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return 0;  // a pipe's writer is done
      // A message longer than count: its first count bytes came, the rest comes next.
      if (error != ERROR_MORE_DATA) return -1;
    }
    // No bytes from a pipe are a write of none, and it is read on; its end is the broken
    // pipe above, which the peek also finds, so that a pipe that ended is not read for ever.
    if (n > 0 || count == 0 || !slot->pipe ||
        !::PeekNamedPipe(slot->handle, nullptr, 0, nullptr, &available, nullptr))
      return n;
  }
}

bool system_skip(FileHandle handle, int64_t count) {
  Slot* slot = slot_of(handle);
  LARGE_INTEGER distance;
  distance.QuadPart = count;
  return slot != nullptr && ::SetFilePointerEx(slot->handle, distance, nullptr, SEEK_FROM_CURRENT);
}

int system_close(FileHandle handle) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr) return HFILE_ERROR;
  BOOL closed = ::CloseHandle(slot->handle);
  *slot = {nullptr, false};
  return closed ? 0 : HFILE_ERROR;
}

// Windows has no copy between handles that would spare the reads and writes.
int system_copy_in_kernel(FileHandle, FileHandle, int64_t&) { return -1; }

int64_t system_file_size(FileHandle archive) {
  Slot* slot = slot_of(archive);
  LARGE_INTEGER size;
  return slot != nullptr && ::GetFileSizeEx(slot->handle, &size) ? int64_t(size.QuadPart) : -1;
}

// Windows keeps no permission bits; the read-only attribute is not one of them.
FileHandle _lclose(FileHandle handle) { return system_close(handle); }

FileHandle _lcreat(const char* name, int /*attribute: always normal here*/, int /*mode*/) {
  // No writing through a link or junction found in the final place.
  DWORD attributes = attributes_of(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return HFILE_ERROR;
  const wchar_t* path = wide_path(name);
  if (path == nullptr) return HFILE_ERROR;
  // Always a new file: truncating one in the place would change its other hard links too.
  HANDLE handle = create_new(path);
  // A directory in the place stays, and the create fails.
  bool is_file =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS && is_file)
    handle = create_in_place_of(path);
  if (handle == INVALID_HANDLE_VALUE) return HFILE_ERROR;
  return keep_handle(handle);
}

int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count) {
  Slot* slot = slot_of(handle);
  return slot == nullptr ? HFILE_ERROR : write_all(slot->handle, buffer, count);
}

int system_create_new_file(const char* name, int /*mode*/, NewFile& file) {
  const wchar_t* path = wide_path(name);
  // CREATE_NEW fails on anything in the place, a link or junction included.
  HANDLE handle = path == nullptr ? INVALID_HANDLE_VALUE : create_new(path);
  file = reinterpret_cast<NewFile>(handle);
  bool beside = is_beside_name(name);
  last_in_place.clear();
  if (handle != INVALID_HANDLE_VALUE) {
    if (beside) {
      std::lock_guard<std::mutex> hold(beside_lock);
      beside_files.push_back(path);
    }
    return FILE_JOB_CREATED;
  }
  if (path == nullptr || ::GetLastError() != ERROR_FILE_EXISTS) return FILE_JOB_NOT_CREATED;
  // A plain file may be replaced by one made beside it; a folder or a link is left to one
  // at a time, to refuse.
  DWORD attributes = ::GetFileAttributesW(path);
  const DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & NOT_A_FILE) != 0)
    return FILE_JOB_NOT_CREATED;
  last_in_place = name;
  return FILE_IN_PLACE;
}

int system_fill_new_file(NewFile file, const void* data, size_t count, const FileStamp& stamp) {
  HANDLE handle = reinterpret_cast<HANDLE>(file);
  bool whole = count == 0 || write_all(handle, data, uint32_t(count)) == int32_t(count);
  if (whole) set_write_time(handle, stamp);
  ::CloseHandle(handle);
  return whole ? FILE_JOB_WRITTEN : FILE_JOB_SHORT_WRITE;
}

const char* system_argument(int argc, char** argv, int index) {
  static char utf8[WIDE_PATH_SIZE * 3];  // each UTF-16 unit is at most 3 bytes of UTF-8
  int count = 0, startup = 0;
  wchar_t **wide = nullptr, **environment = nullptr;
  if (__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || count != argc ||
      wide == nullptr || index >= count ||
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[index], -1, utf8, sizeof utf8,
                            nullptr, nullptr) == 0)
    return argv[index];
  utf8_argument = utf8;
  return utf8;
}

// A read-only file in the place makes the move fail: it is then replaced one at a time,
// which can.
bool system_replace_file(const char* from, const char* name) {
  static wchar_t from_path[WIDE_PATH_SIZE];
  const wchar_t* path = wide_path(from);
  if (path == nullptr) return false;
  wmemcpy(from_path, path, wcslen(path) + 1);
  path = wide_path(name);
  if (path == nullptr || !::MoveFileExW(from_path, path, MOVEFILE_REPLACE_EXISTING)) return false;
  is_beside_file(from_path, true);
  return true;
}

int system_cores() {
  DWORD_PTR process, system;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 0;
  int count = 0;
  for (; process != 0; process &= process - 1) count++;
  return count;
}

bool system_remove_file(const char* name) {
  const wchar_t* path = wide_path(name);
  if (path == nullptr || !::DeleteFileW(path)) return false;
  is_beside_file(path, true);
  return true;
}

int CreateDirectoryA(const char* name, void* /*security: default*/, int /*mode*/) {
  const wchar_t* path = wide_path(name);
  return path != nullptr && ::CreateDirectoryW(path, nullptr) != 0;
}

int create_parent_directory(const char* name, size_t length) {
  static char parent[WIDE_PATH_SIZE];
  if (length >= sizeof parent) return 0;
  memcpy(parent, name, length);
  parent[length] = '\0';
  const wchar_t* path = wide_path(parent, reads_as_utf8(name));  // as the file's own name
  return path != nullptr && ::CreateDirectoryW(path, nullptr) != 0;
}

int RemoveDirectoryA(const char* name) {
  const wchar_t* path = wide_path(name);
  return path != nullptr && ::RemoveDirectoryW(path) != 0;
}

void stamp_file(FileHandle file, const FileStamp& stamp) {
  if (Slot* slot = slot_of(file)) set_write_time(slot->handle, stamp);
}

void stamp_directory(const char* name, const FileStamp& stamp, int /*mode*/) {
  const wchar_t* path = wide_path(name);
  if (path == nullptr || !stamp.dated) return;
  // A directory opens only with backup semantics; a junction in the place is not followed.
  HANDLE handle = ::CreateFileW(
      path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  set_write_time(handle, stamp);
  ::CloseHandle(handle);
}

int directory_date(const char* name, FileStamp& stamp) {
  const wchar_t* path = wide_path(name);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (path == nullptr || !::GetFileAttributesExW(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return 0;
  uint64_t steps =
      uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
  stamp = {true, int64_t(steps / STEPS_A_SECOND) - SECONDS_1601_TO_1970,
           int32_t(steps % STEPS_A_SECOND * 100), -1};
  return 1;
}

int creation_mask() { return 0; }

// As the file system compares names: NTFS and FAT fold case by an upcase table, which the
// invariant locale's upper case follows for the characters names hold.
void fold_name_case(std::string& key) {
  bool ascii = true;
  for (char& c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  static wchar_t wide[WIDE_PATH_SIZE], upper[WIDE_PATH_SIZE];
  static char utf8[WIDE_PATH_SIZE * 3];
  if (ascii || !to_wide(key.c_str(), reads_as_utf8(key.c_str()), wide, WIDE_PATH_SIZE) ||
      ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, wide, -1, upper, WIDE_PATH_SIZE) == 0)
    return;
  if (::WideCharToMultiByte(CP_UTF8, 0, upper, -1, utf8, sizeof utf8, nullptr, nullptr) != 0)
    key = utf8;
}

int directory_exists(const char* name) {
  DWORD attributes = attributes_of(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Checked on the name as it will be created: read in the code page, a byte can turn into
// a character Windows refuses. The name must also stay a file of the current folder: no
// device path, no short alias landing on a file of another name.
int system_can_hold_name(const char* name) {
  static wchar_t wide[WIDE_PATH_SIZE];
  if (!to_wide(name, reads_as_utf8(name), wide, WIDE_PATH_SIZE) ||
      wcspbrk(wide, L"<>:\"|?*") != nullptr)
    return 0;
  const wchar_t* component = wide;
  for (wchar_t* c = wide;; c++) {
    if (*c > 0 && *c < 0x20) return 0;  // no file name holds a control character
    if (!is_separator(*c)) continue;
    size_t length = size_t(c - component);
    if (is_device_name(component, length) || loses_its_end(component, length)) return 0;
    if (wmemchr(component, L'~', length) != nullptr) {
      wchar_t end = *c;
      *c = L'\0';
      bool alias = is_short_alias(wide);
      *c = end;
      if (alias) return 0;
    }
    if (*c == '\0') return stays_in_current_folder(wide);
    component = c + 1;
  }
}

int system_decode_name(char* name, size_t capacity) {
  static wchar_t wide[WIDE_PATH_SIZE];
  static char utf8[WIDE_PATH_SIZE * 3];
  if (reads_as_utf8(name) || !to_wide(name, false, wide, WIDE_PATH_SIZE)) return NAME_AS_STORED;
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (length == 0) return NAME_AS_STORED;
  // Cut, it would lose a character or more, or end inside one.
  if (size_t(length) > capacity) return NAME_TOO_LONG_DECODED;
  if (!console_output) keep_stored_name(utf8, name);
  memcpy(name, utf8, size_t(length));
  return NAME_DECODED;
}

void write_name(const char* text, const char* decoded_name, const char* suffix) {
  // Only a console takes UTF-16 whatever its code page; anything else gets the name's
  // bytes.
  static wchar_t wide[WIDE_PATH_SIZE + 64];
  if (console_output && to_wide(text, reads_as_utf8(text), wide, WIDE_PATH_SIZE)) {
    // The conversion can give C1 controls (from a code page's unused bytes): no more
    // drive the console than C0 ones.
    size_t length = 0;
    for (; wide[length] != L'\0'; length++)
      if (wide[length] < 0x20 || (wide[length] >= 0x7f && wide[length] <= 0x9f))
        wide[length] = L'?';
    // The suffix in the same call, its line end as the runtime writes one.
    for (const char* c = suffix; *c != '\0' && length < WIDE_PATH_SIZE + 62; c++) {
      if (*c == '\n') wide[length++] = L'\r';
      wide[length++] = wchar_t(*c);
    }
    fflush(stdout);  // what was printed before goes first
    DWORD written = 0;
    if (::WriteConsoleW(::GetStdHandle(STD_OUTPUT_HANDLE), wide, DWORD(length), &written, nullptr))
      return;
  }
  static char code_page[WIDE_PATH_SIZE * 2];
  // The archive's own bytes, its controls masked; encoded again only if they were lost.
  bool stored =
      decoded_name != nullptr && stored_form(text, decoded_name, code_page, sizeof code_page);
  bool encoded = !stored && (decoded_name != nullptr || text == utf8_argument) &&
                 utf8_to_utf16(text, wide, WIDE_PATH_SIZE) &&
                 ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, code_page,
                                       sizeof code_page, nullptr, nullptr) != 0;
  fputs(stored || encoded ? code_page : text, stdout);
  fputs(suffix, stdout);
}

// NTFS keeps holes only in files marked sparse; FAT has none and fails the call, and then
// what a write or a size passes over is written as zeros by the system.
void allow_holes(FileHandle file) {
  Slot* slot = slot_of(file);
  DWORD returned = 0;
  if (slot != nullptr)
    ::DeviceIoControl(slot->handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
}

int seek_output(FileHandle file, int64_t offset) {
  Slot* slot = slot_of(file);
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return slot != nullptr && ::SetFilePointerEx(slot->handle, to, nullptr, FILE_BEGIN);
}

int set_output_size(FileHandle file, int64_t size) {
  Slot* slot = slot_of(file);
  return seek_output(file, size) && ::SetEndOfFile(slot->handle);
}

// A console or a pipe may be watched; a file on disk is read afterwards, and NUL never (a
// port, the other character device that is not a console, is taken as NUL is).
int output_is_watched() {
  return !other_device_output && ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_DISK;
}

}  // namespace platform
