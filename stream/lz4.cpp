// lz4: frames by liblz4's frame decoder, and the legacy format (lz4 -l).
#include <cstring>
#include <new>

#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_LZ4
#include <lz4.h>
#include <lz4frame.h>
#endif

namespace stream {
namespace {

const char LZ4_FRAME[] = "\x04\x22\x4d\x18";
const char LZ4_LEGACY[] = "\x02\x21\x4c\x18";
bool lz4_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, LZ4_FRAME, 4) || starts_with(b, n, LZ4_LEGACY, 4) || skippable(b, n);
}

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

}  // namespace

#ifdef ZIBEX_HAVE_LZ4
const Decoder LZ4 = {"lz4", lz4_starts, lz4_open, lz4_run, lz4_restart, lz4_close};
#else
const Decoder LZ4 = {"lz4", lz4_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
