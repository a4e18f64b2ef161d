/*
 * Flattens a directory tree into a list of entries that compare with ==. snapshot starts walk at
 * the root, and walk recurses using names_in, whose ordered set makes the result independent of
 * readdir's order. Entries that cannot be examined are left out, not reported.
 */
#include "support/fs_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace fs_tree {

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory comes just before its contents, and names are compared without their slash: "a/" and
// "a/x" precede "a.txt".
void walk(const std::string &root, const std::string &rel, bool follow, std::vector<Entry> &out) {
  for (const std::string &n : names_in(rel.empty() ? root : root + "/" + rel)) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string full = root + "/" + r;
    struct stat st;
    // When following, a dangling link fails stat and is dropped; otherwise lstat keeps it as an
    // 'l' entry.
    if ((follow ? stat(full.c_str(), &st) : lstat(full.c_str(), &st)) != 0) continue;
    Entry e;
    e.mode = st.st_mode & 07777;
    e.mtime = st.st_mtime;
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
      e.path = r + "/";
      out.push_back(e);
      walk(root, r, follow, out);
      continue;
    }
    e.path = r;
    if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      char buf[4096];
      ssize_t len = readlink(full.c_str(), buf, sizeof buf);
      // readlink adds no terminating NUL, so its return value gives the length; a failure leaves
      // the target empty.
      e.content.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
    } else if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.content = read_all(full);
    }
    out.push_back(e);
  }
}

}  // namespace

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

std::vector<Entry> snapshot(const std::string &root, bool follow_links) {
  std::vector<Entry> out;
  walk(root, "", follow_links, out);
  return out;
}

std::vector<Entry> without_directory_times(std::vector<Entry> entries) {
  for (Entry &e : entries)
    if (e.type == 'd') e.mtime = 0;
  return entries;
}

void set_mtime(const std::string &path, time_t t) {
  struct utimbuf u = {t, t};
  utime(path.c_str(), &u);
}

// A path that cannot be examined gives 0, the same as a stamp at the epoch.
time_t mtime_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

}  // namespace fs_tree
