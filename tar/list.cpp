// The d command: every entry name, one a line, in archive order.
#include <cstdio>

#include "tar/tar_reader.h"

int list_archive(FileHandle handle) {
  use_extraction_words(false);
  while (read_header_block(handle) && current_entry.name[0] != '\0') {
    print_name(current_entry.name, "\n", current_entry.code_page_name);
    // A closed output (a reader that stopped) ends the run, as SIGPIPE does.
    if (ferror(stdout)) platform::output_failed();
    if (!check_skip(handle, skip_entry_data(handle, current_entry.size), false)) return 0;
  }
  return 1;
}
