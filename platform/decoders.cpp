// One adapter a compression: its first bytes, and its library's decoder behind open, run,
// restart and close. A build without a library still recognises its compression, so that
// the user is told what it is rather than that the archive is damaged.
#include "platform/decoders.h"

#include <cstring>
#include <new>

#if defined(ZIBEX_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#elif defined(ZIBEX_HAVE_ZLIB)
#include <zlib.h>
#endif
#ifdef ZIBEX_HAVE_BZIP2
#include <bzlib.h>
#endif
#ifdef ZIBEX_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef ZIBEX_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace platform {
namespace {

bool starts_with(const unsigned char* bytes, size_t length, const char* magic, size_t size) {
  return length >= size && memcmp(bytes, magic, size) == 0;
}

bool gzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\x1f\x8b", 2); }
bool bzip2_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "BZh", 3) && n > 3 && b[3] >= '1' && b[3] <= '9';
}
bool xz_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\xfd\x37zXZ\0", 6); }
// A frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F).
bool zstd_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x28\xb5\x2f\xfd", 4) ||
         (n >= 4 && (b[0] & 0xf0) == 0x50 && memcmp(b + 1, "\x2a\x4d\x18", 3) == 0);
}
bool compress_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\x1f\x9d", 2); }
bool lzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "LZIP", 4); }
bool lz4_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x04\x22\x4d\x18", 4);
}

// Moves the buffers on by what a library call took and gave.
void advance(DecodeBuffers& buffers, size_t taken, size_t given) {
  buffers.in += taken;
  buffers.in_left -= taken;
  buffers.out += given;
  buffers.out_left -= given;
}

// Library counts are 32-bit in places; larger buffers go in parts.
uint32_t part(size_t size) { return size > 0x40000000 ? 0x40000000 : uint32_t(size); }

#if defined(ZIBEX_HAVE_ISAL)
// Intel's inflate: about 2.5 times zlib's speed on the same gzip data.
void* gzip_open() {
  inflate_state* state = new (std::nothrow) inflate_state;
  if (state == nullptr) return nullptr;
  isal_inflate_init(state);
  state->crc_flag = ISAL_GZIP;
  return state;
}
int gzip_run(void* opaque, DecodeBuffers& buffers) {
  inflate_state* state = static_cast<inflate_state*>(opaque);
  uint32_t in = part(buffers.in_left), out = part(buffers.out_left);
  state->next_in = const_cast<uint8_t*>(buffers.in);
  state->avail_in = in;
  state->next_out = buffers.out;
  state->avail_out = out;
  int result = isal_inflate(state);
  advance(buffers, in - state->avail_in, out - state->avail_out);
  if (result < 0 || result == ISAL_NEED_DICT) return DECODE_DAMAGED;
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
  if (stream != nullptr && inflateInit2(stream, 16 + MAX_WBITS) == Z_OK) return stream;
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
bool gzip_restart(void* state) { return inflateReset(static_cast<z_stream*>(state)) == Z_OK; }
void gzip_close(void* state) {
  inflateEnd(static_cast<z_stream*>(state));
  delete static_cast<z_stream*>(state);
}
#endif

#ifdef ZIBEX_HAVE_BZIP2
void* bzip2_open() {
  bz_stream* stream = new (std::nothrow) bz_stream();
  if (stream != nullptr && BZ2_bzDecompressInit(stream, 0, 0) == BZ_OK) return stream;
  delete stream;
  return nullptr;
}
int bzip2_run(void* state, DecodeBuffers& buffers) {
  bz_stream* stream = static_cast<bz_stream*>(state);
  uint32_t in = part(buffers.in_left), out = part(buffers.out_left);
  stream->next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(buffers.in));
  stream->avail_in = in;
  stream->next_out = reinterpret_cast<char*>(buffers.out);
  stream->avail_out = out;
  int result = BZ2_bzDecompress(stream);
  advance(buffers, in - stream->avail_in, out - stream->avail_out);
  if (result == BZ_STREAM_END) return DECODE_END;
  if (result == BZ_OK) return DECODE_OK;
  return result == BZ_MEM_ERROR ? DECODE_TOO_MUCH_MEMORY : DECODE_DAMAGED;
}
// A bzip2 stream's state cannot be reset: each stream (pbzip2, lbzip2 write many) gets
// its own.
bool bzip2_restart(void* state) {
  bz_stream* stream = static_cast<bz_stream*>(state);
  BZ2_bzDecompressEnd(stream);
  *stream = bz_stream();
  return BZ2_bzDecompressInit(stream, 0, 0) == BZ_OK;
}
void bzip2_close(void* state) {
  BZ2_bzDecompressEnd(static_cast<bz_stream*>(state));
  delete static_cast<bz_stream*>(state);
}
#endif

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

#ifdef ZIBEX_HAVE_ZSTD
void* zstd_open() {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return nullptr;
  int window_log = 0;
  while ((uint64_t(2) << window_log) <= DECODER_MEMORY_LIMIT) window_log++;
  ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, window_log);
  return stream;
}
int zstd_run(void* state, DecodeBuffers& buffers) {
  ZSTD_inBuffer in = {buffers.in, buffers.in_left, 0};
  ZSTD_outBuffer out = {buffers.out, buffers.out_left, 0};
  size_t result = ZSTD_decompressStream(static_cast<ZSTD_DStream*>(state), &out, &in);
  advance(buffers, in.pos, out.pos);
  if (!ZSTD_isError(result)) return result == 0 ? DECODE_END : DECODE_OK;
  ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
  return code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation
             ? DECODE_TOO_MUCH_MEMORY
             : DECODE_DAMAGED;
}
// The next frame needs nothing reset.
bool zstd_restart(void*) { return true; }
void zstd_close(void* state) { ZSTD_freeDStream(static_cast<ZSTD_DStream*>(state)); }
#endif

#if defined(ZIBEX_HAVE_ISAL) || defined(ZIBEX_HAVE_ZLIB)
#define GZIP_CALLS gzip_open, gzip_run, gzip_restart, gzip_close
#else
#define GZIP_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#ifdef ZIBEX_HAVE_BZIP2
#define BZIP2_CALLS bzip2_open, bzip2_run, bzip2_restart, bzip2_close
#else
#define BZIP2_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#ifdef ZIBEX_HAVE_LZMA
#define XZ_CALLS xz_open, xz_run, xz_restart, xz_close
#else
#define XZ_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#ifdef ZIBEX_HAVE_ZSTD
#define ZSTD_CALLS zstd_open, zstd_run, zstd_restart, zstd_close
#else
#define ZSTD_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#define NOT_BUILT_IN nullptr, nullptr, nullptr, nullptr

const Decoder DECODERS[] = {
    {"gzip", gzip_starts, GZIP_CALLS},
    {"bzip2", bzip2_starts, BZIP2_CALLS},
    {"xz", xz_starts, XZ_CALLS},
    {"zstd", zstd_starts, ZSTD_CALLS},
    {"compress", compress_starts, NOT_BUILT_IN},
    {"lzip", lzip_starts, NOT_BUILT_IN},
    {"lz4", lz4_starts, NOT_BUILT_IN},
};

}  // namespace

const Decoder* find_decoder(const unsigned char* bytes, size_t length) {
  for (const Decoder& decoder : DECODERS)
    if (decoder.starts(bytes, length)) return &decoder;
  return nullptr;
}

}  // namespace platform
