// bzip2, by libbz2.
#include <cstring>
#include <new>

#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace stream {
namespace {

bool bzip2_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "BZh", 3) && n > 3 && b[3] >= '1' && b[3] <= '9';
}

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

}  // namespace

#ifdef ZIBEX_HAVE_BZIP2
const Decoder BZIP2 = {"bzip2", bzip2_starts, bzip2_open, bzip2_run, bzip2_restart, bzip2_close};
#else
const Decoder BZIP2 = {"bzip2", bzip2_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
