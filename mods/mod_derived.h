// Derived discs (a whole modified disc rebuilt from a VCDIFF patch by the
// trusted xdelta3 decoder, cached under mods/cache by plan fingerprint) and
// the stock-disc reads that overlays are checked against.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_plan.h"

namespace VeldrunV4 {

// The file holding the stock disc's data: the first FILE of a cue sheet, else
// the disc path itself. Empty with the runtime's error set on failure.
std::filesystem::path mod_stock_source_path();
bool mod_derived_output_size_ok(const std::filesystem::path& path, const ModDerivedDiscRecipe& recipe);
// VELDRUN_XDELTA3 when set, else xdelta3 beside the mods folder, else the one
// on PATH; when none exists, the path beside the mods folder (to name it).
std::filesystem::path mod_xdelta3_decoder(const std::filesystem::path& mods_root);
// Runs `<decoder> -f -n -d -s <source> <patch> <output>` with a time limit;
// false with the runtime's error set unless it exited with status 0.
bool xdelta3_decode(const std::filesystem::path& decoder, const std::filesystem::path& source,
                    const std::filesystem::path& patch, const std::filesystem::path& output);
// The derived-disc step of activation: the cached image (built when missing)
// or an empty path when the plan has none. False with the runtime's error set.
bool mod_derived_disc_step(const ResolvedModPlan& plan, std::filesystem::path& out);
// The folder derived discs are built in; empty (the default): "cache" in the
// mods folder. Start-up points an installed program at its cache folder.
void mod_set_derived_cache_dir(const std::filesystem::path& dir);
// Writes (or refreshes) the cue sheet beside a derived image that keeps the
// stock disc's tracks: from a stock cue sheet, or from a CHD's layout when the
// image holds every sector up to the lead-out. Removes a stale one otherwise.
// False with the runtime's error set when the sheet cannot be written.
bool mod_derived_sheet_write(const std::filesystem::path& image, uint64_t image_size);
// SHA-256 (lowercase hex) of the stock bytes an overlay replaces; false with
// the reason in `error` when the range cannot be read.
bool mod_overlay_stock_sha256(const ModDiscOverlay& overlay, std::string& hex, std::string& error);
// Lowercase hex of a 32-byte digest.
std::string mod_digest_hex(const uint8_t digest[32]);

}  // namespace VeldrunV4
