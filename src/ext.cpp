// The extract, print and test commands x, e, p and t: one walk over the
// archive that decodes each selected member into a file, to standard output,
// or nowhere (CRC test only).
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "ext.h"

#include <limits.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driver.h"
#include "extract.h"
#include "header.h"
#include "slidehuf.h"
#include "progress.h"
#include "util.h"
#include "workers.h"

constexpr uint16_t TYPE_MASK = 0xF000;
constexpr uint16_t TYPE_REGULAR = 0x8000;
constexpr uint16_t TYPE_DIRECTORY = 0x4000;

// The output name of the member being extracted; writting_filename points
// into it while the member is worked on.
static std::string output_name;

// Bytes of the current member's packed data that extract_one read from the
// archive; lets the walk skip the rest on a stream that cannot seek.
static long packed_consumed;

// Directories made by directory members. Their time, mode and owner are
// applied when the walk ends: files extracted into a directory afterwards
// would change its time stamp again, and a read-only mode would keep them out.
struct made_directory {
  std::string name;
  LzHeader hdr;
  bool made;  // its own mkdir made it (no other member's directory is it)
};
static std::vector<made_directory> made_directories;

// A member decoded ahead on a worker: what decoding printed and produced,
// replayed in place of decoding when the walk reaches the member. A member
// whose file is made on the worker (to_file) is decoded into a new file
// beside its target there, which gets its time, mode and owner; the walk
// gives it the target's name when it reaches the member, so files take their
// names in archive order.
struct decoded_member final : work_item {
  LzHeader hdr;
  std::string shown;  // the name on its progress line
  int method = 0;
  std::unique_ptr<unsigned char[]> packed;  // packed_bytes of packed data read ahead
  size_t packed_bytes = 0;
  size_t packed_capacity = 0;  // of the packed buffer
  bool keep_data = false;  // x, e and p write the data; t only checks it
  codec_result r{};
  std::string target;      // the output name of a file member ("" for others)
  bool done_early = false;  // a directory member made when its header was read
  bool to_file = false;
  uint64_t file_number = 0;  // its place among the to_file members (see file_slot)
  uint64_t target_hash = 0;  // counted among the queued names
  std::string temporary;     // the new file beside the target, once created
  bool created = false;
  bool damaged = false;
  // Something had the target's name (or its directory went): decoded into
  // memory instead, for the main thread to extract in its turn.
  bool target_found = false;
  int rename_error = 0;       // the system error of a failed rename

  void run() override;
  void emit() override;
  void emitted(std::unique_ptr<work_item> self) override;

 private:
  FILE *open_packed();
  void make_file(FILE *in);
  void emit_file();
};

// ---- files made on workers ----
//
// Every file member queued while extracting to files has a slot: the slot of
// member n (counted among those members) is n mod FILE_SLOTS, and fewer
// members than that are queued at once. A member made on a worker goes
// EMPTY -> CREATING -> CREATED (its new file exists beside the target) ->
// READY (written, closed) -> RENAMING -> DONE (it has its name, or failed to
// get it); one whose file is not made goes to DONE at once. A member that the
// main thread extracts itself is MAIN until it is done with it. Files take
// their names strictly in member order: whoever finds the next member READY
// gives it its name (name_ready_files), so the named files are always the
// first members.
//
// The interrupt handler runs on the main thread while workers go on. It
// raises `stop_files` (a worker that sees it creates or names nothing more),
// waits for slots in CREATING or RENAMING, and removes the files of the
// CREATED and READY ones, which have not taken their names.
namespace {
enum : int { SLOT_EMPTY, SLOT_CREATING, SLOT_CREATED, SLOT_READY, SLOT_RENAMING, SLOT_DONE, SLOT_MAIN };
struct file_slot {
  std::atomic<int> state{SLOT_DONE};
  std::atomic<decoded_member *> member{nullptr};
};
constexpr size_t FILE_SLOTS = 8192;
file_slot file_slots[FILE_SLOTS];
std::atomic<bool> stop_files{false};
// File members queued, the first not yet emitted, and the next to be named:
// the members that may have files are those from oldest_file to next_file.
std::atomic<uint64_t> next_file{0};
std::atomic<uint64_t> oldest_file{0};
std::atomic<uint64_t> next_to_name{0};
std::mutex naming;  // held by whoever names files

file_slot &slot_of(uint64_t n) { return file_slots[n % FILE_SLOTS]; }

// Gives the READY members their names, in order, as far as they go, but not
// past member `last`. One thread names at a time; a thread that finds another
// naming leaves it to that one, which looks again once it is done. The main
// thread calls this with interrupts held, since the handler waits for
// RENAMING slots, and only as far as the member it emits: the walk goes on
// while the workers name the members after it.
void name_ready_files(uint64_t last = UINT64_MAX) {
  for (;;) {
    if (!naming.try_lock()) return;
    for (;;) {
      const uint64_t n = next_to_name.load();
      if (n >= next_file.load() || n > last) break;
      file_slot &slot = slot_of(n);
      const int state = slot.state.load();
      if (state == SLOT_READY) {
        slot.state.store(SLOT_RENAMING);
        if (stop_files.load()) {  // the run is ending: the file is removed
          slot.state.store(SLOT_READY);
          break;
        }
        decoded_member *m = slot.member.load();
        if (rename(m->temporary.c_str(), m->target.c_str()) != 0) {
          m->rename_error = errno;
          unlink(m->temporary.c_str());
        }
        slot.state.store(SLOT_DONE);
      } else if (state != SLOT_DONE) {
        break;
      }
      next_to_name.store(n + 1);
    }
    naming.unlock();
    const uint64_t n = next_to_name.load();
    if (n >= next_file.load() || n > last) return;
    const int state = slot_of(n).state.load();
    if (state != SLOT_READY && state != SLOT_DONE) return;
  }
}

// Waits while a worker is creating or naming slot's file; once stop_files is
// raised, both end at once (a worker that sees it puts the slot back).
int settled_state(const file_slot &slot) {
  int state;
  while ((state = slot.state.load()) == SLOT_CREATING || state == SLOT_RENAMING) sched_yield();
  return state;
}

size_t stop_making_files() {
  stop_files.store(true);
  size_t made = 0;
  for (uint64_t n = oldest_file.load(); n < next_file.load(); n++) {
    const int state = settled_state(slot_of(n));
    if (state == SLOT_CREATED || state == SLOT_READY) made++;
  }
  return made;
}

void remove_made_files(bool announce) {
  for (uint64_t n = oldest_file.load(); n < next_file.load(); n++) {
    file_slot &slot = slot_of(n);
    // A worker finishing the file may look at naming it meanwhile.
    const int state = settled_state(slot);
    if (state != SLOT_CREATED && state != SLOT_READY) continue;
    const char *name = slot.member.load()->temporary.c_str();
    if (announce) message("Removing", name);
    unlink(name);
    slot.state.store(SLOT_DONE);
  }
}

const worker_file_set made_files{stop_making_files, remove_made_files};
}  // namespace

// The member being emitted, when it was decoded ahead.
static const decoded_member *decoded_ahead;

std::string output_name_for(const LzHeader *hdr) {
  const char *name = hdr->name;
  if (ignore_directory && strchr(name, '/')) {
    name = strrchr(name, '/') + 1;
  } else if (name[0] == '/') {
    name++;
    if (hdr->extend_type == EXTEND_OS68K || hdr->extend_type == EXTEND_XOSK) {
      // OS-9 names begin with the device: /h0/src/a.txt is src/a.txt.
      const char *slash = strchr(name, '/');
      name = (slash && slash[1]) ? slash + 1 : ".";
    }
  }
  // An empty option-w directory means the current one, not the root.
  if (extract_directory && extract_directory[0]) {
    return std::string(extract_directory) + "/" + name;
  }
  return name;
}

boolean unsafe_path(const char *name) {
  if (name[0] == '/') return TRUE;
  for (const char *p = name; *p;) {
    const char *end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return TRUE;
    if (!end) break;
    p = end + 1;
  }
  return FALSE;
}

// The member name part of an output name, i.e. without the option-w prefix.
static const char *member_part(const std::string &out) {
  if (extract_directory && extract_directory[0]) return out.c_str() + strlen(extract_directory) + 1;
  return out.c_str();
}

// Reports a member whose name would put its file outside the target
// directory, or whose name was cut short when read: a file is never made
// under a name that is not the member's own.
static boolean refuse_unsafe(const std::string &out, const LzHeader *hdr) {
  if (hdr->name_cut) {
    error("Name too long, not extracted", printable_name(hdr->name).c_str());
    return TRUE;
  }
  if (!unsafe_path(member_part(out))) return FALSE;
  error("Unsafe path, not extracted", printable_name(hdr->name).c_str());
  return TRUE;
}

boolean inquire_extract(const char *name, boolean *existed) {
  std::string shown = printable_name(name);
  // One lstat tells most names apart; only a symbolic link is followed too.
  struct stat st;
  const bool any = lstat(name, &st) == 0;
  if (existed) *existed = any;
  if (any && (!S_ISLNK(st.st_mode) || stat(name, &st) == 0)) {
    if (!S_ISREG(st.st_mode)) {
      error("Already exist (not a file)", shown.c_str());
      return FALSE;
    }
    if (noexec) {
      printf("EXTRACT %s but file is exist.\n", shown.c_str());
      return FALSE;
    }
    if (!force) {
      if (!isatty(0)) {
        warning("Already exist, not overwritten (no terminal to ask)", shown.c_str());
        return FALSE;
      }
      switch (inquire("OverWrite ?(Yes/No/All)", shown.c_str(), "YyNnAa")) {
        case 0:
        case 1:
          break;
        case 2:
        case 3:
          return FALSE;
        case 4:
        case 5:
          force = TRUE;
          break;
        default:  // the end of input: nobody answered
          warning("Already exist, not overwritten (no answer)", shown.c_str());
          return FALSE;
      }
    }
  }
  if (noexec) printf("EXTRACT %s\n", shown.c_str());
  return TRUE;
}

// Whether make_parent_path makes a directory before it looks whether it
// exists: set while extracting on several threads, where most directories
// are made when their members are read.
static bool make_at_once;

// Whether the last make_parent_path made the directory itself.
static bool directory_made;

// make_parent_path; *v_error becomes the system error of a failed mkdir
// (0 when the failure was none).
static boolean make_parent_path_1(const char *name, int *v_error) {
  *v_error = 0;
  std::string path(name);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    note_not_done();
    message("Why?", "ROOT");
    return FALSE;
  }
  path.resize(slash);
  // Making the directory at once spares the look at it when it is new (with
  // option v the message comes first, so it is looked at first).
  const bool tried = make_at_once && !verbose;
  if (tried && mkdir(path.c_str(), 0777) == 0) return directory_made = true;
  std::string shown = printable_name(path.c_str());

  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return TRUE;
    error("Not a directory", shown.c_str());
    return FALSE;
  }
  if (verbose) printf("Making directory \"%s\".", shown.c_str());
  if (!tried && mkdir(path.c_str(), 0777) == 0) return directory_made = true;
  if (!make_parent_path_1(path.c_str(), v_error)) return FALSE;
  if (mkdir(path.c_str(), 0777) == 0) return directory_made = true;
  *v_error = errno;
  note_not_done();
  message("Cannot make directory", shown.c_str(), *v_error);
  return FALSE;
}

boolean make_parent_path(const char *name) {
  int unused;
  directory_made = false;
  return make_parent_path_1(name, &unused);
}

// Decoded data leaves in whole dictionaries; a larger stream buffer writes
// it in fewer system calls. The main thread writes one file at a time, so
// one buffer serves them all. Like the archive's, it is never freed: a
// stream may still use it while the process ends.
constexpr size_t OUTPUT_BUFFER_SIZE = 1 << 16;
static char output_buffer[OUTPUT_BUFFER_SIZE];
constexpr size_t ARCHIVE_BUFFER_SIZE = 1 << 16;
static char archive_buffer[ARCHIVE_BUFFER_SIZE];

// Creates, exclusively, the file that the member `name` is decoded into
// before it takes the name, beside it: "." + the last component + ".kz" + a
// number, or ".kz" + a number when that would be too long for a component.
// Its name goes to *temp. Returns the stream, or none (errno tells why).
static FILE *create_temporary_beside(const char *name, std::string *temp) {
  std::string_view path(name);
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string stem(dir);
  if (base.size() + 16 <= NAME_MAX) {
    stem += '.';
    stem += base;
  }
  stem += ".kz";
  for (int n = 0; n < 1000; n++) {
    *temp = stem + std::to_string(n);
    // "x": fails when anything, a symbolic link included, has the name.
    FILE *fp = fopen(temp->c_str(), "wxe");
    if (fp != nullptr || errno != EEXIST) return fp;
  }
  return nullptr;
}

// The same, with missing directories made on the way; none after "Cannot
// extract".
static FILE *create_beside(const char *name, std::string *temp) {
  FILE *fp = create_temporary_beside(name, temp);
  if (fp == nullptr) {
    int err = 0;
    if (make_parent_path_1(name, &err)) {
      fp = create_temporary_beside(name, temp);
      if (fp == nullptr) err = errno;
    }
    if (fp == nullptr) {
      error("Cannot extract", printable_name(name).c_str(), err);
      return nullptr;
    }
  }
  setvbuf(fp, output_buffer, _IOFBF, OUTPUT_BUFFER_SIZE);
  return fp;
}

static bool restores_mode(const LzHeader *hdr) {
  return hdr->extend_type == EXTEND_UNIX || hdr->extend_type == EXTEND_OS68K || hdr->extend_type == EXTEND_XOSK;
}

// The permission bits a UNIX member's file or directory gets. Set-user-ID
// and set-group-ID bits are kept only for the superuser, and only on a file
// that got the stored owner (owned): anyone else would make programs that run
// as themselves, or as root, from an archive. The mode is set after the
// owner, as changing the owner clears those bits.
static mode_t restored_mode(const LzHeader *hdr, bool owned) {
  mode_t mode = hdr->unix_mode & 07777;
  if (!owned) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return mode;
}

static bool superuser() {
  static const bool root = getuid() == 0;
  return root;
}

void adjust_info(const char *name, const LzHeader *hdr) {
  struct utimbuf times;
  times.actime = hdr->unix_last_modified_stamp;
  times.modtime = hdr->unix_last_modified_stamp;
  utime(name, &times);
  if (restores_mode(hdr)) {
    const bool owned = superuser() && chown(name, hdr->unix_uid, hdr->unix_gid) == 0;
    chmod(name, restored_mode(hdr, owned));
    errno = 0;
  }
}

// adjust_info for a file still open on fd, its data all written: no name is
// looked up again, and the file has its time, owner and mode before it takes
// its name.
static void adjust_open_file(int fd, const LzHeader *hdr) {
  const struct timespec times[2] = {{hdr->unix_last_modified_stamp, 0}, {hdr->unix_last_modified_stamp, 0}};
  futimens(fd, times);
  if (restores_mode(hdr)) {
    const bool owned = superuser() && fchown(fd, hdr->unix_uid, hdr->unix_gid) == 0;
    fchmod(fd, restored_mode(hdr, owned));
  }
  errno = 0;
}

// The handler is installed once for an extraction walk (handler_for_walk);
// around each file it is then only switched between acting and standing aside.
static bool handler_for_walk;
static void set_file_interrupt_handler(void (*handler)(int)) {
  if (handler_for_walk) {
    interrupt_handler_idle = handler != interrupt;
    return;
  }
  set_interrupt_handler(handler);
}

static int method_number(const LzHeader *hdr) {
  const method_info *m = method_of(hdr->method);
  return m ? m->number : -1;
}

// Decodes the member and records how much packed data that read.
static codec_result decode_member(FILE *afp, FILE *outfp, const LzHeader *hdr, int method) {
  if (const decoded_member *d = decoded_ahead) {
    const bool stored = method_table[method].stored;
    replay(d->out, d->keep_data ? outfp : nullptr, stored ? "file write error\n" : "File write error\n");
    packed_consumed = static_cast<long>(d->r.packed);
    return d->r;
  }
  uint32_t original = hdr->original_size;
  uint32_t packed = hdr->packed_size;
  std::string shown = printable_name(output_name.c_str());
  const codec_result r = decode_lzhuf(afp, outfp, original, packed, shown.c_str(), method);
  packed_consumed = static_cast<long>(r.packed);
  return r;
}

// The report for packed data that ended early, or else for a CRC that
// differs from the header's (the CRC of part of the data says nothing more);
// null for a good member.
static const char *damage_of(const LzHeader *hdr, const codec_result &result) {
  if (result.ended_early) return "Packed data ends early";
  if (!hdr->has_crc || result.crc == hdr->crc) return nullptr;
  return "CRC error";
}

// Reports damage (damage_of); true when it reports.
static boolean member_damaged(const LzHeader *hdr, const codec_result &result) {
  const char *damage = damage_of(hdr, result);
  if (damage) error(damage, printable_name(output_name.c_str()).c_str());
  return damage != nullptr;
}

// Decodes a member to standard output (p) or nowhere (t).
static void print_or_test(FILE *afp, const LzHeader *hdr, int method) {
  // A member decoded ahead has its shown name already (from the same header).
  std::string shown = decoded_ahead ? decoded_ahead->shown : printable_name(output_name.c_str());
  if (noexec) {
    printf("%s %s\n", verify_mode ? "VERIFY" : "EXTRACT", shown.c_str());
    return;
  }
  boolean saved_quiet = quiet;
  boolean saved_verbose = verbose;
  if (!quiet && output_to_stdout) {
    printf("::::::::\n%s\n::::::::\n", shown.c_str());
    quiet = TRUE;
    verbose = FALSE;
  } else if (verify_mode) {
    // A test always shows its progress, even with option q.
    quiet = FALSE;
    verbose = TRUE;
  }
  const codec_result result = decode_member(afp, stdout, hdr, method);
  quiet = saved_quiet;
  verbose = saved_verbose;
  if (output_to_stdout && fflush(stdout) != 0) fatal_error("File write error\n", errno);
  member_damaged(hdr, result);
}

// The file a member is decoded into before it takes its name.
static std::string extracting_temporary;

// Decodes a member into its file. The data goes to a new file beside it
// first, which takes the name only once the member decoded completely with
// a good CRC, so that a good file is never replaced by damaged data. A
// damaged member is still kept under its name when no file had that name:
// what could be decoded is then not lost.
static void extract_to_file(FILE *afp, const LzHeader *hdr, int method) {
  const char *name = output_name.c_str();
  std::string shown = printable_name(name);
  boolean existed;
  if (!inquire_extract(name, &existed)) return;
  if (noexec) return;

  set_file_interrupt_handler(interrupt);
  FILE *fp;
  {
    held_interrupts hold;
    fp = create_beside(name, &extracting_temporary);
    if (fp) {
      writting_filename = extracting_temporary.data();
      remove_extracting_file_when_interrupt = TRUE;
    }
  }
  if (fp == nullptr) {
    set_file_interrupt_handler(SIG_DFL);
    return;
  }
  unsigned long reports_before = report_count();
  const codec_result result = decode_member(afp, fp, hdr, method);
  // A failed flush or close means the file is incomplete (kesto_exit removes
  // it). The time is set once the last byte is written.
  if (fflush(fp) != 0) fatal_error("File write error\n", errno);
  const char *damage = damage_of(hdr, result);
  boolean damaged = damage != nullptr || report_count() != reports_before;
  boolean kept = !damaged || !existed;
  if (kept) adjust_open_file(fileno(fp), hdr);
  if (fclose(fp) != 0) fatal_error("File write error\n", errno);
  if (damage) error(damage, shown.c_str());

  int rename_error = 0;
  {
    held_interrupts hold;
    if (kept && rename(extracting_temporary.c_str(), name) != 0) {
      rename_error = errno;
      kept = FALSE;
    }
    if (!kept) unlink(extracting_temporary.c_str());
    remove_extracting_file_when_interrupt = FALSE;
    writting_filename = output_name.data();
  }
  set_file_interrupt_handler(SIG_DFL);
  if (rename_error != 0) {
    error("Cannot extract", shown.c_str(), rename_error);
    return;
  }
  if (damaged) warning(existed ? "Damaged member, existing file kept" : "Damaged member, decoded part kept", shown.c_str());
}

static void extract_regular(FILE *afp, LzHeader *hdr) {
  int method = method_number(hdr);
  if (method < 0) {
    error("Unknown method skiped ...", printable_name(output_name.c_str()).c_str());
    return;
  }
  writting_filename = output_name.data();

  if (output_to_stdout || verify_mode) {
    print_or_test(afp, hdr, method);
  } else if (!refuse_unsafe(output_name, hdr)) {
    extract_to_file(afp, hdr, method);
  }
}

static void extract_directory_member(const LzHeader *hdr) {
  const char *name = output_name.c_str();
  if (ignore_directory || verify_mode) return;
  if (!output_to_stdout && refuse_unsafe(output_name, hdr)) return;
  if (noexec) {
    printf("EXTRACT %s (directory)\n", printable_name(name).c_str());
    return;
  }
  if (output_to_stdout) return;
  if (make_parent_path(name)) made_directories.push_back({output_name, *hdr, directory_made});
}

void extract_one(FILE *afp, LzHeader *hdr) {
  packed_consumed = 0;
  output_name = output_name_for(hdr);
  switch (hdr->unix_mode & TYPE_MASK) {
    case TYPE_REGULAR:
      extract_regular(afp, hdr);
      break;
    case TYPE_DIRECTORY:
      extract_directory_member(hdr);
      break;
    default:
      error("Unknown information", printable_name(output_name.c_str()).c_str());
      break;
  }
}

// Output names of the file members queued and not yet emitted, counted by a
// hash of the name in two counters: a member whose name is among them cannot
// be told yet whether its target exists. A name whose counters other names
// share only looks pending, which is rare, and its member is then extracted
// in its turn on the main thread, with the same result.
namespace {
constexpr unsigned PENDING_BITS = 18;
constexpr uint32_t PENDING_MASK = (1u << PENDING_BITS) - 1;
uint16_t pending_counts[1u << PENDING_BITS];  // fewer members than 65,536 are queued at once
size_t pending_total = 0;

constexpr uint64_t NAME_HASH_START = 14695981039346656037ull;
uint64_t name_hash_step(uint64_t h, unsigned char c) { return (h ^ c) * 1099511628211ull; }
// Hashes a path part by part as the kernel reads it: "." parts and repeated
// or trailing '/' are left out, so that "./d/" and "d" are one name. at(h)
// is told the hash of each directory above the last part; true stops.
template <typename At>
uint64_t path_hash(std::string_view path, At &&at) {
  uint64_t h = NAME_HASH_START;
  if (!path.empty() && path.front() == '/') h = name_hash_step(h, '/');
  bool first = true;
  while (!path.empty()) {
    const size_t end = std::min(path.find('/'), path.size());
    const std::string_view part = path.substr(0, end);
    path.remove_prefix(std::min(end + 1, path.size()));
    if (part.empty() || part == ".") continue;
    if (!first) {
      if (at(h)) return h;
      h = name_hash_step(h, '/');
    }
    for (unsigned char c : part) h = name_hash_step(h, c);
    first = false;
  }
  return h;
}
uint64_t name_hash(std::string_view name) {
  return path_hash(name, [](uint64_t) { return false; });
}
uint32_t first_counter(uint64_t h) { return static_cast<uint32_t>(h >> 40) & PENDING_MASK; }
uint32_t second_counter(uint64_t h) { return static_cast<uint32_t>(h >> 8) & PENDING_MASK; }
bool pending_hash(uint64_t h) { return pending_counts[first_counter(h)] != 0 && pending_counts[second_counter(h)] != 0; }
bool pending(std::string_view name) { return pending_total != 0 && pending_hash(name_hash(name)); }
void count_pending(uint64_t h, int by) {
  pending_counts[first_counter(h)] = static_cast<uint16_t>(pending_counts[first_counter(h)] + by);
  pending_counts[second_counter(h)] = static_cast<uint16_t>(pending_counts[second_counter(h)] + by);
  pending_total += static_cast<size_t>(by);
}
// Writes the counters while this is the only thread: a page first read (as
// zeros) and then written is replaced under every thread of the process,
// which costs each worker an interrupt.
void touch_pending() {
  memset(pending_counts, 0, sizeof pending_counts);
  pending_total = 0;
}
void clear_pending() {
  if (pending_total != 0) memset(pending_counts, 0, sizeof pending_counts);
  pending_total = 0;
}
}  // namespace
// Directories known to exist, so that a worker can create a file in them; the
// last one found is looked at first, as members of one directory come together.
static std::unordered_set<std::string> ready_directories;
static std::string last_ready_directory;

static size_t reports_in(const captured &c) {
  size_t n = 0;
  for (const captured::chunk &ch : c.chunks) n += ch.k == captured::report;
  return n;
}

// Each worker's stream buffer for the files it writes (see output_buffer).
static thread_local std::unique_ptr<char[]> worker_output_buffer;

// extract_to_file's part on a worker, for a target that did not exist: the
// member is decoded into a new file beside it, which gets its time, mode and
// owner and is closed. The main thread gives it its name (emit_file).
void decoded_member::make_file(FILE *in) {
  file_slot &slot = slot_of(file_number);
  // A target that exists is asked about, or replaced, in archive order.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0 || errno != ENOENT) {
    target_found = true;
    slot.state.store(SLOT_MAIN);
    return;
  }
  slot.state.store(SLOT_CREATING);
  if (stop_files.load()) {  // the run is ending
    slot.state.store(SLOT_DONE);
    return;
  }
  FILE *fp = create_temporary_beside(target.c_str(), &temporary);
  int err = 0;
  if (fp == nullptr) {
    // As create_beside goes on in a directory that exists: a name without
    // one cannot be helped, another is tried once more. A directory gone
    // meanwhile is made again by the main thread.
    err = errno;
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      message("Why?", "ROOT");  // the error below makes the run's status
      err = 0;
    } else if (err == ENOENT) {
      target_found = true;
      slot.state.store(SLOT_MAIN);
      return;
    } else {
      fp = create_temporary_beside(target.c_str(), &temporary);
      if (fp == nullptr) err = errno;
    }
  }
  if (fp == nullptr) {
    slot.state.store(SLOT_DONE);
    error("Cannot extract", shown.c_str(), err);
    name_ready_files();
    return;
  }
  slot.state.store(SLOT_CREATED);
  created = true;
  if (!worker_output_buffer) worker_output_buffer.reset(new char[OUTPUT_BUFFER_SIZE]);
  setvbuf(fp, worker_output_buffer.get(), _IOFBF, OUTPUT_BUFFER_SIZE);
  struct writing {
    explicit writing(const char *name) { worker_extracting_file = name; }
    ~writing() { worker_extracting_file = nullptr; }
  } marked(temporary.c_str());
  const size_t reports_before = reports_in(out);
  try {
    r = decode_lzhuf(in, fp, hdr.original_size, hdr.packed_size, shown.c_str(), method);
    if (fflush(fp) != 0) fatal_error("File write error\n", errno);
  } catch (const worker_exit &) {
    fclose(fp);  // the end of the run removes the file
    throw;
  }
  const char *damage = damage_of(&hdr, r);
  damaged = damage != nullptr || reports_in(out) != reports_before;
  // Nothing had the target's name: even a damaged member is kept.
  adjust_open_file(fileno(fp), &hdr);
  if (fclose(fp) != 0) fatal_error("File write error\n", errno);
  if (damage) error(damage, shown.c_str());
  slot.state.store(SLOT_READY);
  name_ready_files();
}

// The rest of extract_to_file for a member made by make_file, once it has
// its name.
void decoded_member::emit_file() {
  replay(out, nullptr, "");
  file_slot &slot = slot_of(file_number);
  while (slot.state.load() != SLOT_DONE) {
    if (slot.state.load() == SLOT_READY) {
      held_interrupts hold;
      name_ready_files(file_number);
    } else {
      sched_yield();  // being named
    }
  }
  oldest_file.store(file_number + 1);
  if (rename_error != 0) {
    error("Cannot extract", shown.c_str(), rename_error);
  } else if (created && damaged) {
    warning("Damaged member, decoded part kept", shown.c_str());
  }
}

FILE *decoded_member::open_packed() {
  static unsigned char nothing;
  FILE *in = packed_bytes == 0 ? fmemopen(&nothing, 1, "rb") : fmemopen(packed.get(), packed_bytes, "rb");
  if (in == nullptr) fatal_error("Not enough memory", ENOMEM);
  // A stream in memory cannot be empty: the one byte it holds is read
  // first, so that no data is there, as in the archive.
  if (packed_bytes == 0) fgetc(in);
  return in;
}

void decoded_member::run() {
  FILE *in = open_packed();
  if (to_file) {
    make_file(in);
    if (!target_found) {
      fclose(in);
      return;
    }
    // Nothing read yet: decoded into memory for the main thread.
  }
  FILE *data = keep_data ? open_capture_stream(&out, text_mode) : nullptr;
  if (keep_data && data == nullptr) fatal_error("Not enough memory", ENOMEM);
  r = decode_lzhuf(in, data, hdr.original_size, hdr.packed_size, shown.c_str(), method);
  if (data) fclose(data);
  fclose(in);
}

void decoded_member::emit() {
  if (!target.empty()) count_pending(target_hash, -1);
  if (done_early) return;
  if (to_file && !target_found) return emit_file();
  {
    struct in_place {
      explicit in_place(const decoded_member *d) { decoded_ahead = d; }
      ~in_place() { decoded_ahead = nullptr; }
    } guard(has_job ? this : nullptr);
    extract_one(nullptr, &hdr);
  }
  if (!target.empty()) {
    // The files after this member may take their names now.
    held_interrupts hold;
    slot_of(file_number).state.store(SLOT_DONE);
    oldest_file.store(file_number + 1);
    name_ready_files(file_number);
  }
}

// Emitted members are kept for the next ones to be queued, with their
// buffers, so that a walk of many small members allocates little for each.
// Packed-data buffers are kept within SPARE_BUFFER_BYTES in all.
namespace {
constexpr size_t SPARE_MEMBERS_MAX = 1024;
constexpr size_t SPARE_BUFFER_BYTES = size_t{4} << 20;
// Not destroyed when the process ends: freeing them then would only cost time.
std::vector<std::unique_ptr<decoded_member>> &spare_members = *new std::vector<std::unique_ptr<decoded_member>>;
size_t spare_buffer_bytes = 0;
}  // namespace

void decoded_member::emitted(std::unique_ptr<work_item> self) {
  if (spare_members.size() >= SPARE_MEMBERS_MAX) return;
  self.release();
  // Everything starts afresh but the memory of the buffers and texts.
  std::unique_ptr<unsigned char[]> buffer = std::move(packed);
  size_t capacity = packed_capacity;
  std::string texts[] = {std::move(shown), std::move(target), std::move(temporary)};
  captured printed = std::move(out);
  this->~decoded_member();
  ::new (static_cast<void *>(this)) decoded_member;
  if (capacity > SPARE_BUFFER_BYTES - spare_buffer_bytes) {
    buffer.reset();
    capacity = 0;
  }
  spare_buffer_bytes += capacity;
  packed = std::move(buffer);
  packed_capacity = capacity;
  for (std::string &t : texts) t.clear();
  shown = std::move(texts[0]);
  target = std::move(texts[1]);
  temporary = std::move(texts[2]);
  printed.clear();
  out = std::move(printed);
  spare_members.emplace_back(this);
}

static std::unique_ptr<decoded_member> spare_member() {
  if (spare_members.empty()) return std::make_unique<decoded_member>();
  std::unique_ptr<decoded_member> m = std::move(spare_members.back());
  spare_members.pop_back();
  spare_buffer_bytes -= m->packed_capacity;
  return m;
}

// Whether name or a directory above it is the output name of a file member
// still queued.
static bool pending_at_or_above(const std::string &name) {
  if (pending_total == 0) return false;
  bool above = false;
  const uint64_t h = path_hash(name, [&above](uint64_t d) { return above = pending_hash(d); });
  return above || pending_hash(h);
}

// Whether the directory that holds name exists (the working directory for a
// name without '/').
static bool parent_ready(const std::string &name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return true;
  if (slash == 0) return false;
  const std::string_view dir_part(name.data(), slash);
  if (dir_part == last_ready_directory) return true;
  std::string dir(dir_part);
  if (!ready_directories.count(dir)) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    ready_directories.insert(dir);
  }
  last_ready_directory = std::move(dir);
  return true;
}

// Files are made on the workers when nothing can differ from making them in
// archive order on the main thread: no queued member has the name, nothing
// is printed on the way (no option v), the name is acceptable, and the
// directory exists. The worker then looks at the target itself; when
// something has its name, the main thread extracts the member as on one
// thread (asking, replacing or keeping) when it reaches it.
static bool file_on_worker(const LzHeader &hdr, const std::string &out) {
  if (verbose || hdr.name_cut || unsafe_path(member_part(out))) return false;
  // A queued file above it would make the directory fail to be one, which
  // parent_ready sees as well.
  return !pending(out) && parent_ready(out);
}

// A directory member whose name and the names above it are no queued file's
// is made when its header is read, as no message of its own is printed but
// for failures (captured in order); the files inside it can then be made on
// the workers.
static bool directory_early(const std::string &out) {
  return !verbose && !pending_at_or_above(out);
}

// Queues a selected member whose header was just read: a regular member's
// packed data is read into memory and decoded on a worker; directory members
// and members that cannot be decoded need no data. Returns the bytes of
// packed data read, or -1 (nothing read) for a member that the walk must
// give to extract_one with the archive at its data: one too large for the
// memory bound, one that may show a percentage on the terminal, or a stored
// one whose sizes differ (its copy reads the original size, not the packed
// data).
static long queue_member(pipeline &p, FILE *afp, const LzHeader &hdr, bool to_files) {
  std::unique_ptr<decoded_member> item = spare_member();
  item->hdr = hdr;
  const int method = method_number(&hdr);
  long got = 0;
  const uint16_t type = hdr.unix_mode & TYPE_MASK;
  if (to_files && type == TYPE_DIRECTORY) {
    const std::string out = output_name_for(&hdr);
    if (directory_early(out)) {
      extract_one(afp, &item->hdr);
      // Its files go into it, or wait for it: it exists or cannot be had.
      if (!made_directories.empty() && made_directories.back().name == out) {
        std::string dir = out;
        while (!dir.empty() && dir.back() == '/') dir.pop_back();
        if (!dir.empty()) ready_directories.insert(std::move(dir));
      }
      item->done_early = true;
    }
  }
  if (type == TYPE_REGULAR && method >= 0) {
    if (method_table[method].stored && hdr.packed_size != hdr.original_size) return -1;
    item->keep_data = !verify_mode;
    std::string out = output_name_for(&hdr);
    if (to_files) item->to_file = file_on_worker(hdr, out);
    // Text conversion may double the data. A file made on a worker holds
    // none, but may go back to memory when its target exists.
    size_t cost = size_t{hdr.packed_size} + (item->keep_data ? size_t{hdr.original_size} * (text_mode ? 2 : 1) : 0) + 4096;
    if (!p.fits(cost) || progress_may_show(hdr.original_size)) return -1;
    item->shown = printable_name(out.c_str());
    if (to_files) {
      item->file_number = next_file.load();
      file_slot &slot = slot_of(item->file_number);
      slot.member.store(item.get());
      slot.state.store(item->to_file ? SLOT_EMPTY : SLOT_MAIN);
      item->target_hash = name_hash(out);
      count_pending(item->target_hash, 1);
      item->target = std::move(out);
    }
    // Not cleared first: fread fills what is used.
    if (item->packed_capacity < hdr.packed_size || !item->packed) {
      item->packed.reset();
      item->packed.reset(new unsigned char[hdr.packed_size]);
      item->packed_capacity = hdr.packed_size;
    }
    got = static_cast<long>(fread(item->packed.get(), 1, hdr.packed_size, afp));
    item->packed_bytes = static_cast<size_t>(got);
    item->method = method;
    item->cost = cost;
    item->has_job = true;
  }
  // Counted before a worker can start on it, so that the interrupt handler
  // looks at its slot.
  if (!item->target.empty()) next_file.store(next_file.load() + 1);
  p.add(std::move(item));
  return got;
}

// A share of the directories whose time, mode and owner are set on a worker.
struct directory_share : work_item {
  std::vector<const made_directory *> dirs;
  void run() override {
    for (const made_directory *d : dirs) adjust_info(d->name.c_str(), &d->hdr);
  }
  void emit() override {}
};

// Gives the made directories their time, mode and owner, the last member
// first (the first member of a directory has the last word). Setting one
// directory's does not touch another's, so they may be set at once where no
// mode set on the way keeps a later name from being found (the superuser, or
// every mode lets its owner search). A directory that its own member made is
// no other member's before it; another member that names it (through a link,
// "." or another spelling) comes after it and found it there. So those made
// are shared among the workers once the others have been set in order, which
// keeps the order among the members of each directory.
static void restore_directories(pipeline *p) {
  constexpr size_t SHARE_MIN = 32;
  size_t made = 0;
  bool searchable = true;
  for (const made_directory &d : made_directories) {
    made += d.made;
    if (restores_mode(&d.hdr) && !(restored_mode(&d.hdr, true) & S_IXUSR)) searchable = false;
  }
  const size_t shares = p ? std::min<size_t>(static_cast<size_t>(thread_count()), made / SHARE_MIN) : 0;
  if (shares < 2 || !(searchable || superuser())) {
    for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it) adjust_info(it->name.c_str(), &it->hdr);
    return;
  }
  std::vector<std::unique_ptr<directory_share>> share(shares);
  for (auto &sh : share) {
    sh = std::make_unique<directory_share>();
    sh->dirs.reserve(made / shares + 1);
    sh->has_job = true;
    sh->alone = true;
  }
  size_t n = 0;
  for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it) {
    if (it->made) {
      share[n++ * shares / made]->dirs.push_back(&*it);
    } else {
      adjust_info(it->name.c_str(), &it->hdr);
    }
  }
  for (auto &sh : share) p->add(std::move(sh));
  p->drain();
}

void extract_members(FILE *afp) {
  LzHeader hdr;
  const long start = ftell(afp);
  const boolean seekable = start >= 0;
  // A stream that has seeked knows its offset; ftell then needs no system
  // call, and the walk asks it twice per member.
  if (seekable) fseek(afp, start, SEEK_SET);
  archive_size size;
  // Files are extracted: the interrupt handler is installed once for the walk.
  const bool to_files = !noexec && !output_to_stdout && !verify_mode;
  if (to_files) {
    interrupt_handler_idle = TRUE;
    set_file_interrupt_handler(interrupt);
    handler_for_walk = true;
  }
  struct restore_signals {
    bool on;
    ~restore_signals() {
      if (!on) return;
      handler_for_walk = false;
      set_file_interrupt_handler(SIG_DFL);
      interrupt_handler_idle = FALSE;
    }
  } restore{to_files};
  // Members queued at once; fewer than the slots of files made on workers.
  constexpr size_t QUEUED_MAX = FILE_SLOTS / 2;
  struct files_on_workers {
    bool on;
    explicit files_on_workers(bool o) : on(o) {
      make_at_once = true;
      stop_files.store(false);
      oldest_file.store(next_file.load());
      next_to_name.store(next_file.load());
      if (on) {
        worker_files = &made_files;
        touch_pending();
      }
    }
    ~files_on_workers() {
      make_at_once = false;
      if (on) worker_files = nullptr;
      clear_pending();
      ready_directories.clear();
      last_ready_directory.clear();
    }
  };
  std::unique_ptr<files_on_workers> made_on_workers;
  std::unique_ptr<pipeline> ahead;
  if (!noexec && thread_count() > 1) {
    made_on_workers = std::make_unique<files_on_workers>(to_files);
    ahead = std::make_unique<pipeline>(thread_count(), QUEUED_MAX);
  }
  while (next_member_header(afp, &hdr)) {
    long packed = static_cast<long>(hdr.packed_size);
    if (need_file(hdr.name)) {
      if (ahead) {
        long got = queue_member(*ahead, afp, hdr, to_files);
        if (got >= 0) {
          pass_member_data(afp, &hdr, packed - got, seekable, &size);
          continue;
        }
        ahead->drain();
      }
      extract_one(afp, &hdr);
      // Move to the next header: past what the member did not read, or back
      // when a stored copy read more than its packed size.
      pass_member_data(afp, &hdr, packed - packed_consumed, seekable, &size);
    } else {
      pass_member_data(afp, &hdr, packed, seekable, &size);
    }
  }

  if (ahead) ahead->drain();
  restore_directories(ahead.get());
  made_directories.clear();
}

void cmd_extract() {
  int open_error;
  FILE *afp = open_old_archive(&open_error);
  if (!afp) fatal_error(archive_name, open_error);
  // Headers and packed data are read in larger blocks than stdio's 4 KiB.
  setvbuf(afp, archive_buffer, _IOFBF, ARCHIVE_BUFFER_SIZE);
  if (archive_is_msdos_sfx1(archive_name)) skip_msdos_sfx1_code(afp);
  extract_members(afp);
  fclose(afp);
  report_unmatched_patterns();
}
