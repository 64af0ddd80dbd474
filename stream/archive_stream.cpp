// The archive stream, shared by every build: how the archive's bytes reach the reader.
// A plain archive is read through a buffer, so the reader's 512-byte reads and its moves
// over entry data cost no system call until the buffer runs dry; a move past the buffer
// is a seek in a file. No memory map: a header read from one is a cache miss the kernel's
// copy into a buffer that stays in cache does not have, and a file cut while mapped kills
// the process. A compressed archive is decoded on a thread of its own, a few chunks ahead
// of the reader. Which one an archive is, its first bytes tell, never its name.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stream/archive_stream.h"

#include "platform/system_calls.h"
#include "stream/decoder.h"

namespace stream {
namespace {

using platform::HFILE_ERROR;

const size_t READ_SIZE = 128 * 1024;
const size_t PIECE_SIZE = 64 * 1024;  // the compressed bytes a decoder call is given at most
const int RING_SIZE = 4;              // decoded chunks in flight: the reader's, and three ahead
const int STREAM_COUNT = 2;
const int64_t KERNEL_COPY_MIN = 64 * 1024;
const int TAR_BLOCK = 512;
const std::chrono::milliseconds INTERRUPT_CHECK(50);

// What decoding hands over: chunks in a ring, the reader's first. They are decoded on a
// thread of its own, or, where none could be started, on the reader's as it asks.
struct Ring {
  std::mutex lock;
  std::condition_variable changed;
  int first;      // the chunk the reader is on, or will be
  int count;      // chunks filled and not yet given back, the reader's included
  bool finished;  // no chunk follows those filled
  bool closing;   // the reader is done: stop decoding
  int failure;    // why the decoded bytes ended, with finished
  bool threaded;
  std::thread thread;
  FileHandle handle;
  const Decoder* decoder;
  void* state;  // the decoder's
  int result;   // of its last call: DECODE_OK while more may follow
  // The compressed bytes: input[next, end) are not yet decoded; read_total were read.
  size_t next;
  size_t end;
  uint64_t read_total;
  bool ended;        // nothing follows input[end]
  bool read_failed;  // and that is because a read failed
  size_t sizes[RING_SIZE];
  unsigned char chunks[RING_SIZE][DECODED_SIZE];
  unsigned char input[READ_SIZE];
};

struct Stream {
  FileHandle handle;    // -1 when free
  int64_t size;         // of a plain archive in a regular file, as last seen; else -1
  int64_t position;     // of the next byte the reader gets
  int64_t read_offset;  // a plain archive's: where the next system_read starts
  const unsigned char* data;
  size_t next;
  size_t end;
  const Decoder* decoder;  // null for a plain archive
  Ring* ring;              // while decoding
  bool holding;            // the reader is on a chunk of the ring
  int failure;
  unsigned char buffer[READ_SIZE];  // a plain archive's bytes
};

Stream streams[STREAM_COUNT];
bool streams_ready = false;

Stream* stream_of(FileHandle handle) {
  if (!streams_ready) {
    for (Stream& stream : streams) stream.handle = HFILE_ERROR;
    streams_ready = true;
  }
  for (Stream& stream : streams)
    if (stream.handle == handle) return &stream;
  return nullptr;
}

// --- Decoding ------------------------------------------------------------------------

// Reads more input behind what is left (less than a piece): up to the next multiple of
// PIECE_SIZE from where decoding began, however the reads split it. False when none came.
bool read_input(Ring& ring) {
  if (ring.ended) return false;
  memmove(ring.input, ring.input + ring.next, ring.end - ring.next);
  ring.end -= ring.next;
  ring.next = 0;
  size_t before = ring.end;
  uint64_t boundary = (ring.read_total / PIECE_SIZE + 1) * PIECE_SIZE;
  while (ring.read_total < boundary) {
    int64_t n = platform::system_read(ring.handle, ring.input + ring.end,
                                      size_t(boundary - ring.read_total));
    if (n <= 0) {
      ring.ended = true;
      ring.read_failed = n < 0;
      break;
    }
    ring.end += size_t(n);
    ring.read_total += uint64_t(n);
  }
  return ring.end > before;
}

// After a stream ended: another of the same compression follows (pigz, pbzip2 and xz -T
// write many), zero bytes pad to the end, or it is damaged.
int after_stream_end(Ring& ring) {
  for (;;) {
    while (ring.next < ring.end && ring.input[ring.next] == 0) ring.next++;
    const size_t magic = 6;
    if (ring.end - ring.next < magic && read_input(ring)) continue;
    if (ring.next == ring.end) return DECODE_END;
    if (!ring.decoder->starts(ring.input + ring.next, ring.end - ring.next)) return DECODE_DAMAGED;
    return ring.decoder->restart(ring.state) ? DECODE_OK : DECODE_TOO_MUCH_MEMORY;
  }
}

// Fills out with up to its capacity of decoded bytes; DECODE_OK while more may follow.
int decode_into(Ring& ring, unsigned char* out, size_t& filled) {
  DecodeBuffers buffers = {nullptr, 0, out, DECODED_SIZE, false};
  while (buffers.out_left > 0) {
    // Each call is given the input up to the next multiple of PIECE_SIZE, all of it unless
    // the input ends first, whatever the reads returned: so the decoder makes the same
    // calls, and finds damage at the same place, however a pipe delivers the bytes.
    uint64_t at = ring.read_total - (ring.end - ring.next);
    uint64_t piece_end = (at / PIECE_SIZE + 1) * PIECE_SIZE;
    if (ring.read_total < piece_end) read_input(ring);
    buffers.in = ring.input + ring.next;
    buffers.in_left = ring.end - ring.next;
    if (buffers.in_left > piece_end - at) buffers.in_left = size_t(piece_end - at);
    buffers.input_ended = ring.ended && buffers.in_left == ring.end - ring.next;
    size_t in_before = buffers.in_left, out_before = buffers.out_left;
    int result = ring.decoder->run(ring.state, buffers);
    // What a call that fails gives out may not be what the data held (ISA-L counts bytes
    // it never wrote there): it is left out, so the output is the same from run to run.
    if (result == DECODE_DAMAGED || result == DECODE_TOO_MUCH_MEMORY) buffers.out_left = out_before;
    if (result == DECODE_DAMAGED_CHUNK) {
      buffers.out_left = DECODED_SIZE;
      result = DECODE_DAMAGED;
    }
    ring.next += in_before - buffers.in_left;
    if (result == DECODE_END) result = after_stream_end(ring);
    bool stuck = in_before == buffers.in_left && out_before == buffers.out_left;
    // Input that ends inside a stream: the archive was cut, which the reader reports.
    if (result == DECODE_OK && stuck && ring.ended) result = DECODE_CUT;
    if (result != DECODE_OK) {
      filled = DECODED_SIZE - buffers.out_left;
      return result;
    }
  }
  filled = DECODED_SIZE;
  return DECODE_OK;
}

// Why the decoded bytes ended, once they have.
int failure_of(const Ring& ring) {
  switch (ring.result) {
    case DECODE_DAMAGED:
      return ARCHIVE_DAMAGED;
    case DECODE_TOO_MUCH_MEMORY:
      return ARCHIVE_TOO_MUCH_MEMORY;
  }
  // An end that a failing read made is no end of the archive.
  if (ring.read_failed) return ARCHIVE_UNREADABLE;
  return ring.result == DECODE_CUT ? ARCHIVE_CUT : ARCHIVE_WHOLE;
}

// The decoding thread: chunks a few ahead of the reader, until the bytes end or it is done.
void decode_archive(Ring& ring) {
  while (ring.result == DECODE_OK) {
    int slot = 0;
    {
      std::unique_lock<std::mutex> hold(ring.lock);
      ring.changed.wait(hold, [&] { return ring.count < RING_SIZE || ring.closing; });
      if (ring.closing) break;
      slot = (ring.first + ring.count) % RING_SIZE;
    }
    size_t filled = 0;
    int result = decode_into(ring, ring.chunks[slot], filled);
    std::lock_guard<std::mutex> hold(ring.lock);
    ring.result = result;
    ring.sizes[slot] = filled;
    if (filled > 0) ring.count++;
    ring.changed.notify_all();
  }
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.failure = failure_of(ring);
  ring.finished = true;
  ring.changed.notify_all();
}

// --- The reader's side ---------------------------------------------------------------

// Without a thread, the next chunk is decoded here, into the first slot; false when none
// comes.
bool decode_here(Stream& stream) {
  Ring& ring = *stream.ring;
  if (ring.result == DECODE_OK) {
    size_t filled = 0;
    ring.result = decode_into(ring, ring.chunks[0], filled);
    if (filled > 0) {
      stream.data = ring.chunks[0];
      stream.end = filled;
      stream.next = 0;
      return true;
    }
  }
  stream.failure = failure_of(ring);
  return false;
}

// Gives back the chunk the reader was on and waits for the next; false when none comes.
bool next_chunk(Stream& stream) {
  Ring& ring = *stream.ring;
  if (!ring.threaded) return decode_here(stream);
  std::unique_lock<std::mutex> hold(ring.lock);
  if (stream.holding) {
    ring.first = (ring.first + 1) % RING_SIZE;
    ring.count--;
    stream.holding = false;
    ring.changed.notify_all();
  }
  // In steps, so that an interrupt kept while the decoder waits for a silent writer still
  // ends the run within moments.
  while (!ring.changed.wait_for(hold, INTERRUPT_CHECK,
                                [&] { return ring.count > 0 || ring.finished; })) {
    hold.unlock();
    platform::act_on_kept_interrupt();
    hold.lock();
  }
  if (ring.count == 0) {
    stream.failure = ring.failure;
    return false;
  }
  stream.holding = true;
  stream.data = ring.chunks[ring.first];
  stream.end = ring.sizes[ring.first];
  stream.next = 0;
  return true;
}

// The size of a plain archive's file as it is now, which another program may be changing;
// the size it had when that cannot be told.
int64_t file_size_now(Stream& stream) {
  int64_t size = platform::system_file_size(stream.handle);
  if (size >= 0) stream.size = size;
  return stream.size;
}

// Refills the buffer; false at the end of the archive's bytes or on a read error.
bool refill(Stream& stream) {
  if (stream.failure != ARCHIVE_WHOLE) return false;  // nothing to decode it with
  if (stream.ring != nullptr) return next_chunk(stream);
  int64_t n = platform::system_read(stream.handle, stream.buffer, READ_SIZE);
  stream.data = stream.buffer;
  stream.next = 0;
  stream.end = n > 0 ? size_t(n) : 0;
  if (n > 0) stream.read_offset += n;
  if (n < 0) stream.failure = ARCHIVE_UNREADABLE;  // not the archive's end
  // Nothing where a seek went: the file was cut since (another program truncated it), and
  // the data passed over is lost, as in an archive cut inside it.
  if (n == 0 && stream.size >= 0 && stream.read_offset > file_size_now(stream))
    stream.failure = ARCHIVE_CUT;
  return n > 0;
}

// Moves over count bytes past the buffer: a seek in a file, reads in a pipe or in
// decoded bytes. Returns 0, -1 on failure, or SEEK_PAST_END.
int64_t move_past(Stream& stream, int64_t count) {
  if (stream.size >= 0) {
    if (!platform::system_skip(stream.handle, count)) return HFILE_ERROR;
    stream.read_offset += count;
    return 0;
  }
  while (count > 0 && refill(stream)) {
    size_t taken = count < int64_t(stream.end) ? size_t(count) : stream.end;
    stream.next = taken;
    count -= taken;
  }
  return count > 0 ? SEEK_PAST_END : 0;
}

// The first block, to tell a plain archive from a compressed one: as many bytes as come,
// up to size bytes, also from a pipe that gives them a few at a time. ended: no more
// come, read_failed: because a read failed.
size_t read_first_block(FileHandle handle, unsigned char* block, bool& ended, bool& read_failed,
                        size_t size = TAR_BLOCK) {
  size_t count = 0;
  ended = read_failed = false;
  while (count < size) {
    int64_t n = platform::system_read(handle, block + count, size - count);
    if (n <= 0) {
      ended = true;
      read_failed = n < 0;
      break;
    }
    count += size_t(n);
  }
  return count;
}

bool start_decoding(Stream& stream, size_t first_bytes, bool ended, bool read_failed) {
  Ring* ring = new (std::nothrow) Ring;
  if (ring == nullptr) return false;
  ring->first = ring->count = 0;
  ring->finished = ring->closing = false;
  ring->failure = ARCHIVE_WHOLE;
  ring->handle = stream.handle;
  ring->decoder = stream.decoder;
  ring->state = ring->decoder->open();
  ring->result = ring->state == nullptr ? DECODE_TOO_MUCH_MEMORY : DECODE_OK;
  memcpy(ring->input, stream.buffer, first_bytes);
  ring->next = 0;
  ring->end = first_bytes;
  ring->read_total = first_bytes;
  ring->ended = ended;
  ring->read_failed = read_failed;
  try {
    ring->thread = std::thread(decode_archive, std::ref(*ring));
    ring->threaded = true;
  } catch (const std::exception&) {
    // No thread to be had (a limit on processes or on memory for its stack): decoded on
    // the reader's thread, a chunk when it needs one, as fast but for the overlap.
    ring->threaded = false;
  }
  stream.ring = ring;
  return true;
}

void stop_decoding(Stream& stream) {
  Ring* ring = stream.ring;
  if (ring->threaded) {
    {
      std::lock_guard<std::mutex> hold(ring->lock);
      ring->closing = true;
      ring->changed.notify_all();
    }
    ring->thread.join();
  }
  if (ring->state != nullptr) ring->decoder->close(ring->state);
  delete ring;
  stream.ring = nullptr;
}

// Skippable frames (zstd's and lz4's) before the first frame: passes over them by their
// lengths and leaves in the buffer what follows, as many bytes as come up to a block.
// What follows decides the compression; when nothing does, or what follows is not
// compressed data, the first block is put back, so the file is read as what it is then:
// no archive.
size_t past_skippable_frames(Stream& stream, size_t first_bytes, bool& ended, bool& read_failed) {
  unsigned char first_block[TAR_BLOCK];
  memcpy(first_block, stream.buffer, first_bytes);
  size_t have = first_bytes;
  for (uint64_t size; (size = skippable_frame_size(stream.buffer, have)) > 0;) {
    while (size > 0) {
      size_t dropped = size < have ? size_t(size) : have;
      memmove(stream.buffer, stream.buffer + dropped, have - dropped);
      have -= dropped;
      size -= dropped;
      if (size == 0) break;
      int64_t n = platform::system_read(stream.handle, stream.buffer, READ_SIZE);
      if (n <= 0) {
        ended = true;
        read_failed = n < 0;
        break;
      }
      have = size_t(n);
    }
    if (size > 0) break;  // the input ended inside it
    if (have < size_t(TAR_BLOCK))
      have += read_first_block(stream.handle, stream.buffer + have, ended, read_failed,
                               TAR_BLOCK - have);
  }
  const Decoder* decoder = find_decoder(stream.buffer, have);
  if (decoder != nullptr &&
      (strcmp(decoder->name, "zstd") == 0 || strcmp(decoder->name, "lz4") == 0))
    return have;
  memcpy(stream.buffer, first_block, first_bytes);
  return first_bytes;
}

// Sets the stream up for the bytes the first block holds.
int begin(Stream& stream, size_t first_bytes, bool& ended, bool& read_failed) {
  stream.decoder = nullptr;
  if (first_bytes < size_t(TAR_BLOCK) || !header_checksum_holds(stream.buffer)) {
    if (skippable_frame_size(stream.buffer, first_bytes) > 0)
      first_bytes = past_skippable_frames(stream, first_bytes, ended, read_failed);
    stream.decoder = find_decoder(stream.buffer, first_bytes);
  }
  if (stream.decoder == nullptr) {
    stream.data = stream.buffer;
    stream.end = first_bytes;
    stream.read_offset = int64_t(first_bytes);
    return read_failed ? ARCHIVE_UNREADABLE : ARCHIVE_WHOLE;
  }
  stream.size = -1;  // of the compressed bytes: no guide to where the archive ends
  if (stream.decoder->open == nullptr) return ARCHIVE_UNSUPPORTED;
  return start_decoding(stream, first_bytes, ended, read_failed) ? ARCHIVE_WHOLE
                                                                 : ARCHIVE_TOO_MUCH_MEMORY;
}

bool is_octal_digit(unsigned char c) { return c >= '0' && c <= '7'; }

// The sums of a block's bytes read unsigned and read signed. Every header is summed, which
// byte by byte was half of a listing's instructions.
void sum_block(const unsigned char* bytes, uint32_t& unsigned_sum, int32_t& signed_sum) {
#if defined(__SSE2__)
  // psadbw against zero adds 16 bytes at once; with their top bit flipped, each byte
  // counts as its signed value plus 128.
  const __m128i zero = _mm_setzero_si128(), top_bit = _mm_set1_epi8(char(0x80));
  __m128i plain = zero, flipped = zero;
  for (int i = 0; i < TAR_BLOCK; i += 16) {
    __m128i part = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    plain = _mm_add_epi64(plain, _mm_sad_epu8(part, zero));
    flipped = _mm_add_epi64(flipped, _mm_sad_epu8(_mm_xor_si128(part, top_bit), zero));
  }
  plain = _mm_add_epi64(plain, _mm_srli_si128(plain, 8));
  flipped = _mm_add_epi64(flipped, _mm_srli_si128(flipped, 8));
  unsigned_sum = uint32_t(_mm_cvtsi128_si32(plain));
  signed_sum = _mm_cvtsi128_si32(flipped) - 128 * TAR_BLOCK;
#else
  unsigned_sum = 0;
  signed_sum = 0;
  for (int i = 0; i < TAR_BLOCK; i++) {
    unsigned_sum += bytes[i];
    signed_sum += static_cast<signed char>(bytes[i]);
  }
#endif
}

}  // namespace

int header_checksum_holds(const void* block) {
  // Old tools summed signed bytes: each byte from 0x80 on then counts 256 less.
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  const int field = 148, field_size = 8;
  uint32_t unsigned_sum = 0;
  int32_t signed_sum = 0;
  sum_block(bytes, unsigned_sum, signed_sum);
  // The checksum field itself counts as eight spaces.
  for (int i = field; i < field + field_size; i++) {
    unsigned_sum += uint32_t(' ' - bytes[i]);
    signed_sum += ' ' - int32_t(static_cast<signed char>(bytes[i]));
  }
  // Octal digits after leading white space; no block sums to 0 unsigned, so a field with
  // no digits is never a checksum.
  int i = field;
  while (i < field + field_size && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r'))) i++;
  int64_t recorded = 0;
  for (; i < field + field_size && is_octal_digit(bytes[i]); i++)
    recorded = recorded * 8 + (bytes[i] - '0');
  return recorded > 0 && (recorded == int64_t(unsigned_sum) || recorded == int64_t(signed_sum));
}

FileHandle OpenFile(const char* name, OFSTRUCT* ofs, unsigned style) {
  if (style != OF_READ) return HFILE_ERROR;
  size_t kept = strnlen(name, sizeof ofs->szPathName - 1);
  memcpy(ofs->szPathName, name, kept);
  ofs->szPathName[kept] = '\0';
  Stream* stream = stream_of(HFILE_ERROR);
  if (stream == nullptr) return HFILE_ERROR;
  int64_t size;
  // "-" is standard input; a file of that name is still "./-".
  FileHandle handle = platform::system_open_archive(strcmp(name, "-") == 0 ? nullptr : name, size);
  if (handle == HFILE_ERROR) return HFILE_ERROR;
  stream->handle = handle;
  stream->size = size;
  stream->position = 0;
  stream->next = stream->end = 0;
  stream->ring = nullptr;
  stream->holding = false;
  bool ended, read_failed;
  size_t first_bytes = read_first_block(handle, stream->buffer, ended, read_failed);
  stream->failure = begin(*stream, first_bytes, ended, read_failed);
  return handle;
}

int archive_failure(FileHandle archive) {
  Stream* stream = archive < 0 ? nullptr : stream_of(archive);
  return stream == nullptr ? ARCHIVE_WHOLE : stream->failure;
}

int finish_archive(FileHandle archive, int64_t limit) {
  Stream* stream = archive < 0 ? nullptr : stream_of(archive);
  if (stream == nullptr) return ARCHIVE_WHOLE;
  for (; stream->ring != nullptr && limit > 0 && refill(*stream); stream->next = stream->end)
    limit -= int64_t(stream->end);
  return stream->failure;
}

const char* archive_compression(FileHandle archive) {
  Stream* stream = archive < 0 ? nullptr : stream_of(archive);
  return stream == nullptr || stream->decoder == nullptr ? "none" : stream->decoder->name;
}

int32_t _lread(FileHandle handle, void* buffer, uint32_t count) {
  Stream* stream = handle < 0 ? nullptr : stream_of(handle);
  if (stream == nullptr) return HFILE_ERROR;
  uint32_t copied = 0;
  while (copied < count) {
    if (stream->next == stream->end && !refill(*stream)) break;
    size_t taken = count - copied;
    if (taken > stream->end - stream->next) taken = stream->end - stream->next;
    memcpy(static_cast<char*>(buffer) + copied, stream->data + stream->next, taken);
    stream->next += taken;
    copied += uint32_t(taken);
  }
  stream->position += copied;
  return int32_t(copied);
}

int64_t _llseek(FileHandle handle, int64_t offset, int origin) {
  Stream* stream = handle < 0 ? nullptr : stream_of(handle);
  if (stream == nullptr || origin != FILE_CURRENT || offset < 0) return HFILE_ERROR;
  if (offset > INT64_MAX - stream->position) return SEEK_PAST_END;
  size_t buffered = stream->end - stream->next;
  if (offset <= int64_t(buffered)) {
    stream->next += size_t(offset);
  } else {
    stream->next = stream->end;
    int64_t moved = move_past(*stream, offset - int64_t(buffered));
    if (moved != 0) return moved;
  }
  stream->position += offset;
  // The file may have grown since it was opened (it is still being written): its end is
  // where it ends now.
  if (stream->size >= 0 && stream->position > stream->size &&
      stream->position > file_size_now(*stream))
    return SEEK_PAST_END;
  return stream->position;
}

FileHandle _lclose(FileHandle handle) {
  if (Stream* stream = handle < 0 ? nullptr : stream_of(handle)) {
    if (stream->ring != nullptr) stop_decoding(*stream);
    stream->handle = HFILE_ERROR;
  }
  return platform::system_close(handle);
}

int copy_file_data(FileHandle archive, FileHandle file, int64_t count) {
  Stream* stream = archive < 0 ? nullptr : stream_of(archive);
  if (stream == nullptr) return platform::COPY_SHORT_READ;
  while (count > 0) {
    if (stream->next == stream->end) {
      // Large entries of a plain archive in a file go inside the kernel where it can: the
      // buffer is used up, so the file's position is the reader's.
      if (stream->size >= 0 && count >= KERNEL_COPY_MIN) {
        int64_t left = count;
        int result = platform::system_copy_in_kernel(archive, file, left);
        stream->read_offset += count - left;
        stream->position += count - left;
        count = left;
        if (result != -1) return result;
      }
      if (!refill(*stream)) return platform::COPY_SHORT_READ;
    }
    // What the buffer holds goes out from it directly, in one write.
    size_t buffered = stream->end - stream->next;
    uint32_t taken = uint32_t(count < int64_t(buffered) ? count : buffered);
    int32_t written = platform::_lwrite(file, stream->data + stream->next, taken);
    if (written > 0) {
      stream->next += size_t(written);
      stream->position += written;
    }
    if (written != int32_t(taken)) return platform::COPY_SHORT_WRITE;
    count -= taken;
  }
  return platform::COPY_DONE;
}

}  // namespace stream
