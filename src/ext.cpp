// The extract, print and test commands x, e, p and t: one walk over the
// archive that decodes each selected member into a file, to standard output,
// or nowhere (CRC test only).
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "ext.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "driver.h"
#include "extract.h"
#include "header.h"
#include "slidehuf.h"
#include "util.h"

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

static uint32_t packed_size_of(const LzHeader *hdr) { return static_cast<uint32_t>(hdr->packed_size); }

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

// Reports a member whose name would put its file outside the target directory.
static boolean refuse_unsafe(const std::string &out, const LzHeader *hdr) {
  if (!unsafe_path(member_part(out))) return FALSE;
  errno = 0;
  error("Unsafe path, not extracted", hdr->name);
  return TRUE;
}

boolean inquire_extract(const char *name) {
  struct stat st;
  if (stat(name, &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = 0;
      error("Already exist (not a file)", name);
      return FALSE;
    }
    if (noexec) {
      printf("EXTRACT %s but file is exist.\n", name);
      return FALSE;
    }
    if (!force) {
      if (!isatty(0)) {
        errno = 0;
        return FALSE;
      }
      switch (inquire("OverWrite ?(Yes/No/All)", name, "YyNnAa")) {
        case 0:
        case 1:
          break;
        case 4:
        case 5:
          force = TRUE;
          break;
        default:  // No, or the end of input
          return FALSE;
      }
    }
  }
  if (noexec) printf("EXTRACT %s\n", name);
  return TRUE;
}

boolean make_parent_path(const char *name) {
  std::string path(name);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    errno = 0;
    message("Why?", "ROOT");
    return FALSE;
  }
  path.resize(slash);

  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return TRUE;
    errno = 0;
    error("Not a directory", path.c_str());
    return FALSE;
  }
  errno = 0;
  if (verbose) printf("Making directory \"%s\".", path.c_str());
  if (mkdir(path.c_str(), 0777) == 0) return TRUE;
  errno = 0;
  if (!make_parent_path(path.c_str())) return FALSE;
  if (mkdir(path.c_str(), 0777) == 0) return TRUE;
  message("Cannot make directory", path.c_str());
  return FALSE;
}

// Decoded data leaves in whole dictionaries; a larger stream buffer writes
// it in fewer system calls.
constexpr size_t OUTPUT_BUFFER_SIZE = 1 << 16;

FILE *open_with_make_path(const char *name) {
  FILE *fp = fopen(name, "w");
  if (!fp) {
    errno = 0;
    if (make_parent_path(name)) fp = fopen(name, "w");
  }
  if (!fp) {
    error("Cannot extract", name);
  } else {
    setvbuf(fp, nullptr, _IOFBF, OUTPUT_BUFFER_SIZE);
  }
  errno = 0;
  return fp;
}

void adjust_info(const char *name, const LzHeader *hdr) {
  struct utimbuf times;
  times.actime = hdr->unix_last_modified_stamp;
  times.modtime = hdr->unix_last_modified_stamp;
  utime(name, &times);
  if (hdr->extend_type == EXTEND_UNIX || hdr->extend_type == EXTEND_OS68K || hdr->extend_type == EXTEND_XOSK) {
    chmod(name, hdr->unix_mode & 07777);
    static const bool superuser = getuid() == 0;
    if (superuser) {
      int r = chown(name, hdr->unix_uid, hdr->unix_gid);
      (void)r;  // ownership is restored as far as the system allows
    }
    errno = 0;
  }
}

static void set_interrupt_handling(void (*handler)(int)) {
  signal(SIGINT, handler);
  signal(SIGHUP, handler);
}

static int method_number(const LzHeader *hdr) {
  const method_info *m = method_of(hdr->method);
  return m ? m->number : -1;
}

// Decodes the member and records how much packed data that read.
static uint16_t decode_member(FILE *afp, FILE *outfp, const LzHeader *hdr, int method) {
  uint32_t original = static_cast<uint32_t>(hdr->original_size);
  uint32_t packed = packed_size_of(hdr);
  const codec_result r = decode_lzhuf(afp, outfp, original, packed, writting_filename, method);
  packed_consumed = static_cast<long>(r.packed);
  return r.crc;
}

// Decodes a member to standard output (p) or nowhere (t).
static boolean print_or_test(FILE *afp, const LzHeader *hdr, int method, uint16_t *result) {
  const char *name = output_name.c_str();
  if (noexec) {
    printf("%s %s\n", verify_mode ? "VERIFY" : "EXTRACT", name);
    return FALSE;
  }
  boolean saved_quiet = quiet;
  boolean saved_verbose = verbose;
  if (!quiet && output_to_stdout) {
    printf("::::::::\n%s\n::::::::\n", name);
    quiet = TRUE;
    verbose = FALSE;
  } else if (verify_mode) {
    // A test always shows its progress, even with option q.
    quiet = FALSE;
    verbose = TRUE;
  }
  *result = decode_member(afp, stdout, hdr, method);
  quiet = saved_quiet;
  verbose = saved_verbose;
  if (output_to_stdout && fflush(stdout) != 0) fatal_error("File write error\n");
  return TRUE;
}

// Decodes a member into its file; false when no file was made.
static boolean extract_to_file(FILE *afp, const LzHeader *hdr, int method, uint16_t *result) {
  const char *name = output_name.c_str();
  if (!inquire_extract(name)) return FALSE;
  if (noexec) return FALSE;

  set_interrupt_handling(interrupt);
  unlink(name);
  errno = 0;
  remove_extracting_file_when_interrupt = TRUE;
  FILE *fp = open_with_make_path(name);
  if (fp) {
    *result = decode_member(afp, fp, hdr, method);
    // A failed final flush means the file is incomplete.
    if (fclose(fp) != 0) fatal_error("File write error\n");
  }
  remove_extracting_file_when_interrupt = FALSE;
  set_interrupt_handling(SIG_DFL);
  return fp != nullptr;
}

static void extract_regular(FILE *afp, LzHeader *hdr) {
  const char *name = output_name.c_str();
  int method = method_number(hdr);
  if (method < 0) {
    errno = 0;
    error("Unknown method skiped ...", name);
    return;
  }
  writting_filename = output_name.data();

  uint16_t result = 0;
  boolean to_file = !output_to_stdout && !verify_mode;
  if (to_file) {
    if (refuse_unsafe(output_name, hdr)) return;
    if (!extract_to_file(afp, hdr, method, &result)) return;
  } else if (!print_or_test(afp, hdr, method, &result)) {
    return;
  }

  errno = 0;
  if (hdr->has_crc && result != hdr->crc) error("CRC error", name);
  if (to_file) adjust_info(name, hdr);
}

static void extract_directory_member(const LzHeader *hdr) {
  const char *name = output_name.c_str();
  if (ignore_directory || verify_mode) return;
  if (!output_to_stdout && refuse_unsafe(output_name, hdr)) return;
  if (noexec) {
    printf("EXTRACT %s (directory)\n", name);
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
      errno = 0;
      error("Unknown information", output_name.c_str());
      break;
  }
}

// Reads and drops n bytes, for an archive that cannot seek.
static void discard(FILE *fp, long n) {
  while (n-- > 0 && getc(fp) != EOF) {
  }
}

void extract_members(FILE *afp) {
  LzHeader hdr;
  int saved = errno;
  const bool seekable = ftell(afp) >= 0;
  errno = saved;
  while (get_header(afp, &hdr)) {
    long packed = packed_size_of(&hdr);
    if (need_file(hdr.name)) {
      extract_one(afp, &hdr);
      // Move to the next header: past what the member did not read, or back
      // when a stored copy read more than its packed size.
      long rest = packed - packed_consumed;
      if (!seekable) {
        discard(afp, rest);
      } else if (rest != 0) {
        fseek(afp, rest, SEEK_CUR);
      }
    } else if (!seekable) {
      discard(afp, packed);
    } else {
      fseek(afp, packed, SEEK_CUR);
    }
  }

  for (auto it = made_directories.rbegin(); it != made_directories.rend(); ++it) {
    adjust_info(it->name.c_str(), &it->hdr);
  }
  made_directories.clear();
}

void cmd_extract() {
  FILE *afp = open_old_archive();
  if (!afp) fatal_error(archive_name);
  errno = 0;
  if (archive_is_msdos_sfx1(archive_name)) skip_msdos_sfx1_code(afp);
  extract_members(afp);
  fclose(afp);
}
