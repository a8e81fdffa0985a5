// The `.ranges` manifest beside each overlay module, the module file-name
// form, and the shape checks a function must pass before it can be registered.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int { MANIFEST_MAX_RANGES = 16 };

struct ManifestCandidate {
  uint32_t pc;  // full entry address, segment bits included
  uint32_t crc;
  uint32_t has_function;
  uint32_t range_start[MANIFEST_MAX_RANGES];
  uint32_t range_len[MANIFEST_MAX_RANGES];
  int32_t nranges;
};

struct OverlayManifest {
  ManifestCandidate* funcs;  // malloc'ed; overlay_manifest_free releases it
  int count;
  int capacity;
  uint32_t segment;
  int provenance;  // 0 none, 1 hosted-v1, 2 orphan-v1, -1 anything else
  uint64_t pair_id;
  int has_pair;
};

// Parses the manifest text; 1 with at least one function, 0 when invalid or
// empty (the result then holds nothing).
int overlay_manifest_parse_text(const char* text, size_t size, OverlayManifest* out);
int overlay_manifest_parse(const char* path, OverlayManifest* out);
void overlay_manifest_free(OverlayManifest* m);

// "RRRRRRRR_NNNNNNNN.so" or "RRRRRRRR_NNNNNNNN_XXXXXXXX.so".
int overlay_module_name_parse(const char* file_name, uint32_t* region, uint32_t* name_key);
int overlay_candidate_shape_ok(const ManifestCandidate* c);
// Instruction-level guard over guest words: no branch-likely, no coprocessor
// branch, every delay slot inside the ranges and not a branch itself.
// `ram` holds the guest RAM of `ram_size` bytes the ranges are read from.
int overlay_structural_guard(const uint32_t* starts, const uint32_t* lengths, int count, const uint8_t* ram,
                             uint32_t ram_size);
int overlay_resident_marker(const char* library_path);
