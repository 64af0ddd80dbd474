// gzip: ISA-L's inflate where it is built, zlib elsewhere (Windows).
#include <cstring>
#include <new>

#include "stream/decoder.h"

#if defined(ZIBEX_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(ZIBEX_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace stream {
namespace {

bool gzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\x1f\x8b", 2); }

#if defined(ZIBEX_HAVE_ISAL)
// Intel's inflate: about 2.5 times zlib's speed on the same gzip data.
void* gzip_open() {
  inflate_state* state = new (std::nothrow) inflate_state;
  if (state == nullptr) return nullptr;
  isal_inflate_init(state);
  // ISAL_GZIP makes the inflate read the gzip header and check the trailer; it is set after the
  // init, which starts the state afresh.
  state->crc_flag = ISAL_GZIP;
  return state;
}
int gzip_run(void* opaque, DecodeBuffers& buffers) {
  inflate_state* state = static_cast<inflate_state*>(opaque);
  // part caps each count at 1 GiB, as the library's counts are 32-bit; with 3 GiB of input left
  // this call is given 1 GiB, and the rest goes in later calls.
  uint32_t in = part(buffers.in_left), out = part(buffers.out_left);
  state->next_in = const_cast<uint8_t*>(buffers.in);
  state->avail_in = in;
  state->next_out = buffers.out;
  state->avail_out = out;
  int result = isal_inflate(state);
  // The buffers move on by what was taken and given before the result is looked at, so bytes
  // decoded ahead of damage still count.
  advance(buffers, in - state->avail_in, out - state->avail_out);
  if (result < 0 || result == ISAL_NEED_DICT) return DECODE_DAMAGED;
  // A finished block state means the member ended, trailer included; more members may follow.
  return state->block_state == ISAL_BLOCK_FINISH ? DECODE_END : DECODE_OK;
}
bool gzip_restart(void* opaque) {
  inflate_state* state = static_cast<inflate_state*>(opaque);
  isal_inflate_reset(state);
  state->crc_flag = ISAL_GZIP;
  return true;
}
void gzip_close(void* state) { delete static_cast<inflate_state*>(state); }
#elif defined(ZIBEX_HAVE_ZLIB)
void* gzip_open() {
  z_stream* stream = new (std::nothrow) z_stream();
  // 16 + MAX_WBITS has zlib take only the gzip wrapper, with the largest window.
  if (stream != nullptr && inflateInit2(stream, 16 + MAX_WBITS) == Z_OK) return stream;
  // Deleting null does nothing; a stream whose init failed is freed without inflateEnd.
  delete stream;
  return nullptr;
}
int gzip_run(void* state, DecodeBuffers& buffers) {
  z_stream* stream = static_cast<z_stream*>(state);
  uint32_t in = part(buffers.in_left), out = part(buffers.out_left);
  stream->next_in = const_cast<Bytef*>(buffers.in);
  stream->avail_in = in;
  stream->next_out = buffers.out;
  stream->avail_out = out;
  int result = inflate(stream, Z_NO_FLUSH);
  advance(buffers, in - stream->avail_in, out - stream->avail_out);
  switch (result) {
    case Z_STREAM_END:
      return DECODE_END;
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible: more input is needed
      return DECODE_OK;
    case Z_MEM_ERROR:
      return DECODE_TOO_MUCH_MEMORY;
    default:
      return DECODE_DAMAGED;
  }
}
// Restart fails when zlib cannot reset its state.
bool gzip_restart(void* state) { return inflateReset(static_cast<z_stream*>(state)) == Z_OK; }
void gzip_close(void* state) {
  inflateEnd(static_cast<z_stream*>(state));
  delete static_cast<z_stream*>(state);
}
#endif

}  // namespace

#if defined(ZIBEX_HAVE_ISAL) || defined(ZIBEX_HAVE_ZLIB)
const Decoder GZIP = {"gzip", gzip_starts, gzip_open, gzip_run, gzip_restart, gzip_close};
#else
// Without a library gzip is still recognised, so the user is told the compression.
const Decoder GZIP = {"gzip", gzip_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
