// xz, and the lzma-alone format (.lzma) before it, both by liblzma.
#include <cstring>
#include <new>

#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_LZMA
#include <lzma.h>
#endif

namespace stream {
namespace {

bool xz_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\xfd\x37zXZ\0", 6); }

// lzma-alone (.lzma) has no magic: 13 bytes of header, then the range coder's first byte,
// always 0. The header is plausible when its properties byte is within lc/lp/pb's range
// (9 * 5 * 5 values), its dictionary is 2^n or 2^n + 2^(n-1) bytes as the writers make
// them (4 KiB to 1.5 GiB), and its size is unknown (all ones) or under 2^48 and not 0.
// At the start, only a first block that is no tar header is looked at.
bool lzma_alone_starts(const unsigned char* b, size_t n) {
  if (n < 14 || b[0] >= 9 * 5 * 5 || b[13] != 0) return false;
  uint32_t dictionary = little_endian32(b + 1);
  bool plausible = false;
  for (int shift = 12; shift <= 30; shift++)
    if (dictionary == uint32_t(1) << shift || dictionary == (uint32_t(3) << shift) / 2)
      plausible = true;
  static const unsigned char unknown[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  static const unsigned char zero[8] = {};
  bool size_known = memcmp(b + 5, unknown, 8) != 0;
  return plausible && (!size_known || (b[11] == 0 && b[12] == 0 && memcmp(b + 5, zero, 8) != 0));
}

#ifdef ZIBEX_HAVE_LZMA
// The multi-threaded decoder: files of several blocks (xz -T) decode on every core.
bool xz_start(lzma_stream* stream) {
  lzma_mt options = {};
  uint32_t cores = lzma_cputhreads();
  options.threads = cores == 0 ? 1 : cores > 8 ? 8 : cores;
  options.memlimit_threading = DECODER_MEMORY_LIMIT / 4;
  options.memlimit_stop = DECODER_MEMORY_LIMIT;
  return lzma_stream_decoder_mt(stream, &options) == LZMA_OK;
}
void* xz_open() {
  lzma_stream* stream = new (std::nothrow) lzma_stream;
  if (stream == nullptr) return nullptr;
  *stream = LZMA_STREAM_INIT;
  if (xz_start(stream)) return stream;
  delete stream;
  return nullptr;
}
int xz_run(void* state, DecodeBuffers& buffers) {
  lzma_stream* stream = static_cast<lzma_stream*>(state);
  stream->next_in = buffers.in;
  stream->avail_in = buffers.in_left;
  stream->next_out = buffers.out;
  stream->avail_out = buffers.out_left;
  lzma_ret result = lzma_code(stream, buffers.input_ended ? LZMA_FINISH : LZMA_RUN);
  advance(buffers, buffers.in_left - stream->avail_in, buffers.out_left - stream->avail_out);
  switch (result) {
    case LZMA_STREAM_END:
      return DECODE_END;
    case LZMA_OK:
    case LZMA_BUF_ERROR:  // no progress possible: the input was cut short
      return DECODE_OK;
    case LZMA_MEM_ERROR:
    case LZMA_MEMLIMIT_ERROR:
      return DECODE_TOO_MUCH_MEMORY;
    default:
      return DECODE_DAMAGED;
  }
}
bool xz_restart(void* state) { return xz_start(static_cast<lzma_stream*>(state)); }
void xz_close(void* state) {
  lzma_end(static_cast<lzma_stream*>(state));
  delete static_cast<lzma_stream*>(state);
}
#endif

#ifdef ZIBEX_HAVE_LZMA
// lzma-alone: liblzma's decoder for it, with xz's run and close.
bool lzma_alone_start(lzma_stream* stream) {
  return lzma_alone_decoder(stream, DECODER_MEMORY_LIMIT) == LZMA_OK;
}
void* lzma_alone_open() {
  lzma_stream* stream = new (std::nothrow) lzma_stream;
  if (stream == nullptr) return nullptr;
  *stream = LZMA_STREAM_INIT;
  if (lzma_alone_start(stream)) return stream;
  delete stream;
  return nullptr;
}
bool lzma_alone_restart(void* state) { return lzma_alone_start(static_cast<lzma_stream*>(state)); }
#endif

}  // namespace

#ifdef ZIBEX_HAVE_LZMA
const Decoder XZ = {"xz", xz_starts, xz_open, xz_run, xz_restart, xz_close};
const Decoder LZMA_ALONE = {"lzma", lzma_alone_starts,  lzma_alone_open,
                            xz_run, lzma_alone_restart, xz_close};
#else
const Decoder XZ = {"xz", xz_starts, nullptr, nullptr, nullptr, nullptr};
const Decoder LZMA_ALONE = {"lzma", lzma_alone_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
