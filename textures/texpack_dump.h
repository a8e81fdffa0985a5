// Texture dump capture: textured draws noted against the tracked VRAM they
// sample, turned into PNG dump jobs named by their texture keys.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "textures/texpack_pack.h"

// -1 error (message in err), 0 nothing changed, 1 a record was made or grew.
int texpack_dump_record_draw(TexturePackSession* pack, const DrawNote* note, int semi, char* err, size_t errlen);
// The VRAM rectangle {x, y, w, h} a note samples; false when refused.
bool drawnote_texel_rect(const DrawNote* note, uint32_t out[4]);
bool texpack_source_note_use(TexturePackSession* pack, Source* source, const uint32_t rect[4], const DrawNote* note,
                             int semi);
// Turns the Source's records into dump jobs; false when any record failed.
bool texpack_source_dump(TexturePackSession* pack, Source* source, bool keep_records);
int texpack_dump_checkpoint(TexturePackSession* pack, char* err, size_t errlen);
// Dumps every pending Source and waits for the writer to be idle: 1 or -1.
int texpack_dump_finalize(TexturePackSession* pack, char* err, size_t errlen);
// Clears both error texts so dumping can be tried again (the dump switch).
void texpack_dump_clear_errors(TexturePackSession* pack);

struct TexpackDumpStats {
  std::string root;
  std::string status_text;
  uint64_t entries, ambiguous, warnings, jobs_queued, sources_bytes;
  uint64_t dirty_sources, dirty_records;
  uint64_t images_loaded, images_evicted, image_bytes;
};
void texpack_dump_stats(TexturePackSession* pack, TexpackDumpStats* out);

// The RGBA8 conversion of one 15-bit colour, as dumps write it.
void texpack_colour_rgba(uint16_t c, bool force_alpha, bool semi, uint8_t out[4]);
