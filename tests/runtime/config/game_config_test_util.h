// Helpers for the game.toml tests: temporary project folders and the refusal
// fixtures, whose first line holds the expected message.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cfgtest {

namespace fs = std::filesystem;

inline fs::path fixture_dir(const char* name) {
  const char* src = std::getenv("VELDRUN_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests/runtime/config/fixtures" / name;
}

// A fresh folder under the system temp dir, removed at destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "veldrun-cfg-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path write(const std::string& rel, const std::string& text) const {
    fs::path p = path / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// The image table and recompiler block every fixture needs.
inline const char* kBaseToml =
    "[game]\nname = \"T\"\nexe = \"MAIN.EXE\"\nload_address = \"0x80010000\"\n"
    "entry_pc = \"0x80010000\"\ntext_size = \"0x1000\"\nstack_base = \"0x801FFFF0\"\n\n"
    "[recompiler]\nseeds = \"seeds.txt\"\n";

// Loads every fixture of the folder and checks its message: "# expect: <text>"
// for the exact text, "# expect-contains: <text>" for the TOML library's own
// errors. "{file}" stands for the fixture's absolute path.
template <typename Loader>
void check_refusal_fixtures(const char* folder, Loader load) {
  const fs::path dir = fixture_dir(folder);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".toml") continue;
    ++count;
    const fs::path file = fs::absolute(entry.path());
    std::string first;
    std::getline(std::ifstream(file) >> std::ws, first);
    bool contains = first.rfind("# expect-contains: ", 0) == 0;
    ASSERT_TRUE(contains || first.rfind("# expect: ", 0) == 0) << file;
    std::string expected = first.substr(first.find(':') + 2);
    expected = replace_all(expected, "{file}", file.string());
    SCOPED_TRACE(file.filename().string());
    try {
      load(file);
      ADD_FAILURE() << "accepted; expected: " << expected;
    } catch (const std::exception& e) {
      if (contains) EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
      else EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  EXPECT_GT(count, 0);
}

}  // namespace cfgtest
