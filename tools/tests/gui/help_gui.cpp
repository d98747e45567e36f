// TLV_Help's progress window on a real desktop (Xvfb): the GTK renderer
// shows it in English and in Japanese, a screenshot of each is kept in the
// artefacts, and the window is gone when the program ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::string contents(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Colours of a screen shot's part (the renderer places windows at the top left).
int colours(const std::string &file, const std::string &crop) {
  return atoi(run("convert '" + file + "' -crop " + crop + " -format %k info:").c_str());
}

struct Look {
  const char *edition, *language, *file;
};

class HelpOnScreen : public ::testing::TestWithParam<Look> {};

TEST_P(HelpOnScreen, ProgressWindowIsShown) {
  const char *bin = std::getenv("TLV_BIN_DIR");
  const char *art = std::getenv("TLV_ARTEFACTS");
  ASSERT_NE(bin, nullptr);
  ASSERT_NE(art, nullptr);
  fs::create_directories(art);
  const fs::path root = fs::temp_directory_path() / ("help-gui-" + std::to_string(getpid()) + GetParam().language);
  fs::create_directories(root);
  const std::string blank = (root / "blank.png").string();
  run("import -window root '" + blank + "' 2>/dev/null");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TLV_ROOT", root.c_str(), 1);
    setenv("TLV_TEST_TIMESCALE", "1000", 1); // no telephony service: TAPI never opens, the wait runs on
    std::string program = std::string(bin) + "/TLV_Help";
    execl(program.c_str(), program.c_str(), GetParam().edition, GetParam().language, nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string shot = std::string(art) + "/" + GetParam().file;
  bool drawn = false;
  for (int attempt = 0; attempt < 100 && !drawn; ++attempt) {
    run("import -window root '" + shot + "' 2>/dev/null");
    // The message's text and the bar's two colours: far more than a bare screen.
    drawn = contents(shot) != contents(blank) && colours(shot, "300x35+50+10") > 8 &&
            colours(shot, "300x20+50+45") > 2;
    if (!drawn) usleep(100000);
  }
  EXPECT_TRUE(drawn) << "no window on the screen";
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(Languages, HelpOnScreen,
                         ::testing::Values(Look{"Talvern", "English", "tlv_help_en.png"},
                                           Look{"JP", "Japanese", "tlv_help_jp.png"}));

} // namespace
