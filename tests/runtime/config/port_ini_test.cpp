/*
 * Checks how an ini file of key=value lines is read, turned into environment variables and written
 * back. The fixture's load() writes the text to a temporary directory and reads it into the shared
 * g_port_ini, from which config_apply_port_ini_env() then sets variables, so load() has to come
 * before the apply call. The writer tests bypass both and work on PortIni objects of their own.
 */
#include "runtime/config/port_ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/runtime/config/config1_test_support.h"

using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

namespace {

// Order matters: EveryRowMapsToItsVariable pairs the first 17 entries with its key list by index.
// The last two have no partner there and are listed so that the fixture clears them.
const char* kAllVars[] = {
    "PS1_CORVALE_FILL_SCREEN", "PS1_CORVALE_OUTPUT_ASPECT", "PS1_CORVALE_WINDOW_WIDTH",
    "PS1_CORVALE_WINDOW_HEIGHT", "PS1_CORVALE_REFRESH_HZ", "PSX_INTERNAL_RESOLUTION",
    "PSX_AA_MODE", "PSX_TEXTURE_FILTER", "PSX_GEOMETRY_CORRECTION", "PSX_PERSPECTIVE_TEXTURING",
    "PSX_PGXP_CPU_MODE", "PSX_PGXP_COLOR", "PSX_TEXTURE_LOD", "PSX_ANISO", "PSX_FMV_CHROMA",
    "PSX_VSYNC", "PSX_BLOOM", "PSX_POST_SHADER", "PS1_CORVALE_TEST_ORIGINAL"};

class PortIniEnv : public testing::Test {
 protected:
  // The environment belongs to the whole process, so values from the shell or an earlier test
  // would otherwise decide the results.
  void SetUp() override {
    for (const char* v : kAllVars) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  // The marker keeps a missing variable apart from one set to an empty string.
  std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "<unset>";
  }
  void load(const std::string& text) {
    write_file(dir / "corvale-port.ini", text);
    config_read_port_ini(&g_port_ini, dir / "corvale-port.ini");
  }
  TempDir dir;
};

TEST_F(PortIniEnv, ReadRules) {
  load("# a=comment\n"
       "resolution=1080p\r\n"
       "=starts with equals\n"
       "no equals here\n"
       " aa = 4x\n"
       "filter=a=b\n"
       "resolution=4k\n");
  // The split is at the first '=', so "filter=a=b" gives "a=b". Spaces stay part of key and value,
  // an empty key is dropped, and the last duplicate wins.
  std::map<std::string, std::string> want = {
      {" aa ", " 4x"}, {"filter", "a=b"}, {"resolution", "4k"}};
  EXPECT_EQ(g_port_ini.values, want);
  EXPECT_EQ(g_port_ini.path, dir / "corvale-port.ini");

  config_read_port_ini(&g_port_ini, dir / "missing.ini");
  EXPECT_TRUE(g_port_ini.values.empty());
}

TEST_F(PortIniEnv, KeysReachEnvironmentOverwriting) {
  setenv("PSX_INTERNAL_RESOLUTION", "native", 1);
  setenv("PSX_AA_MODE", "keep", 1);
  // " aa " with its spaces is a different key from "aa", so the 8 never reaches PSX_AA_MODE.
  load("resolution=1080p\nresolution=4k\naa=\n aa =8\nbloom=1\nvsync=0\nfill=0\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PSX_INTERNAL_RESOLUTION"), "4k");
  EXPECT_EQ(env("PSX_AA_MODE"), "keep");  // empty value leaves it alone
  EXPECT_EQ(env("PSX_BLOOM"), "1");
  EXPECT_EQ(env("PSX_VSYNC"), "0");
  EXPECT_EQ(env("PS1_CORVALE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PSX_POST_SHADER"), "<unset>");
}

TEST_F(PortIniEnv, EveryRowMapsToItsVariable) {
  const char* keys[] = {"fill", "aspect",      "width", "height", "refresh", "resolution",
                        "aa",   "filter",      "geometry", "perspective", "cpu", "color",
                        "lod",  "aniso",       "fmv",   "vsync",  "bloom"};
  std::string text;
  // A distinct value per key, such as v_fill, makes two swapped rows fail.
  for (const char* k : keys) text += std::string(k) + "=v_" + k + "\n";
  load(text);
  config_apply_port_ini_env();
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(env(kAllVars[i]), std::string("v_") + keys[i]);
}

TEST_F(PortIniEnv, StyleNamesShaderBesideTheIni) {
  load("style=vibrant\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PSX_POST_SHADER"), (dir / "corvale-postfx/vibrant.pfx").string());
  // Cleared by hand so that the path from the first half cannot pass for a result of the second,
  // where the capital V matches no style.
  unsetenv("PSX_POST_SHADER");
  load("style=Vibrant\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PSX_POST_SHADER"), "<unset>");
}

TEST_F(PortIniEnv, FillDefaultsToOneOnlyWhenUnset) {
  load("aspect=4:3\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PS1_CORVALE_FILL_SCREEN"), "1");
  setenv("PS1_CORVALE_FILL_SCREEN", "0", 1);
  config_apply_port_ini_env();
  EXPECT_EQ(env("PS1_CORVALE_FILL_SCREEN"), "0");
}

TEST_F(PortIniEnv, TestModeKeepsOnlyWindowRows) {
  setenv("PS1_CORVALE_TEST_ORIGINAL", "1", 1);
  load("fill=0\nbloom=1\nstyle=neutral\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PS1_CORVALE_FILL_SCREEN"), "0");
  EXPECT_EQ(env("PSX_BLOOM"), "<unset>");
  EXPECT_EQ(env("PSX_POST_SHADER"), "<unset>");
  // With no fill key this time, the 0 left by the first apply has to survive.
  load("bloom=1\n");
  config_apply_port_ini_env();
  EXPECT_EQ(env("PS1_CORVALE_FILL_SCREEN"), "0");
}

TEST_F(PortIniEnv, WriterKeepsBackupAndRoundTrips) {
  PortIni ini;
  ini.path = dir / "corvale-port.ini";
  ini.values = {{"width", "1280"}, {"aspect", "16:9"}};
  ASSERT_TRUE(config_write_port_ini(ini));
  const std::string first = "# Kelvane native port settings\naspect=16:9\nwidth=1280\n";
  EXPECT_EQ(read_file(ini.path), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "corvale-port.ini.bak"));

  // The second write finds a file to replace, so the backup must hold the first text, width 1280
  // included.
  ini.values["width"] = "1920";
  ASSERT_TRUE(config_write_port_ini(ini));
  EXPECT_EQ(read_file(dir / "corvale-port.ini.bak"), first);
  PortIni back;
  config_read_port_ini(&back, ini.path);
  EXPECT_EQ(back.values, ini.values);
  EXPECT_FALSE(std::filesystem::exists(dir / "corvale-port.ini.tmp"));
}

TEST_F(PortIniEnv, WriterFailureLeavesPreviousFile) {
  PortIni ini;
  ini.path = dir / "nodir/corvale-port.ini";
  ini.values = {{"a", "b"}};
  EXPECT_FALSE(config_write_port_ini(ini));
  // Target is a directory: the replacement fails and the directory stays.
  std::filesystem::create_directories(dir / "busy.ini/x");
  ini.path = dir / "busy.ini";
  EXPECT_FALSE(config_write_port_ini(ini));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy.ini/x"));
}

}  // namespace
