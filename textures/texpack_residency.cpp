// HD texture residency ("PHDR" blobs): the HD upload tracking wrapped with the
// pack's context id and the CRC-32 of the whole VRAM, so that a save state's
// replacements show at once after a load, and only when nothing changed.
#include <cstdlib>
#include <cstring>

#include "platform/byte_stream.h"
#include "textures/hdpack_snapshot.h"
#include "textures/hdpack_track.h"
#include "textures/texpack.h"
#include "textures/texpack_session.h"

namespace {
const uint32_t kMagic = 0x52444850;  // "PHDR"
const uint32_t kVersion = 2;
const size_t kHeader = 16;
const size_t kVramWords = 1024 * 512;
}  // namespace

bool texpack_residency_save(uint8_t** out_blob, size_t* out_size) {
  if (out_size) *out_size = 0;
  if (!out_blob) return false;
  *out_blob = nullptr;
  if (!out_size) return false;
  HdTextureSession* s = texpack_current_session();
  const uint16_t* vram = texpack_bound_vram();
  if (!s || !s->replacement_context || !vram) return false;
  uint8_t* inner = nullptr;
  size_t inner_size = 0;
  if (!TrackingSnapshotWrite(s->replacement_context, &inner, &inner_size)) return false;
  uint8_t* blob = (uint8_t*)malloc(kHeader + inner_size);
  if (!blob) {
    free(inner);
    return false;
  }
  ByteWriter w{blob};
  w.u32(kMagic);
  w.u32(kVersion);
  w.u32(crc32_words(vram, kVramWords));
  w.u32(hdpack_context_id(s->replacement_context));
  w.bytes(inner, inner_size);
  free(inner);
  *out_blob = blob;
  *out_size = kHeader + inner_size;
  return true;
}

bool texpack_residency_load(const uint8_t* blob, size_t size) {
  if (!blob || size < kHeader) return false;
  HdTextureSession* s = texpack_current_session();
  const uint16_t* vram = texpack_bound_vram();
  if (!s || !s->replacement_context || !vram) return false;
  ByteReader r{blob, (uint32_t)(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size)};
  if (r.u32() != kMagic || r.u32() != kVersion) return false;
  const uint32_t vram_crc = r.u32();
  if (r.u32() != hdpack_context_id(s->replacement_context)) return false;
  if (vram_crc != crc32_words(vram, kVramWords)) return false;
  if (!tracking_snapshot_validate(blob + kHeader, size - kHeader)) return false;
  return tracking_snapshot_apply(s->replacement_context, blob + kHeader, size - kHeader);
}
