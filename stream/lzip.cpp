// lzip, by lzlib.
#include <cstring>
#include <new>

#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_LZIP
#include <lzlib.h>  // after decoder.h's <cstdint>: it uses uint8_t without including it
#endif

namespace stream {
namespace {

bool lzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "LZIP", 4); }

#ifdef ZIBEX_HAVE_LZIP
// lzlib takes input into a buffer of its own and may hold bytes past a member's end when
// it ends. The adapter keeps a copy of what lzlib holds undecoded (so of at most HELD
// bytes), and after a member looks at it itself: zeros pad to the end, or another member
// follows, which lzlib is given again from a clean start.
const size_t LZIP_HELD = 16 * 1024;

struct Lzip {
  LZ_Decoder* decoder;
  bool between;  // a member ended: zeros, another member or the end follow
  size_t held_size;
  unsigned long long decoded_in;  // of lzlib's input since its start
  unsigned char held[LZIP_HELD];
};

void lzip_close(void* state) {
  Lzip* lzip = static_cast<Lzip*>(state);
  LZ_decompress_close(lzip->decoder);
  delete lzip;
}
void* lzip_open() {
  Lzip* lzip = new (std::nothrow) Lzip();
  if (lzip == nullptr) return nullptr;
  lzip->decoder = LZ_decompress_open();
  if (lzip->decoder == nullptr || LZ_decompress_errno(lzip->decoder) != LZ_ok ||
      LZ_decompress_write_size(lzip->decoder) < int(LZIP_HELD)) {
    lzip_close(lzip);
    return nullptr;
  }
  return lzip;
}
bool lzip_restart(void* state) {
  Lzip* lzip = static_cast<Lzip*>(state);
  lzip->between = false;
  lzip->held_size = 0;
  lzip->decoded_in = 0;
  return LZ_decompress_reset(lzip->decoder) == 0;
}
// Hands bytes to lzlib, keeping the copy; the count it took.
size_t lzip_write(Lzip& lzip, const unsigned char* bytes, size_t count) {
  size_t room = LZIP_HELD - lzip.held_size;
  int size = int(count < room ? count : room);
  int written = LZ_decompress_write(lzip.decoder, const_cast<unsigned char*>(bytes), size);
  if (written <= 0) return 0;
  memcpy(lzip.held + lzip.held_size, bytes, size_t(written));
  lzip.held_size += size_t(written);
  return size_t(written);
}
// After a member: DECODE_OK once the next member's start is with lzlib (between is then
// false), or while more input is needed to tell.
int lzip_after_member(Lzip& lzip, DecodeBuffers& buffers) {
  size_t zeros = 0;
  while (zeros < lzip.held_size && lzip.held[zeros] == 0) zeros++;
  memmove(lzip.held, lzip.held + zeros, lzip.held_size - zeros);
  lzip.held_size -= zeros;
  if (lzip.held_size == 0)
    while (buffers.in_left > 0 && buffers.in[0] == 0) advance(buffers, 1, 0);
  while (lzip.held_size < 4 && buffers.in_left > 0) {
    lzip.held[lzip.held_size++] = buffers.in[0];
    advance(buffers, 1, 0);
  }
  if (lzip.held_size == 0) return buffers.input_ended ? DECODE_END : DECODE_OK;
  if (lzip.held_size < 4 && !buffers.input_ended) return DECODE_OK;
  if (!lzip_starts(lzip.held, lzip.held_size)) return DECODE_DAMAGED;
  size_t count = lzip.held_size;
  lzip.held_size = 0;
  lzip.between = false;
  return lzip_write(lzip, lzip.held, count) == count ? DECODE_OK : DECODE_DAMAGED;
}
int lzip_run(void* state, DecodeBuffers& buffers) {
  Lzip& lzip = *static_cast<Lzip*>(state);
  if (lzip.between) {
    int result = lzip_after_member(lzip, buffers);
    if (result != DECODE_OK || lzip.between) return result;
  }
  advance(buffers, lzip_write(lzip, buffers.in, buffers.in_left), 0);
  // A member's dictionary, from its header (lzlib allocates it whole): byte 5 holds 2^n
  // and how many sixteenths of it to take off.
  if (lzip.decoded_in == 0 && lzip.held_size >= 6) {
    uint64_t dictionary = uint64_t(1) << (lzip.held[5] & 0x1f);
    if (dictionary - dictionary / 16 * (lzip.held[5] >> 5) > DECODER_MEMORY_LIMIT)
      return DECODE_TOO_MUCH_MEMORY;
  }
  if (buffers.input_ended && buffers.in_left == 0) LZ_decompress_finish(lzip.decoder);
  int read = LZ_decompress_read(lzip.decoder, buffers.out, int(part(buffers.out_left)));
  unsigned long long decoded_in = LZ_decompress_total_in_size(lzip.decoder);
  size_t used = size_t(decoded_in - lzip.decoded_in);
  lzip.decoded_in = decoded_in;
  memmove(lzip.held, lzip.held + used, lzip.held_size - used);
  lzip.held_size -= used;
  if (read < 0) {
    switch (LZ_decompress_errno(lzip.decoder)) {
      case LZ_unexpected_eof:
        return DECODE_CUT;
      case LZ_mem_error:
        return DECODE_TOO_MUCH_MEMORY;
      default:
        return DECODE_DAMAGED;
    }
  }
  advance(buffers, 0, size_t(read));
  if (LZ_decompress_member_finished(lzip.decoder) == 1) {
    size_t held = lzip.held_size;
    if (LZ_decompress_reset(lzip.decoder) != 0) return DECODE_TOO_MUCH_MEMORY;
    lzip.held_size = held;
    lzip.decoded_in = 0;
    lzip.between = true;
  }
  return DECODE_OK;
}
#endif

}  // namespace

#ifdef ZIBEX_HAVE_LZIP
const Decoder LZIP = {"lzip", lzip_starts, lzip_open, lzip_run, lzip_restart, lzip_close};
#else
const Decoder LZIP = {"lzip", lzip_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
