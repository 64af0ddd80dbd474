// How the Windows program reads a name's bytes: as UTF-8 when the whole name is valid
// UTF-8, and then into the UTF-16 its wide calls take. In process: this runs on any host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.h"

namespace {

struct DecodeCase {
  const char* what;
  std::string bytes;
  bool utf8;                   // read as UTF-8; otherwise left to the code page
  std::vector<unsigned> wide;  // the UTF-16 units, when read as UTF-8
};

TEST(Utf8Names, WholeNameReadAsUtf8OrNotAtAll) {
  const DecodeCase cases[] = {
      {"ASCII", "dir\\a.txt", true, {'d', 'i', 'r', '\\', 'a', '.', 't', 'x', 't'}},
      {"empty", "", true, {}},
      {"two-byte", "R\xc3\xa9s", true, {'R', 0xe9, 's'}},
      {"three-byte", "\xe6\x97\xa5\xe6\x9c\xac", true, {0x65e5, 0x672c}},
      {"last before surrogates", "\xef\xbf\xbf", true, {0xffff}},
      {"four-byte as a surrogate pair",
       "\xf0\x9f\x98\x80.txt",
       true,
       {0xd83d, 0xde00, '.', 't', 'x', 't'}},
      {"highest code point", "\xf4\x8f\xbf\xbf", true, {0xdbff, 0xdfff}},
      // Names from an archive written on Windows, in its code page.
      {"Latin-1 byte", "caf\xe9.txt", false, {}},
      {"UTF-8 then a Latin-1 byte: the whole name goes to the code page",
       "\xc3\xa9t\xe9",
       false,
       {}},
      {"stray continuation byte", "a\x81", false, {}},
      {"sequence cut by the end", "\xe6\x97", false, {}},
      {"sequence cut by ASCII", "\xe6\x97/", false, {}},
      // Forms that would hide another character, '/' among them, or none at all.
      {"overlong slash", "\xc0\xaf", false, {}},
      {"overlong three-byte", "\xe0\x80\xaf", false, {}},
      {"surrogate encoded alone", "\xed\xa0\x80", false, {}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, {}},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", false, {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::is_valid_utf8(c.bytes.c_str()), c.utf8);
    wchar_t out[32];
    bool decoded = platform::utf8_to_utf16(c.bytes.c_str(), out, 32);
    ASSERT_EQ(decoded, c.utf8);
    if (!decoded) continue;
    std::vector<unsigned> units;
    for (const wchar_t* unit = out; *unit != L'\0'; unit++) units.push_back(unsigned(*unit));
    EXPECT_EQ(units, c.wide);
  }
}

// A name that does not fit is refused whole, never cut: a cut name is another file.
TEST(Utf8Names, RefusedWhenTheBufferCannotHoldItAndItsNul) {
  const struct {
    std::string bytes;
    size_t fits;  // the smallest capacity that holds it
  } cases[] = {{"", 1}, {"ab", 3}, {"\xe6\x97\xa5\xe6\x9c\xac", 3}, {"a\xf0\x9f\x98\x80", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    wchar_t out[8];
    for (size_t capacity = 0; capacity < c.fits; capacity++)
      EXPECT_FALSE(platform::utf8_to_utf16(c.bytes.c_str(), out, capacity)) << capacity;
    EXPECT_TRUE(platform::utf8_to_utf16(c.bytes.c_str(), out, c.fits));
    EXPECT_EQ(out[c.fits - 1], L'\0');
  }
}

}  // namespace
