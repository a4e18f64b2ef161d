// Fuzz target: the input is an archive. Walks it with the header reader and
// the list walk, and writes every header read back through the writer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common.h"
#include "header.h"
#include "list.h"
#include "names.h"
#include "util.h"
#include "support/exit_hook.h"

// A stream that swallows everything: the listing and the warnings of
// millions of runs would otherwise fill the log. libFuzzer and the
// sanitizers keep writing to the original standard error descriptor.
static ssize_t sink_write(void *, const char *, size_t n) { return static_cast<ssize_t>(n); }

static FILE *sink() {
  cookie_io_functions_t io{};
  io.write = sink_write;
  return fopencookie(nullptr, "w", io);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  stdout = sink();
  stderr = sink();
  return 0;
}

// Closes a stream however the scope is left (a fatal error throws).
struct Stream {
  FILE *fp;
  ~Stream() {
    if (fp) fclose(fp);
  }
};

// The walk of cmd_list, bounded by the input: every header read consumes
// bytes and the packed data is skipped forwards only.
static void list_walk(std::vector<uint8_t> &bytes, int flags) {
  Stream in{fmemopen(bytes.data(), bytes.size(), "rb")};
  if (!in.fp) return;
  verbose_listing = flags & 1;
  verbose = (flags >> 1) & 1;
  try {
    list_members(in.fp);
  } catch (const ProcessExit &) {
  }
}

// Writes `hdr` at `level` and reads it back: the same length must be read,
// and the same name (level 0 keeps only the last component), the one that
// new members are matched by.
static void write_and_read_back(const LzHeader &hdr, int level) {
  header_level = level;
  generic_format = FALSE;
  if (header_name_problem(hdr.name, FALSE)) return;
  char key[LOCAL_NAME_CAPACITY];
  read_back_name(hdr.name, key);
  LzHeader out = hdr;
  out.header_level = static_cast<uint8_t>(level);
  out.extend_type = EXTEND_UNIX;
  char buffer[LZHEADER_STORAGE];
  Stream wp{fmemopen(buffer, sizeof buffer, "w+b")};
  if (!wp.fp) return;
  write_header(wp.fp, &out);
  long written = ftell(wp.fp);
  rewind(wp.fp);
  LzHeader back;
  if (get_header(wp.fp, &back) != header_read::member || ftell(wp.fp) != written) __builtin_trap();
  // Level 0 keeps the part after the last delimiter, found the way the
  // writer walks the name.
  char split[sizeof out.name];
  memcpy(split, out.name, sizeof split);
  const char *base = convdelim(split, '/', names_walk_sjis(EXTEND_UNIX, split));
  const char *want = level == 0 ? out.name + (base - split) : out.name;
  if (strcmp(back.name, want) != 0) __builtin_trap();
  if (level != 0 && strcmp(back.name, key) != 0) __builtin_trap();
}

static void round_trip(std::vector<uint8_t> &bytes) {
  Stream in{fmemopen(bytes.data(), bytes.size(), "rb")};
  if (!in.fp) return;
  try {
    LzHeader hdr;
    for (int members = 0; members < 64 && get_header(in.fp, &hdr) == header_read::member; members++) {
      for (int level = 0; level <= 2; level++) write_and_read_back(hdr, level);
      unsigned long skip = static_cast<uint32_t>(hdr.packed_size);
      if (fseek(in.fp, static_cast<long>(skip), SEEK_CUR) != 0) break;
    }
  } catch (const ProcessExit &) {
  }
}

// Names are read as in the C locale or, converted, as in a UTF-8 one.
static void choose_locale(bool utf8) {
  static int chosen = -1;
  if (chosen == utf8) return;
  set_name_encoding(nullptr, utf8 ? "UTF-8" : "ANSI_X3.4-1968");
  chosen = utf8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  ScopedExitHook hook;
  choose_locale((data[0] >> 2) & 1);
  std::vector<uint8_t> bytes(data + 1, data + size);
  list_walk(bytes, data[0]);
  round_trip(bytes);
  return 0;
}
