/*
 * Decides whether a chosen BIOS file can be used, by comparing its size and CRC-32 with the
 * registered modules. A match is activated at once. Without one, a recognised model can be turned
 * into a module by the builder, if that is available, and is then activated the same way. Any
 * other image is refused with a box that lists what is accepted.
 */
#include "app/bios_identity.h"

#include <cstdio>

#include "runtime/config/bios_catalog.h"
#include "runtime/config/config_paths.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/bios_registry.h"

const BiosModuleDescriptor* config_match_bios_backend(const char* path, uint32_t* out_crc,
                                                      uint64_t* out_len) {
  BiosFileIdentity id = bios_file_identity(path);
  // The outputs are filled in stages, so a file that was sized but not read reports its length and
  // leaves *out_crc untouched.
  if (id.sized && out_len) *out_len = id.len;
  if (!id.read) return nullptr;
  if (out_crc) *out_crc = id.crc;
  for (int i = 0; i < bios_module_count(); ++i) {
    const BiosModuleDescriptor* m = bios_module_get(i);
    // Size and CRC must both agree; a module without an image record is passed over.
    if (m && m->image && m->image->size == id.len && m->image->crc32 == id.crc) return m;
  }
  return nullptr;
}

static std::string exe_dir_text() { return config_exe_dir(nullptr).string(); }

std::string config_describe_accepted_bios() {
  std::string text;
  auto add = [&text](const std::string& entry) {
    if (!text.empty()) text += ", ";
    text += entry;
  };
  for (int i = 0; i < bios_module_count(); ++i) {
    const BiosModuleDescriptor* m = bios_module_get(i);
    // Bundled images are left out, as the list names files the player would have to supply.
    if (!m || !m->image || m->image->bundled) continue;
    add(std::string(m->image->image_id ? m->image->image_id : "") + " (" +
        std::to_string(m->image->size / 1024) + " KB)");
  }
  std::string exe = exe_dir_text();
  if (!exe.empty() && bios_module_builder_available(exe.c_str())) {
    for (const BiosProfile& p : kBiosProfiles) {
      // Skips a profile whose name the text already contains, so a model that is linked in is not
      // listed again as one to be built.
      if (text.find(p.display_name) != std::string::npos) continue;
      add(std::string(p.display_name) + " (" + std::to_string(p.size / 1024) +
          " KB, built on first use)");
    }
  }
  if (text.empty()) text = "(this build ships its own BIOS)";
  return text;
}

bool config_check_bios_identity(const char* path) {
  // Zeros stand in for values the match could not fill, and they also feed the model lookup and
  // the mismatch text.
  uint32_t crc = 0;
  uint64_t len = 0;
  const BiosModuleDescriptor* m = config_match_bios_backend(path, &crc, &len);
  if (m) return bios_module_activate(m) != 0;

  std::string exe = exe_dir_text();
  const char* model = bios_model_name(crc, len);
  // Building needs a known program folder, an available builder and a recognised model; if one is
  // missing, the mismatch box below follows.
  if (!exe.empty() && bios_module_builder_available(exe.c_str()) && model) {
    // The cache test decides only whether the player is told about the wait; the module is
    // obtained through the same call either way.
    if (!bios_module_cached(path, exe.c_str())) {
      std::string msg = std::string(model) +
                        " is not part of this build, so it will be compiled from your own "
                        "image now. This happens once and can take a minute; the game starts "
                        "when it finishes.";
      app_message_box(kMessageBoxInfo, "Preparing your BIOS", msg.c_str());
    }
    char err[256] = {0};
    const BiosModuleDescriptor* built = bios_module_obtain(path, exe.c_str(), 1, err, sizeof err);
    if (built) return bios_module_activate(built) != 0;
    std::string msg = std::string("Could not build a backend for this BIOS: ") + err +
                      "\n\nSee the log beside the executable. Clear the BIOS field to play on "
                      "the bundled OpenBIOS.";
    app_error_box("BIOS Not Prepared", msg.c_str());
    return false;
  }

  char msg[512];
  snprintf(msg, sizeof msg,
           "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
           "This build accepts: %s\n\n"
           "The compiled-in code would execute against mismatched data and crash.",
           (unsigned long long)len, crc, config_describe_accepted_bios().c_str());
  app_error_box("BIOS Mismatch", msg);
  return false;
}
