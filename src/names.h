// Member names between the archive and the user: walking Shift-JIS names one
// character at a time, and converting names between the archive's encoding
// and the one of the user's locale.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

// A Shift-JIS lead byte, and a byte that can follow one in the same character.
constexpr bool sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
constexpr bool sjis_trail(unsigned char c) { return c >= 0x40 && c <= 0xFC && c != 0x7F; }

// Bytes of the character at p, where end is the end of the name: 2 for a
// Shift-JIS lead and trail byte when the name is walked as Shift-JIS, else 1.
// Every place that case-folds or splits a name walks it with this.
inline int name_char_bytes(const char *p, const char *end, bool sjis) {
  return sjis && p + 1 < end && sjis_lead(static_cast<unsigned char>(p[0])) &&
                 sjis_trail(static_cast<unsigned char>(p[1]))
             ? 2
             : 1;
}

// Whether a name of unknown encoding (from the file system, or a Unix-type
// header) is walked as Shift-JIS: when it is not UTF-8. Its 0xFF bytes, which
// are delimiters, are left out of the test.
bool looks_sjis(const char *name);

// Whether a stored name of a header with this OS identifier is walked as
// Shift-JIS: the names of headers that are not Unix-type always are, those
// of Unix-type ones when they look so; a named encoding decides for all.
bool names_walk_sjis(uint8_t extend_type, const char *name);

// Chooses how names are converted, from the setting (the value of
// KESTO_NAME_ENCODING: null, "" or "auto" to guess, "raw" for none, else an
// iconv encoding name) and the character set of the user's locale. Guessing
// converts names of headers that are not Unix-type between CP932 and UTF-8
// when the locale's set is UTF-8, and nothing otherwise; a named encoding
// applies to the names of every header. False when the named encoding is
// unknown to iconv (nothing is changed then).
boolean set_name_encoding(const char *setting, const char *local_codeset);
// Sets LC_CTYPE from the environment and reads KESTO_NAME_ENCODING; a fatal
// error for an encoding iconv does not know.
void init_name_encoding();

// The stored name `name` (already in '/'-delimited form) of a header with
// this OS identifier, in the user's encoding: converted when the setting
// converts such names and the whole name converts and fits the record; kept
// as it is otherwise (pure ASCII names always are).
void name_to_local(char *name, uint8_t extend_type);

// The bytes to store for the local name `name` in a header with this OS
// identifier (0 for the generic shape): converted to the archive's encoding
// when that applies and every character converts, else as given. Writes at
// most `capacity` bytes, terminator included, to `out`.
void name_to_archive(const char *name, uint8_t extend_type, char *out, size_t capacity);
