// The file calls over Win32. The 16-bit-era calls the names come from would refuse paths
// of 128 characters or more and stop at 2 GiB, so each is built from the handle-based
// calls instead; and since the ANSI forms of those stop at 260 characters, names are
// turned into full paths of the "\\?\" form for the wide ones (see reads_as_utf8 for how
// their bytes are read).
// Handles are kept in a small table and given out as its indexes, which fit the 32-bit
// FileHandle on every Windows. Archives are read through a buffer of their own, so the
// reader's 512-byte reads cost no system call until the buffer runs dry.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// Our declarations reuse these names as constants.
const DWORD SEEK_FROM_CURRENT = FILE_CURRENT;
#undef HFILE_ERROR
#undef OF_READ
#undef FILE_CURRENT

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/file_calls.h"
#include "platform/utf8.h"

// Arguments reach main as typed: a '*' or '?' in a name is no pattern to expand.
extern "C" {
int _dowildcard = 0;
}

namespace platform {
namespace {

const int SLOT_COUNT = 8;
const int STREAM_COUNT = 2;
const DWORD CHUNK_SIZE = 128 * 1024;
const DWORD WIDE_PATH_SIZE = 32768;  // the longest path Windows takes, with its NUL

struct ReadStream {
  bool in_use;
  bool seekable;     // a disk file; pipes and devices are read through instead
  int64_t position;  // of the next byte the caller gets
  DWORD next;
  DWORD end;
  unsigned char data[CHUNK_SIZE];
};

struct Slot {
  HANDLE handle;  // null when free: CreateFileW never gives null
  ReadStream* stream;
};

Slot slots[SLOT_COUNT];
ReadStream streams[STREAM_COUNT];

Slot* slot_of(FileHandle handle) {
  if (handle < 0 || handle >= SLOT_COUNT || slots[handle].handle == nullptr) return nullptr;
  return &slots[handle];
}

// Takes a free slot for handle; closes it and gives -1 when none is left.
FileHandle keep_handle(HANDLE handle, ReadStream* stream) {
  for (int i = 0; i < SLOT_COUNT; i++) {
    if (slots[i].handle == nullptr) {
      slots[i] = {handle, stream};
      if (stream != nullptr) stream->in_use = true;
      return i;
    }
  }
  ::CloseHandle(handle);
  return HFILE_ERROR;
}

ReadStream* free_stream() {
  for (ReadStream& stream : streams)
    if (!stream.in_use) return &stream;
  return nullptr;
}

// Refills the buffer; false at the end of the file or on a read error.
bool refill(HANDLE handle, ReadStream& stream) {
  DWORD count = 0;
  BOOL ok = ::ReadFile(handle, stream.data, CHUNK_SIZE, &count, nullptr);
  stream.next = 0;
  stream.end = ok ? count : 0;
  return stream.end > 0;
}

// Moves over count bytes past the buffer: a seek, or reads where the input is a pipe.
bool move_past(HANDLE handle, ReadStream& stream, int64_t count) {
  if (stream.seekable) {
    LARGE_INTEGER distance;
    distance.QuadPart = count;
    return ::SetFilePointerEx(handle, distance, nullptr, SEEK_FROM_CURRENT) != 0;
  }
  while (count > 0 && refill(handle, stream)) {
    DWORD taken = count < int64_t(stream.end) ? DWORD(count) : stream.end;
    stream.next = taken;
    count -= taken;
  }
  return true;  // as with a seek, moving past the end is no failure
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
  static wchar_t relative[WIDE_PATH_SIZE], full[WIDE_PATH_SIZE], path[WIDE_PATH_SIZE];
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

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices whatever extension follows, and
// whatever spaces end the base name.
bool is_device_name(const wchar_t* component, size_t length) {
  size_t base = 0;
  while (base < length && component[base] != '.') base++;
  while (base > 0 && component[base - 1] == ' ') base--;
  static const char* const PLAIN[] = {"CON", "PRN", "AUX", "NUL"};
  static const char* const NUMBERED[] = {"COM", "LPT"};  // followed by 1 to 9
  if (base == 3)
    for (const char* device : PLAIN)
      if (same_letters(component, device, 3)) return true;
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

}  // namespace

FileHandle OpenFile(const char* name, OFSTRUCT* ofs, unsigned style) {
  if (style != OF_READ) return HFILE_ERROR;
  size_t kept = strnlen(name, sizeof ofs->szPathName - 1);
  memcpy(ofs->szPathName, name, kept);
  ofs->szPathName[kept] = '\0';
  ReadStream* stream = free_stream();
  const wchar_t* path = wide_path(name);
  if (stream == nullptr || path == nullptr) return HFILE_ERROR;
  HANDLE handle = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return HFILE_ERROR;
  bool seekable = ::GetFileType(handle) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info;
  if (seekable && (!::GetFileInformationByHandle(handle, &info) ||
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
    ::CloseHandle(handle);
    return HFILE_ERROR;
  }
  stream->seekable = seekable;
  stream->position = 0;
  stream->next = stream->end = 0;
  return keep_handle(handle, stream);
}

int32_t _lread(FileHandle handle, void* buffer, uint32_t count) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr || slot->stream == nullptr) return HFILE_ERROR;
  ReadStream& stream = *slot->stream;
  uint32_t copied = 0;
  while (copied < count) {
    if (stream.next == stream.end && !refill(slot->handle, stream)) break;
    DWORD taken = count - copied;
    if (taken > stream.end - stream.next) taken = stream.end - stream.next;
    memcpy(static_cast<char*>(buffer) + copied, stream.data + stream.next, taken);
    stream.next += taken;
    copied += taken;
  }
  stream.position += copied;
  return int32_t(copied);
}

int64_t _llseek(FileHandle handle, int64_t offset, int origin) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr || slot->stream == nullptr) return HFILE_ERROR;
  ReadStream& stream = *slot->stream;
  if (origin != FILE_CURRENT || offset < 0 || offset > INT64_MAX - stream.position)
    return HFILE_ERROR;
  DWORD buffered = stream.end - stream.next;
  if (offset <= int64_t(buffered)) {
    stream.next += DWORD(offset);
  } else {
    stream.next = stream.end = 0;
    if (!move_past(slot->handle, stream, offset - int64_t(buffered))) return HFILE_ERROR;
  }
  stream.position += offset;
  return stream.position;
}

FileHandle _lcreat(const char* name, int /*attribute: always normal here*/) {
  // No writing through a link or junction found in the final place.
  DWORD attributes = attributes_of(name);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return HFILE_ERROR;
  const wchar_t* path = wide_path(name);
  if (path == nullptr) return HFILE_ERROR;
  HANDLE handle =
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return HFILE_ERROR;
  return keep_handle(handle, nullptr);
}

int32_t _lwrite(FileHandle handle, const void* buffer, uint32_t count) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr) return HFILE_ERROR;
  uint32_t written = 0;
  while (written < count) {
    DWORD n = 0;
    if (!::WriteFile(slot->handle, static_cast<const char*>(buffer) + written, count - written, &n,
                     nullptr) ||
        n == 0)
      return written > 0 ? int32_t(written) : HFILE_ERROR;
    written += n;
  }
  return int32_t(written);
}

FileHandle _lclose(FileHandle handle) {
  Slot* slot = slot_of(handle);
  if (slot == nullptr) return HFILE_ERROR;
  BOOL closed = ::CloseHandle(slot->handle);
  if (slot->stream != nullptr) slot->stream->in_use = false;
  *slot = {nullptr, nullptr};
  return closed ? 0 : HFILE_ERROR;
}

int copy_file_data(FileHandle archive, FileHandle file, int64_t count) {
  Slot* slot = slot_of(archive);
  if (slot == nullptr || slot->stream == nullptr) return COPY_SHORT_READ;
  ReadStream& stream = *slot->stream;
  while (count > 0) {
    if (stream.next == stream.end && !refill(slot->handle, stream)) return COPY_SHORT_READ;
    // What the buffer holds goes out from it directly, in one write.
    DWORD taken =
        count < int64_t(stream.end - stream.next) ? DWORD(count) : stream.end - stream.next;
    int32_t written = _lwrite(file, stream.data + stream.next, taken);
    if (written > 0) {
      stream.next += DWORD(written);
      stream.position += written;
    }
    if (written != int32_t(taken)) return COPY_SHORT_WRITE;
    count -= taken;
  }
  return COPY_DONE;
}

int CreateDirectoryA(const char* name, void* /*security: default*/) {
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

int directory_exists(const char* name) {
  DWORD attributes = attributes_of(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Checked on the name as it will be created: read in the code page, a byte can turn into
// a character Windows refuses.
int system_can_hold_name(const char* name) {
  static wchar_t wide[WIDE_PATH_SIZE];
  if (!to_wide(name, reads_as_utf8(name), wide, WIDE_PATH_SIZE) ||
      wcspbrk(wide, L"<>:\"|?*") != nullptr)
    return 0;
  const wchar_t* component = wide;
  for (const wchar_t* c = wide;; c++) {
    if (*c > 0 && *c < 0x20) return 0;  // no file name holds a control character
    if (!is_separator(*c)) continue;
    size_t length = size_t(c - component);
    if (is_device_name(component, length) || loses_its_end(component, length)) return 0;
    if (*c == '\0') return 1;
    component = c + 1;
  }
}

void write_name(const char* text) {
  // Only a console takes UTF-16 whatever its code page; GetConsoleMode fails for anything
  // else, which gets the name's bytes as they are.
  static wchar_t wide[WIDE_PATH_SIZE];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(out, &mode) && to_wide(text, reads_as_utf8(text), wide, WIDE_PATH_SIZE)) {
    // The conversion can give C1 controls (from a code page's unused bytes): no more
    // drive the console than C0 ones.
    size_t length = 0;
    for (; wide[length] != L'\0'; length++)
      if (wide[length] < 0x20 || (wide[length] >= 0x7f && wide[length] <= 0x9f))
        wide[length] = L'?';
    fflush(stdout);  // what was printed before goes first
    if (::WriteConsoleW(out, wide, DWORD(length), &written, nullptr)) return;
  }
  fputs(text, stdout);
}

}  // namespace platform
