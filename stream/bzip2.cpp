// bzip2, by libbz2: in order on one core, a block a worker where there are more
// (bzip2_blocks.cpp).
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "platform/system_calls.h"
#include "stream/archive_stream.h"
#include "stream/bzip2_blocks.h"
#include "stream/decoder.h"

#ifdef ZIBEX_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace stream {
namespace {

int wanted_workers = -1;
std::atomic<uint64_t> bytes_decoded(0);

int bzip2_workers() {
  if (wanted_workers >= 0) return wanted_workers;
  int cores = platform::system_cores();
  if (cores == 0) cores = int(std::thread::hardware_concurrency());  // 0 when unknown too
  // The workers decode; the thread that hands their blocks over mostly waits.
  return cores <= 1 ? 0 : cores;
}

bool bzip2_starts(const unsigned char* b, size_t n) {
  return starts_with(b, n, "BZh", 3) && n > 3 && b[3] >= '1' && b[3] <= '9';
}

#ifdef ZIBEX_HAVE_BZIP2
struct Bzip2 {
  bz_stream stream;     // in order
  Bzip2Blocks* blocks;  // or a block a worker
  bool damaged;         // found past the bytes of a chunk kept: the next call says so
};

void* bzip2_open() {
  Bzip2* state = new (std::nothrow) Bzip2();
  if (state == nullptr) return nullptr;
  int workers = bzip2_workers();
  state->blocks = workers > 0 ? bzip2_blocks_open(workers) : nullptr;
  if (state->blocks != nullptr || BZ2_bzDecompressInit(&state->stream, 0, 0) == BZ_OK) return state;
  delete state;
  return nullptr;
}
int bzip2_in_order(bz_stream* stream, DecodeBuffers& buffers) {
  uint32_t in = part(buffers.in_left), out = part(buffers.out_left);
  stream->next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(buffers.in));
  stream->avail_in = in;
  stream->next_out = reinterpret_cast<char*>(buffers.out);
  stream->avail_out = out;
  int result = BZ2_bzDecompress(stream);
  advance(buffers, in - stream->avail_in, out - stream->avail_out);
  count_bzip2_bytes(in - stream->avail_in);
  if (result == BZ_STREAM_END) return DECODE_END;
  if (result == BZ_OK) return DECODE_OK;
  return result == BZ_MEM_ERROR ? DECODE_TOO_MUCH_MEMORY : DECODE_DAMAGED;
}
int bzip2_run(void* state, DecodeBuffers& buffers) {
  Bzip2* bzip2 = static_cast<Bzip2*>(state);
  if (bzip2->damaged) return DECODE_DAMAGED;
  int result = bzip2->blocks != nullptr ? bzip2_blocks_run(bzip2->blocks, buffers)
                                        : bzip2_in_order(&bzip2->stream, buffers);
  if (result != DECODE_DAMAGED) return result;
  // Where damage stops the bytes, one rule for both decoders, however libbz2's calls fell:
  // at the start of the chunk it is found in. libbz2 counts a corrupt call's bytes or not
  // as its output space happens to end, so the chunk's bytes go. But a failing call that
  // filled the chunk wrote a block's last byte in its last place and found the damage past
  // it (the block's CRC, or what follows when it was in hand, as it is in the blocks'
  // way): that chunk is whole, and kept, as when what follows came in a later call.
  if (buffers.out_left > 0) return DECODE_DAMAGED_CHUNK;
  bzip2->damaged = true;
  return DECODE_OK;
}
// A bzip2 stream's state cannot be reset: each stream (pbzip2, lbzip2 write many) gets
// its own.
bool bzip2_restart(void* state) {
  Bzip2* bzip2 = static_cast<Bzip2*>(state);
  bzip2->damaged = false;
  if (bzip2->blocks != nullptr) {
    bzip2_blocks_restart(bzip2->blocks);
    return true;
  }
  bz_stream* stream = &bzip2->stream;
  BZ2_bzDecompressEnd(stream);
  *stream = bz_stream();
  return BZ2_bzDecompressInit(stream, 0, 0) == BZ_OK;
}
void bzip2_close(void* state) {
  Bzip2* bzip2 = static_cast<Bzip2*>(state);
  if (bzip2->blocks != nullptr)
    bzip2_blocks_close(bzip2->blocks);
  else
    BZ2_bzDecompressEnd(&bzip2->stream);
  delete bzip2;
}
#endif

}  // namespace

void set_bzip2_workers(int count) { wanted_workers = count < 0 ? -1 : count; }
uint64_t bzip2_bytes_decoded() { return bytes_decoded.load(); }
void count_bzip2_bytes(uint64_t taken) { bytes_decoded += taken; }

#ifdef ZIBEX_HAVE_BZIP2
const Decoder BZIP2 = {"bzip2", bzip2_starts, bzip2_open, bzip2_run, bzip2_restart, bzip2_close};
#else
const Decoder BZIP2 = {"bzip2", bzip2_starts, nullptr, nullptr, nullptr, nullptr};
#endif
}  // namespace stream
