// Detection by content: the table of compressions, searched by the archive's first bytes,
// never by its name.
#include <cstring>

#include "stream/decoder.h"

namespace stream {

bool starts_with(const unsigned char* bytes, size_t length, const char* magic, size_t size) {
  return length >= size && memcmp(bytes, magic, size) == 0;
}

uint32_t little_endian32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool skippable(const unsigned char* b, size_t n) {
  return n >= 4 && (b[0] & 0xf0) == 0x50 && memcmp(b + 1, "\x2a\x4d\x18", 3) == 0;
}

void advance(DecodeBuffers& buffers, size_t taken, size_t given) {
  buffers.in += taken;
  buffers.in_left -= taken;
  buffers.out += given;
  buffers.out_left -= given;
}

uint32_t part(size_t size) { return size > 0x40000000 ? 0x40000000 : uint32_t(size); }

namespace {

// Recognised, never built in: the user is told the compression.
bool lzop_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x89LZO\0\r\n\x1a\n", 9);
}
bool lrzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "LRZI", 4); }
const Decoder LZOP = {"lzop", lzop_starts, nullptr, nullptr, nullptr, nullptr};
const Decoder LRZIP = {"lrzip", lrzip_starts, nullptr, nullptr, nullptr, nullptr};

// lzma-alone, which has no magic, comes last.
const Decoder* const DECODERS[] = {&GZIP, &BZIP2, &XZ,   &ZSTD,  &COMPRESS,
                                   &LZIP, &LZ4,   &LZOP, &LRZIP, &LZMA_ALONE};

}  // namespace

uint64_t skippable_frame_size(const unsigned char* bytes, size_t length) {
  if (length < 8 || !skippable(bytes, length)) return 0;
  return 8 + uint64_t(little_endian32(bytes + 4));
}

const Decoder* find_decoder(const unsigned char* bytes, size_t length) {
  if (skippable(bytes, length)) return nullptr;  // what follows it decides
  for (const Decoder* decoder : DECODERS)
    if (decoder->starts(bytes, length)) return decoder;
  return nullptr;
}

}  // namespace stream
