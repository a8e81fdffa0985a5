// An HD asset pack's Hashes.ini: the names it gives the replacement images,
// read by the pack loader beside a folder of one replacement.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "textures/hdpack.h"

namespace fs = std::filesystem;

static const std::string& pack_root() {
  static std::string root;
  if (root.empty()) {
    root = fuzz_temp_dir() + "/hdpack";
    fs::create_directories(root + "/title-texture-replacements");
    std::ofstream(root + "/title-texture-replacements/0000ABCD-00001234.png") << "x";
  }
  return root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = pack_root();
  {
    std::ofstream f(root + "/Hashes.ini", std::ios::binary | std::ios::trunc);
    f.write((const char*)data, (std::streamsize)size);
  }
  ReplacementContext* pack = nullptr;
  char err[256] = "";
  if (!HdPackLoad(root.c_str(), &pack, err, sizeof err)) {
    if (pack) fuzz_fail("a refused pack handed out");
    return 0;
  }
  HdPackStats stats;
  hdpack_get_stats(pack, &stats);
  size_t lines = 1;
  for (size_t i = 0; i < size; i++) lines += data[i] == '\n';
  if (stats.names > lines) fuzz_fail("more names than lines");
  if (stats.replacements != 1 || stats.png_files != 1) fuzz_fail("the one replacement not found once");
  HdPackEntryInfo info;
  if (hdpack_find(pack, 0xABCD, 0x1234, &info) != 1) fuzz_fail("the replacement not found by its key");
  // The whole name as read (hdpack_find hands out its C string, which ends
  // at a NUL byte of the file).
  const std::string& name = pack->replacements.at(hdpack_key(0xABCD, 0x1234)).name;
  if (std::string(info.name ? info.name : "") != name.substr(0, name.find('\0'))) fuzz_fail("another name handed out");
  if (!name.empty() && (isspace((unsigned char)name.front()) || isspace((unsigned char)name.back())))
    fuzz_fail("a name with blanks around it");
  if (name.find('\n') != std::string::npos) fuzz_fail("a name spanning lines");
  hdpack_free(pack);
  return 0;
}
