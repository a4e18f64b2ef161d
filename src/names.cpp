// Member names between the archive and the user's locale.
// Module map and state ownership: docs/ARCHITECTURE.md.
#include "names.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const iconv_t NO_CONVERSION = reinterpret_cast<iconv_t>(-1);  // what iconv_open returns on failure

// The chosen conversion. With no descriptors open nothing is converted.
struct NameEncoding {
  iconv_t to_local = NO_CONVERSION;
  iconv_t to_archive = NO_CONVERSION;
  bool named = false;  // an encoding was named: it applies to every header
  bool sjis = true;    // the named encoding is walked as Shift-JIS
};
NameEncoding encoding;

bool is_utf8_codeset(const char *codeset) {
  return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

// Converts the len bytes at in as a whole into out (capacity bytes,
// terminator included). False when a character does not convert exactly or
// the result does not fit; out is undefined then.
bool convert(iconv_t cd, const char *in, size_t len, char *out, size_t capacity) {
  if (capacity == 0) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *src = const_cast<char *>(in);
  size_t left = len;
  char *dst = out;
  size_t room = capacity - 1;
  if (iconv(cd, &src, &left, &dst, &room) != 0) return false;
  if (iconv(cd, nullptr, nullptr, &dst, &room) != 0) return false;
  size_t n = static_cast<size_t>(dst - out);
  if (memchr(out, '\0', n) != nullptr) return false;
  out[n] = '\0';
  return true;
}

bool pure_ascii(const char *s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  return true;
}

// Whether the encoding reads the Shift-JIS bytes of U+30BD (0x83 0x5C) as
// that one character: then its names are walked as Shift-JIS.
bool walks_as_sjis(const char *name) {
  iconv_t cd = iconv_open("UTF-8", name);
  if (cd == NO_CONVERSION) return false;
  char out[8];
  bool same = convert(cd, "\x83\x5C", 2, out, sizeof out) && strcmp(out, "\xE3\x82\xBD") == 0;
  iconv_close(cd);
  return same;
}

void close_encoding() {
  if (encoding.to_local != NO_CONVERSION) iconv_close(encoding.to_local);
  if (encoding.to_archive != NO_CONVERSION) iconv_close(encoding.to_archive);
  encoding = NameEncoding{};
}

bool converts(uint8_t extend_type) {
  return encoding.to_local != NO_CONVERSION && (encoding.named || extend_type != EXTEND_UNIX);
}

}  // namespace

bool looks_sjis(const char *name) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
  while (*p) {
    unsigned c = *p;
    int more;
    unsigned min;
    if (c < 0x80 || c == 0xFF) {
      p++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      min = 0x10000;
    } else {
      return true;
    }
    unsigned v = c & (0x3Fu >> more);
    for (int i = 1; i <= more; i++) {
      if ((p[i] & 0xC0) != 0x80) return true;
      v = (v << 6) | (p[i] & 0x3Fu);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return true;
    p += more + 1;
  }
  return false;
}

boolean set_name_encoding(const char *setting, const char *local_codeset) {
  if (setting == nullptr || setting[0] == '\0' || strcasecmp(setting, "auto") == 0) {
    close_encoding();
    if (is_utf8_codeset(local_codeset)) {
      encoding.to_local = iconv_open("UTF-8", "CP932");
      encoding.to_archive = iconv_open("CP932", "UTF-8");
      // Without both converters nothing is converted.
      if (encoding.to_local == NO_CONVERSION || encoding.to_archive == NO_CONVERSION) close_encoding();
    }
    return TRUE;
  }
  if (strcasecmp(setting, "raw") == 0) {
    close_encoding();
    return TRUE;
  }
  iconv_t to_local = iconv_open(local_codeset, setting);
  iconv_t to_archive = iconv_open(setting, local_codeset);
  if (to_local == NO_CONVERSION || to_archive == NO_CONVERSION) {
    if (to_local != NO_CONVERSION) iconv_close(to_local);
    if (to_archive != NO_CONVERSION) iconv_close(to_archive);
    return FALSE;
  }
  close_encoding();
  encoding.to_local = to_local;
  encoding.to_archive = to_archive;
  encoding.named = true;
  encoding.sjis = walks_as_sjis(setting);
  return TRUE;
}

void init_name_encoding() {
  // Only the character set follows the locale: messages, numbers and time
  // stamps stay as they are.
  setlocale(LC_CTYPE, "");
  const char *setting = getenv("KESTO_NAME_ENCODING");
  if (!set_name_encoding(setting, nl_langinfo(CODESET))) {
    static std::string text;
    text = std::string("Unknown name encoding (KESTO_NAME_ENCODING): ") + setting;
    fatal_error(text.c_str());
  }
}

bool names_walk_sjis(uint8_t extend_type, const char *name) {
  if (encoding.named) return encoding.sjis;
  return extend_type != EXTEND_UNIX || looks_sjis(name);
}

void name_to_local(char *name, uint8_t extend_type) {
  if (!converts(extend_type) || pure_ascii(name)) return;
  char out[LOCAL_NAME_CAPACITY];
  if (convert(encoding.to_local, name, strlen(name), out, sizeof out)) strcpy(name, out);
}

void name_to_archive(const char *name, uint8_t extend_type, char *out, size_t capacity) {
  if (converts(extend_type) && !pure_ascii(name) && convert(encoding.to_archive, name, strlen(name), out, capacity))
    return;
  size_t n = strnlen(name, capacity - 1);
  memcpy(out, name, n);
  out[n] = '\0';
}
