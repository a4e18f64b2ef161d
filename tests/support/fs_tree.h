// File-tree helpers for end-to-end tests: a snapshot of everything below a
// directory (type, permission bits, time stamp, contents) to compare trees,
// and setting a file's time stamp.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace fs_tree {

struct Entry {
  std::string path;   // relative to the snapshot's root; directories end with '/'
  char type = '?';    // 'f' file, 'd' directory, 'l' symbolic link (only with follow_links false)
  unsigned mode = 0;  // permission bits
  time_t mtime = 0;
  std::string content;  // files: the bytes; links: the target
  bool operator==(const Entry &) const = default;
};

// Every entry below `root`, sorted by path. With follow_links, symbolic links
// are described by what they point at (a link to a directory is walked).
std::vector<Entry> snapshot(const std::string &root, bool follow_links = true);

// The same snapshot with the directories' time stamps set to 0 (extraction
// writes into a directory after giving it its time, so those are not kept).
std::vector<Entry> without_directory_times(std::vector<Entry> entries);

// The names in one directory (not "." and ".."; none when it cannot be read).
std::set<std::string> names_in(const std::string &dir);

void set_mtime(const std::string &path, time_t t);
time_t mtime_of(const std::string &path);

}  // namespace fs_tree
