// UTF-8 as names use it: both the terminal masking and the Windows name conversion must
// agree on which bytes form a character.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// The length of the valid UTF-8 sequence that starts at text (1 for ASCII), or 0 when
// none starts there: a stray continuation byte, a cut or overlong sequence, a surrogate,
// or a code point past U+10FFFF. text ends at its NUL.
inline size_t utf8_sequence_length(const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] < 0x80) return 1;
  size_t length = s[0] >= 0xc2 && s[0] <= 0xdf   ? 2
                  : s[0] >= 0xe0 && s[0] <= 0xef ? 3
                  : s[0] >= 0xf0 && s[0] <= 0xf4 ? 4
                                                 : 0;
  for (size_t i = 1; i < length; i++)
    if ((s[i] & 0xc0) != 0x80) return 0;
  // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
  if ((s[0] == 0xe0 && s[1] < 0xa0) || (s[0] == 0xed && s[1] > 0x9f) ||
      (s[0] == 0xf0 && s[1] < 0x90) || (s[0] == 0xf4 && s[1] > 0x8f))
    return 0;
  return length;
}

// Whether all of text is valid UTF-8.
inline bool is_valid_utf8(const char* text) {
  for (size_t length; *text != '\0'; text += length)
    if ((length = utf8_sequence_length(text)) == 0) return false;
  return true;
}

// Decodes text, valid UTF-8, into out as UTF-16 (the form Windows' wide calls take, one
// unit to each element; characters past U+FFFF as surrogate pairs), ending it with a NUL.
// False when text is not valid UTF-8 or out cannot hold it and its NUL.
inline bool utf8_to_utf16(const char* text, wchar_t* out, size_t capacity) {
  static const unsigned char LEAD_BITS[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  size_t used = 0;
  for (size_t length; *text != '\0'; text += length) {
    length = utf8_sequence_length(text);
    if (length == 0) return false;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    uint32_t code = s[0] & LEAD_BITS[length];
    for (size_t i = 1; i < length; i++) code = code << 6 | (s[i] & 0x3f);
    size_t units = code > 0xffff ? 2 : 1;
    if (used + units >= capacity) return false;
    if (units == 2) {
      code -= 0x10000;
      out[used++] = wchar_t(0xd800 | code >> 10);
      out[used++] = wchar_t(0xdc00 | (code & 0x3ff));
    } else {
      out[used++] = wchar_t(code);
    }
  }
  if (used >= capacity) return false;
  out[used] = L'\0';
  return true;
}

}  // namespace platform
