// The save-state container: a 36-byte header tying the stream to this build,
// BIOS and game, then tagged chunks (16-byte chunk header + payload), one per
// device or memory area. Writer (savestate_writer.cpp) and reader
// (savestate_loader.cpp) share these constants. All fields little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/machine_parts.h"

struct CpuContext;

enum : uint32_t {
  SAVESTATE_MAGIC = 0x50535842u,  // "BXSP" on disk
  SAVESTATE_VERSION = 9,
  SAVESTATE_VERSION_MIN = 7,
  SAVESTATE_CODEGEN_HASH = 0x0BEA7895u,
  SAVESTATE_ABI_TAG = 0x2001Eu,
  SAVESTATE_CODEGEN_VERSION = 18,
  SAVESTATE_HEADER_SIZE = 36,
  SAVESTATE_CHUNK_HEADER_SIZE = 16,
  SAVESTATE_MAX_STREAM = 0x4000000u,  // 64 MiB
  SAVESTATE_MAX_CHUNKS = 256,
  SAVESTATE_VRAM_BYTES = 0x100000u,
  // Layout-tag words: the tag of a run with main RAM above 2 MiB differs by
  // exactly the RAM-mode word, so the reader can name a RAM-size mismatch.
  SAVESTATE_LAYOUT_RAM8_TAG = 0x52414D38u,  // "RAM8"
  SAVESTATE_LAYOUT_PROFILE = 0x56444C31u,   // "VDL1": this build's execution profile
};

// Chunks of the save-state feature itself, after the machine's parts.
enum : uint32_t {
  // The identity of the disc in use (1 to 63 bytes of text), when known;
  // readers that predate it skip it.
  SS_CHUNK_DISC_ID = 22,
};

// This run's layout tag: enhancement-memory layout ^ RAM-mode word ^ profile.
uint32_t savestate_layout_tag();

// ---- the serializer's output -------------------------------------------------
struct SavestateSink {
  FILE* file;        // an open file, or null for a memory sink
  uint8_t* data;     // memory buffer (owned by the sink's creator)
  size_t size;       // bytes written to the buffer
  size_t capacity;   // bytes allocated
  int raw;           // no compression; VRAM from the mirror when rows are tracked
};

// Appends len bytes; a memory sink doubles (256 KiB from empty) until they fit.
int savestate_sink_write(SavestateSink* sink, const void* data, size_t len);

// Writes the whole machine: header, then every chunk in the fixed order.
// Returns 0 at the first failure (the sink then holds a truncated stream).
int savestate_serialize(SavestateSink* sink, CpuContext* cpu, uint32_t bios_id, uint32_t entry_id);
// A compressed state written to path crash-safely: the old file stays whole
// until the new one is complete; nothing partial remains on failure.
int savestate_write_file(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, const char* path);
// In-memory states; the caller frees *blob with free(). On failure *blob is
// null and *size 0.
int savestate_write_raw_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob, size_t* size);
int savestate_write_compressed_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob,
                                    size_t* size);
// One chunk; compressed (zlib level 1) when the sink compresses and
// 256 <= length, stored otherwise or when compression fails.
int savestate_put_chunk(SavestateSink* sink, uint32_t id, const void* data, uint64_t length);
// The 16-byte chunk header then the payload as given.
int savestate_append_chunk(SavestateSink* sink, uint32_t id, uint32_t compressed, const void* data,
                           uint64_t length);

// ---- VRAM mirror for raw snapshots --------------------------------------------
struct VramMirror {
  uint8_t* pixels;  // 1 MiB once allocated
  int valid;
  uint32_t last_dirty_rows;
  int last_incremental;
};
extern VramMirror g_vram_mirror;
// Brings the mirror up to date: only dirty rows when tracked and valid.
// Returns 0 when the mirror cannot be allocated.
int savestate_sync_vram_mirror();
uint32_t savestate_vram_mirror_dirty_rows();
int savestate_vram_mirror_incremental();
void savestate_vram_mirror_reset();

// boot_state_write (written once the boot trigger fires) is in savestate.h.

// ---- the reader (savestate_loader.cpp) ---------------------------------------
// Whether the stream may be loaded into this run; the reasons, comma
// separated, go to reason (may be null).
int savestate_check_header(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, char* reason,
                           size_t reason_size);
// Parses and checks every chunk before the machine is touched, then applies
// them in file order. The stream stays the caller's. Safe on any bytes.
int savestate_load_blob(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, CpuContext* cpu);
// The header check, then the disc the stream records against disc (the
// identity of this run's disc; "" skips the check): "disc=%s(want %s)".
// A stream that records no disc passes it.
int savestate_check_identity(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, const char* disc,
                             char* reason, size_t reason_size);
// The disc identity a stream records (chunk headers walked, nothing
// inflated): 1 with its text in out, 0 when it records none.
int savestate_stream_disc_identity(const uint8_t* data, size_t size, char* out, size_t out_size);
// Why the last savestate_load_blob or boot_state failed ("" after a success).
const char* savestate_last_load_reason();
// Whether the last savestate_load_blob reached its apply phase (so a failure
// may have left part of the state applied).
int savestate_last_load_touched_machine();
// Loads the file at path through savestate_load_blob.
int boot_state(const char* path, uint32_t bios_id, uint32_t entry_id, CpuContext* cpu);
