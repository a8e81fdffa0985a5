// The checksum program's EXE, as the build writes it, passes the PS-X EXE
// loader without errors or warnings.
#include "runtime/config/psx_exe.h"

#include <gtest/gtest.h>

#include <string>

TEST(GuestExeLoader, ChecksumExeLoadsCleanly) {
  std::string error;
  auto exe = exe_load_file(CHECKSUM_EXE, error);
  ASSERT_TRUE(exe.has_value()) << error;
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(exe->valid);
  EXPECT_EQ(exe_load_address(*exe), 0x80010000u);
  EXPECT_EQ(exe_entry(*exe), 0x80010000u);
  EXPECT_EQ(exe->payload.size(), exe_text_size(*exe));
  EXPECT_EQ(exe->exe_guard_len, 0u);
  EXPECT_TRUE(exe_payload_check(*exe, error)) << error;
}
