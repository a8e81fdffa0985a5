// The pack index: scanning a pack folder for replacement images named by
// texture keys, the config.yaml options, and the pack's warnings.
#pragma once
#include <cstddef>
#include <memory>

#include "textures/texpack_pack.h"

// On success *out owns the new pack; on failure *out is empty and the reason
// is in err.
bool TexturePackScan(const char* root, std::unique_ptr<TexturePackSession>* out, char* err, size_t errlen);
// Adds one replacement; false (with the reason in err) only when the entry
// limit is reached.
bool texpack_index_add(TexturePackSession* pack, const TextureKey& key, const std::string& path, char* err,
                       size_t errlen);
void texpack_add_warning(TexturePackSession* pack, const char* message);
void texpack_copy_error(char* buffer, size_t size, const char* message);
// Options to their defaults, a fresh dump history, tracking generation 1 and
// the first dump checkpoint one second from now.
void texpack_session_defaults(TexturePackSession* pack);
// Reads config.yaml text into the pack's options and aliases (the scan uses
// this after the files; tests feed text directly).
void texpack_read_config_text(TexturePackSession* pack, const std::string& text);
