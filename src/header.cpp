// Member headers of levels 0, 1 and 2: the reader, the writer, and the name
// and time conversions between the archive's conventions and Unix ones.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "header.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "names.h"
#include "slidehuf.h"
#include "util.h"

static constexpr char INVALID_OBRIK[] = "Invalid header (Obrik file ?)";
static constexpr char INVALID_KESTO[] = "Invalid header (Kesto file ?)";

static constexpr int NAME_MAX_LENGTH = NAME_CAPACITY - 1;
static constexpr int LEVEL2_BASE_LENGTH = 26;  // through the first extended-header size
static constexpr uint16_t DEFAULT_UNIX_MODE = 0x81B6;  // regular file, rw-rw-rw-
static constexpr char DELIM_ARCHIVE = '\xff';

// The accessors read or write at a cursor into the header buffer of one
// reader or writer call (its local get_ptr) and advance it.
static uint16_t get_word(char *&get_ptr) {
  unsigned b0 = static_cast<uint8_t>(get_ptr[0]);
  unsigned b1 = static_cast<uint8_t>(get_ptr[1]);
  get_ptr += 2;
  return static_cast<uint16_t>(b0 + (b1 << 8));
}

static uint32_t get_longword(char *&get_ptr) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(get_ptr[i]);
  get_ptr += 4;
  return v;
}

static uint8_t get_byte(char *&get_ptr) { return static_cast<uint8_t>(*get_ptr++); }

static void put_word(char *&get_ptr, unsigned v) {
  get_ptr[0] = static_cast<char>(v & 0xFF);
  get_ptr[1] = static_cast<char>((v >> 8) & 0xFF);
  get_ptr += 2;
}

static void put_longword(char *&get_ptr, uint32_t v) {
  for (int i = 0; i < 4; i++) get_ptr[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  get_ptr += 4;
}

static void put_byte(char *&get_ptr, unsigned v) { *get_ptr++ = static_cast<char>(v); }

int calc_sum(const char *p, int len) {
  unsigned sum = 0;
  for (int i = 0; i < len; i++) sum += static_cast<uint8_t>(p[i]);
  return static_cast<int>(sum & 0xFF);
}

// Reads n header bytes; false when the stream ends (or fails) before them.
static bool read_header_bytes(FILE *fp, char *dst, int n) {
  return n <= 0 || fread(dst, 1, static_cast<size_t>(n), fp) == static_cast<size_t>(n);
}

// ---- name and time conversions ----

static bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
static bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// The name conversions walk a name character by character: with sjis, the
// second byte of a Shift-JIS character is never a letter or a delimiter.
void msdos_to_unix_filename(char *name, int len, bool sjis) {
  const char *end = name + len;
  for (char *p = name; p < end; p += name_char_bytes(p, end, sjis)) {
    if (*p == '\\')
      *p = '/';
    else if (is_upper(*p))
      *p = static_cast<char>(*p - 'A' + 'a');
  }
}

void generic_to_unix_filename(char *name, int len, bool sjis) {
  const char *end = name + len;
  bool lower_seen = false;
  for (char *p = name; p < end; p += name_char_bytes(p, end, sjis))
    if (is_lower(*p)) lower_seen = true;
  for (char *p = name; p < end; p += name_char_bytes(p, end, sjis)) {
    if (*p == '\\')
      *p = '/';
    else if (!lower_seen && is_upper(*p))
      *p = static_cast<char>(*p - 'A' + 'a');
  }
}

void macos_to_unix_filename(char *name, int len, bool sjis) {
  const char *end = name + len;
  for (char *p = name; p < end; p += name_char_bytes(p, end, sjis)) {
    if (*p == ':')
      *p = '/';
    else if (*p == '/')
      *p = ':';
  }
}

void unix_to_generic_filename(char *name, int len, bool sjis) {
  const char *end = name + len;
  for (char *p = name; p < end; p += name_char_bytes(p, end, sjis)) {
    if (*p == '/')
      *p = '\\';
    else if (is_lower(*p))
      *p = static_cast<char>(*p - 'a' + 'A');
  }
}

time_t generic_to_unix_stamp(int32_t t) {
  if (t == 0) return 0;
  uint32_t u = static_cast<uint32_t>(t);
  struct tm tm {};
  tm.tm_sec = static_cast<int>(u & 0x1F) * 2;
  tm.tm_min = static_cast<int>((u >> 5) & 0x3F);
  tm.tm_hour = static_cast<int>((u >> 11) & 0x1F);
  tm.tm_mday = static_cast<int>((u >> 16) & 0x1F);
  tm.tm_mon = static_cast<int>((u >> 21) & 0x0F) - 1;
  tm.tm_year = static_cast<int>(u >> 25) + 80;
  tm.tm_isdst = -1;  // the zone's rules tell whether summer time was in force
  return mktime(&tm);
}

int32_t unix_to_generic_stamp(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  uint32_t v = (static_cast<uint32_t>(tm.tm_year - 80) << 25) + (static_cast<uint32_t>(tm.tm_mon + 1) << 21) +
               (static_cast<uint32_t>(tm.tm_mday) << 16) + (static_cast<uint32_t>(tm.tm_hour) << 11) +
               (static_cast<uint32_t>(tm.tm_min) << 5) + static_cast<uint32_t>(tm.tm_sec / 2);
  return static_cast<int32_t>(v);
}

// ---- reading ----

// Copies at most `capacity` - 1 of the `len` bytes at `src` into `dst`,
// terminated; tells whether anything had to be left out.
static bool copy_cut(char *dst, int capacity, const char *src, int len) {
  int n = len < capacity - 1 ? len : capacity - 1;
  memcpy(dst, src, static_cast<size_t>(n));
  dst[n] = '\0';
  return n < len;
}

// The level-0 Unix extension after the OS byte: `avail` bytes of it are
// inside the header. Fields that do not fit keep the values a header
// without the extension would give.
static void read_unix_extension(char *&get_ptr, LzHeader *hdr, int avail) {
  hdr->unix_last_modified_stamp = generic_to_unix_stamp(hdr->last_modified_stamp);
  if (avail >= 1) hdr->minor_version = get_byte(get_ptr);
  if (avail >= 5) hdr->unix_last_modified_stamp = static_cast<int32_t>(get_longword(get_ptr));
  if (avail >= 7) hdr->unix_mode = get_word(get_ptr);
  if (avail >= 9) hdr->unix_uid = get_word(get_ptr);
  if (avail >= 11) hdr->unix_gid = get_word(get_ptr);
}

// Acts on one extended header: `type`, then `len` content bytes at get_ptr.
// Returns whether a name or directory part had to be cut short.
static bool apply_extended_header(char *get_ptr, LzHeader *hdr, int type, int len, char *dirname, bool *have_dir) {
  const char *content = get_ptr;
  uint8_t os = hdr->extend_type;
  switch (type) {
    case 0x01:
      return copy_cut(hdr->name, NAME_CAPACITY, content, len);
    case 0x02: {
      bool cut = copy_cut(dirname, DIRNAME_CAPACITY, content, len);
      *have_dir = true;
      return cut;
    }
    case 0x40:
      if ((os == EXTEND_MSDOS || os == EXTEND_HUMAN || os == EXTEND_GENERIC) && len >= 2)
        hdr->attribute = static_cast<uint8_t>(content[0]);
      break;
    case 0x50:
      if (os == EXTEND_UNIX && len >= 2) hdr->unix_mode = get_word(get_ptr);
      break;
    case 0x51:
      if (os == EXTEND_UNIX && len >= 4) {
        hdr->unix_gid = get_word(get_ptr);
        hdr->unix_uid = get_word(get_ptr);
      }
      break;
    case 0x54:
      if (os == EXTEND_UNIX && len >= 4) hdr->unix_last_modified_stamp = static_cast<int32_t>(get_longword(get_ptr));
      break;
    default:
      break;
  }
  return false;
}

// Walks the extended-header chain of a level-1 or level-2 header. `pos` is
// the index of the byte after the first size field. Level 1 reads each
// extended header from the stream into `data` as it goes; level 2 has them
// all in `data` already, `total` bytes. *sum becomes the sum of the sizes
// read. Returns member, or cut or damaged with *problem set.
static header_read read_extended_headers(FILE *fp, LzHeader *hdr, char *data, int pos, int total, char *dirname,
                                         bool *have_dir, bool *cut, long *sum, const char **problem) {
  bool level1 = hdr->header_level == 1;
  *sum = 0;
  char *get_ptr = data + pos - 2;
  for (;;) {
    int h = get_word(get_ptr);
    if (h == 0) break;
    *problem = INVALID_KESTO;
    if (h < 3) return header_read::damaged;
    if (level1) {
      if (LZHEADER_STORAGE - pos < h) return header_read::damaged;
      if (!read_header_bytes(fp, data + pos, h)) return header_read::cut;
    } else if (pos + h > total) {
      return header_read::damaged;
    }
    *sum += h;
    int type = get_byte(get_ptr);
    if (apply_extended_header(get_ptr, hdr, type, h - 3, dirname, have_dir)) *cut = true;
    pos += h;
    get_ptr = data + pos - 2;
  }
  return header_read::member;
}

header_read get_header(FILE *fp, LzHeader *hdr, const char **problem) {
  char data[LZHEADER_STORAGE];
  char dirname[DIRNAME_CAPACITY];
  bool have_dir = false;
  bool cut = false;
  const char *unused;
  if (problem == nullptr) problem = &unused;

  memset(hdr, 0, sizeof *hdr);
  int first = getc(fp);
  if (first == EOF || first == 0) return header_read::end;
  data[0] = static_cast<char>(first);
  *problem = INVALID_OBRIK;
  if (!read_header_bytes(fp, data + 1, 20)) return header_read::cut;

  int level = static_cast<uint8_t>(data[20]);
  int s = static_cast<uint8_t>(data[0]);
  int total = s + 2;
  if (level == 2) {
    total = s + 256 * static_cast<uint8_t>(data[1]);
    if (total > LZHEADER_STORAGE || total < LEVEL2_BASE_LENGTH) {
      *problem = INVALID_KESTO;
      return header_read::damaged;
    }
  }
  if (total > 21) {
    size_t got = fread(data + 21, 1, static_cast<size_t>(total - 21), fp);
    if (got != static_cast<size_t>(total - 21)) {
      // Keep the name when its bytes arrived, so that the report can name the member.
      int n = static_cast<uint8_t>(data[21]);
      if (level != 2 && got > 0 && 22 + n <= 21 + static_cast<int>(got)) copy_cut(hdr->name, NAME_CAPACITY, data + 22, n);
      return header_read::cut;
    }
  }

  hdr->header_size = level == 2 ? total - 2 : s;
  memcpy(hdr->method, data + 2, sizeof hdr->method);
  char *get_ptr = data + 7;
  hdr->packed_size = get_longword(get_ptr);
  hdr->original_size = get_longword(get_ptr);
  hdr->last_modified_stamp = static_cast<int32_t>(get_longword(get_ptr));
  hdr->attribute = static_cast<uint8_t>(data[19]);
  hdr->header_level = static_cast<uint8_t>(level);
  hdr->unix_mode = DEFAULT_UNIX_MODE;

  if (level == 2) {
    hdr->unix_last_modified_stamp = hdr->last_modified_stamp;
    get_ptr = data + 21;
    hdr->crc = get_word(get_ptr);
    hdr->extend_type = get_byte(get_ptr);
    hdr->has_crc = TRUE;
  } else {
    if (calc_sum(data + 2, s) != static_cast<uint8_t>(data[1])) warning("Checksum error (Obrik file?)", "");
    int n = s >= 20 ? static_cast<uint8_t>(data[21]) : 0;
    int r = s - n;
    if (s < 20 || !(r == 20 || r == 22 || r >= 24)) {
      warning("Unknown header (Obrik file ?)", "");
      return header_read::unknown;
    }
    copy_cut(hdr->name, NAME_CAPACITY, data + 22, n);
    get_ptr = data + 22 + n;
    if (r >= 22) {
      hdr->crc = get_word(get_ptr);
      hdr->has_crc = TRUE;
    }
    if (r >= 24) hdr->extend_type = get_byte(get_ptr);
    if (level != 1 && hdr->extend_type == EXTEND_UNIX) {
      read_unix_extension(get_ptr, hdr, r - 23);
      name_to_local(hdr->name, hdr->extend_type);
      return header_read::member;
    }
  }

  if (level == 1 || level == 2) {
    int pos = level == 1 ? s + 2 : LEVEL2_BASE_LENGTH;
    long ext = 0;
    header_read chain = read_extended_headers(fp, hdr, data, pos, total, dirname, &have_dir, &cut, &ext, problem);
    if (chain != header_read::member) return chain;
    if (level == 1 && ext > 0) {
      hdr->packed_size -= static_cast<uint32_t>(ext);
      hdr->header_size += static_cast<int>(ext);
    }
  }

  if (have_dir) {
    char full[DIRNAME_CAPACITY + NAME_CAPACITY];
    size_t d = strlen(dirname);
    memcpy(full, dirname, d);
    strcpy(full + d, hdr->name);
    // Which bytes are delimiters depends on how the whole name is walked.
    convdelim(full, '/', names_walk_sjis(hdr->extend_type, full));
    strcpy(full + d, hdr->name);
    if (copy_cut(hdr->name, NAME_CAPACITY, full, static_cast<int>(strlen(full)))) cut = true;
  }

  int len = static_cast<int>(strlen(hdr->name));
  bool sjis = names_walk_sjis(hdr->extend_type, hdr->name);
  switch (hdr->extend_type) {
    case EXTEND_MSDOS:
      msdos_to_unix_filename(hdr->name, len, sjis);
      break;
    case EXTEND_HUMAN:
    case EXTEND_UNIX:
      break;
    case EXTEND_MACOS:
      macos_to_unix_filename(hdr->name, len, sjis);
      break;
    default:
      generic_to_unix_filename(hdr->name, len, sjis);
      break;
  }
  name_to_local(hdr->name, hdr->extend_type);
  if (cut) {
    hdr->name_cut = TRUE;
    warning("Name too long, cut short:", printable_name(hdr->name).c_str());
  }
  if (hdr->extend_type == EXTEND_UNIX) return header_read::member;

  if (level == 2)
    hdr->unix_last_modified_stamp = hdr->last_modified_stamp;
  else
    hdr->unix_last_modified_stamp = generic_to_unix_stamp(hdr->last_modified_stamp);
  return header_read::member;
}

boolean next_member_header(FILE *fp, LzHeader *hdr) {
  long offset = ftell(fp);
  const char *problem = "";
  header_read r = get_header(fp, hdr, &problem);
  if (r == header_read::member) return TRUE;
  std::string name = printable_name(hdr->name);
  switch (r) {
    case header_read::member:
      return TRUE;
    case header_read::end:
    case header_read::unknown:
      return FALSE;
    case header_read::cut:
      if (name.empty()) name = offset >= 0 ? "the member at offset " + std::to_string(offset) : "a member";
      warning("Archive ends inside the header of", name.c_str());
      return FALSE;
    case header_read::damaged:
      warning(problem, name.c_str());
      return FALSE;
  }
  return FALSE;
}

// ---- building and writing ----

static bool is_delim(char c) { return c == '/' || c == '\\' || c == DELIM_ARCHIVE; }

// Longest last name component each one-byte header size S can hold.
static int base_name_limit(int level) {
  if (generic_format) return 255 - 22;
  if (level == 0) return 255 - 34;
  if (level == 1) return 255 - 25;
  return NAME_MAX_LENGTH;
}

// The level a header is written at: the generic shape is always level 0,
// whatever level was asked for, so that every reader frames it.
static int written_level(int level) { return generic_format ? 0 : level > 2 ? 2 : level; }

// The OS identifier a new member is read back with.
static uint8_t written_type() { return generic_format ? EXTEND_GENERIC : EXTEND_UNIX; }

// The bytes a new header stores for the local name (LOCAL_NAME_CAPACITY
// bytes at out): its delimiters made '/', then converted to the archive's
// encoding where that applies. Returns whether they are walked as Shift-JIS.
static bool stored_name(const char *name, char *out) {
  // A name of ASCII bytes only has its backslashes made '/' and is stored
  // as it is: one pass, no copy through the conversion below.
  const size_t n = strnlen(name, LOCAL_NAME_CAPACITY - 1);
  size_t i = 0;
  for (; i < n && static_cast<unsigned char>(name[i]) < 0x80; i++) out[i] = name[i] == '\\' ? '/' : name[i];
  if (i == n) {
    out[n] = '\0';
    return names_walk_sjis(written_type(), out);
  }
  char local[LOCAL_NAME_CAPACITY];
  snprintf(local, sizeof local, "%s", name);
  convdelim(local, '/', looks_sjis(local));
  name_to_archive(local, written_type(), out, LOCAL_NAME_CAPACITY);
  return names_walk_sjis(written_type(), out);
}

static const char *name_problem(const char *stored, bool sjis, int level) {
  const char *end = stored + strlen(stored);
  if (end - stored > NAME_MAX_LENGTH) return "name too long";
  const char *base = stored;
  for (const char *p = stored; p < end; p += name_char_bytes(p, end, sjis))
    if (is_delim(*p)) base = p + 1;
  if (end - base > base_name_limit(level)) return "file name too long for this header level";
  return nullptr;
}

const char *header_name_problem(const char *name, boolean is_directory) {
  size_t local_len = strlen(name);
  if (local_len + 1 >= static_cast<size_t>(LOCAL_NAME_CAPACITY)) return "name too long";
  char stored[LOCAL_NAME_CAPACITY];
  bool sjis = stored_name(name, stored);
  size_t len = strlen(stored);
  if (is_directory && len > 0 && stored[len - 1] != '/') {
    if (len + 1 > static_cast<size_t>(NAME_MAX_LENGTH)) return "name too long";
    return nullptr;  // a directory's last component is stored in the directory part
  }
  return name_problem(stored, sjis, written_level(header_level));
}

void read_back_name(const char *name, char *out) {
  bool sjis = stored_name(name, out);
  uint8_t type = written_type();
  if (type == EXTEND_GENERIC) generic_to_unix_filename(out, static_cast<int>(strlen(out)), sjis);
  name_to_local(out, type);
}

[[noreturn]] static void name_fatal(const char *reason, const char *name) {
  static char text[FILENAME_LENGTH];
  snprintf(text, sizeof text, "%s: %s", reason, name);
  fatal_error(text);
}

void init_header(const char *name, struct stat *v_stat, LzHeader *hdr) {
  memset(hdr, 0, sizeof *hdr);
  memcpy(hdr->method, method_table[compress_method].id, sizeof hdr->method);
  hdr->packed_size = 0;
  hdr->original_size = static_cast<uint32_t>(v_stat->st_size);
  hdr->last_modified_stamp = unix_to_generic_stamp(v_stat->st_mtime);
  hdr->attribute = 0x20;
  hdr->header_level = static_cast<uint8_t>(written_level(header_level));
  hdr->crc = 0;
  hdr->extend_type = EXTEND_UNIX;
  hdr->unix_last_modified_stamp = v_stat->st_mtime;
  hdr->unix_mode = static_cast<uint16_t>(v_stat->st_mode);
  hdr->unix_uid = static_cast<uint16_t>(v_stat->st_uid);
  hdr->unix_gid = static_cast<uint16_t>(v_stat->st_gid);

  bool directory = (v_stat->st_mode & 0xF000) == 0x4000;
  size_t len = strlen(name);
  bool add_slash = directory && len > 0 && name[len - 1] != '/';
  if (len + add_slash >= static_cast<size_t>(LOCAL_NAME_CAPACITY)) name_fatal("name too long", name);
  memcpy(hdr->name, name, len + 1);
  if (directory) {
    memcpy(hdr->method, "-lhd-", sizeof hdr->method);
    hdr->attribute = 0x10;
    hdr->original_size = 0;
    if (add_slash) strcpy(hdr->name + len, "/");
  }
  if (generic_format)
    unix_to_generic_filename(hdr->name, static_cast<int>(strlen(hdr->name)), looks_sjis(hdr->name));
  char stored[LOCAL_NAME_CAPACITY];
  stored_name(hdr->name, stored);
  if (strlen(stored) > static_cast<size_t>(NAME_MAX_LENGTH)) name_fatal("name too long", name);
}

void write_header(FILE *nafp, LzHeader *hdr) {
  char data[LZHEADER_STORAGE] = {};
  int level = written_level(hdr->header_level);

  char stored[LOCAL_NAME_CAPACITY];
  bool sjis = stored_name(hdr->name, stored);
  const char *problem = name_problem(stored, sjis, level);
  if (problem) name_fatal(problem, hdr->name);

  memcpy(data + 2, hdr->method, sizeof hdr->method);
  char *get_ptr = data + 7;
  put_longword(get_ptr, hdr->packed_size);
  put_longword(get_ptr, hdr->original_size);
  put_longword(get_ptr, level == 2 ? static_cast<uint32_t>(hdr->unix_last_modified_stamp)
                          : static_cast<uint32_t>(hdr->last_modified_stamp));
  data[19] = static_cast<char>(level == 0 ? hdr->attribute : 0x20);
  data[20] = static_cast<char>(level);

  const char *base = convdelim(stored, DELIM_ARCHIVE, sjis);
  int n = static_cast<int>(strlen(base));
  int d = static_cast<int>(base - stored);

  if (level != 2) {
    data[21] = static_cast<char>(n);
    memcpy(data + 22, base, static_cast<size_t>(n));
    get_ptr = data + 22 + n;
  } else {
    get_ptr = data + 21;
  }
  put_word(get_ptr, hdr->crc);

  int s = 0;
  int total;
  if (generic_format) {
    s = 22 + n;
    total = s + 2;
  } else if (level == 0) {
    put_byte(get_ptr, EXTEND_UNIX);
    put_byte(get_ptr, 0);  // minor version
    put_longword(get_ptr, static_cast<uint32_t>(hdr->unix_last_modified_stamp));
    put_word(get_ptr, hdr->unix_mode);
    put_word(get_ptr, hdr->unix_uid);
    put_word(get_ptr, hdr->unix_gid);
    s = 34 + n;
    total = s + 2;
  } else {
    put_byte(get_ptr, EXTEND_UNIX);
    char *first_size = get_ptr;
    put_word(get_ptr, 5);
    put_byte(get_ptr, 0x50);
    put_word(get_ptr, hdr->unix_mode);
    if (level == 1) s = static_cast<int>(first_size - data);
    put_word(get_ptr, 7);
    put_byte(get_ptr, 0x51);
    put_word(get_ptr, hdr->unix_gid);
    put_word(get_ptr, hdr->unix_uid);
    if (d > 0) {
      put_word(get_ptr, static_cast<unsigned>(d + 3));
      put_byte(get_ptr, 0x02);
      memcpy(get_ptr, stored, static_cast<size_t>(d));
      get_ptr += d;
    }
    if (level == 2) {
      put_word(get_ptr, static_cast<unsigned>(n + 3));
      put_byte(get_ptr, 0x01);
      memcpy(get_ptr, base, static_cast<size_t>(n));
      get_ptr += n;
    } else {
      put_word(get_ptr, 7);
      put_byte(get_ptr, 0x54);
      put_longword(get_ptr, static_cast<uint32_t>(hdr->unix_last_modified_stamp));
    }
    long ext = get_ptr - first_size;
    put_word(get_ptr, 0);  // ends the chain
    total = static_cast<int>(get_ptr - data);
    if (level == 1) {
      hdr->packed_size += static_cast<uint32_t>(ext);
      get_ptr = data + 7;
      put_longword(get_ptr, hdr->packed_size);
    } else if (total % 256 == 0) {
      // A length with a zero low byte would read as the end of the archive;
      // one zero byte after the final size keeps it off (readers frame by T).
      total++;
    }
  }

  if (level == 2) {
    get_ptr = data;
    put_word(get_ptr, static_cast<unsigned>(total));
  } else {
    data[0] = static_cast<char>(s);
    data[1] = static_cast<char>(calc_sum(data + 2, s));
  }

  if (fwrite(data, 1, static_cast<size_t>(total), nafp) != static_cast<size_t>(total))
    fatal_error("Cannot write to temporary file", errno);
  convdelim(hdr->name, '/', looks_sjis(hdr->name));
}
