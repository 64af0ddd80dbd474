// What an entry name may do: where it may be written, and how it is shown.
#include <cstdio>

#include "platform/utf8.h"
#include "tar/tar_reader.h"

namespace {
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_printable_ascii(char c) { return static_cast<unsigned char>(c) - 0x20u < 0x5fu; }
}  // namespace

// Whether name stays inside the current directory and can be created there: no root, no
// drive, no ".." component, no control character (which only serves to hide a file), and
// nothing the system would turn into another name or a device.
int is_safe_name(const char* name) {
  if (name[0] == '\\' || (is_letter(name[0]) && name[1] == ':')) return 0;
  if (!platform::system_can_hold_name(name)) return 0;
  const char* component = name;
  for (const char* c = name;; c++) {
    if (*c == '\\' || *c == '\0') {
      if (c - component == 2 && component[0] == '.' && component[1] == '.') return 0;
      if (*c == '\0') return 1;
      component = c + 1;
    } else if (is_control(*c)) {
      return 0;
    }
  }
}

// Whether the character of `length` bytes at name (0: no valid UTF-8 starts there) could
// drive a terminal: C0, DEL, and C1 (U+0080 to U+009F, or a byte 0x80 to 0x9F that is no
// part of UTF-8). Valid UTF-8 and Latin-1 letters from 0xA0 on are shown as they are.
bool is_terminal_control(const char* name, size_t length) {
  unsigned char c = static_cast<unsigned char>(name[0]);
  if (c < 0x80) return is_control(name[0]);
  if (length == 0) return c < 0xa0;
  return c == 0xc2 && static_cast<unsigned char>(name[1]) < 0xa0;
}

// Controls are shown as '?', one for each character, so an archive cannot drive the
// terminal.
void print_name(const char* name, const char* suffix, bool code_page_name) {
  const char* decoded_name = code_page_name ? name : nullptr;
  // Most names are printable ASCII, shown as they are without the character walk below.
  const char* c = name;
  while (is_printable_ascii(*c)) c++;
  if (*c == '\0') {
    platform::write_name(name, decoded_name, suffix);
    return;
  }
  char shown[MAX_NAME_LENGTH + 1];
  size_t length = 0;
  for (c = name; *c != '\0' && length < sizeof shown - 1;) {
    size_t character = platform::utf8_sequence_length(c);
    if (is_terminal_control(c, character)) {
      shown[length++] = '?';
      c += character > 0 ? character : 1;
    } else {
      for (size_t i = character > 0 ? character : 1; i > 0; i--) shown[length++] = *c++;
    }
  }
  shown[length] = '\0';
  platform::write_name(shown, decoded_name, suffix);
}
