// bzip2 on every core. The decoding thread takes the compressed bytes, finds the blocks'
// magics, and gives each stretch from one magic to the next to a worker as a stream of its
// own: a stream header, a lead block (below), the block's bits, and an end marker whose
// combined CRC is that of a stream of these two blocks. A stretch is a block only when libbz2
// decodes it whole, its CRC holds, and it ends exactly where the end marker was put. Any
// doubt (a stretch that fails: damage, a cut, a magic inside compressed data, a worker short
// of memory; no magic where a block should start) ends the blocks' way, at one point both
// decoders agree on: the rest of the stream is decoded in order from the block in doubt,
// from the very bits that follow it, with the CRC of the blocks before it carried in. So
// damage, cuts and the stream's CRC stop the bytes where decoding the whole stream in order
// stops them, at about its cost.
#include "stream/bzip2_blocks.h"

#ifdef ZIBEX_HAVE_BZIP2
#include <bzlib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace stream {

namespace {

const uint64_t BLOCK_MAGIC = 0x314159265359;
const uint64_t END_MAGIC = 0x177245385090;
const uint64_t MAGIC_MASK = (uint64_t(1) << 48) - 1;
const uint64_t HEADER_BITS = 32;  // "BZh" and the level
const uint64_t END_BITS = 80;     // the end marker's magic and the stream's CRC
// The farthest a block's end lies from its magic: 900,001 codes of at most 20 bits, and
// its tables.
const uint64_t MAX_BLOCK_BITS = uint64_t(3) << 23;
const int MAX_WORKERS = 8;
const int JOBS_PER_WORKER = 2;
const int MAX_JOBS = MAX_WORKERS * JOBS_PER_WORKER;
// Two magics are at least 45 bits apart: the marks of the bytes in hand, with room.
const int MARK_LIMIT = 4096;
// A block's decoded bytes kept for the reader. A block that gives more (long runs, which
// bzip2 codes in a few bits, up to 45 MB a block) is handed over as its worker decodes
// it, once libbz2 is found to have read no bit past the stretch: its bytes are then
// those that decoding in order gives.
const size_t JOB_OUTPUT_LIMIT = size_t(4) << 20;
const uint64_t NO_HOLD = UINT64_MAX;

const int JOB_FREE = 0, JOB_QUEUED = 1, JOB_RUNNING = 2, JOB_DONE = 3;
const int JOB_WHOLE = 0, JOB_FAILED = 1;

// A stretch from a magic to the next one tried, as a stream of its own.
struct Job {
  int state;
  int result;
  uint64_t end;  // bits from the stream's start
  uint32_t crc;  // the block's, as its header gives it
  unsigned char* in;
  size_t in_size;
  size_t in_capacity;
  unsigned char* out;
  size_t out_size;
  size_t out_capacity;
  size_t skip;           // the lead block's bytes (below) at the start of out
  size_t end_byte;       // where the end marker put after the block starts, on a byte
  size_t delivered;      // of out, the lead's bytes counted
  uint64_t next_global;  // where the byte after those delivered falls in all decoded bytes
  bool streaming;        // out is handed over as it fills, and emptied when all is
  bool cancelled;        // the stretch is not wanted any more
};

// A tiny block of a chosen length modulo 8, made by libbz2, that puts the bits after it in
// their place in a byte: in a job, it ends the block on a byte, so that what libbz2 has
// read tells whether it read into the end marker.
struct Lead {
  unsigned char bits[64];
  uint64_t bit_count;  // 0: none needed
  uint32_t crc;
  size_t size;  // of its decoded bytes
};

const int MODE_BLOCKS = 0, MODE_IN_ORDER = 1;
const int HEAD_CANDIDATE = 0, HEAD_WAIT = 1, HEAD_DOUBT = 2;

}  // namespace

struct Bzip2Blocks {
  std::mutex lock;
  std::condition_variable work;
  std::condition_variable done;     // a job ended, or a streaming one has more bytes
  std::condition_variable drained;  // a streaming job's bytes were all taken
  bool closing;
  std::thread threads[MAX_WORKERS];
  int thread_count;
  Job jobs[MAX_JOBS];
  int job_limit;
  int first_job;  // the jobs in flight, in the stream's order
  int job_count;

  // The rest is the decoding thread's. The compressed bytes of the stream from base on.
  unsigned char* bytes;
  size_t capacity;
  uint64_t base;
  uint64_t taken;
  uint64_t scanned;  // magics starting in bytes before this one are marked
  bool ended;        // no byte follows those taken
  // The first end marker found: the stream may end there, so no byte past it is taken
  // (what follows belongs to the next stream) until a block is found to run past it.
  uint64_t hold;
  uint64_t marks[MARK_LIMIT];  // bit position << 1, | 1 for an end marker
  int first_mark;
  int mark_count;
  char level;
  uint64_t start;  // the next block's magic
  uint32_t combined;
  Lead leads[8];

  uint64_t given;  // decoded bytes given, all streams'
  int mode;        // MODE_IN_ORDER: in_order is open
  bz_stream in_order;
  unsigned char prefix[128];      // a header and a block of a chosen CRC and length
  const unsigned char* first_in;  // what libbz2 is given first in order; then bytes from
  size_t first_left;              // next_byte on, and the caller's
  uint64_t next_byte;
  size_t skip;

  unsigned char filter[65536];  // by the two bytes after a magic's first byte
};

namespace {

int bit_of(const unsigned char* bytes, uint64_t bit) {
  return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}

uint64_t read_bits(const unsigned char* bytes, uint64_t bit, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; i++) value = value << 1 | uint64_t(bit_of(bytes, bit + uint64_t(i)));
  return value;
}

// Into zeroed bytes.
void put_bits(unsigned char* bytes, uint64_t bit, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; i--, bit++)
    if ((value >> i) & 1) bytes[bit / 8] |= 0x80 >> (bit % 8);
}

uint32_t rotate(uint32_t crc) { return crc << 1 | crc >> 31; }

// The one block of a stream libbz2 made at level 1: its bits, after the header, up to the
// end marker, whose 80 bits end in the last byte.
uint64_t only_block(const unsigned char* packed, unsigned packed_size) {
  uint64_t end = uint64_t(packed_size) * 8 - END_BITS;
  while (end > HEADER_BITS && read_bits(packed, end, 48) != END_MAGIC) end--;
  return end - HEADER_BITS;
}

// A lead block for each place in a byte, from the streams libbz2 makes of a few letters.
bool make_leads(Bzip2Blocks& b) {
  memset(b.leads, 0, sizeof b.leads);
  unsigned found = 1;  // a block already on a byte needs none
  for (unsigned n = 0; n < 4096 && found != 0xff; n++) {
    char text[16];
    unsigned size = 1 + n % 16;
    for (unsigned i = 0; i < size && i < sizeof text; i++)
      text[i] = char('a' + (n / 16 + i * 7) % 26);
    char packed[128];
    unsigned packed_size = sizeof packed;
    if (BZ2_bzBuffToBuffCompress(packed, &packed_size, text, size, 1, 0, 0) != BZ_OK) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(packed);
    uint64_t count = only_block(p, packed_size);
    Lead& lead = b.leads[count % 8];
    if ((found >> count % 8) & 1 || count > sizeof lead.bits * 8) continue;
    for (uint64_t i = 0; i < count; i++)
      put_bits(lead.bits, i, uint64_t(bit_of(p, HEADER_BITS + i)), 1);
    lead.bit_count = count;
    lead.crc = uint32_t(read_bits(p, HEADER_BITS + 48, 32));
    lead.size = size;
    found |= 1u << count % 8;
  }
  return found == 0xff;
}

void make_filter(Bzip2Blocks& b) {
  memset(b.filter, 0, sizeof b.filter);
  for (uint64_t magic : {BLOCK_MAGIC, END_MAGIC})
    for (int shift = 0; shift < 8; shift++) b.filter[((magic << (16 - shift)) >> 40) & 0xffff] = 1;
}

bool reserve(unsigned char*& bytes, size_t& capacity, size_t size) {
  if (size <= capacity) return true;
  size_t wanted = capacity < 65536 ? 65536 : capacity;
  while (wanted < size) wanted *= 2;
  void* grown = realloc(bytes, wanted);
  if (grown == nullptr) return false;
  bytes = static_cast<unsigned char*>(grown);
  capacity = wanted;
  return true;
}

// --- Workers -------------------------------------------------------------------------

// Waits, with the lock held, until the reader has taken every byte of a streaming job's
// output; false when the job is not wanted any more.
bool wait_drained(Bzip2Blocks& b, Job& job, std::unique_lock<std::mutex>& hold) {
  b.done.notify_all();
  b.drained.wait(hold, [&] { return job.delivered == job.out_size || job.cancelled || b.closing; });
  if (job.cancelled || b.closing) return false;
  job.out_size = job.delivered = 0;
  return true;
}

// Decodes the job's stretch; returns its result, which is set under the lock.
int decode_job(Bzip2Blocks& b, Job& job) {
  bz_stream s = bz_stream();
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return JOB_FAILED;
  s.next_in = reinterpret_cast<char*>(job.in);
  s.avail_in = unsigned(job.in_size);
  size_t size = 0;  // of out; job.out_size, under the lock, once streaming
  uint64_t at = 0;  // where out's first byte falls in all decoded bytes, once streaming
  bool streaming = false;
  int result = BZ_OK;
  while (result == BZ_OK) {
    if (size == job.out_capacity && job.out_capacity < JOB_OUTPUT_LIMIT) {
      size_t wanted = job.out_capacity == 0 ? size_t(1) << 20 : job.out_capacity * 2;
      if (!reserve(job.out, job.out_capacity,
                   wanted < JOB_OUTPUT_LIMIT ? wanted : JOB_OUTPUT_LIMIT)) {
        result = BZ_MEM_ERROR;
        break;
      }
    } else if (size == job.out_capacity) {
      // Long runs. Bytes decoded before libbz2 read a bit of the end marker put after the
      // block are the block's own; past it, the block does not end there.
      if (!streaming && (s.total_in_hi32 > 0 || s.total_in_lo32 > job.end_byte)) {
        result = BZ_DATA_ERROR;
        break;
      }
      std::unique_lock<std::mutex> hold(b.lock);
      job.streaming = streaming = true;
      job.out_size = size;
      if (!wait_drained(b, job, hold)) {
        result = BZ_DATA_ERROR;
        break;
      }
      size = 0;
      at = job.next_global;
    }
    // Handed over as decoded, the calls end where the reader's chunks do, as they do in
    // order, so that a corrupt block stops the bytes at the same chunk. Otherwise they
    // write a chunk's size at most, and a stretch no longer wanted stops after one.
    size_t room = job.out_capacity - size;
    if (streaming && room > DECODED_SIZE - (at + size) % DECODED_SIZE)
      room = size_t(DECODED_SIZE - (at + size) % DECODED_SIZE);
    if (!streaming && room > DECODED_SIZE) room = DECODED_SIZE;
    if (!streaming && size > 0) {
      std::lock_guard<std::mutex> hold(b.lock);
      if (job.cancelled) {
        result = BZ_DATA_ERROR;
        break;
      }
    }
    s.next_out = reinterpret_cast<char*>(job.out) + size;
    s.avail_out = unsigned(room);
    result = BZ2_bzDecompress(&s);
    size += room - s.avail_out;
    // Still reading with room to write: the stretch ended inside the block.
    if (result == BZ_OK && s.avail_in == 0 && s.avail_out > 0) result = BZ_UNEXPECTED_EOF;
    if (streaming) {
      std::lock_guard<std::mutex> hold(b.lock);
      job.out_size = size;
      b.done.notify_all();
    }
  }
  if (!streaming) job.out_size = size;
  count_bzip2_bytes(uint64_t(s.total_in_hi32) << 32 | s.total_in_lo32);
  BZ2_bzDecompressEnd(&s);
  return result == BZ_STREAM_END && s.avail_in == 0 ? JOB_WHOLE : JOB_FAILED;
}

Job& job_at(Bzip2Blocks& b, int i) { return b.jobs[(b.first_job + i) % b.job_limit]; }

// The first job to start: none past a stretch that failed, as the rest of the stream is
// then decoded in order.
Job* queued_job(Bzip2Blocks& b) {
  for (int i = 0; i < b.job_count; i++) {
    Job& job = job_at(b, i);
    if (job.state == JOB_DONE && job.result == JOB_FAILED) return nullptr;
    if (job.state == JOB_QUEUED) return &job;
  }
  return nullptr;
}

// A stretch failed: those after it are not wanted, and stop.
void cancel_after(Bzip2Blocks& b, const Job& failed) {
  bool after = false;
  for (int i = 0; i < b.job_count; i++) {
    Job& job = job_at(b, i);
    if (after) job.cancelled = true;
    after = after || &job == &failed;
  }
  b.drained.notify_all();
}

void work(Bzip2Blocks& b) {
  std::unique_lock<std::mutex> hold(b.lock);
  for (;;) {
    Job* job = nullptr;
    b.work.wait(hold, [&] { return b.closing || (job = queued_job(b)) != nullptr; });
    if (b.closing) return;
    job->state = JOB_RUNNING;
    hold.unlock();
    int result = decode_job(b, *job);
    hold.lock();
    job->result = result;
    job->state = JOB_DONE;
    if (job->result == JOB_FAILED) cancel_after(b, *job);
    b.done.notify_all();
  }
}

// --- Magics --------------------------------------------------------------------------

uint64_t mark_at(const Bzip2Blocks& b, int i) { return b.marks[(b.first_mark + i) % MARK_LIMIT]; }

// The index of the first mark at or past bit, or mark_count.
int first_mark_from(const Bzip2Blocks& b, uint64_t bit) {
  int i = 0;
  while (i < b.mark_count && (mark_at(b, i) >> 1) < bit) i++;
  return i;
}

void add_mark(Bzip2Blocks& b, uint64_t bit, bool end) {
  b.marks[(b.first_mark + b.mark_count) % MARK_LIMIT] = bit << 1 | (end ? 1 : 0);
  b.mark_count++;
  if (end) {
    b.hold = (bit + END_BITS + 7) / 8;
  }
}

// Marks the magics that start in the bytes taken, up to an end marker; with ended, up to
// the last byte.
void scan(Bzip2Blocks& b) {
  uint64_t limit = b.ended ? b.taken : b.taken > 7 ? b.taken - 7 : 0;
  while (b.scanned < limit && b.hold == NO_HOLD && b.mark_count < MARK_LIMIT) {
    uint64_t i = b.scanned;
    const unsigned char* p = b.bytes + (i - b.base);
    // The filter passes one byte in thousands.
    uint64_t fast_end = b.taken > 8 ? b.taken - 8 : 0;
    if (fast_end > limit) fast_end = limit;
    if (i < fast_end && !b.filter[p[1] << 8 | p[2]]) {
      uint64_t j = 1;
      while (i + j < fast_end && !b.filter[p[j + 1] << 8 | p[j + 2]]) j++;
      b.scanned = i + j;
      continue;
    }
    uint64_t window = 0;
    for (uint64_t k = 0; k < 8; k++) window = window << 8 | (i + k < b.taken ? p[k] : 0);
    for (int shift = 0; shift < 8 && b.hold == NO_HOLD && b.mark_count < MARK_LIMIT; shift++) {
      uint64_t value = (window >> (16 - shift)) & MAGIC_MASK;
      uint64_t bit = i * 8 + uint64_t(shift);
      if ((value == BLOCK_MAGIC || value == END_MAGIC) && bit + 48 <= b.taken * 8)
        add_mark(b, bit, value == END_MAGIC);
    }
    b.scanned = i + 1;
  }
}

// Takes up to count compressed bytes and marks their magics. Bytes past an end marker, or
// past what the marks had room for, are given back: they are all of this call, as the
// search always ends within 7 bytes of the bytes taken. False when memory runs out.
bool take(Bzip2Blocks& b, DecodeBuffers& buffers, uint64_t count) {
  if (!reserve(b.bytes, b.capacity, size_t(b.taken + count - b.base))) return false;
  memcpy(b.bytes + (b.taken - b.base), buffers.in, size_t(count));
  b.taken += count;
  advance(buffers, size_t(count), 0);
  b.ended = buffers.input_ended && buffers.in_left == 0;
  if (b.level == 0 && b.taken >= 4) b.level = char(b.bytes[3]);
  scan(b);
  uint64_t keep = b.hold;
  if (b.mark_count == MARK_LIMIT && b.scanned + 7 < keep) keep = b.scanned + 7;
  if (b.taken > keep) {
    size_t back = size_t(b.taken - keep);
    buffers.in -= back;
    buffers.in_left += back;
    b.taken = keep;
    b.ended = false;
  }
  return true;
}

// Writes the stream header into zeroed bytes; returns the bits written.
uint64_t write_header(const Bzip2Blocks& b, unsigned char* out) {
  memcpy(out, "BZh", 3);
  out[3] = static_cast<unsigned char>(b.level);
  return HEADER_BITS;
}

// Writes a lead block of bit_count % 8 bits past whole bytes at bit at of zeroed bytes;
// returns the bit after it.
uint64_t write_lead(const Bzip2Blocks& b, uint64_t bit_count, unsigned char* out, uint64_t at,
                    const Lead*& lead) {
  lead = &b.leads[bit_count % 8];
  for (uint64_t i = 0; i < lead->bit_count; i++)
    put_bits(out, at + i, uint64_t(bit_of(lead->bits, i)), 1);
  return at + lead->bit_count;
}

// Copies count bits of from, at bit from_bit, to to at bit to_bit, whose bits from there on
// are zeros; when the count leaves to on a byte, the byte at from's end must be there.
void copy_bits(unsigned char* to, uint64_t to_bit, const unsigned char* from, uint64_t from_bit,
               uint64_t count) {
  for (; count > 0 && to_bit % 8 != 0; count--, to_bit++, from_bit++)
    put_bits(to, to_bit, uint64_t(bit_of(from, from_bit)), 1);
  const unsigned char* p = from + from_bit / 8;
  unsigned char* q = to + to_bit / 8;
  unsigned shift = unsigned(from_bit % 8);
  size_t bytes = size_t(count / 8);
  if (shift == 0)
    memcpy(q, p, bytes);
  else
    for (size_t i = 0; i < bytes; i++)
      q[i] = static_cast<unsigned char>(p[i] << shift | p[i + 1] >> (8 - shift));
  for (uint64_t i = uint64_t(bytes) * 8; i < count; i++)
    put_bits(to, to_bit + i, uint64_t(bit_of(from, from_bit + i)), 1);
}

// The job's stream: the block from start to end, and an end marker on a byte after it.
bool make_job(Bzip2Blocks& b, Job& job, uint64_t start, uint64_t end) {
  size_t most = sizeof b.prefix + size_t((end - start) / 8) + 16;
  if (!reserve(job.in, job.in_capacity, most)) return false;
  const Lead* lead;
  memset(job.in, 0, most);
  uint64_t bit = write_lead(b, (8 - (end - start) % 8) % 8, job.in, write_header(b, job.in), lead);
  copy_bits(job.in, bit, b.bytes, start - b.base * 8, end - start);
  job.end_byte = size_t((bit + end - start) / 8);
  job.crc = uint32_t(read_bits(b.bytes, start - b.base * 8 + 48, 32));
  uint32_t combined = lead->bit_count > 0 ? rotate(lead->crc) ^ job.crc : job.crc;
  put_bits(job.in, job.end_byte * 8, END_MAGIC, 48);
  put_bits(job.in, job.end_byte * 8 + 48, combined, 32);
  job.in_size = job.end_byte + END_BITS / 8;
  job.end = end;
  job.skip = lead->bit_count > 0 ? lead->size : 0;
  job.out_size = 0;
  job.delivered = job.skip;
  job.streaming = job.cancelled = false;
  return true;
}

// --- The decoding thread -------------------------------------------------------------

void drop_jobs(Bzip2Blocks& b) {
  std::unique_lock<std::mutex> hold(b.lock);
  for (int i = 0; i < b.job_count; i++) job_at(b, i).cancelled = true;
  b.drained.notify_all();
  for (int i = 0; i < b.job_count; i++) {
    Job& job = job_at(b, i);
    b.done.wait(hold, [&] { return job.state != JOB_RUNNING; });
    job.state = JOB_FREE;
  }
  b.first_job = b.job_count = 0;
}

// Where the block at start may end: the next magic, or wait for more bytes, or doubt (no
// block magic at start, or none near enough after it).
int head_end(const Bzip2Blocks& b, uint64_t& end) {
  int m = first_mark_from(b, b.start);
  if (m == b.mark_count || mark_at(b, m) >> 1 != b.start)
    return b.scanned > b.start / 8 ? HEAD_DOUBT : HEAD_WAIT;
  if (mark_at(b, m) & 1) return HEAD_WAIT;  // the stream's end, which its CRC decides
  for (int i = m + 1; i < b.mark_count; i++) {
    end = mark_at(b, i) >> 1;
    if (end < b.start + END_BITS) continue;
    return end - b.start > MAX_BLOCK_BITS ? HEAD_DOUBT : HEAD_CANDIDATE;
  }
  bool searched = b.ended ? b.scanned >= b.taken : b.scanned * 8 > b.start + MAX_BLOCK_BITS;
  return searched ? HEAD_DOUBT : HEAD_WAIT;
}

// Gives the workers the stretches that follow, as many as there are jobs for.
bool dispatch(Bzip2Blocks& b) {
  while (b.job_count < b.job_limit) {
    uint64_t from = b.start, end = 0;
    if (b.job_count == 0) {
      if (head_end(b, end) != HEAD_CANDIDATE) return true;
    } else {
      from = job_at(b, b.job_count - 1).end;
      int m = first_mark_from(b, from);
      if (m == b.mark_count || mark_at(b, m) & 1) return true;  // an end marker
      int next = first_mark_from(b, from + END_BITS);
      if (next == b.mark_count) return true;
      end = mark_at(b, next) >> 1;
      if (end - from > MAX_BLOCK_BITS) return true;
    }
    Job& job = job_at(b, b.job_count);
    if (!make_job(b, job, from, end)) return false;
    std::lock_guard<std::mutex> hold(b.lock);
    job.state = JOB_QUEUED;
    b.job_count++;
    b.work.notify_one();
  }
  return true;
}

// The block at the head is whole: the next one starts where it ended.
void confirm_head(Bzip2Blocks& b) {
  Job& head = job_at(b, 0);
  b.combined = rotate(b.combined) ^ head.crc;
  b.start = head.end;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    head.state = JOB_FREE;
    b.first_job = (b.first_job + 1) % b.job_limit;
    b.job_count--;
  }
  while (b.mark_count > 0 && mark_at(b, 0) >> 1 < b.start) {
    b.first_mark = (b.first_mark + 1) % MARK_LIMIT;
    b.mark_count--;
  }
  uint64_t first = b.start / 8;
  if (first - b.base >= (uint64_t(1) << 20) && first - b.base >= (b.taken - b.base) / 2) {
    memmove(b.bytes, b.bytes + (first - b.base), size_t(b.taken - first));
    b.base = first;
  }
}

// bzip2's CRC of bytes: CRC-32, polynomial 0x04c11db7, high bit first.
uint32_t bytes_crc(const unsigned char* bytes, size_t size) {
  uint32_t crc = 0xffffffff;
  for (size_t i = 0; i < size; i++) {
    crc ^= uint32_t(bytes[i]) << 24;
    for (int k = 0; k < 8; k++) crc = crc & 0x80000000 ? crc << 1 ^ 0x04c11db7 : crc << 1;
  }
  return ~crc;
}

void put_word(unsigned char* bytes, uint32_t word) {
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<unsigned char>(word >> (24 - 8 * i));
}

// Sets the last four of size bytes so that their CRC is crc. The CRC is one to one and
// affine in those bits: each bit's effect is reduced to a basis, which crc is spelled in.
void forge_crc(unsigned char* bytes, size_t size, uint32_t crc) {
  unsigned char* word = bytes + size - 4;
  put_word(word, 0);
  uint32_t zero = bytes_crc(bytes, size), image[32] = {}, made[32] = {};
  for (int i = 0; i < 32; i++) {
    put_word(word, uint32_t(1) << i);
    uint32_t v = bytes_crc(bytes, size) ^ zero, w = uint32_t(1) << i;
    for (int top = 31; top >= 0 && v != 0; top--) {
      if (((v >> top) & 1) == 0) continue;
      if (image[top] == 0) {
        image[top] = v, made[top] = w;
        break;
      }
      v ^= image[top], w ^= made[top];
    }
  }
  uint32_t want = crc ^ zero, found = 0;
  for (int top = 31; top >= 0; top--)
    if ((want >> top) & 1) want ^= image[top], found ^= made[top];
  put_word(word, found);
}

// Frees what the jobs hold, for the in-order decoder to have.
void free_jobs(Bzip2Blocks& b) {
  for (Job& job : b.jobs) {
    free(job.in);
    free(job.out);
    job.in = job.out = nullptr;
    job.in_capacity = job.out_capacity = 0;
  }
}

void close_in_order(Bzip2Blocks& b) {
  if (b.mode == MODE_IN_ORDER) BZ2_bzDecompressEnd(&b.in_order);
  b.mode = MODE_BLOCKS;
}

// The rest of the stream, in order from the block at start, from the very bits of the
// archive. libbz2 is given first a block of a few bytes whose CRC is the combined CRC of the
// blocks already decoded, so that it checks the whole stream's at its end, and whose length
// puts start in its place in its byte; the bytes follow as they are. Any doubt in the
// blocks' way ends here: the bytes and the stop are then in order's.
bool decode_rest_in_order(Bzip2Blocks& b) {
  if (b.taken * 8 < b.start) return false;  // the stream's header not in hand
  drop_jobs(b);
  free_jobs(b);
  // libbz2 goes on from the block's CRC as from the combined CRC of the blocks before it,
  // whose value it takes. The block's bytes are varied until its length puts start in its
  // place in its byte (one in eight do).
  char packed[128];
  unsigned packed_size = 0;
  unsigned char data[16];
  size_t size = 0;
  uint64_t block_bits = 0;
  bool found = false;
  for (int n = 0; n < 1024 && !found; n++) {
    size = 4 + size_t(n % 12);
    for (size_t i = 0; i < size; i++)
      data[i] = static_cast<unsigned char>('a' + (size_t(n) / 12 + i * 7) % 26);
    forge_crc(data, size, b.combined);
    packed_size = sizeof packed;
    if (BZ2_bzBuffToBuffCompress(packed, &packed_size, reinterpret_cast<char*>(data),
                                 unsigned(size), 1, 0, 0) != BZ_OK)
      return false;
    block_bits = only_block(reinterpret_cast<const unsigned char*>(packed), packed_size);
    found = (HEADER_BITS + block_bits) % 8 == b.start % 8;
  }
  if (!found || HEADER_BITS + block_bits + 8 > sizeof b.prefix * 8) return false;
  b.in_order = bz_stream();
  if (BZ2_bzDecompressInit(&b.in_order, 0, 0) != BZ_OK) return false;
  b.mode = MODE_IN_ORDER;
  memset(b.prefix, 0, sizeof b.prefix);
  uint64_t bit = write_header(b, b.prefix);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(packed);
  for (uint64_t i = 0; i < block_bits; i++, bit++)
    put_bits(b.prefix, bit, uint64_t(bit_of(p, HEADER_BITS + i)), 1);
  b.next_byte = b.start / 8;
  if (bit % 8 != 0) b.prefix[bit / 8] |= b.bytes[b.next_byte++ - b.base] & (0xff >> bit % 8);
  b.first_in = b.prefix;
  b.first_left = size_t((bit + 7) / 8);
  b.skip = size;
  return true;
}

// In order: libbz2 given the prefix, then the bytes taken from next_byte on, then the
// caller's.
int run_in_order(Bzip2Blocks& b, DecodeBuffers& buffers) {
  bz_stream& s = b.in_order;
  for (;;) {
    int source = b.first_left > 0 ? 0 : b.next_byte < b.taken ? 1 : 2;
    const unsigned char* in = source == 0   ? b.first_in
                              : source == 1 ? b.bytes + (b.next_byte - b.base)
                                            : buffers.in;
    size_t left = source == 0   ? b.first_left
                  : source == 1 ? size_t(b.taken - b.next_byte)
                                : buffers.in_left;
    s.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    s.avail_in = part(left);
    s.next_out = reinterpret_cast<char*>(buffers.out);
    s.avail_out = part(buffers.out_left);
    unsigned in_before = s.avail_in, out_before = s.avail_out;
    int result = BZ2_bzDecompress(&s);
    size_t used = in_before - s.avail_in, given = out_before - s.avail_out;
    if (source == 0) b.first_in += used, b.first_left -= used;
    if (source == 1) b.next_byte += used;
    if (source == 2) advance(buffers, used, 0);
    count_bzip2_bytes(used);
    size_t dropped = given < b.skip ? given : b.skip;
    if (dropped > 0) memmove(buffers.out, buffers.out + dropped, given - dropped);
    b.skip -= dropped;
    advance(buffers, 0, given - dropped);
    b.given += given - dropped;
    if (result == BZ_STREAM_END) {
      // Bytes it did not take must be the next stream's, in the caller's hands.
      return b.first_left > 0 || b.next_byte < b.taken ? DECODE_DAMAGED : DECODE_END;
    }
    if (result != BZ_OK) return result == BZ_MEM_ERROR ? DECODE_TOO_MUCH_MEMORY : DECODE_DAMAGED;
    if (buffers.out_left == 0) return DECODE_OK;
    if (source == 2 && buffers.in_left == 0) return DECODE_OK;  // the caller reads on
    if (used == 0 && given == 0) return DECODE_DAMAGED;         // stuck: cannot be
  }
}

// What the stream's end marker at start says, once its CRC is in hand.
int stream_end(Bzip2Blocks& b) {
  uint64_t crc = read_bits(b.bytes, b.start - b.base * 8 + 48, 32);
  return uint32_t(crc) == b.combined ? DECODE_END : DECODE_DAMAGED;
}

bool can_take(Bzip2Blocks& b, const DecodeBuffers& buffers, uint64_t& count) {
  uint64_t frontier = b.job_count > 0 ? job_at(b, b.job_count - 1).end : b.start;
  uint64_t most = (frontier + MAX_BLOCK_BITS) / 8 + 64;
  if (buffers.in_left == 0 || b.job_count == b.job_limit || b.mark_count == MARK_LIMIT ||
      b.taken >= b.hold || b.taken >= most)
    return false;
  count = buffers.in_left;
  if (count > b.hold - b.taken) count = b.hold - b.taken;
  return true;
}

}  // namespace

Bzip2Blocks* bzip2_blocks_open(int workers) {
  Bzip2Blocks* b = new (std::nothrow) Bzip2Blocks;
  if (b == nullptr) return nullptr;
  b->closing = false;
  b->thread_count = 0;
  for (Job& job : b->jobs) job = Job();
  b->bytes = nullptr;
  b->capacity = 0;
  b->mode = MODE_BLOCKS;
  b->first_job = b->job_count = 0;
  b->given = 0;
  b->job_limit = 1;
  bzip2_blocks_restart(b);
  make_filter(*b);
  if (!make_leads(*b)) {
    bzip2_blocks_close(b);
    return nullptr;
  }
  if (workers > MAX_WORKERS) workers = MAX_WORKERS;
  b->job_limit = workers * JOBS_PER_WORKER;
  for (; b->thread_count < workers; b->thread_count++) {
    try {
      b->threads[b->thread_count] = std::thread(work, std::ref(*b));
    } catch (const std::exception&) {
      break;  // fewer threads, or none: decoded in order
    }
  }
  {
    std::lock_guard<std::mutex> hold(b->lock);
    b->job_limit = b->thread_count * JOBS_PER_WORKER;
  }
  if (b->thread_count == 0) {
    bzip2_blocks_close(b);
    return nullptr;
  }
  return b;
}

int bzip2_blocks_run(Bzip2Blocks* blocks, DecodeBuffers& buffers) {
  Bzip2Blocks& b = *blocks;
  for (;;) {
    if (b.mode == MODE_IN_ORDER) return run_in_order(b, buffers);
    if (buffers.out_left == 0) return DECODE_OK;
    if (buffers.input_ended && buffers.in_left == 0 && !b.ended) {
      b.ended = true;
      scan(b);
    }
    if (b.job_count > 0) {
      Job& head = job_at(b, 0);
      bool head_done, streaming;
      size_t size, delivered;
      {
        std::lock_guard<std::mutex> hold(b.lock);
        head_done = head.state == JOB_DONE;
        streaming = head.streaming;
        // A running job's size is its worker's until it streams.
        size = head_done || streaming ? head.out_size : 0;
        delivered = head.delivered;
      }
      if (streaming || (head_done && head.result == JOB_WHOLE)) {
        size_t given = size - delivered < buffers.out_left ? size - delivered : buffers.out_left;
        memcpy(buffers.out, head.out + delivered, given);
        advance(buffers, 0, given);
        {
          std::lock_guard<std::mutex> hold(b.lock);
          head.delivered += given;
          b.given += given;
          head.next_global = b.given;
          if (head.delivered == head.out_size) b.drained.notify_all();
        }
        if (given > 0) continue;
        if (head_done && head.result == JOB_WHOLE) {
          confirm_head(b);
          continue;
        }
        // A block handed over as it was decoded, and found damaged at its end: its bytes
        // and then the failure, as in order.
        if (head_done) return DECODE_DAMAGED;
      } else if (head_done) {
        // Damaged, cut, a worker short of memory, or a magic inside compressed data: in
        // order from here, as one core does.
        if (!decode_rest_in_order(b)) return DECODE_TOO_MUCH_MEMORY;
        continue;
      }
    } else {
      int m = first_mark_from(b, b.start);
      if (m < b.mark_count && mark_at(b, m) == (b.start << 1 | 1)) {  // the stream's end
        if (b.taken * 8 >= b.start + END_BITS) return stream_end(b);
        if (b.ended) return DECODE_OK;  // cut in its CRC: the caller tells
      } else {
        uint64_t end;
        if (head_end(b, end) == HEAD_DOUBT) {
          if (!decode_rest_in_order(b)) return DECODE_TOO_MUCH_MEMORY;
          continue;
        }
      }
    }
    // Short of memory for the blocks' way: in order, as one core does.
    uint64_t count;
    bool took = false;
    if (!dispatch(b) || (can_take(b, buffers, count) && !(took = take(b, buffers, count)))) {
      if (!decode_rest_in_order(b)) return DECODE_TOO_MUCH_MEMORY;
      continue;
    }
    if (took) continue;
    if (buffers.in_left == 0 && !buffers.input_ended) return DECODE_OK;  // the caller reads on
    if (b.job_count > 0) {
      std::unique_lock<std::mutex> hold(b.lock);
      Job& head = job_at(b, 0);
      b.done.wait(hold, [&] {
        return head.state == JOB_DONE || (head.streaming && head.out_size > head.delivered);
      });
      continue;
    }
    // Nothing to wait for and no way on with the magics: in order, which always moves on.
    if (!decode_rest_in_order(b)) return DECODE_TOO_MUCH_MEMORY;
  }
}

void bzip2_blocks_restart(Bzip2Blocks* blocks) {
  Bzip2Blocks& b = *blocks;
  drop_jobs(b);
  close_in_order(b);
  b.base = b.taken = b.scanned = 0;
  b.ended = false;
  b.hold = NO_HOLD;
  b.first_mark = b.mark_count = 0;
  b.level = 0;
  b.start = HEADER_BITS;
  b.combined = 0;
}

void bzip2_blocks_close(Bzip2Blocks* blocks) {
  Bzip2Blocks& b = *blocks;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    b.closing = true;
    b.work.notify_all();
    b.drained.notify_all();
  }
  for (int i = 0; i < b.thread_count; i++) b.threads[i].join();
  close_in_order(b);
  for (Job& job : b.jobs) {
    free(job.in);
    free(job.out);
  }
  free(b.bytes);
  delete blocks;
}

}  // namespace stream
#endif
