// bzip2 decoded a block a worker: a bzip2 stream is a series of blocks, each found by its
// 48-bit magic (at any bit) and decodable without those before it. Each block goes to
// libbz2 alone, as a stream of one block, and the blocks come back in order. Inside
// stream/ only: bzip2.cpp's row uses it where there is more than one core.
#pragma once

#include "stream/decoder.h"

namespace stream {

struct Bzip2Blocks;

// Its state with workers threads, or null when none could be started (the caller then
// decodes in order).
Bzip2Blocks* bzip2_blocks_open(int workers);
// As a Decoder's run: the decoded bytes exactly as libbz2 gives them in order, and the
// same stop, damage or cut, at the same byte.
int bzip2_blocks_run(Bzip2Blocks* blocks, DecodeBuffers& buffers);
// Readies it for the stream that follows the one that ended.
void bzip2_blocks_restart(Bzip2Blocks* blocks);
void bzip2_blocks_close(Bzip2Blocks* blocks);
// Adds to bzip2_bytes_decoded.
void count_bzip2_bytes(uint64_t taken);

}  // namespace stream
