// Rewriting archives and the commands a, u, m, c and d.
//
// An archive is never changed in place: the new archive is written into a
// temporary file, the old one is moved to its backup name, and the temporary
// file is renamed (or copied) into its place. The interrupt flags move with
// each step so that an interrupt leaves either the old or the new archive
// under the archive's name.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "add.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "append.h"
#include "driver.h"
#include "ext.h"
#include "header.h"
#include "names.h"
#include "progress.h"
#include "segments.h"
#include "util.h"
#include "workers.h"

FILE *temporary_fp;

static char new_archive_name_buffer[FILENAME_LENGTH];
static char *new_archive_name;

// Sizes in a member header are 32-bit fields.
static constexpr uint64_t MEMBER_SIZE_LIMIT = 0xFFFFFFFFu;

// A set of names looked up without making a string of the name. Allocated
// once and never freed: taking thousands of names apart at exit is work
// that nobody waits for.
struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using name_set = std::unordered_set<std::string, string_hash, std::equal_to<>>;

// Member names written by this run (new members and kept ones), as the
// reader gives them: an old member of such a name is never copied behind
// them, and a name handled twice is not written twice.
static name_set &written_members = *new name_set;
// Paths whose data is in the new archive (added, replaced or kept): the move
// command removes these and nothing else.
static name_set &archived_paths = *new name_set;

// Directories on the path of the current walk (device, inode): a symbolic
// link back to one of them is not followed again.
struct walk_entry {
  dev_t dev;
  ino_t ino;
};
static std::vector<walk_entry> add_walk;
static std::vector<walk_entry> remove_walk;

// Members packed on worker threads and written in merge order (null when the
// run uses one thread).
static pipeline *members;

// What a queued item holds besides its data (its record, with a member
// header in it), counted against the memory bound.
constexpr size_t QUEUED_ITEM_COST = 4096;

// Writes to the new archive happen in merge order: queued when members are
// packed in parallel, at once otherwise.
// holds_file: the write owns an open file.
static void in_order(std::function<void()> write, bool holds_file = false) {
  if (members == nullptr) return write();
  struct ordered_write : work_item {
    std::function<void()> write;
    void emit() override { write(); }
  };
  auto item = std::make_unique<ordered_write>();
  item->write = std::move(write);
  item->holds_file = holds_file;
  item->cost = QUEUED_ITEM_COST;
  members->add(std::move(item));
}

// Writes every queued member; needed before the old archive is closed and
// before the archive's end is written.
static void finish_queued() {
  if (members) members->drain();
}

// ---- reading the old archive ----

// Skips the packed data of the member whose header was just read. The size
// field is unsigned on disk, so it never moves the stream backwards.
static void skip_packed(FILE *oafp, const LzHeader *hdr) { fseek(oafp, static_cast<long>(hdr->packed_size), SEEK_CUR); }

// Reads the next member header of an old archive that is being rewritten.
// False at its end (end byte or end of file). A header the reader rejects is
// not taken for the end: rewriting would silently drop every member behind it,
// so the run stops and the archive stays as it is.
static boolean read_old_header(FILE *oafp, LzHeader *hdr) {
  const char *problem = "";
  switch (get_header(oafp, hdr, &problem)) {
    case header_read::member:
      return TRUE;
    case header_read::end:
      return FALSE;
    case header_read::cut:
    case header_read::damaged:
      fatal_error(problem);
    case header_read::unknown:
      break;
  }
  static char text[FILENAME_LENGTH + 64];
  snprintf(text, sizeof text, "%s: damaged member header, archive left unchanged", archive_name);
  fatal_error(text);
}

static boolean already_written(const char *member) { return written_members.count(std::string_view(member)) != 0; }

// Copies the old member whose header starts at old_header into the new
// archive, in merge order; the old archive's read position is kept.
static void copy_old_member(FILE *oafp, FILE *nafp, long old_header, const LzHeader *ahdr) {
  if (members == nullptr) {
    fseek(oafp, old_header, SEEK_SET);
    LzHeader h = *ahdr;
    copy_old_one(oafp, nafp, &h);
    return;
  }
  // The walk goes on behind the member, where the copy would have left it.
  long resume = old_header + static_cast<long>(ahdr->header_size) + 2 +
                static_cast<long>(static_cast<uint32_t>(ahdr->packed_size));
  LzHeader h = *ahdr;
  in_order([=]() mutable {
    long here = ftell(oafp);
    fseek(oafp, old_header, SEEK_SET);
    copy_old_one(oafp, nafp, &h);
    fseek(oafp, here, SEEK_SET);
  });
  fseek(oafp, resume, SEEK_SET);
}

// Copies the old member whose header starts at old_header into the new
// archive, unless a member of its name was written already (it has been
// replaced). Under noexec the member is only stepped over.
static void pass_old_member(FILE *oafp, FILE *nafp, long old_header, LzHeader *ahdr) {
  if (noexec || already_written(ahdr->name)) {
    skip_packed(oafp, ahdr);
    return;
  }
  copy_old_member(oafp, nafp, old_header, ahdr);
}

// ---- the rewrite protocol ----

// Chooses new_archive_name; oafp is the old archive when one is open.
static void choose_new_archive_name(FILE *oafp, boolean old_archive_exists) {
  if (oafp && archive_is_msdos_sfx1(archive_name)) {
    skip_msdos_sfx1_code(oafp);
    build_standard_archive_name(new_archive_name_buffer, archive_name);
    new_archive_name = new_archive_name_buffer;
  } else if (old_archive_exists) {
    new_archive_name = archive_name;
  } else if (strcmp(archive_name, "-") == 0) {
    new_archive_name = archive_name;
  } else {
    build_standard_archive_name(new_archive_name_buffer, archive_name);
    new_archive_name = new_archive_name_buffer;
  }
  // A built name must not replace a file that was never opened as this
  // archive (name.lzh beside name.exe, or x.lzh for the new archive x.zip).
  struct stat st;
  if (new_archive_name == new_archive_name_buffer && strcmp(new_archive_name, archive_name) != 0 &&
      lstat(new_archive_name, &st) == 0) {
    fatal_error(new_archive_name, EEXIST);
  }
  // Nor may the new archive replace a file of the archive's own name that
  // could not be opened as an archive (unreadable, a directory, a pipe or a
  // device): it would be lost.
  if (!old_archive_exists && new_archive_name != nullptr && strcmp(new_archive_name, "-") != 0 &&
      strcmp(new_archive_name, archive_name) == 0 && lstat(new_archive_name, &st) == 0) {
    int err = EEXIST;
    if (S_ISDIR(st.st_mode))
      err = EISDIR;
    else if (S_ISREG(st.st_mode) && access(new_archive_name, R_OK) != 0)
      err = errno;
    fatal_error(new_archive_name, err);
  }
}

// Creates the temporary file, exclusively and readable by the owner only, and
// opens it for writing.
FILE *build_temporary_file() {
  set_interrupt_handler(interrupt);
  mode_t old_umask = umask(077);
  int fd = make_temporary_file();
  FILE *fp = fd < 0 ? nullptr : fdopen(fd, "w");
  if (fp == nullptr) {
    int err = errno;
    if (fd >= 0) {
      close(fd);
      unlink(temporary_name);
    }
    umask(old_umask);
    fatal_error(temporary_name, err);
  }
  // Members go out in many small writes (headers, short members): a larger
  // buffer than the default turns them into fewer system calls.
  static char buffer[size_t{64} << 10];
  setvbuf(fp, buffer, _IOFBF, sizeof buffer);
  remove_temporary_at_error = TRUE;
  temporary_fp = fp;
  umask(old_umask);
  return fp;
}

// The old archive gets its backup name as well, while it keeps its own: a
// hard link. Where hard links cannot be made it is renamed instead, and an
// interrupt until the new archive is in place puts it back.
static boolean backup_linked;  // the old archive has both names

void build_backup_file() {
  build_backup_name(backup_archive_name, archive_name);
  if (noexec) return;
  if (strcmp(backup_archive_name, archive_name) == 0) return;  // the archive is its own backup name
  backup_linked = link(archive_name, backup_archive_name) == 0;
  if (!backup_linked && errno == EEXIST) {
    // An older backup is replaced; the archive's name is never touched.
    if (unlink(backup_archive_name) != 0) fatal_error(backup_archive_name, errno);
    backup_linked = link(archive_name, backup_archive_name) == 0;
  }
  if (backup_linked) return;
  set_interrupt_handler(SIG_IGN);
  if (rename(archive_name, backup_archive_name) < 0) fatal_error(archive_name, errno);
  recover_archive_when_interrupt = TRUE;
  set_interrupt_handler(interrupt);
}

void report_archive_name_if_different() {
  if (!quiet && new_archive_name == new_archive_name_buffer) {
    printf("New archive file is \"%s\"\n", new_archive_name);
    fflush(stdout);
  }
}

// The new archive could not be put in place: remove what was staged for it,
// put the old archive back under its name if it was moved, and end the run.
[[noreturn]] static void replacement_failed(const char *name, int err) {
  set_interrupt_handler(SIG_IGN);
  if (staging_name[0]) unlink(staging_name);
  staging_name[0] = '\0';
  if (recover_archive_when_interrupt) {
    rename(backup_archive_name, archive_name);
    recover_archive_when_interrupt = FALSE;
  }
  fatal_error(name, err);
}

// Copies size bytes of the temporary file to out; false on a failed read or
// write (errno tells which, 0 for a short read).
static boolean copy_temporary(FILE *out, long size) {
  FILE *in = fopen(temporary_name, "r");
  if (in == nullptr) return FALSE;
  static char buffer[16384];
  boolean ok = TRUE;
  for (long left = size; left > 0 && ok;) {
    size_t n = left < static_cast<long>(sizeof buffer) ? static_cast<size_t>(left) : sizeof buffer;
    if (fread(buffer, 1, n, in) != n) {
      if (!ferror(in)) errno = 0;
      ok = FALSE;
    } else if (fwrite(buffer, 1, n, out) != n) {
      ok = FALSE;
    }
    left -= static_cast<long>(n);
  }
  if (ok && (fflush(out) != 0 || ferror(out))) ok = FALSE;
  int saved = errno;
  fclose(in);
  errno = saved;
  return ok;
}

// The archive goes to standard output.
void temporary_to_new_archive_file(long new_archive_size) {
  if (!copy_temporary(stdout, new_archive_size)) replacement_failed(new_archive_name, errno);
  unlink(temporary_name);
  remove_temporary_at_error = FALSE;
}

// The mode and group the new archive gets: the old archive's, or for a new
// archive 0666 less the creation mask and the group of the current directory.
static void decide_archive_file_mode() {
  if (archive_file_gid >= 0) return;
  mode_t mask = umask(0);
  umask(mask);
  archive_file_mode = static_cast<int>(0666 & ~mask);
  struct stat st;
  if (stat(".", &st) == 0) archive_file_gid = static_cast<int>(st.st_gid);
}

static void set_file_mode(const char *name) {
  decide_archive_file_mode();
  if (archive_file_gid >= 0) {
    int r = chown(name, getuid(), static_cast<gid_t>(archive_file_gid));
    (void)r;
  }
  chmod(name, static_cast<mode_t>(archive_file_mode) & 07777);
}

void set_archive_file_mode() { set_file_mode(new_archive_name); }

// The directory part of a path, "." when it has none.
static std::string directory_of(const char *path) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// ---- the archive's file and the writers' lock ----

// The archive name with symbolic links followed: a rewrite replaces the file
// a link points to, so the link stays a link and the backup goes beside that
// file. Relative link contents count from the link's directory.
static std::string follow_links(const char *name) {
  std::string path = name;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) break;
    std::string contents(target.data(), static_cast<size_t>(n));
    if (contents[0] == '/') {
      path = contents;
    } else {
      size_t slash = path.rfind('/');
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + contents;
    }
  }
  return path;
}

static char archive_target[FILENAME_LENGTH];

// Runs that change archives take turns: each holds an exclusive advisory lock
// on the directory of the archive's file from before it reads the archive
// until it ends. The directory exists before the archive does and stays the
// same object while new archives are renamed into it, so the lock covers
// the first archive made there and every later replacement; it leaves no
// file behind. Readers take no lock: the archive's name always holds a
// whole archive.
static int lock_fd = -1;

static boolean same_file(int fd, const std::string &path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static void lock_directory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int r = -1;
  if (fd >= 0) {
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (r != 0) {
    // Without the lock the run still works; concurrent writers may then lose
    // changes. A directory that does not exist fails the run later anyway.
    int err = errno;
    if (err != ENOENT && err != ENOTDIR)
      warning("Cannot lock the directory of the archive", printable_name(dir.c_str()).c_str(), err);
    if (fd >= 0) close(fd);
    fd = -1;
  }
  lock_fd = fd;
}

static void unlock_directory() {
  if (lock_fd >= 0) close(lock_fd);
  lock_fd = -1;
}

// Opens the old archive of a command that changes it, under the lock, and
// points archive_name at the file behind any symbolic link.
static FILE *open_archive_to_change(int *open_error) {
  if (noexec || strcmp(archive_name, "-") == 0) return open_old_archive(open_error);
  char *given = archive_name;
  FILE *fp = nullptr;
  for (int tries = 0; tries < 8; tries++) {
    archive_name = given;
    lock_directory(directory_of(follow_links(archive_name).c_str()));
    fp = open_old_archive(open_error);
    // The name found may be another one (an extension added), and a link elsewhere.
    if (lock_fd < 0 || same_file(lock_fd, directory_of(follow_links(archive_name).c_str()))) break;
    if (fp) fclose(fp);
    fp = nullptr;
    unlock_directory();
  }
  if (fp) {
    std::string target = follow_links(archive_name);
    if (target != archive_name && target.size() < sizeof archive_target) {
      memcpy(archive_target, target.c_str(), target.size() + 1);
      archive_name = archive_target;
    }
  }
  return fp;
}

// Flushes a directory to disk, so that a rename done in it lasts.
static void sync_directory(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Puts the new archive beside the file it replaces, under a fresh name made
// exclusively and owner-only: by renaming the temporary file when it lies on
// the same file system, else by copying it there and flushing the copy to
// disk. The staged file then gets the archive's mode and group, so that one
// rename in the archive's directory can give it the name.
static void stage_new_archive(long new_archive_size) {
  mode_t old_umask = umask(077);
  int fd = make_temporary_file_in(directory_of(new_archive_name).c_str(), staging_name);
  umask(old_umask);
  if (fd < 0) {
    int err = errno;
    staging_name[0] = '\0';
    fatal_error(new_archive_name, err);
  }
  if (rename(temporary_name, staging_name) == 0) {
    close(fd);
    temporary_name[0] = '\0';
  } else {
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
      int err = errno;
      close(fd);
      replacement_failed(new_archive_name, err);
    }
    errno = 0;
    if (!copy_temporary(out, new_archive_size) || fsync(fileno(out)) != 0) {
      int err = errno;
      fclose(out);
      replacement_failed(new_archive_name, err);
    }
    if (fclose(out) != 0) replacement_failed(new_archive_name, errno);
  }
  set_file_mode(staging_name);
}

// Drops the temporary file of a run that changes nothing.
static void discard_temporary(FILE *nafp) {
  temporary_fp = nullptr;
  fclose(nafp);
  unlink(temporary_name);
  remove_temporary_at_error = FALSE;
  temporary_name[0] = '\0';
  set_interrupt_handler(SIG_DFL);
}

// Closes the temporary stream, checking that every byte reached the file,
// and flushes the file to disk: the new archive must be whole on disk before
// it takes the archive's name.
static void close_temporary(FILE *nafp) {
  temporary_fp = nullptr;
  if (fflush(nafp) != 0 || ferror(nafp) || fsync(fileno(nafp)) != 0) {
    int err = errno;
    fclose(nafp);
    fatal_error("Cannot write to temporary file", err);
  }
  if (fclose(nafp) != 0) fatal_error("Cannot write to temporary file", errno);
}

// Ends a rewrite: closes the temporary archive, stages it beside the old one,
// gives the old one its backup name too, and renames the new one over it. At
// every moment the archive's name holds the old archive or the new one.
static void commit_new_archive(FILE *nafp, boolean old_archive_exists) {
  long new_archive_size = 0;
  if (!noexec) {
    write_archive_tail(nafp);
    new_archive_size = ftell(nafp);
    close_temporary(nafp);
  }
  boolean to_stdout = strcmp(new_archive_name, "-") == 0;
  if (!noexec && !to_stdout) stage_new_archive(new_archive_size);
  if (old_archive_exists) build_backup_file();
  report_archive_name_if_different();
  if (noexec) return;
  if (to_stdout) {
    temporary_to_new_archive_file(new_archive_size);
  } else {
    if (rename(staging_name, new_archive_name) != 0) replacement_failed(new_archive_name, errno);
    staging_name[0] = '\0';
    remove_temporary_at_error = FALSE;
    recover_archive_when_interrupt = FALSE;
    // A self-extracting archive became name.lzh: its old name goes, the
    // backup name keeps it.
    if (backup_linked && strcmp(new_archive_name, archive_name) != 0) unlink(archive_name);
    sync_directory(directory_of(new_archive_name));
    if (temporary_name[0]) unlink(temporary_name);
  }
  // The name is free again: another run may create a file of it now.
  temporary_name[0] = '\0';
}

// ---- adding ----

// Orders a name list by the member names the names become, as they are read
// back (a directory's name ends in '/'), which is the order of the merge with
// the old archive: dir.txt comes before dir/ although dir comes before dir.txt.
// status holds each name's status and is reordered with the names; members
// receives, in the new order, the member name of each name whose status was
// had and that a header can hold (empty for the others), which append_it
// then need not work out again.
static void sort_by_member_name(int filec, char **filev, std::vector<path_status> &status,
                                std::vector<std::string> &members) {
  struct keyed {
    std::string key;
    char *name;
    path_status status;
    bool member;  // key is the member name
  };
  std::vector<keyed> list;
  list.reserve(static_cast<size_t>(filec));
  for (int i = 0; i < filec; i++) {
    path_status &ps = status[static_cast<size_t>(i)];
    if (ps.ok && !header_name_problem(filev[i], S_ISDIR(ps.st.st_mode))) {
      LzHeader h;
      init_header(filev[i], &ps.st, &h);
      char member[LOCAL_NAME_CAPACITY];
      read_back_name(h.name, member);
      list.push_back({member, filev[i], ps, true});
    } else {
      list.push_back({filev[i], filev[i], ps, false});
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const keyed &a, const keyed &b) { return a.key < b.key; });
  members.assign(static_cast<size_t>(filec), std::string());
  for (int i = 0; i < filec; i++) {
    keyed &k = list[static_cast<size_t>(i)];
    filev[i] = k.name;
    status[static_cast<size_t>(i)] = k.status;
    if (k.member) members[static_cast<size_t>(i)] = std::move(k.key);
  }
}

// Writes one member: a placeholder header, the packed data, then the final
// header in place. Data that does not shrink is stored instead.
static void add_one(FILE *fp, FILE *nafp, LzHeader *hdr) {
  if (fp == nullptr && generic_format) return;
  if (hdr->original_size == 0) return write_header(nafp, hdr);  // final as it stands
  long header_pos = ftell(nafp);
  write_header(nafp, hdr);

  long size = static_cast<long>(hdr->original_size);
  long data_pos = ftell(nafp);
  const codec_result packed = encode_lzhuf(fp, nafp, size, printable_name(hdr->name).c_str(), hdr->method);
  hdr->crc = packed.crc;
  long v_original_size = static_cast<long>(packed.original);
  long v_packed_size = static_cast<long>(packed.packed);
  long next_pos;
  // Packing that stopped because its output reached the file's size reports a
  // packed size no smaller than the data read (also in text mode, where the
  // data read is longer than the file), so such a member is stored too.
  if (v_packed_size < v_original_size) {
    next_pos = ftell(nafp);
  } else {
    fseek(fp, 0, SEEK_SET);  // the file was opened for this member
    fseek(nafp, data_pos, SEEK_SET);
    hdr->crc = static_cast<uint16_t>(encode_stored_crc(fp, nafp, size, &v_original_size, &v_packed_size));
    if (fflush(nafp) != 0) fatal_error("Cannot write to temporary file", errno);
    next_pos = ftell(nafp);
    if (ftruncate(fileno(nafp), next_pos) != 0) fatal_error("Cannot write to temporary file", errno);
    memcpy(hdr->method, "-lh0-", sizeof hdr->method);
  }
  hdr->original_size = static_cast<uint32_t>(v_original_size);
  hdr->packed_size = static_cast<uint32_t>(v_packed_size);
  fseek(nafp, header_pos, SEEK_SET);
  write_header(nafp, hdr);
  fseek(nafp, next_pos, SEEK_SET);
}

// Opens a file to be added; a failure ends the run.
static FILE *open_to_pack(const char *name) {
  FILE *fp = xfopen(name, "r");
  // The packer reads in blocks of its own: without a stdio buffer the file
  // costs no status call for sizing one and no copy through it. Text mode
  // reads by the character and keeps the buffer.
  if (!text_mode) setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

// One member packed on a worker into memory: the packed data, or the stored
// copy when packing does not make it smaller, and the final header. Its
// emission writes the new archive exactly as add_one does.
struct packed_member : work_item {
  FILE *fp = nullptr;
  std::string path;  // opened here when fp is null
  FILE *nafp = nullptr;
  LzHeader hdr;       // the header as add_one writes it before the data
  std::string shown;  // the name on the progress line
  // What packing gave, put into the header after its first writing.
  uint16_t crc = 0;
  char method[5] = {};
  long original = 0;
  long packed_size = 0;
  long size = 0;
  bool stored = false;
  captured stored_data;

  ~packed_member() override {
    if (fp) fclose(fp);
  }

  void run() override {
    if (fp == nullptr) fp = open_to_pack(path.c_str());
    // The packed data reaches out when the stream is flushed, also when
    // packing ends the run.
    std::unique_ptr<FILE, int (*)(FILE *)> mem(thread_capture_stream(&out), fflush);
    if (!mem) fatal_error("Not enough memory", ENOMEM);
    memcpy(method, hdr.method, sizeof method);
    const codec_result packed = encode_lzhuf(fp, mem.get(), size, shown.c_str(), method);
    mem.reset();
    crc = packed.crc;
    long v_original_size = static_cast<long>(packed.original);
    long v_packed_size = static_cast<long>(packed.packed);
    if (v_packed_size >= v_original_size) {
      stored = true;
      fseek(fp, 0, SEEK_SET);  // the file was opened for this member
      std::unique_ptr<FILE, int (*)(FILE *)> copy(open_capture_stream(&stored_data, true), fclose);
      if (!copy) fatal_error("Not enough memory", ENOMEM);
      crc = static_cast<uint16_t>(encode_stored_crc(fp, copy.get(), size, &v_original_size, &v_packed_size));
      memcpy(method, "-lh0-", sizeof method);
    }
    original = v_original_size;
    packed_size = v_packed_size;
    // Done with the file: closed here, off the thread that writes the archive.
    fclose(fp);
    fp = nullptr;
  }

  // The final header is known here, so it is written once, before the data,
  // with no seek back. Work that ended the run replays its end behind the
  // header as it was.
  void emit() override {
    if (!out.exited) {
      hdr.crc = crc;
      memcpy(hdr.method, method, sizeof hdr.method);
      hdr.original_size = static_cast<uint32_t>(original);
      hdr.packed_size = static_cast<uint32_t>(packed_size);
    }
    write_header(nafp, &hdr);
    long data_pos = stored ? ftell(nafp) : 0;
    // A failed write ends the run as the direct write would: the stored copy
    // with a message, the packer with the error number.
    replay(out, nafp, compress_method == 0 ? "file write error\n" : nullptr);
    if (!stored) return;
    // The packed bytes go out before the stored copy replaces them, as on one
    // thread, so that a full disk fails alike.
    fseek(nafp, data_pos, SEEK_SET);
    replay(stored_data, nafp, "file write error\n");
    if (fflush(nafp) != 0) fatal_error("Cannot write to temporary file", errno);
    if (ftruncate(fileno(nafp), ftell(nafp)) != 0) fatal_error("Cannot write to temporary file", errno);
  }
};

// Bytes a member packed on a worker holds until it is written: the packed
// data and the stored copy may both be held at once.
static size_t packing_cost(size_t size) { return 2 * size + QUEUED_ITEM_COST; }

// Whether a file of this size is packed on a worker: the run has several,
// the member fits in the memory bound, shows no percentage on the terminal
// and is not large enough to be found in segments (which uses every thread
// on its own).
static bool packed_on_worker(size_t size) {
  return members != nullptr && size != 0 && members->fits(packing_cost(size)) && !progress_may_show(size) &&
         !segments_pay(compress_method, size, static_cast<unsigned>(thread_count()));
}

// Adds one member through add_one, on a worker when packed_on_worker says
// so; takes fp over. A null fp with a path: the worker opens the file.
static void add_member(FILE *fp, const char *path, FILE *nafp, LzHeader *hdr) {
  size_t size = hdr->original_size;
  size_t cost = packing_cost(size);
  if ((fp == nullptr && path == nullptr) || !packed_on_worker(size)) {
    LzHeader h = *hdr;
    if (members && fp && size != 0) finish_queued();  // too large: packed on this thread
    in_order(
        [fp, nafp, h]() mutable {
          add_one(fp, nafp, &h);
          if (fp) fclose(fp);
        },
        fp != nullptr);
    return;
  }
  auto item = std::make_unique<packed_member>();
  item->fp = fp;
  item->holds_file = fp != nullptr;
  if (fp == nullptr) item->path = path;
  item->nafp = nafp;
  item->hdr = *hdr;
  // Shown as one thread shows it: after the header is written, whose
  // writing makes the name's delimiters '/'.
  char shown[sizeof hdr->name];
  memcpy(shown, hdr->name, sizeof shown);
  convdelim(shown, '/', looks_sjis(shown));
  item->shown = printable_name(shown);
  item->size = static_cast<long>(size);
  item->has_job = true;
  item->cost = cost;
  members->add(std::move(item));
}

static boolean on_walk(const std::vector<walk_entry> &walk, const struct stat &st) {
  for (const walk_entry &e : walk)
    if (e.dev == st.st_dev && e.ino == st.st_ino) return TRUE;
  return FALSE;
}

// Refuses a file before anything is written for it: an error naming it.
static void refuse(const char *reason, const char *name) {
  char subject[128];
  snprintf(subject, sizeof subject, "Cannot archive (%s)", reason);
  error(subject, printable_name(name).c_str());
}

static FILE *append_it(char *name, const path_status &ps, const std::string &known_member, FILE *oafp,
                       FILE *nafp, const listing_place *place);

// The files the walk's listings leave out, taken once the temporary file
// exists: neither it nor the archive changes while the walk runs.
static listing_skip add_skip;

// Directories this deep in a walk stay open while the walk is below them
// (one descriptor each); deeper ones are opened by their whole path.
constexpr size_t KEPT_DIRECTORY_DEPTH = 32;

// Adds the entries of a directory whose member has been handled; place is
// where the walk found it (null for a name given by the user).
static FILE *append_directory(char *name, const struct stat &st, FILE *oafp, FILE *nafp,
                              const listing_place *place) {
  if (on_walk(add_walk, st)) {
    warning("Directory loop, not walked again:", printable_name(name).c_str());
    return oafp;
  }
  int filec;
  char **filev;
  std::vector<path_status> status;
  DIR *dir = nullptr;
  if (!find_files(name, &filec, &filev, &status, &add_skip, place,
                  add_walk.size() < KEPT_DIRECTORY_DEPTH ? &dir : nullptr)) {
    warning("Cannot open directory", printable_name(name).c_str(), errno);
    return oafp;
  }
  std::vector<std::string> member_names;
  sort_by_member_name(filec, filev, status, member_names);
  add_walk.push_back({st.st_dev, st.st_ino});
  // Each listed path is the directory's name, a '/' unless the name ends in
  // one, and the entry.
  const size_t len = strlen(name);
  const size_t prefix = len + (len > 0 && name[len - 1] == '/' ? 0 : 1);
  for (int i = 0; i < filec; i++) {
    const size_t at = static_cast<size_t>(i);
    const listing_place here{dir ? dirfd(dir) : -1, filev[i] + prefix};
    oafp = append_it(filev[i], status[at], member_names[at], oafp, nafp, dir ? &here : nullptr);
  }
  add_walk.pop_back();
  if (dir) closedir(dir);
  free_files(filec, filev);
  return oafp;
}

// Adds one file or a whole directory tree, merged with the old archive's
// members in name order; returns the old archive's stream (none once read to
// its end). ps is the name's status as the listing found it, known_member
// the member name worked out for it when the names were sorted (or empty).
static FILE *append_it(char *name, const path_status &ps, const std::string &known_member, FILE *oafp,
                       FILE *nafp, const listing_place *place) {
  struct stat st = ps.st;
  if (!ps.ok && stat(name, &st) < 0) {
    error("cannot access", printable_name(name).c_str(), errno);
    return oafp;
  }
  boolean directory = S_ISDIR(st.st_mode);
  if (!directory && !S_ISREG(st.st_mode)) {
    refuse("not a file or directory", name);
    return oafp;
  }
  if (!directory && static_cast<uint64_t>(st.st_size) > MEMBER_SIZE_LIMIT) {
    refuse("4 GiB or more", name);
    return oafp;
  }
  // A member name found when sorting comes from this same status, so the
  // name has passed the check and reads back as that name.
  const bool known = ps.ok && !known_member.empty();
  if (const char *problem = known ? nullptr : header_name_problem(name, directory)) {
    refuse(problem, name);
    return oafp;
  }

  LzHeader hdr;
  init_header(name, &st, &hdr);
  // The old members' names are compared with the name this member will be
  // read back with (case-folded and converted like theirs).
  char member[LOCAL_NAME_CAPACITY];
  if (known)
    memcpy(member, known_member.c_str(), known_member.size() + 1);
  else
    read_back_name(hdr.name, member);
  if (already_written(member)) return oafp;

  FILE *fp = nullptr;
  // With no old members left to merge, nothing can come between opening the
  // file here and packing it, so a worker that packs it opens it as well
  // (a failure ends the run in the member's turn, as it would here).
  const boolean open_on_worker =
      !directory && !noexec && oafp == nullptr && packed_on_worker(static_cast<size_t>(st.st_size));
  if (!directory && !noexec && !open_on_worker) fp = open_to_pack(name);

  LzHeader ahdr;
  long old_header = 0;
  boolean twin = FALSE;
  while (oafp) {
    old_header = ftell(oafp);
    if (!read_old_header(oafp, &ahdr)) {
      finish_queued();
      fclose(oafp);
      oafp = nullptr;
      break;
    }
    int cmp = strcmp(ahdr.name, member);
    if (cmp < 0) {
      pass_old_member(oafp, nafp, old_header, &ahdr);
      continue;
    }
    if (cmp == 0) {
      skip_packed(oafp, &ahdr);
      twin = TRUE;
    } else {
      fseek(oafp, old_header, SEEK_SET);
    }
    break;
  }

  written_members.insert(member);
  archived_paths.insert(name);
  if (update_if_newer && twin && ahdr.unix_last_modified_stamp >= hdr.unix_last_modified_stamp) {
    // The archive's copy is as new or newer: keep it.
    if (!noexec) copy_old_member(oafp, nafp, old_header, &ahdr);
  } else if (noexec) {
    if (twin && !update_if_newer)
      printf("REPLACE\n");
    else
      printf("ADD %s\n", printable_name(name).c_str());
  } else {
    add_member(fp, open_on_worker ? name : nullptr, nafp, &hdr);
    fp = nullptr;
  }

  if (fp) fclose(fp);
  if (directory) oafp = append_directory(name, st, oafp, nafp, place);
  return oafp;
}

// Names of the members to update for u without names: every member whose
// file or directory still exists.
static void find_update_files(FILE *oafp) {
  long pos = ftell(oafp);
  string_pool sp;
  init_sp(&sp);
  LzHeader hdr;
  while (read_old_header(oafp, &hdr)) {
    char name[FILENAME_LENGTH];
    snprintf(name, sizeof name, "%s", hdr.name);
    int type = hdr.unix_mode & S_IFMT;
    if (type == S_IFDIR) {
      size_t len = strlen(name);
      if (len > 0 && name[len - 1] == '/') name[len - 1] = '\0';
    }
    struct stat st;
    if ((type == S_IFREG || type == S_IFDIR) && stat(name, &st) == 0) {
      // Such names come from the archive, not from the user: they choose no
      // files to read and, with option d, to remove.
      if (unsafe_path(name)) {
        warning("Not updated (name outside the current directory)", printable_name(name).c_str());
      } else {
        add_sp(&sp, name, static_cast<int>(strlen(name)) + 1);
      }
    }
    skip_packed(oafp, &hdr);
  }
  fseek(oafp, pos, SEEK_SET);
  finish_sp(&sp, &cmd_filec, &cmd_filev);
}

static void remove_files(int filec, char **filev);

// Removes one file or one emptied directory; under noexec only says so.
// True when it was removed.
static boolean remove_entry(const char *name, boolean directory) {
  if (noexec) {
    printf(directory ? "REMOVE DIRECTORY %s\n" : "REMOVE FILE %s.\n", printable_name(name).c_str());
    return FALSE;
  }
  if ((directory ? rmdir(name) : unlink(name)) < 0) {
    warning(directory ? "Cannot remove directory" : "Cannot remove", printable_name(name).c_str(), errno);
    return FALSE;
  }
  return TRUE;
}

// Removes one file, or one directory with everything in it, after the new
// archive is in place. Only paths whose data is in the archive are removed.
static void remove_one(char *name) {
  struct stat st;
  if (stat(name, &st) < 0) {
    warning("Cannot access", printable_name(name).c_str(), errno);
    return;
  }
  if (archived_paths.count(std::string_view(name)) == 0) {
    warning("Not removed (not archived)", printable_name(name).c_str());
    return;
  }
  boolean directory = S_ISDIR(st.st_mode);
  if (directory) {
    if (on_walk(remove_walk, st)) return;
    int filec;
    char **filev;
    if (find_files(name, &filec, &filev)) {
      remove_walk.push_back({st.st_dev, st.st_ino});
      remove_files(filec, filev);
      remove_walk.pop_back();
      free_files(filec, filev);
    } else {
      warning("Cannot open directory", printable_name(name).c_str(), errno);
    }
  } else if (!S_ISREG(st.st_mode)) {
    error("Cannot remove (not a file or directory)", printable_name(name).c_str());
    return;
  }
  if (remove_entry(name, directory) && verbose) printf("Removed %s.\n", printable_name(name).c_str());
}

static void remove_files(int filec, char **filev) {
  for (int i = 0; i < filec; i++) remove_one(filev[i]);
}

void cmd_add() {
  written_members.clear();
  archived_paths.clear();
  if (!update_if_newer && cmd_filec == 0) {
    error("No files given in argument, do nothing.", "");
    return;
  }
  int open_error;
  FILE *oafp = open_archive_to_change(&open_error);
  if (update_if_newer && cmd_filec == 0 && oafp == nullptr) fatal_error(archive_name, open_error);
  boolean old_archive_exists = oafp != nullptr;
  if (new_archive && oafp) {
    fclose(oafp);
    oafp = nullptr;
  }
  choose_new_archive_name(oafp, old_archive_exists);
  FILE *nafp = noexec ? nullptr : build_temporary_file();

  char **update_list = nullptr;  // the candidate list built here, when it is
  if (update_if_newer && cmd_filec == 0) {
    find_update_files(oafp);
    update_list = cmd_filev;
  }
  std::vector<path_status> status;
  cleaning_files(&cmd_filec, &cmd_filev, &status);
  if (cmd_filec == 0) {
    if (oafp) fclose(oafp);
    if (!noexec) discard_temporary(nafp);
    if (update_list) free_sp(update_list);
    return;
  }
  std::vector<std::string> member_names;
  sort_by_member_name(cmd_filec, cmd_filev, status, member_names);
  add_skip = current_listing_skip();

  std::unique_ptr<pipeline> parallel;
  if (!noexec && thread_count() > 1 && (oafp == nullptr || ftell(oafp) >= 0)) {
    // A queued member holds its file open unless its worker opens it: those
    // are bounded apart, so that members opened on the workers can be
    // queued far enough ahead to keep every worker busy.
    parallel = std::make_unique<pipeline>(thread_count(), 4096, IN_FLIGHT_LIMIT, 256);
    members = parallel.get();
  }
  struct forget {
    ~forget() { members = nullptr; }
  } forget_members;
  for (int i = 0; i < cmd_filec; i++) {
    const size_t at = static_cast<size_t>(i);
    oafp = append_it(cmd_filev[i], status[at], member_names[at], oafp, nafp, nullptr);
  }
  if (archived_paths.empty()) {
    // No file was taken (every one was refused or had vanished): the archive
    // stays as it is, and none is created.
    if (oafp) fclose(oafp);
    if (!noexec) discard_temporary(nafp);
    if (update_list) free_sp(update_list);
    return;
  }
  if (oafp) {
    LzHeader ahdr;
    long old_header = ftell(oafp);
    while (read_old_header(oafp, &ahdr)) {
      pass_old_member(oafp, nafp, old_header, &ahdr);
      old_header = ftell(oafp);
    }
    finish_queued();
    fclose(oafp);
  }
  finish_queued();

  commit_new_archive(nafp, old_archive_exists);
  if (delete_after_append) remove_files(cmd_filec, cmd_filev);
}

// ---- deleting ----

// Copies every member that the patterns do not select; the selected ones are
// left out.
void delete_members(FILE *oafp, FILE *nafp) {
  LzHeader ahdr;
  for (;;) {
    long old_header = ftell(oafp);
    if (!read_old_header(oafp, &ahdr)) return;
    if (need_file(ahdr.name)) {
      skip_packed(oafp, &ahdr);
      if (noexec)
        printf("DELETE %s\n", printable_name(ahdr.name).c_str());
      else if (verbose)
        printf("Delete %s\n", printable_name(ahdr.name).c_str());
    } else {
      pass_old_member(oafp, nafp, old_header, &ahdr);
    }
  }
}

void cmd_delete() {
  written_members.clear();
  int open_error;
  FILE *oafp = open_archive_to_change(&open_error);
  if (oafp == nullptr) fatal_error(archive_name, open_error);
  if (cmd_filec == 0) {
    fclose(oafp);
    warning("No files given in argument, do nothing.", "");
    return;
  }
  choose_new_archive_name(oafp, TRUE);
  FILE *nafp = noexec ? nullptr : build_temporary_file();
  delete_members(oafp, nafp);
  fclose(oafp);
  commit_new_archive(nafp, TRUE);
  report_unmatched_patterns();
}
