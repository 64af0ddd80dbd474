// compress's LZW: a 3-byte header (1F 9D, then the widest code in bits 0-4 and block mode
// in bit 7), then codes of 9 bits up to that width, packed from the low bit of each byte.
// Codes below 256 are bytes; each later code is an earlier string plus one byte. In block
// mode code 256 clears the table. The writer emits codes in groups of eight: when the
// width changes, the rest of the group is padding, which the reader must pass over too.
// No library on the systems zibex is built for reads it, so the decoder is ours. The
// format has no end marker and no check: the stream ends where the input does, and damage
// shows only as a code that cannot be there.
#include <cstdint>
#include <cstring>
#include <new>

#include "stream/decoder.h"

namespace stream {
namespace {

bool compress_starts(const unsigned char* b, size_t n) { return starts_with(b, n, "\x1f\x9d", 2); }

const int FIRST_WIDTH = 9;
const int LARGEST_WIDTH = 16;
const uint32_t TABLE_SIZE = uint32_t(1) << LARGEST_WIDTH;
const uint32_t CLEAR = 256;
const int GROUP = 8;  // codes a group, at one width

struct Lzw {
  unsigned char header[3];
  int header_have;
  uint32_t limit;  // 1 << the widest code: the table never grows past it
  bool block_mode;
  int width;
  uint32_t next_entry;
  int32_t previous;          // the last code, or -1 when none may be extended (start, clear)
  unsigned char first_byte;  // of the last string
  uint32_t bits;
  int bit_count;
  int group_codes;
  uint32_t skip;  // bits of padding still to pass over
  uint16_t prefix[TABLE_SIZE];
  unsigned char suffix[TABLE_SIZE];
  // A string is built backwards from its last byte, at the end of pending; what is left
  // to give out is pending[pending_from, TABLE_SIZE).
  unsigned char pending[TABLE_SIZE];
  uint32_t pending_from;
};

void reset(Lzw& lzw) {
  lzw.header_have = 0;
  lzw.bits = 0;
  lzw.bit_count = 0;
  lzw.skip = 0;
  lzw.pending_from = TABLE_SIZE;
}

void start_codes(Lzw& lzw) {
  lzw.width = FIRST_WIDTH;
  lzw.next_entry = lzw.block_mode ? CLEAR + 1 : CLEAR;
  lzw.previous = -1;
  lzw.group_codes = 0;
}

// The rest of the current group is padding once the width changes.
void end_group(Lzw& lzw) {
  if (lzw.group_codes != 0) lzw.skip = uint32_t(GROUP - lzw.group_codes) * uint32_t(lzw.width);
  lzw.group_codes = 0;
}

// Takes input bytes until count bits are held, or passes over padding; false when the
// input ran out first.
bool fill(Lzw& lzw, DecodeBuffers& buffers, int count) {
  for (;;) {
    if (lzw.skip > 0 && lzw.bit_count > 0) {
      uint32_t dropped = lzw.skip < uint32_t(lzw.bit_count) ? lzw.skip : uint32_t(lzw.bit_count);
      lzw.bits >>= dropped;
      lzw.bit_count -= int(dropped);
      lzw.skip -= dropped;
    }
    if (lzw.skip == 0 && lzw.bit_count >= count) return true;
    if (buffers.in_left == 0) return false;
    lzw.bits |= uint32_t(*buffers.in) << lzw.bit_count;
    lzw.bit_count += 8;
    buffers.in++;
    buffers.in_left--;
  }
}

// Puts the string of code before what is pending; false for a code that cannot be there.
bool expand(Lzw& lzw, uint32_t code) {
  uint32_t from = lzw.pending_from;
  if (code == lzw.next_entry) {  // the string being made: the last one and its first byte
    lzw.pending[--from] = lzw.first_byte;
    code = uint32_t(lzw.previous);
  } else if (code > lzw.next_entry) {
    return false;
  }
  // Each entry's prefix is an earlier code, so the walk ends within the table's size.
  while (code >= 256) {
    lzw.pending[--from] = lzw.suffix[code];
    code = lzw.prefix[code];
  }
  lzw.pending[--from] = uint8_t(code);
  lzw.first_byte = uint8_t(code);
  lzw.pending_from = from;
  return true;
}

int decode(Lzw& lzw, DecodeBuffers& buffers) {
  for (;;) {
    size_t ready = TABLE_SIZE - lzw.pending_from;
    if (ready > 0) {
      size_t given = ready < buffers.out_left ? ready : buffers.out_left;
      memcpy(buffers.out, lzw.pending + lzw.pending_from, given);
      buffers.out += given;
      buffers.out_left -= given;
      lzw.pending_from += uint32_t(given);
      if (given < ready) return DECODE_OK;
    }
    if (buffers.out_left == 0) return DECODE_OK;
    while (lzw.header_have < 3 && buffers.in_left > 0) {
      lzw.header[lzw.header_have++] = *buffers.in++;
      buffers.in_left--;
      if (lzw.header_have == 3) {
        int widest = lzw.header[2] & 0x1f;
        if (widest < FIRST_WIDTH || widest > LARGEST_WIDTH) return DECODE_DAMAGED;
        lzw.limit = uint32_t(1) << widest;
        lzw.block_mode = (lzw.header[2] & 0x80) != 0;
        start_codes(lzw);
      }
    }
    // No end marker: the last bits that make no whole code are the last byte's rest.
    if (lzw.header_have < 3 || !fill(lzw, buffers, lzw.width))
      return buffers.input_ended && buffers.in_left == 0 && lzw.header_have == 3 ? DECODE_END
                                                                                 : DECODE_OK;
    uint32_t code = lzw.bits & ((uint32_t(1) << lzw.width) - 1);
    lzw.bits >>= lzw.width;
    lzw.bit_count -= lzw.width;
    lzw.group_codes = (lzw.group_codes + 1) % GROUP;
    if (lzw.block_mode && code == CLEAR) {
      end_group(lzw);
      start_codes(lzw);
      continue;
    }
    if (lzw.previous < 0) {  // the first code after the start or a clear: a byte
      if (code >= 256) return DECODE_DAMAGED;
      lzw.pending[--lzw.pending_from] = uint8_t(code);
      lzw.first_byte = uint8_t(code);
      lzw.previous = int32_t(code);
      continue;
    }
    if (!expand(lzw, code)) return DECODE_DAMAGED;
    if (lzw.next_entry < lzw.limit) {
      lzw.prefix[lzw.next_entry] = uint16_t(lzw.previous);
      lzw.suffix[lzw.next_entry] = lzw.first_byte;
      lzw.next_entry++;
    }
    lzw.previous = int32_t(code);
    // Codes widen once the next entry no longer fits, up to the header's width.
    uint32_t largest = lzw.width < LARGEST_WIDTH ? (uint32_t(1) << lzw.width) - 1 : lzw.limit;
    if (lzw.next_entry > largest && lzw.next_entry < lzw.limit) {
      end_group(lzw);
      lzw.width++;
    }
  }
}

// The state, about 200 KiB whatever the data (16-bit codes at most), or null.
void* lzw_open() {
  Lzw* lzw = new (std::nothrow) Lzw();
  if (lzw != nullptr) reset(*lzw);
  return lzw;
}

int lzw_run(void* state, DecodeBuffers& buffers) {
  return decode(*static_cast<Lzw*>(state), buffers);
}

bool lzw_restart(void* state) {
  reset(*static_cast<Lzw*>(state));
  return true;
}

void lzw_close(void* state) { delete static_cast<Lzw*>(state); }

}  // namespace

const Decoder COMPRESS = {"compress", compress_starts, lzw_open, lzw_run, lzw_restart, lzw_close};

}  // namespace stream
