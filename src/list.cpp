// The list commands: one line per selected member, headings, bars, totals.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "driver.h"
#include "header.h"
#include "util.h"

static int list_files;
// Totals are 64-bit so that members whose sizes add up past 2 GiB still sum right.
static int64_t packed_size_total;
static int64_t original_size_total;

void print_bar() {
  const char *first = verbose_listing ? "- ------ ---------- " : " ";
  const char *second = verbose ? "" : verbose_listing ? " -------------" : " --------------------";
  printf("----------------- ------- ------%s------------%s\n", first, second);
}

void list_header() {
  const char *first = verbose_listing ? "PACKED    SIZE  RATIO        CRC   " : "  SIZE  RATIO";
  const char *second = verbose ? "" : verbose_listing ? "       NAME" : "    NAME";
  printf(" PERMSSN  UID GID  %s     STAMP%s\n", first, second);
  print_bar();
}

void print_size(int64_t packed_size, int64_t original_size) {
  if (verbose_listing) printf("%7lld ", static_cast<long long>(packed_size));
  printf("%7lld ", static_cast<long long>(original_size));
  if (original_size == 0) {
    printf("******");
  } else {
    long long whole = packed_size * 100 / original_size;
    int tenth = static_cast<int>(packed_size * 1000 / original_size % 10);
    printf("%3lld.%1d%%", whole, tenth);
  }
}

void print_stamp(time_t t) {
  static boolean got_now = FALSE;
  static time_t now;
  static unsigned int threshold;
  static const char t_month[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

  struct tm tm {};
  if (t == 0 || !localtime_r(&t, &tm)) {
    printf("            ");
    return;
  }
  if (!got_now) {
    struct tm now_tm {};
    now = time(nullptr);
    localtime_r(&now, &now_tm);
    threshold = static_cast<unsigned int>(now_tm.tm_year * 12 + now_tm.tm_mon - 6);
    got_now = TRUE;
  }
  unsigned int m = static_cast<unsigned int>(tm.tm_year * 12 + tm.tm_mon);
  if (m > threshold)
    printf("%.3s %2d %02d:%02d", &t_month[tm.tm_mon * 3], tm.tm_mday, tm.tm_hour, tm.tm_min);
  else
    printf("%.3s %2d  %04d", &t_month[tm.tm_mon * 3], tm.tm_mday, tm.tm_year + 1900);
}

static const char *system_name(uint8_t extend_type) {
  switch (extend_type) {
    case EXTEND_GENERIC: return "[generic]";
    case EXTEND_CPM: return "[CP/M]";
    case EXTEND_FLEX: return "[FLEX]";
    case EXTEND_OS9: return "[OS-9]";
    case EXTEND_MSDOS: return "[MS-DOS]";
    case EXTEND_MACOS: return "[Mac OS]";
    case EXTEND_OS2: return "[OS/2]";
    case EXTEND_HUMAN: return "[Human68K]";
    case EXTEND_OS386: return "[OS-386]";
    case EXTEND_RUNSER: return "[Runser]";
    case EXTEND_TOWNSOS: return "[TownsOS]";
    default: return "[unknown]";
  }
}

// One character per bit of `bits`, from `mask` down: the letter when set, '-' when clear.
static void print_bits(unsigned bits, unsigned mask, const char *letters) {
  for (; mask && *letters; mask >>= 1, letters++) putchar((bits & mask) ? *letters : '-');
}

void list_one(const LzHeader *hdr) {
  std::string name = printable_name(hdr->name);
  if (verbose) printf("%s\n", name.c_str());

  switch (hdr->extend_type) {
    case EXTEND_UNIX:
      print_bits(hdr->unix_mode, 0x100, "rwxrwxrwx");
      printf("%4d/%-4d", hdr->unix_uid, hdr->unix_gid);
      break;
    case EXTEND_OS68K:
    case EXTEND_XOSK:
      print_bits(hdr->unix_mode & 0xFF, 0x80, "dsewrewr");
      printf(" %4d/%-4d", hdr->unix_uid, hdr->unix_gid);
      break;
    default:
      printf("%-18.18s", system_name(hdr->extend_type));
      break;
  }

  print_size(hdr->packed_size, hdr->original_size);

  if (verbose_listing) {
    char method[6];
    memcpy(method, hdr->method, 5);
    method[5] = '\0';
    if (hdr->has_crc)
      printf(" %s %04x", method, hdr->crc);
    else
      printf(" %s ****", method);
  }

  printf(" ");
  print_stamp(hdr->unix_last_modified_stamp);

  if (!verbose) printf(" %s", name.c_str());
  printf("\n");
}

void list_tailer() {
  print_bar();
  printf(" Total %4d file%c ", list_files, list_files == 1 ? ' ' : 's');
  print_size(packed_size_total, original_size_total);
  printf(" ");
  if (verbose_listing) printf("           ");
  // A file that happens to be called "-" is not the archive read from standard input.
  struct stat st;
  if (strcmp(archive_name, "-") != 0 && stat(archive_name, &st) == 0)
    print_stamp(st.st_mtime);
  else
    print_stamp(0);
  printf("\n");
}

// The packed data of every member is skipped; the size is unsigned, so that
// a damaged size never moves the stream backwards (which could read the same
// header again for ever). Standard input is read through.
void list_members(FILE *afp) {
  LzHeader hdr;
  boolean seekable = afp != stdin;
  archive_size size;
  while (next_member_header(afp, &hdr)) {
    if (need_file(hdr.name)) {
      list_one(&hdr);
      list_files++;
      packed_size_total += hdr.packed_size;
      original_size_total += hdr.original_size;
    }
    pass_member_data(afp, &hdr, static_cast<long>(hdr.packed_size), seekable, &size);
  }
}

void cmd_list() {
  list_files = 0;
  packed_size_total = 0;
  original_size_total = 0;

  int open_error;
  FILE *afp = open_old_archive(&open_error);
  if (!afp) fatal_error(archive_name, open_error);
  if (archive_is_msdos_sfx1(archive_name)) skip_msdos_sfx1_code(afp);

  if (!quiet) list_header();
  list_members(afp);
  fclose(afp);
  if (!quiet) list_tailer();
  report_unmatched_patterns();
}
