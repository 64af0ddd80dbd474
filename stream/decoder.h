// The compressions an archive may come in: one file each (gzip.cpp, bzip2.cpp, ...) holds
// its magic test and its adapter over its library, as one row of the table detect.cpp
// searches by the archive's first bytes. Adding a compression is a file and a row. A build
// without a library still recognises its compression (a row without calls), so that the
// user is told what it is rather than that the archive is damaged. Inside stream/ only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stream {

const int DECODE_OK = 0;       // went on as far as the buffers allowed
const int DECODE_END = 1;      // a stream (member, frame) ended; more may follow
const int DECODE_DAMAGED = 2;  // a check or the structure failed
const int DECODE_TOO_MUCH_MEMORY = 3;
const int DECODE_CUT = 4;  // the input ended inside a stream
// As DECODE_DAMAGED, and the chunk's bytes so far are left out too: libbz2 counts the bytes
// of a call that finds a block corrupt, or not, as its output space happens to end, so
// bzip2's bytes before damage end on a chunk's start, wherever its calls ended.
const int DECODE_DAMAGED_CHUNK = 5;

// The decoded bytes come in chunks of this size, counted from the archive's first.
const size_t DECODED_SIZE = 256 * 1024;

// Compressors' window sizes admitted: zstd --long=31 takes 2 GiB; no xz setting needs more.
// (The fuzz targets, whose memory is capped, set a lower limit.)
#ifdef ZIBEX_DECODER_MEMORY_LIMIT
const uint64_t DECODER_MEMORY_LIMIT = ZIBEX_DECODER_MEMORY_LIMIT;
#else
const uint64_t DECODER_MEMORY_LIMIT = (uint64_t(2) << 30) + (uint64_t(64) << 20);
#endif

struct DecodeBuffers {
  const unsigned char* in;
  size_t in_left;
  unsigned char* out;
  size_t out_left;
  bool input_ended;  // nothing follows what is in
};

struct Decoder {
  const char* name;
  // Whether bytes (length of them) start a stream of this compression.
  bool (*starts)(const unsigned char* bytes, size_t length);
  // The decoder's state, or null when it cannot be made. Null functions: a compression
  // recognised but not built in.
  void* (*open)();
  int (*run)(void* state, DecodeBuffers& buffers);
  // Readies the state for a stream that follows the one that ended.
  bool (*restart)(void* state);
  void (*close)(void* state);
};

// The rows, one a compression file.
extern const Decoder GZIP, BZIP2, XZ, LZMA_ALONE, ZSTD, LZ4, LZIP, COMPRESS;

// What the adapters share (detect.cpp).
bool starts_with(const unsigned char* bytes, size_t length, const char* magic, size_t size);
uint32_t little_endian32(const unsigned char* bytes);
// zstd and lz4 share the skippable frame (magic 0x184D2A50 to 0x184D2A5F, then its
// length): between frames each library passes over it; at the start the stream looks
// past it (skippable_frame_size) to tell which one follows.
bool skippable(const unsigned char* bytes, size_t length);
// Moves the buffers on by what a library call took and gave.
void advance(DecodeBuffers& buffers, size_t taken, size_t given);
// Library counts are 32-bit in places; larger buffers go in parts.
uint32_t part(size_t size);

// The compression bytes start with, or null: read as a plain archive. Bytes that start
// with a skippable frame get null: the caller looks past it first.
const Decoder* find_decoder(const unsigned char* bytes, size_t length);
// The size of the skippable frame (zstd's and lz4's) bytes start with, header included,
// or 0 when they start with none (or fewer than its 8 header bytes are there).
uint64_t skippable_frame_size(const unsigned char* bytes, size_t length);

}  // namespace stream
