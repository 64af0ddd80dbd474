/*
 * Runs the program under test through the shell and builds tar archives byte by byte for the
 * tests. Each run_zibex variant builds a shell command with zibex_command: cd into cwd, then
 * either the native binary or the Windows exe, behind a runner and a starter when given.
 * run_command sends the combined output to a file in a fresh temporary directory, reads it back,
 * converts CR LF for the Windows build and removes that directory. All temporary directories share
 * one static root that is removed at normal exit. Archive helpers write ustar fields at fixed
 * offsets, pad data to 512-byte blocks and set the checksum last, because it covers every header
 * byte.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

// Wraps text in single quotes for sh, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Only whether ZIBEX_EXE is set counts; an empty value still selects the Windows program.
bool windows_program() { return std::getenv("ZIBEX_EXE") != nullptr; }

namespace {

// The program under test: the native build, or zibex.exe run by ZIBEX_RUNNER (Wine),
// started by the Windows program starter (with its arguments before zibex.exe) if given.
std::string program_command(const std::vector<std::string>& starter = {}) {
  if (!windows_program()) return quote(ZIBEX_PATH);
  const char* runner = std::getenv("ZIBEX_RUNNER");
  std::string exe;
  for (const std::string& word : starter) exe += quote(word) + " ";
  exe += quote(std::getenv("ZIBEX_EXE"));
  // An unset or empty ZIBEX_RUNNER runs the exe directly; otherwise the order is runner, starter
  // words, exe.
  return runner != nullptr && runner[0] != '\0' ? quote(runner) + " " + exe : exe;
}

// Windows writes standard output as text, each line ending in CR LF; that is checked,
// then the lines read as the tests expect them.
std::string from_windows_text(const std::string& output) {
  std::string text;
  for (size_t i = 0; i < output.size(); i++) {
    // Only a CR directly before an LF is dropped, so "a\r\nb\r\n" becomes "a\nb\n" and a lone CR
    // is kept.
    bool crlf = output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n';
    if (output[i] == '\n' && (i == 0 || output[i - 1] != '\r')) {
      ADD_FAILURE() << "a line ends in LF without CR:\n" << output;
      // The raw output is returned unchanged, so the test's own comparison also shows the bytes as
      // written.
      return output;
    }
    if (!crlf) text += output[i];
  }
  return text;
}

std::string zibex_command(const std::vector<std::string>& args, const std::string& cwd,
                          const std::vector<std::string>& starter = {}) {
  // Joined with && so the program never runs in the wrong directory when cd fails.
  std::string command = "cd " + quote(cwd) + " && " + program_command(starter);
  for (const std::string& arg : args) command += " " + quote(arg);
  return command;
}

// What a terminal shows of output: control sequences dropped, but for moves to the right
// (Wine's console writes a space so), and lines ending in LF.
std::string as_shown(const std::string& output) {
  std::string text;
  for (size_t i = 0; i < output.size(); i++) {
    // Every CR is dropped, which turns the terminal's CR LF into LF.
    if (output[i] == '\r') continue;
    if (output[i] != '\x1b' || i + 1 >= output.size() || output[i + 1] != '[') {
      text += output[i];
      continue;
    }
    size_t end = i + 2;
    while (end < output.size() && (output[end] < 0x40 || output[end] > 0x7e)) end++;
    if (end < output.size() && output[end] == 'C') {
      std::string count = output.substr(i + 2, end - i - 2);
      // Only cursor-forward is kept, as that many spaces: "\x1b[3C" gives three, and "\x1b[C"
      // gives one.
      text.append(count.empty() ? 1 : std::stoul(count), ' ');
    }
    // The loop's i++ then steps past the final byte.
    i = end;
  }
  return text;
}

}  // namespace

RunResult run_zibex_on_terminal(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = make_temp_dir() + "/terminal";
  // script runs the command on a terminal of its own, copies what it shows and exits
  // with its status.
  std::string command = "script -qec " + quote(zibex_command(args, cwd)) + " /dev/null";
  // With standard input from /dev/null, script never waits on the keyboard; what the terminal
  // showed goes to out.
  int status = std::system((command + " < /dev/null > " + quote(out)).c_str());
  // The status is -1 when the shell did not exit normally, for example when it was killed by a
  // signal.
  RunResult result{as_shown(read_file(out)), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  fs::remove_all(fs::path(out).parent_path());
  return result;
}

namespace {

RunResult run_command(const std::string& command) {
  std::string out = make_temp_dir() + "/stdout";
  // 2>&1 merges standard error into the returned output, in the order it is written.
  int status = std::system((command + " > " + quote(out) + " 2>&1").c_str());
  // zibex always prints its banner: no output at all under Wine means Wine did not run it
  // (seen now and then on a loaded machine), so it is started once more.
  if (windows_program() && read_file(out).empty())
    status = std::system((command + " > " + quote(out) + " 2>&1").c_str());
  RunResult result{read_file(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  // Converted only after the retry, so an empty first attempt is judged on raw bytes.
  if (windows_program()) result.output = from_windows_text(result.output);
  fs::remove_all(fs::path(out).parent_path());
  return result;
}

}  // namespace

RunResult run_zibex(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& input, int mask, bool input_is_file) {
  std::string command = zibex_command(args, cwd);
  if (mask >= 0) {
    char octal[16];
    // Only the permission bits are kept, as three octal digits: 027 gives "umask 027".
    std::snprintf(octal, sizeof octal, "%03o", unsigned(mask) & 0777);
    command = "umask " + std::string(octal) + " && " + command;
  }
  // With no input, the program inherits the test's standard input.
  if (!input.empty())
    command = input_is_file ? "(" + command + ") < " + quote(input)
                            : "cat " + quote(input) + " | (" + command + ")";
  return run_command(command);
}

RunResult run_zibex_fed(const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& feeder) {
  // feeder is inserted as raw shell text, unquoted, so it may hold its own pipes and arguments.
  return run_command(feeder + " | (" + zibex_command(args, cwd) + ")");
}

RunResult run_zibex_started_by(const std::vector<std::string>& starter,
                               const std::vector<std::string>& args, const std::string& cwd) {
  return run_command(zibex_command(args, cwd, starter));
}

RunResult run_zibex_redirected(const std::vector<std::string>& args, const std::string& cwd,
                               const std::string& redirections) {
  // In a group of its own, so that its redirections replace those of the group.
  return run_command("(" + zibex_command(args, cwd) + " " + redirections + ")");
}

std::string banner() { return "\nZIBEX for Windows 95/NT - version 1.0, a tar archive reader\n\n"; }

namespace {
// Every directory a test run makes lives under one root, removed when the run ends.
struct TempRoot {
  fs::path path;
  ~TempRoot() {
    // Errors are ignored, because a destructor running at exit has nowhere to report them.
    std::error_code ignored;
    // Extraction may leave directories without write or search permission.
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
      if (it->is_directory(ignored) && !it->is_symlink(ignored))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
};
}  // namespace

std::string make_temp_dir() {
  // Built once, on first call; the random suffix keeps the roots of separate test processes apart.
  static TempRoot root{fs::temp_directory_path() /
                       ("zibex-tests-" + std::to_string(std::random_device{}()))};
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The counter keeps names unique within a process, even when one test asks for several
  // directories; outside a test the prefix is "global".
  std::string name = std::string(test ? test->name() : "global") + "-" + std::to_string(counter++);
  // Parameterized test names contain '/', which would otherwise create nested directories.
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path dir = root.path / name;
  // Clears anything left at that path so the directory starts empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void write_file(const std::string& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of the statement; binary mode stops
  // line-ending translation.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A file that is empty or could not be opened gives an empty string, which run_command treats as
  // no output.
  return bytes.str();
}

void shell(const std::string& command) {
  int status = std::system(command.c_str());
  // ASSERT returns only from shell, not from the calling test, but it still marks the test failed.
  ASSERT_EQ(status, 0) << command;
}

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // Lexically: fs::relative would follow a symlink to its target's name.
    std::string path = it->path().lexically_relative(root).string();
    // Symlinks are tested first because is_directory and is_regular_file follow links.
    if (it->is_symlink())
      paths.push_back(path + " l");
    else if (it->is_directory())
      paths.push_back(path + "/");
    else if (it->is_regular_file())
      paths.push_back(path + " f=" + read_file(it->path().string()));
    else
      paths.push_back(path + " l");
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(paths.begin(), paths.end());
  return paths;
}

void make_sample_tree(const std::string& root) {
  fs::create_directories(root + "/top/nested/deep");
  fs::create_directories(root + "/top/empty_dir");
  const std::pair<std::string, size_t> files[] = {
      {"top/empty", 0},
      {"top/one", 1},
      {"top/block", 512},
      {"top/block_1", 513},
      {"top/nested/deep/f.txt", 700},
      {"readme.txt", 5000},
      {"top/" + std::string(96, 'n'), 30},
  };
  for (const auto& [name, size] : files) {
    std::string bytes(size, '\0');
    // The pattern depends on the name's length, so equal-sized files differ: for "top/one" (7
    // characters), byte 0 is 7.
    for (size_t i = 0; i < size; i++) bytes[i] = char((i * 131 + name.size()) % 256);
    write_file(root + "/" + name, bytes);
  }
}

void set_checksum(std::string& block) {
  // While the sum is taken, the checksum field counts as eight spaces.
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char field[8];
  // Six octal digits, then the NUL in field[6]; byte 155 stays a space. A block of zeros gives
  // 256, written "000400".
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy(field, field + 7, block.begin() + 148);  // six digits, a NUL, a space
}

std::string header_block(const Header& header) {
  std::string block(512, '\0');
  // Names are cut at 100 bytes; a name of exactly 100 bytes leaves no NUL.
  block.replace(0, std::min<size_t>(header.name.size(), 100), header.name, 0, 100);
  std::string mode = header.mode.empty() ? "0000644" : header.mode;
  mode.resize(8, '\0');
  block.replace(100, 8, mode);
  block.replace(108, 7, "0000000");
  block.replace(116, 7, "0000000");
  std::string size = header.size_field;
  if (size.empty()) {
    char digits[13];
    // Eleven octal digits plus a NUL fill the 12-byte field: 513 gives "00000001001".
    std::snprintf(digits, sizeof digits, "%011llo", header.size);
    size = digits;
  }
  // resize pads a short raw field with NULs or cuts a long one to 12 bytes.
  size.resize(12, '\0');
  block.replace(124, 12, size);
  std::string mtime = header.mtime.empty() ? "00000000000" : header.mtime;
  mtime.resize(12, '\0');
  block.replace(136, 12, mtime);
  block[156] = header.type;
  std::string magic = header.magic;
  // Without a prefix or an explicit magic, the magic bytes stay zero, which gives an old-style
  // header.
  if (magic.empty() && !header.prefix.empty())
    magic = std::string(
        "ustar\0"
        "00",
        8);
  // The magic is written at its own length, so 6-byte and 8-byte magics both fit.
  block.replace(257, magic.size(), magic);
  block.replace(345, std::min<size_t>(header.prefix.size(), 155), header.prefix, 0, 155);
  set_checksum(block);
  return block;
}

std::string entry(const Header& header, const std::string& data) {
  std::string padded = data;
  // Rounded up to whole blocks: 513 bytes take 1024, and empty data adds no block.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header_block(header) + padded;
}

std::string end_of_archive() { return std::string(1024, '\0'); }

std::string pax_record(const std::string& key, const std::string& value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " KEY=VALUE\n"
  size_t length = body + 1;
  while (std::to_string(length).size() + body != length) length++;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::string shell_output(const std::string& command) {
  std::string dir = make_temp_dir();
  std::string out = dir + "/stdout";
  // Standard error is not captured.
  int status = std::system((command + " > " + quote(out)).c_str());
  std::string output = read_file(out);
  fs::remove_all(dir);
  // EXPECT rather than ASSERT, so the output is still returned after a failure.
  EXPECT_EQ(status, 0) << command;
  return output;
}

std::string sparse_content(long long real_size, const DataRuns& runs) {
  std::string bytes(size_t(real_size), '\0');
  // Holes stay zero; where runs overlap, a later run overwrites an earlier one.
  for (const DataRun& run : runs) bytes.replace(size_t(run.offset), run.data.size(), run.data);
  return bytes;
}

std::string sparse_data(const DataRuns& runs) {
  std::string data;
  for (const DataRun& run : runs) data += run.data;
  return data;
}

namespace {

std::string octal_field(long long value) {
  char digits[13];
  std::snprintf(digits, sizeof digits, "%011llo", value);
  // Keeps the terminating NUL as the field's twelfth byte.
  return std::string(digits, 12);
}

std::vector<std::pair<std::string, std::string>> map_fields(const DataRuns& runs) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const DataRun& run : runs)
    fields.push_back({octal_field(run.offset), octal_field((long long)run.data.size())});
  return fields;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

}  // namespace

std::string gnu_sparse_header(const std::string& name, long long stored,
                              const std::string& real_size,
                              const std::vector<std::pair<std::string, std::string>>& map) {
  // The header's size field is the stored data length. The magic is the GNU form "ustar  \0", and
  // type 'S' marks the sparse entry.
  std::string header = header_block({name, stored, 'S', "", "", std::string("ustar  \0", 8)});
  // The real size goes at offset 483, after the map; the checksum is set at the end, so it covers
  // this field.
  header.replace(483, real_size.size(), real_size);
  std::vector<std::string> blocks = {header};
  size_t in_block = 0;
  for (const auto& region : map) {
    // Each map entry is 24 bytes: 12 for the offset and 12 for the size. The header holds 4
    // entries from offset 386, and each extension block holds 21 from offset 0.
    size_t capacity = blocks.size() == 1 ? 4 : 21;
    if (in_block == capacity) {
      // The extended flag, at 482 in the header and 504 in an extension block, is set only when
      // another region follows: five regions put the fifth at offset 0 of a second block.
      blocks.back()[blocks.size() == 1 ? 482 : 504] = '\1';
      blocks.push_back(std::string(512, '\0'));
      in_block = 0;
    }
    size_t at = (blocks.size() == 1 ? 386 : 0) + in_block * 24;
    blocks.back().replace(at, region.first.size(), region.first);
    blocks.back().replace(at + 12, region.second.size(), region.second);
    in_block++;
  }
  // Only the header block gets a checksum, computed after every change to it.
  set_checksum(blocks[0]);
  std::string all;
  for (const std::string& block : blocks) all += block;
  return all;
}

std::string gnu_sparse_entry(const std::string& name, long long real_size, const DataRuns& runs) {
  std::string data = sparse_data(runs);
  return gnu_sparse_header(name, (long long)data.size(), octal_field(real_size), map_fields(runs)) +
         padded(data);
}

std::string pax_sparse_entry(const std::string& version, const std::string& name,
                             long long real_size, const DataRuns& runs,
                             const std::string& past_runs) {
  // past_runs follows the runs' data, so the stored size includes it.
  std::string records, data = sparse_data(runs) + past_runs,
                       stored_name = "GNUSparseFile.0/" + name;
  if (version == "1.0") {
    records = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
              pax_record("GNU.sparse.name", name) +
              pax_record("GNU.sparse.realsize", std::to_string(real_size));
    std::string map = std::to_string(runs.size()) + "\n";
    for (const DataRun& run : runs)
      map += std::to_string(run.offset) + "\n" + std::to_string(run.data.size()) + "\n";
    // The 1.0 map is stored in the data, padded to a block, before the runs: runs at 0 of "ab" and
    // at 10 of "c" give "2\n0\n2\n10\n1\n".
    data = padded(map) + data;
  } else {
    records = pax_record("GNU.sparse.size", std::to_string(real_size)) +
              pax_record("GNU.sparse.numblocks", std::to_string(runs.size()));
    std::string list;
    for (const DataRun& run : runs) {
      if (version == "0.0") {
        records += pax_record("GNU.sparse.offset", std::to_string(run.offset)) +
                   pax_record("GNU.sparse.numbytes", std::to_string(run.data.size()));
      } else {
        // Version 0.1 uses one comma list, "0,2,10,1" for the runs above.
        list += (list.empty() ? "" : ",") + std::to_string(run.offset) + "," +
                std::to_string(run.data.size());
      }
    }
    if (version == "0.1") records += pax_record("GNU.sparse.map", list);
    // In the 0.x forms the path record gives the real name; in 1.0, GNU.sparse.name does.
    records += pax_record("path", name);
  }
  const std::string ustar(
      "ustar\0"
      "00",
      8);
  // The 'x' extended header applies to the entry after it, so it must come first.
  return entry({"PaxHeaders/" + name, (long long)records.size(), 'x', "", "", ustar}, records) +
         entry({stored_name, (long long)data.size(), '0', "", "", ustar}, data);
}
