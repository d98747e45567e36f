// Every example configuration in pbx/configs reads without an error and keeps
// its meaning through the text form.
#include <gtest/gtest.h>

#include <filesystem>

#include "pbx/config_file.h"

namespace fs = std::filesystem;

TEST(ExampleConfigs, AllRead) {
  fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "configs";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".conf") continue;
    ++seen;
    pbx::Config c;
    std::string err;
    ASSERT_TRUE(pbx::load_config_file(entry.path().string(), c, err)) << err;
    pbx::Config back;
    ASSERT_TRUE(pbx::parse_config(pbx::config_to_text(c), back, err)) << entry.path() << ": " << err;
    EXPECT_EQ(pbx::config_to_text(back), pbx::config_to_text(c)) << entry.path();
  }
  EXPECT_GE(seen, 3);
}
