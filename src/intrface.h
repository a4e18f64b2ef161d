// The record that carries one member's streams and sizes to the dictionary coders.
#pragma once

#include <cstdint>
#include <cstdio>

struct interfacing {
  FILE *infile;
  FILE *outfile;
  uint32_t original;
  uint32_t packed;
  int dicbit;
  int method;
};
