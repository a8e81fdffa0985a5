// A texture pack's config.yaml: read by the pack scan beside a replacements
// folder holding one replacement and one file an alias may name.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "textures/texpack_index.h"

namespace fs = std::filesystem;

static const char kReplacement[] = "texupload-C16-00000000000000CC-16x16-0-0-16x16.png";

// Builds the folder once and keeps it for later inputs; only config.yaml changes between runs.
static const std::string& pack_root() {
  static std::string root;
  if (root.empty()) {
    root = fuzz_temp_dir() + "/pack";
    fs::create_directories(root + "/replacements/sub");
    for (const char* name : {kReplacement, "sub/alias.png"}) std::ofstream(root + "/replacements/" + name) << "x";
  }
  return root;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = pack_root();
  {
    // The inner scope closes the stream, so the whole file is written out before the scan opens
    // it.
    std::ofstream f(root + "/config.yaml", std::ios::binary | std::ios::trunc);
    f.write((const char*)data, (std::streamsize)size);
  }
  std::unique_ptr<TexturePackSession> pack;
  char err[256] = "";
  try {
    // A refusal and a standard exception both count as a proper answer to bad input; the checks
    // below are for accepted packs.
    if (!TexturePackScan(root.c_str(), &pack, err, sizeof err)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  const TexpackConfig& c = pack->config;
  if (c.image_budget > (64u << 20) || c.source_budget > (64u << 20)) fuzz_fail("a cache budget above 64 MiB");
  if (c.max_hash_cache_entries > 4096) fuzz_fail("more hash cache entries than allowed");
  if (pack->image_budget != c.image_budget) fuzz_fail("the image cache budget differs from the option");
  // Aliases name files inside the replacements folder only.
  const std::string inside = pack->replacement_dir + "/";
  // The trailing slash in the prefix matters: a sibling such as "replacements2/a.png" would pass
  // without it. The prefix alone still admits "replacements/../a.png", hence the search for ".."
  // in the remaining parts.
  for (const ReplacementEntry& e : pack->entries) {
    if (e.path.compare(0, inside.size(), inside) != 0) fuzz_fail("an entry outside the replacements folder");
    for (const fs::path& part : fs::path(e.path.substr(inside.size())))
      if (part == "..") fuzz_fail("an alias that leaves the replacements folder");
  }
  return 0;
}
