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

std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

RunResult run_zibex(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = make_temp_dir() + "/stdout";
  std::string command = "cd " + quote(cwd) + " && " + quote(ZIBEX_PATH);
  for (const std::string& arg : args) command += " " + quote(arg);
  int status = std::system((command + " > " + quote(out) + " 2>&1").c_str());
  RunResult result{read_file(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  fs::remove_all(fs::path(out).parent_path());
  return result;
}

std::string banner() { return "\nZIBEX for Windows 95/NT - version 1.0, a tar archive reader\n\n"; }

std::string make_temp_dir() {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  static const unsigned run = std::random_device{}();
  std::string name = std::string("zibex-") + std::to_string(run) + "-" +
                     (test ? test->name() : "global") + "-" + std::to_string(counter++);
  std::replace(name.begin(), name.end(), '/', '_');
  fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void shell(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << command;
}

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string path = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      paths.push_back(path + " l");
    else if (it->is_directory())
      paths.push_back(path + "/");
    else if (it->is_regular_file())
      paths.push_back(path + " f=" + read_file(it->path().string()));
    else
      paths.push_back(path + " l");
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

void set_checksum(std::string& block) {
  std::fill(block.begin() + 148, block.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  std::copy(field, field + 7, block.begin() + 148);  // six digits, a NUL, a space
}

std::string header_block(const Header& header) {
  std::string block(512, '\0');
  block.replace(0, std::min<size_t>(header.name.size(), 100), header.name, 0, 100);
  block.replace(100, 7, "0000644");
  block.replace(108, 7, "0000000");
  block.replace(116, 7, "0000000");
  std::string size = header.size_field;
  if (size.empty()) {
    char digits[13];
    std::snprintf(digits, sizeof digits, "%011llo", header.size);
    size = digits;
  }
  size.resize(12, '\0');
  block.replace(124, 12, size);
  block.replace(136, 11, "00000000000");
  block[156] = header.type;
  std::string magic = header.magic;
  if (magic.empty() && !header.prefix.empty()) magic = std::string("ustar\0" "00", 8);
  block.replace(257, magic.size(), magic);
  block.replace(345, std::min<size_t>(header.prefix.size(), 155), header.prefix, 0, 155);
  set_checksum(block);
  return block;
}

std::string entry(const Header& header, const std::string& data) {
  std::string padded = data;
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header_block(header) + padded;
}

std::string end_of_archive() { return std::string(1024, '\0'); }
