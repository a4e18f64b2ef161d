// CRC-16, bit reader and writer, text conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "crcio.h"
#include "slidehuf.h"

namespace {

std::string run_crc(const std::string &s) {
  make_crctable();
  crc = 0;
  calccrc(reinterpret_cast<const unsigned char *>(s.data()), static_cast<unsigned>(s.size()));
  char buf[8];
  snprintf(buf, sizeof buf, "%04X", crc);
  return buf;
}

TEST(Crc, KnownValues) {
  EXPECT_EQ(run_crc("123456789"), "BB3D");
  EXPECT_EQ(run_crc(""), "0000");
  EXPECT_EQ(run_crc(std::string(1, '\x01')), "C0C1");   // table entry 1
  EXPECT_EQ(run_crc(std::string(1, '\x80')), "A001");   // table entry 128
  EXPECT_EQ(run_crc(std::string(1, '\xFF')), "4040");   // table entry 255
}

}  // namespace
