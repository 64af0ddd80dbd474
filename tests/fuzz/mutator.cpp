// The mutator of both fuzz targets: libFuzzer's own mutations, after which most inputs get
// the checksum of every block that could be a header set right (compressed ones aside).
// Without this, nearly every change to a header field fails the checksum test and the
// reader never looks further.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

const size_t BLOCK_SIZE = 512;
const size_t CHECKSUM_OFFSET = 148;
const size_t CHECKSUM_SIZE = 8;

// Headers start on block boundaries only. Data blocks that get a checksum too are none the
// worse for it; a block starting with NUL is the end marker and stays as it is.
void set_checksums(uint8_t* data, size_t size) {
  for (size_t at = 0; at + BLOCK_SIZE <= size; at += BLOCK_SIZE) {
    uint8_t* block = data + at;
    if (block[0] == 0) continue;
    memset(block + CHECKSUM_OFFSET, ' ', CHECKSUM_SIZE);
    unsigned sum = 0;
    for (size_t i = 0; i < BLOCK_SIZE; i++) sum += block[i];
    char field[8];
    snprintf(field, sizeof field, "%06o", sum);
    memcpy(block + CHECKSUM_OFFSET, field, 7);  // six digits and a NUL; the space stays
  }
}

// Compressed inputs (gzip, bzip2, xz, zstd) have no header blocks of their own to fix.
bool is_compressed(const uint8_t* data, size_t size) {
  static const char* const MAGIC[] = {"\x1f\x8b", "BZh", "\xfd\x37zXZ", "\x28\xb5\x2f\xfd"};
  for (const char* magic : MAGIC)
    if (size >= strlen(magic) && memcmp(data, magic, strlen(magic)) == 0) return true;
  return false;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  // One input in eight keeps the checksums its mutation left, so the test itself is fuzzed.
  if (seed % 8 != 0 && !is_compressed(data, size)) set_checksums(data, size);
  return size;
}
