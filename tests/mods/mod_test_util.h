// Temporary folders and small files for the mod package tests.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace modtest {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun-mods-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A minimal valid manifest header; `body` follows it, then a plain target
// unless the body brings its own.
inline std::string manifest(const std::string& id, const std::string& version, int format_version,
                            const std::string& body = "") {
  return "format_version = " + std::to_string(format_version) + "\nid = \"" + id + "\"\nversion = \"" +
         version + "\"\nname = \"Test\"\n" + body +
         (body.find("[[target]]") == std::string::npos ? "\n[[target]]\ngame_id = \"VLDR-00001\"\n" : "");
}

}  // namespace modtest
