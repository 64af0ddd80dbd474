// zstd, by libzstd, which also passes over skippable frames between frames.
#include <cstring>
#include <new>

#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace stream {
namespace {

// Takes the zstd frame magic, or a start that skippable() accepts, since libzstd passes over such
// frames.
bool zstd_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "\x28\xb5\x2f\xfd", 4) || skippable(b, n);
}

#ifdef ZIBEX_HAVE_ZSTD
void* zstd_open() {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (stream == nullptr) return nullptr;
  // window_log ends as the largest n with 2^n within DECODER_MEMORY_LIMIT: a limit of 2^30 bytes
  // stops the loop at 30.
  int window_log = 0;
  while ((uint64_t(2) << window_log) <= DECODER_MEMORY_LIMIT) window_log++;
  ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, window_log);
  return stream;
}
int zstd_run(void* state, DecodeBuffers& buffers) {
  ZSTD_inBuffer in = {buffers.in, buffers.in_left, 0};
  ZSTD_outBuffer out = {buffers.out, buffers.out_left, 0};
  size_t result = ZSTD_decompressStream(static_cast<ZSTD_DStream*>(state), &out, &in);
  // Both positions began at 0, so they count what this call consumed and produced.
  advance(buffers, in.pos, out.pos);
  // A result of 0 means a frame is fully decoded and flushed; any other value only hints at more
  // input.
  if (!ZSTD_isError(result)) return result == 0 ? DECODE_END : DECODE_OK;
  ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
  // A window over the cap zstd_open set counts as too much memory, like a failed allocation; other
  // errors as damage.
  return code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation
             ? DECODE_TOO_MUCH_MEMORY
             : DECODE_DAMAGED;
}
// The next frame needs nothing reset.
bool zstd_restart(void*) { return true; }
void zstd_close(void* state) { ZSTD_freeDStream(static_cast<ZSTD_DStream*>(state)); }
#endif

}  // namespace

#ifdef ZIBEX_HAVE_ZSTD
const Decoder ZSTD = {"zstd", zstd_starts, zstd_open, zstd_run, zstd_restart, zstd_close};
#else
// Without libzstd the format is still recognized, but nothing can open or run it.
const Decoder ZSTD = {"zstd", zstd_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
