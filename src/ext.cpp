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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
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
};
static std::vector<made_directory> made_directories;

// A member decoded ahead on a worker: what decoding printed and produced,
// replayed in place of decoding when the walk reaches the member.
struct decoded_member : work_item {
  LzHeader hdr;
  std::string shown;  // the name on its progress line
  int method = 0;
  std::unique_ptr<unsigned char[]> packed;  // packed_bytes of packed data read ahead
  size_t packed_bytes = 0;
  bool keep_data = false;  // x, e and p write the data; t only checks it
  codec_result r{};

  void run() override;
  void emit() override;
};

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
  std::string shown = printable_name(path.c_str());

  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return TRUE;
    error("Not a directory", shown.c_str());
    return FALSE;
  }
  if (verbose) printf("Making directory \"%s\".", shown.c_str());
  if (mkdir(path.c_str(), 0777) == 0) return TRUE;
  if (!make_parent_path_1(path.c_str(), v_error)) return FALSE;
  if (mkdir(path.c_str(), 0777) == 0) return TRUE;
  *v_error = errno;
  note_not_done();
  message("Cannot make directory", shown.c_str(), *v_error);
  return FALSE;
}

boolean make_parent_path(const char *name) {
  int unused;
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
// Missing directories are made on the way. Its name goes to *temp. Returns
// the stream, or none after "Cannot extract".
static FILE *create_beside(const char *name, std::string *temp) {
  std::string path(name);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string stem = dir + (base.size() + 16 <= NAME_MAX ? "." + base + ".kz" : ".kz");
  auto create = [&]() -> FILE * {
    for (int n = 0; n < 1000; n++) {
      *temp = stem + std::to_string(n);
      // "x": fails when anything, a symbolic link included, has the name.
      FILE *fp = fopen(temp->c_str(), "wxe");
      if (fp != nullptr || errno != EEXIST) return fp;
    }
    return nullptr;
  };
  FILE *fp = create();
  if (fp == nullptr) {
    int err = 0;
    if (make_parent_path_1(name, &err)) {
      fp = create();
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
  if (make_parent_path(name)) made_directories.push_back({output_name, *hdr});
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

void decoded_member::run() {
  static unsigned char nothing;
  FILE *in = packed_bytes == 0 ? fmemopen(&nothing, 1, "rb") : fmemopen(packed.get(), packed_bytes, "rb");
  FILE *data = keep_data ? open_capture_stream(&out, text_mode) : nullptr;
  if (in == nullptr || (keep_data && data == nullptr)) fatal_error("Not enough memory", ENOMEM);
  r = decode_lzhuf(in, data, hdr.original_size, hdr.packed_size, shown.c_str(), method);
  if (data) fclose(data);
  fclose(in);
}

void decoded_member::emit() {
  struct in_place {
    explicit in_place(const decoded_member *d) { decoded_ahead = d; }
    ~in_place() { decoded_ahead = nullptr; }
  } guard(has_job ? this : nullptr);
  extract_one(nullptr, &hdr);
}

// Queues a selected member whose header was just read: a regular member's
// packed data is read into memory and decoded on a worker; directory members
// and members that cannot be decoded need no data. Returns the bytes of
// packed data read, or -1 (nothing read) for a member that the walk must
// give to extract_one with the archive at its data: one too large for the
// memory bound, one that may show a percentage on the terminal, or a stored
// one whose sizes differ (its copy reads the original size, not the packed
// data).
static long queue_member(pipeline &p, FILE *afp, const LzHeader &hdr) {
  auto item = std::make_unique<decoded_member>();
  item->hdr = hdr;
  const int method = method_number(&hdr);
  long got = 0;
  if ((hdr.unix_mode & TYPE_MASK) == TYPE_REGULAR && method >= 0) {
    if (method_table[method].stored && hdr.packed_size != hdr.original_size) return -1;
    item->keep_data = !verify_mode;
    // Text conversion may double the data.
    size_t cost = size_t{hdr.packed_size} + (item->keep_data ? size_t{hdr.original_size} * (text_mode ? 2 : 1) : 0) + 4096;
    if (!p.fits(cost) || progress_may_show(hdr.original_size)) return -1;
    // Not cleared first: fread fills what is used.
    item->packed.reset(new unsigned char[hdr.packed_size]);
    got = static_cast<long>(fread(item->packed.get(), 1, hdr.packed_size, afp));
    item->packed_bytes = static_cast<size_t>(got);
    item->shown = printable_name(output_name_for(&hdr).c_str());
    item->method = method;
    item->cost = cost;
    item->has_job = true;
  }
  p.add(std::move(item));
  return got;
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
  std::unique_ptr<pipeline> ahead;
  if (!noexec && thread_count() > 1) ahead = std::make_unique<pipeline>(thread_count(), 4096);
  while (next_member_header(afp, &hdr)) {
    long packed = static_cast<long>(hdr.packed_size);
    if (need_file(hdr.name)) {
      if (ahead) {
        long got = queue_member(*ahead, afp, hdr);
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
  for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it) {
    adjust_info(it->name.c_str(), &it->hdr);
  }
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
