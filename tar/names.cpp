// What an entry name may do: where it may be written, and how it is shown.
#include <cstdio>

#include "tar/tar_reader.h"

namespace {
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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

// Control characters are shown as '?' so that an archive cannot drive the terminal.
void print_name(const char* name, const char* suffix) {
  char shown[MAX_NAME_LENGTH + 1];
  size_t length = 0;
  for (; name[length] != '\0' && length < sizeof shown - 1; length++)
    shown[length] = is_control(name[length]) ? '?' : name[length];
  shown[length] = '\0';
  platform::write_name(shown);
  fputs(suffix, stdout);
}
