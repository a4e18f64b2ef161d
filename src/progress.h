// The live percentage on a member's progress line ("NAME\t- 42%"), shown
// while a large member is coded and standard output is a terminal, and erased
// before the line's final word, so that what stays on the screen, and all
// that is written when standard output is not a terminal, is the plain line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "intrface.h"

// Starts the count for the member whose line start_indicator has just begun
// for name: total bytes to code, out the stream the coded bytes go to (no
// percentage among data written to standard output). No percentage either
// where it would not fit on the terminal's line: erasing it by backspaces
// cannot reach back across a wrapped line.
void progress_begin(const char *name, uint64_t total, FILE *out);
// The member's bytes coded so far (cumulative), or n more of them (the stored
// copy counts its buffers). Cheap when nothing is shown: once per buffer, not
// per byte.
void progress_set(uint64_t done);
void progress_add(uint64_t n);
// A codec progress hook that feeds progress_set.
progress_hook progress_display_hook();
// Erases a percentage that is on the screen and ends the count. Called before
// the final word of the line, and before any message, so that a message never
// lands behind a percentage.
void progress_end();

// Smallest member that gets a percentage.
constexpr uint64_t progress_min_total = 4u << 20;
// Least time between two updates, in milliseconds; the environment variable
// KESTO_PROGRESS_MS overrides it (0: every change of the percentage is shown,
// which lets tests see the display without waiting on a clock).
constexpr int progress_default_interval_ms = 250;
