// tar/: the tar format. Header blocks, the entries they describe, long names, pax
// records and sparse maps, and the listing and extraction commands built on them, with
// everything the program says. It reads the archive through stream/ and writes through
// platform/; cli/ above it uses it.
#pragma once

#include <cstdint>

#include "platform/file_calls.h"
#include "stream/archive_stream.h"

const int TAR_BLOCK_SIZE = 512;
// Longest entry name kept whole; a longer one stops the run with an error.
const int MAX_NAME_LENGTH = 4095;
extern const char* const PROGRAM_NAME;
// A name past MAX_NAME_LENGTH, a format naming the program.
extern const char* const NAME_TOO_LONG;
// Header bytes that make no sense as an archive, a format naming the program.
extern const char* const DAMAGED_HEADER;
// The archive ending where more was due: in the listing's words (naming the program) and
// in the extraction's.
extern const char* const LIST_CUT;
extern const char* const DATA_CUT;

struct TarHeaderBlock {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
  char prefix[155];
  char pad[12];
};
static_assert(sizeof(TarHeaderBlock) == TAR_BLOCK_SIZE, "a header is one block");

// The entry the last header described, with its long name, pax size and type resolved.
struct TarEntry {
  char name[MAX_NAME_LENGTH + 1];  // '\' separators; empty at the end of the archive
  int64_t size;                    // bytes of data that follow the header
  char type;                       // '0' file, '5' directory, anything else unsupported
  platform::FileStamp stamp;       // its date and permission bits, where they could be read
  bool code_page_name;             // read in the system's code page, now UTF-8 (Windows)
  bool sparse;  // a file whose data goes where current_sparse_map says, holes between
};

extern TarHeaderBlock current_block;
extern TarEntry current_entry;

// The map of a sparse file: its data regions in the order stored, each after the last;
// what lies between them is a hole. The map must be held whole (its data follows it, and
// the archive is read only forward), so it has a bound: past it the entry is damaged. At
// 16 bytes a region, 262,144 regions take 4 MiB, touched only as regions are read, so an
// archive that merely announces millions costs nothing.
struct SparseRegion {
  int64_t offset;
  int64_t size;
};
const int MAX_SPARSE_REGIONS = 262144;
struct SparseMap {
  int64_t real_size;       // the file's full size; -1 until given
  int64_t announced;       // pax GNU.sparse.numblocks; -1 when not given
  int64_t pending_offset;  // pax 0.0: an offset awaiting its numbytes; -1 when none
  int64_t major, minor;    // pax GNU.sparse.major and minor; -1 when not given
  bool in_records;         // pax 0.0 or 0.1: the map came in extended-header records
  bool named;              // some GNU.sparse. record was seen
  int64_t unread;          // data stored past the regions' (pax 1.0), passed over after them
  int count;
  SparseRegion regions[MAX_SPARSE_REGIONS];
};
extern SparseMap current_sparse_map;

// Reading flows one way down: the header reader (header.cpp) reads each header and
// hands what follows it to the extension reader (extensions.cpp) and the sparse reader
// (sparse.cpp); the extension reader gives the sparse reader the records of a map. Each
// reads through fields.cpp and the stream, never back through a reader above it.

// Archive access (header.cpp).
FileHandle open_tar_file(const char* name);
void close_tar_file(FileHandle handle);
// 1 when current_entry holds the next entry or the end marker (empty name); 0 at the
// end of the file, or after printing what is wrong with the archive. Only a block of
// zeros is the end marker.
int read_header_block(FileHandle handle);

// Extension entries: GNU long names and pax headers (extensions.cpp).
struct PendingEntry {
  char name[MAX_NAME_LENGTH + 1];
  int name_rank;             // 0 none, 1 from a GNU long name, 2 from a pax path
  int64_t size;              // -1 when no pax size was given
  bool pax_time;             // a pax mtime was given: it decides the date, read or not
  platform::FileStamp time;  // that date, when dated
};
int read_long_name(FileHandle handle, int64_t size, PendingEntry& pending);
int read_pax_records(FileHandle handle, int64_t size, PendingEntry& pending);

// Sparse files (sparse.cpp). Each map is checked whole before the entry is given out:
// regions in order without overlap, within the real size, their data as much as stored.
void start_sparse_map();
// Adds a region after the others; 0 when it goes back, overlaps, overflows or passes the bound.
int add_sparse_region(int64_t offset, int64_t size);
// Makes the entry just resolved from block a sparse file when its headers said so,
// reading the map a GNU header or a pax 1.0 file's data holds; 0 after reporting a
// damaged map.
int resolve_sparse_entry(FileHandle handle, const TarHeaderBlock& block, TarEntry& entry);
// Reports a damaged map; returns 0.
int sparse_map_damaged(FileHandle handle);
// Writes a sparse file's data from the archive into file, holes left as holes where the
// system keeps them: a COPY_ result of stream::copy_file_data.
int copy_sparse_data(FileHandle archive, FileHandle file);

// What every reader shares (fields.cpp).
// The size field; -1 when it holds no valid size.
int64_t entry_size(const TarHeaderBlock& block);
// The date and permission bits of the header's mtime and mode fields, each left out
// (undated, mode -1) when it holds no number.
platform::FileStamp header_stamp(const TarHeaderBlock& block);
// A pax time, decimal seconds with an optional fraction ("-1.5"), kept to the nanosecond;
// false when the text is not one.
bool parse_pax_time(const char* text, size_t length, platform::FileStamp& stamp);
// A numeric field, octal or base-256, as the size field is read; -1 when invalid.
int64_t number_field(const char* field, int length);
// The same, but -1 also when the octal digits are followed by anything but the field's
// end, a NUL or white space, as GNU tar reads the numbers of a sparse map.
int64_t whole_number_field(const char* field, int length);
int header_checksum_ok(const TarHeaderBlock& block);
// The moves over entry data: SKIP_DONE, SKIP_FAILED, or SKIP_CUT when the archive ends
// before the data does (a cut download).
const int SKIP_FAILED = 0;
const int SKIP_DONE = 1;
const int SKIP_CUT = 2;
int skip_entry_data(FileHandle handle, int64_t size);
// Moves past the padding after data of size bytes, and before it the last unread bytes
// of that data.
int skip_block_padding(FileHandle handle, int64_t size, int64_t unread = 0);
// An entry's data read byte by byte through one block, whatever size the archive claims.
const int END_OF_DATA = -1;
const int END_OF_ARCHIVE = -2;
struct DataReader {
  FileHandle handle;
  int64_t left;  // data bytes not yet in the block
  unsigned char block[TAR_BLOCK_SIZE];
  int next;
  int end;
  bool cut;  // the archive ended inside the data
};
DataReader start_data(FileHandle handle, int64_t size);
// The next byte, END_OF_DATA after the last, or END_OF_ARCHIVE when the archive ends first.
int next_byte(DataReader& data);
int64_t bytes_left(const DataReader& data);
// Moves past what is left of the data, and the padding of its last block; 0 after
// reporting a move that failed.
int finish_data(DataReader& data);

// Commands (list.cpp, extract.cpp): 0 when a failure of their own stopped them. Errors
// of the reader are reported by it; the exit status comes from error_reported().
int list_archive(FileHandle handle);
int extract_archive(FileHandle handle);

// Names (names.cpp).
int is_safe_name(const char* name);
// Writes name with control characters shown as '?', then suffix; code_page_name as the
// entry's.
void print_name(const char* name, const char* suffix, bool code_page_name);

// Messages (messages.cpp): errors set the exit status.
void report_error(const char* format, ...);
int error_reported();
// A failed read of the archive is reported in the words of the command that met it.
void use_extraction_words(bool extraction);
// Tells why reading the archive stopped, once. failure is what the stream said
// (stream::archive_failure, now or when the data was read); message, the reader's own
// words (a format that may name the program) for bytes that merely ended or made no
// sense. Where the decoding failed (damaged, unsupported, too much memory, unreadable)
// that is told instead; with no message, only such a failure or a cut is told, and
// nothing when the stream is whole. Returns 0, for the caller to stop with.
int report_failure(FileHandle archive, int failure, const char* message);
// The failure behind bytes that make no sense as an archive: in a compressed archive
// they may be garbled by damage the decoder finds a little further on (damaged, or too
// much memory); stream::ARCHIVE_WHOLE when there is none.
int failure_behind(FileHandle archive);
// The archive ended where the listing expected more: report_failure in LIST_CUT's words.
int archive_cut(FileHandle archive);
// Reports a move that did not succeed, in the reader's words or the extraction's; 1 when
// it succeeded.
int check_skip(FileHandle handle, int result, bool extracting);
// While held, error messages are kept, not printed, for the caller to show in their
// turn; holding again forgets those kept.
void hold_messages(bool hold);
const char* held_messages();
