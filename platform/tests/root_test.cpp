/*
 * Checks how plat_NativePath turns Windows paths into host paths: drive and leading-backslash
 * paths go under drive_c of the root, while relative and slash-rooted ones gain no prefix.
 */
#include "plat/platform.h"

#include <gtest/gtest.h>

TEST(Root, WindowsPathsMapUnderTheRoot) {
  plat_SetRoot("/tmp/tlv-root-test");
  EXPECT_EQ(plat_NativePath("C:\\Program Files\\X\\Log"), "/tmp/tlv-root-test/drive_c/Program Files/X/Log");
  EXPECT_EQ(plat_NativePath("Log\\Tsp.Log"), "Log/Tsp.Log");
  EXPECT_EQ(plat_NativePath("/usr/lib"), "/usr/lib");
  EXPECT_EQ(plat_NativePath("\\Log\\Tsp.Log"), "/tmp/tlv-root-test/drive_c/Log/Tsp.Log");
  EXPECT_EQ(plat_SystemDir(), "/tmp/tlv-root-test/system32");
}
