// One adapter a compression: its first bytes, and its library's decoder behind open, run,
// restart and close. A build without a library still recognises its compression, so that
// the user is told what it is rather than that the archive is damaged.
#include "platform/decoders.h"

#include <cstring>
#include <new>

#include "platform/lzw.h"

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
#ifdef ZIBEX_HAVE_LZ4
#include <lz4.h>
#include <lz4frame.h>
#endif
#ifdef ZIBEX_HAVE_LZIP
#include <lzlib.h>  // after decoders.h's <cstdint>: it uses uint8_t without including it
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
// zstd and lz4 share the skippable frame (magic 0x184D2A50 to 0x184D2A5F, then its
// length): between frames each library passes over it; at the start the stream looks
// past it (skippable_frame_size) to tell which one follows.
bool skippable(const unsigned char* b, size_t n) {
  return n >= 4 && (b[0] & 0xf0) == 0x50 && memcmp(b + 1, "\x2a\x4d\x18", 3) == 0;
}
bool zstd_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x28\xb5\x2f\xfd", 4) || skippable(b, n);
}
bool compress_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\x1f\x9d", 2); }
bool lzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "LZIP", 4); }
const char LZ4_FRAME[] = "\x04\x22\x4d\x18";
const char LZ4_LEGACY[] = "\x02\x21\x4c\x18";
bool lz4_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, LZ4_FRAME, 4) || starts_with(b, n, LZ4_LEGACY, 4) || skippable(b, n);
}
bool lzop_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x89LZO\0\r\n\x1a\n", 9);
}
bool lrzip_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "LRZI", 4); }

uint32_t little_endian32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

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

#ifdef ZIBEX_HAVE_LZ4
// lz4's frames go through its frame decoder, which stops at each frame's end (and passes
// over skippable frames). The legacy format (lz4 -l) has no end: blocks of up to 8 MiB,
// each after its compressed size, until the input ends, zeros pad, or a size too large
// for a block turns out to be the magic of the next stream, which the adapter then
// decodes itself.
const size_t LEGACY_BLOCK = 8 << 20;
const size_t LEGACY_BOUND = LEGACY_BLOCK + LEGACY_BLOCK / 255 + 16;  // lz4's compress bound

const int LZ4_MAGIC = 0;  // gathering the 4 bytes that say what follows
const int LZ4_FRAME_DATA = 1;
const int LZ4_LEGACY_SIZE = 2;
const int LZ4_LEGACY_DATA = 3;
const int LZ4_LEGACY_OUT = 4;
const int LZ4_ZEROS = 5;  // zeros after a legacy stream

struct Lz4 {
  LZ4F_dctx* frames;
  int step;
  unsigned char word[4];
  size_t word_have;
  size_t block_size;
  size_t block_have;
  size_t out_next;
  size_t out_end;
  unsigned char* block;  // the legacy buffers, made when one is met: compressed, decoded
  unsigned char* decoded;
};

void lz4_close(void* state) {
  Lz4* lz4 = static_cast<Lz4*>(state);
  LZ4F_freeDecompressionContext(lz4->frames);
  delete[] lz4->block;
  delete[] lz4->decoded;
  delete lz4;
}
void* lz4_open() {
  Lz4* lz4 = new (std::nothrow) Lz4();
  if (lz4 == nullptr) return nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&lz4->frames, LZ4F_VERSION))) {
    lz4_close(lz4);
    return nullptr;
  }
  return lz4;
}
bool lz4_restart(void* state) {
  Lz4* lz4 = static_cast<Lz4*>(state);
  lz4->step = LZ4_MAGIC;
  lz4->word_have = 0;
  return true;
}
// Gathers the 4-byte word (a magic or a block size) across calls; true once whole.
bool gather_word(Lz4& lz4, DecodeBuffers& buffers) {
  size_t taken = 4 - lz4.word_have < buffers.in_left ? 4 - lz4.word_have : buffers.in_left;
  memcpy(lz4.word + lz4.word_have, buffers.in, taken);
  lz4.word_have += taken;
  advance(buffers, taken, 0);
  return lz4.word_have == 4;
}
// What the magic in word starts: DECODE_OK, or DECODE_DAMAGED for anything else.
int begin_lz4_stream(Lz4& lz4) {
  lz4.word_have = 0;
  if (memcmp(lz4.word, LZ4_LEGACY, 4) == 0) {
    if (lz4.block == nullptr) lz4.block = new (std::nothrow) unsigned char[LEGACY_BOUND];
    if (lz4.decoded == nullptr) lz4.decoded = new (std::nothrow) unsigned char[LEGACY_BLOCK];
    if (lz4.block == nullptr || lz4.decoded == nullptr) return DECODE_TOO_MUCH_MEMORY;
    lz4.step = LZ4_LEGACY_SIZE;
    return DECODE_OK;
  }
  if (!lz4_starts(lz4.word, 4)) return DECODE_DAMAGED;
  LZ4F_resetDecompressionContext(lz4.frames);
  unsigned char none;
  size_t in = 4, out = 0;
  size_t result = LZ4F_decompress(lz4.frames, &none, &out, lz4.word, &in, nullptr);
  if (LZ4F_isError(result) || in != 4) return DECODE_DAMAGED;
  lz4.step = LZ4_FRAME_DATA;
  return DECODE_OK;
}
int lz4_run(void* state, DecodeBuffers& buffers) {
  Lz4& lz4 = *static_cast<Lz4*>(state);
  for (;;) {
    switch (lz4.step) {
      case LZ4_MAGIC: {
        // Bytes after zeros too few for a magic are damage, as after any stream.
        if (!gather_word(lz4, buffers)) return buffers.input_ended ? DECODE_DAMAGED : DECODE_OK;
        int result = begin_lz4_stream(lz4);
        if (result != DECODE_OK) return result;
        break;
      }
      case LZ4_FRAME_DATA: {
        size_t in = buffers.in_left, out = buffers.out_left;
        size_t result = LZ4F_decompress(lz4.frames, buffers.out, &out, buffers.in, &in, nullptr);
        advance(buffers, in, out);
        if (LZ4F_isError(result)) return DECODE_DAMAGED;
        if (result != 0) return DECODE_OK;
        lz4.step = LZ4_MAGIC;
        return DECODE_END;
      }
      case LZ4_LEGACY_SIZE: {
        if (lz4.word_have == 0 && buffers.in_left == 0)
          return buffers.input_ended ? DECODE_END : DECODE_OK;
        if (!gather_word(lz4, buffers)) return DECODE_OK;
        uint32_t size = little_endian32(lz4.word);
        if (size == 0) {
          lz4.word_have = 0;
          lz4.step = LZ4_ZEROS;
        } else if (size <= LEGACY_BOUND) {
          lz4.word_have = 0;
          lz4.block_size = size;
          lz4.block_have = 0;
          lz4.step = LZ4_LEGACY_DATA;
        } else {
          int result = begin_lz4_stream(lz4);
          if (result != DECODE_OK) return result;
        }
        break;
      }
      case LZ4_LEGACY_DATA: {
        size_t wanted = lz4.block_size - lz4.block_have;
        size_t taken = wanted < buffers.in_left ? wanted : buffers.in_left;
        memcpy(lz4.block + lz4.block_have, buffers.in, taken);
        lz4.block_have += taken;
        advance(buffers, taken, 0);
        if (lz4.block_have < lz4.block_size) return DECODE_OK;
        int size = LZ4_decompress_safe(reinterpret_cast<const char*>(lz4.block),
                                       reinterpret_cast<char*>(lz4.decoded), int(lz4.block_size),
                                       int(LEGACY_BLOCK));
        if (size < 0) return DECODE_DAMAGED;
        lz4.out_next = 0;
        lz4.out_end = size_t(size);
        lz4.step = LZ4_LEGACY_OUT;
        break;
      }
      case LZ4_LEGACY_OUT: {
        size_t left = lz4.out_end - lz4.out_next;
        size_t given = left < buffers.out_left ? left : buffers.out_left;
        memcpy(buffers.out, lz4.decoded + lz4.out_next, given);
        lz4.out_next += given;
        advance(buffers, 0, given);
        if (lz4.out_next < lz4.out_end) return DECODE_OK;
        lz4.step = LZ4_LEGACY_SIZE;
        break;
      }
      case LZ4_ZEROS: {
        while (buffers.in_left > 0 && buffers.in[0] == 0) advance(buffers, 1, 0);
        if (buffers.in_left == 0) return buffers.input_ended ? DECODE_END : DECODE_OK;
        lz4.step = LZ4_MAGIC;
        break;
      }
    }
  }
}
#endif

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
#ifdef ZIBEX_HAVE_LZMA
#define LZMA_ALONE_CALLS lzma_alone_open, xz_run, lzma_alone_restart, xz_close
#else
#define LZMA_ALONE_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#ifdef ZIBEX_HAVE_LZ4
#define LZ4_CALLS lz4_open, lz4_run, lz4_restart, lz4_close
#else
#define LZ4_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#ifdef ZIBEX_HAVE_LZIP
#define LZIP_CALLS lzip_open, lzip_run, lzip_restart, lzip_close
#else
#define LZIP_CALLS nullptr, nullptr, nullptr, nullptr
#endif
#define NOT_BUILT_IN nullptr, nullptr, nullptr, nullptr

// lzma-alone, which has no magic, comes last.
const Decoder DECODERS[] = {
    {"gzip", gzip_starts, GZIP_CALLS},
    {"bzip2", bzip2_starts, BZIP2_CALLS},
    {"xz", xz_starts, XZ_CALLS},
    {"zstd", zstd_starts, ZSTD_CALLS},
    {"compress", compress_starts, lzw_open, lzw_run, lzw_restart, lzw_close},
    {"lzip", lzip_starts, LZIP_CALLS},
    {"lz4", lz4_starts, LZ4_CALLS},
    {"lzop", lzop_starts, NOT_BUILT_IN},
    {"lrzip", lrzip_starts, NOT_BUILT_IN},
    {"lzma", lzma_alone_starts, LZMA_ALONE_CALLS},
};

}  // namespace

uint64_t skippable_frame_size(const unsigned char* bytes, size_t length) {
  if (length < 8 || !skippable(bytes, length)) return 0;
  return 8 + uint64_t(little_endian32(bytes + 4));
}

const Decoder* find_decoder(const unsigned char* bytes, size_t length) {
  if (skippable(bytes, length)) return nullptr;  // what follows it decides
  for (const Decoder& decoder : DECODERS)
    if (decoder.starts(bytes, length)) return &decoder;
  return nullptr;
}

}  // namespace platform
