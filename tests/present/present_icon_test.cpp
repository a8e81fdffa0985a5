// The window icon's search order below a base folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "present/present_icon.h"

namespace {

void touch(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fputs("x", f);
  fclose(f);
}

TEST(PresentIcon, FirstRegularCandidateWins) {
  char tmpl[] = "/tmp/present_icon.XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, base = root + "/bin";
  ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
  char out[4096];

  present_icon_path_in(base.c_str(), out, sizeof out);
  EXPECT_STREQ(out, "") << "no icon anywhere";

  // A folder of that name is not an icon.
  ASSERT_EQ(mkdir((base + "/veldrun.png").c_str(), 0755), 0);
  present_icon_path_in(base.c_str(), out, sizeof out);
  EXPECT_STREQ(out, "");

  // The places are filled from the lowest priority to the highest, and earlier files stay, so each
  // new file has to win over those already there.
  ASSERT_EQ(mkdir((root + "/assets").c_str(), 0755), 0);
  touch(root + "/assets/veldrun.png");
  present_icon_path_in(base.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), base + "/../assets/veldrun.png");

  // The folder must go first, since opening a directory for writing fails.
  rmdir((base + "/veldrun.png").c_str());
  touch(base + "/veldrun.png");
  present_icon_path_in(base.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), base + "/veldrun.png");

  ASSERT_EQ(mkdir((base + "/assets").c_str(), 0755), 0);
  touch(base + "/assets/veldrun.png");
  present_icon_path_in(base.c_str(), out, sizeof out);
  EXPECT_EQ(std::string(out), base + "/assets/veldrun.png");

  // A path that does not fit is no path.
  char small[8];
  // Eight bytes cannot hold the path. The result must be empty, as a cut-off path could name
  // another file.
  present_icon_path_in(base.c_str(), small, sizeof small);
  EXPECT_STREQ(small, "");

  for (const char* f : {"/bin/assets/veldrun.png", "/bin/veldrun.png", "/assets/veldrun.png"}) unlink((root + f).c_str());
  // rmdir removes only empty folders, so inner ones come before outer ones and the root, the empty
  // suffix, comes last.
  for (const char* d : {"/bin/assets", "/bin", "/assets", ""}) rmdir((root + d).c_str());
}

}  // namespace
