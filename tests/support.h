// Shared by the tests: running the built program, making archives byte by byte, and
// looking at what extraction left behind.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  std::string output;  // standard output, whole
  int status;          // exit status
};

// Runs zibex with args in directory cwd. With ZIBEX_EXE set, the program run is that
// zibex.exe, through ZIBEX_RUNNER (Wine) when set, and its lines must end in CR LF.
// With input set, standard input is a pipe fed from that file, or the file itself when
// input_is_file; with mask 0 or more, the program runs with that umask.
RunResult run_zibex(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& input = "", int mask = -1, bool input_is_file = false);
// Runs zibex as run_zibex does, its standard input a pipe from the shell command feeder.
RunResult run_zibex_fed(const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& feeder);
// Runs zibex as run_zibex does, with shell redirections after its arguments ("<&-",
// "0> file"); output it still writes to standard output is returned.
RunResult run_zibex_redirected(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& redirections);
// Runs zibex.exe as run_zibex does, started by another Windows program: the words of
// starter, then zibex.exe's path and args.
RunResult run_zibex_started_by(const std::vector<std::string>& starter,
                               const std::vector<std::string>& args, const std::string& cwd);
// Runs zibex as run_zibex does, but on a terminal (Wine's console for zibex.exe), and
// returns what it shows there, lines ending in LF.
RunResult run_zibex_on_terminal(const std::vector<std::string>& args, const std::string& cwd);
// Whether the program under test is the Windows one.
bool windows_program();
// What every run prints first.
std::string banner();

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Runs a shell command (tar, python3, ...) and fails the test when it does not exit 0.
void shell(const std::string& command);
std::string quote(const std::string& text);

// Every path under root, relative and sorted: "d/" for directories, "f=<content>"
// for regular files, "l" for anything else.
std::vector<std::string> tree(const std::string& root);
// Files and directories for archives made by other tar tools: sizes around the block
// boundary, nested and empty directories, a 100-byte name "top/nnn...".
void make_sample_tree(const std::string& root);

// One header block with a valid checksum. Fields are written as given; size is
// written as 11 octal digits unless size_field is set.
struct Header {
  std::string name;
  long long size = 0;
  char type = '0';
  std::string size_field;  // raw 12 bytes (shorter is NUL-padded) when not empty
  std::string prefix;      // with magic "ustar\0" when not empty
  std::string magic;       // raw magic + version, if not implied by prefix
  std::string mode;        // raw 8 bytes (shorter is NUL-padded); "0000644" when empty
  std::string mtime;       // raw 12 bytes (shorter is NUL-padded); 0 when empty
};
std::string header_block(const Header& header);
// A header followed by data padded to whole blocks.
std::string entry(const Header& header, const std::string& data);
// The end marker: two zero blocks.
std::string end_of_archive();
// Sets the checksum field of a 512-byte block from its bytes.
void set_checksum(std::string& block);

// One pax extended-header record, "LENGTH KEY=VALUE\n", its length counting itself.
std::string pax_record(const std::string& key, const std::string& value);
// Runs a shell command and returns its standard output; fails the test when it does
// not exit 0.
std::string shell_output(const std::string& command);

// Sparse files as GNU tar stores them. A run is data at an offset; the rest is holes.
struct DataRun {
  long long offset;
  std::string data;
};
typedef std::vector<DataRun> DataRuns;
// The file's full bytes: zeros but for its runs.
std::string sparse_content(long long real_size, const DataRuns& runs);
// The runs' data, one after the other, as an archive stores them.
std::string sparse_data(const DataRuns& runs);
// A GNU type S header whose map holds the given fields (offset and size text, written as
// given) four in the header and 21 in each extra map block, then those blocks; stored is
// the header's size, real_size its real size field.
std::string gnu_sparse_header(const std::string& name, long long stored,
                              const std::string& real_size,
                              const std::vector<std::pair<std::string, std::string>>& map);
// Whole entries, data included: GNU type S, and pax 0.0, 0.1 and 1.0. past_runs is stored
// after the runs' data, as some writers of the 1.0 form leave bytes there.
std::string gnu_sparse_entry(const std::string& name, long long real_size, const DataRuns& runs);
std::string pax_sparse_entry(const std::string& version, const std::string& name,
                             long long real_size, const DataRuns& runs,
                             const std::string& past_runs = "");
