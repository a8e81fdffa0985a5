// The save-state serializer: every save state of the system goes through
// savestate_serialize into a file-backed or memory sink.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/screen_filter.h"
#include "platform/file_io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/core/machine_parts.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_slots.h"
#include "savestate/savestate_internal.h"
#include "spu/spu.h"

// Copy of VRAM kept between raw snapshots, so that only changed rows need copying. The pixels are
// allocated at the first sync and then reused; while valid is 0 the next sync copies everything.
VramMirror g_vram_mirror = {nullptr, 0, 512, 0};

namespace {
// Starting size for a memory sink that arrives without a capacity. The two sizes below are first
// guesses for whole states; savestate_sink_write grows the buffer when they are too small.
constexpr size_t kMemFirstGrow = 256 * 1024;
constexpr size_t kRawFirstBuffer = 12u << 20;
constexpr size_t kCompressedFirstBuffer = 2u << 20;
// Payloads below this many bytes are stored as they are.
constexpr uint32_t kCompressMin = 256;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// The outputs are filled only after the whole state is written; the buffer then belongs to the
// caller, who releases it with free.
int serialize_into_memory(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, int raw, size_t first,
                          uint8_t** blob, size_t* size) {
  if (blob) *blob = nullptr;
  if (size) *size = 0;
  if (!blob || !size) return 0;
  SavestateSink sink = {nullptr, (uint8_t*)malloc(first), 0, first, raw};
  if (!sink.data) return 0;
  if (!savestate_serialize(&sink, cpu, bios_id, entry_id)) {
    // Frees the sink's current pointer, since growing may have moved the buffer from the first
    // allocation.
    free(sink.data);
    return 0;
  }
  *blob = sink.data;
  *size = sink.size;
  return 1;
}
}  // namespace

// Ends up as the last header word. It changes with the bus layout and the RAM size, so it must be
// computed under the same settings as the state itself.
uint32_t savestate_layout_tag() {
  return bus_enh_layout_tag() ^ (bus_ram_is_8mb() ? SAVESTATE_LAYOUT_RAM8_TAG : 0u) ^ SAVESTATE_LAYOUT_PROFILE;
}

int savestate_sink_write(SavestateSink* sink, const void* data, size_t len) {
  if (!sink) return 0;
  // An empty write succeeds even with null data, which lets empty chunks pass.
  if (len == 0) return 1;
  if (!data) return 0;
  if (sink->file) return fwrite(data, 1, len, sink->file) == len;
  if (len > SIZE_MAX - sink->size) return 0;
  size_t need = sink->size + len;
  if (need > sink->capacity || !sink->data) {
    // Doubles until the data fits: from 256 KiB, a need of 700 KiB goes through 512 KiB to 1 MiB.
    // Doubling keeps the number of reallocations low as chunks are appended.
    size_t cap = sink->capacity ? sink->capacity : kMemFirstGrow;
    while (cap < need) {
      if (cap > (size_t)INT64_MAX / 2) return 0;
      cap *= 2;
    }
    uint8_t* p = (uint8_t*)realloc(sink->data, cap);
    // After a failed realloc the old block is still valid and still held by the sink, so the
    // sink's owner can free it.
    if (!p) return 0;
    sink->data = p;
    sink->capacity = cap;
  }
  memcpy(sink->data + sink->size, data, len);
  sink->size += len;
  return 1;
}

// Writes the chunk header (id, compressed flag, 64-bit length, all low byte first) and then the
// payload. A failure may leave a partial chunk behind, so the stream must be discarded.
int savestate_append_chunk(SavestateSink* sink, uint32_t id, uint32_t compressed, const void* data,
                           uint64_t length) {
  uint8_t head[SAVESTATE_CHUNK_HEADER_SIZE];
  put_u32(head, id);
  put_u32(head + 4, compressed);
  put_u32(head + 8, (uint32_t)length);
  put_u32(head + 12, (uint32_t)(length >> 32));
  if (!savestate_sink_write(sink, head, sizeof head)) return 0;
  if (length == 0) return 1;
  if (length > SIZE_MAX) return 0;
  return savestate_sink_write(sink, data, (size_t)length);
}

int savestate_put_chunk(SavestateSink* sink, uint32_t id, const void* data, uint64_t length) {
  if (!sink || (!data && length)) return 0;
  // Raw sinks skip compression. The upper limit exists because the unpacked size is stored in 32
  // bits in front of the packed data.
  if (!sink->raw && length >= kCompressMin && length <= 0xFFFFFFFFull) {
    uLong bound = compressBound((uLong)length);
    // The four extra bytes hold the unpacked size. If 1000 bytes pack to 300, the chunk length is
    // 304 and its first word is 1000.
    uint8_t* packed = (uint8_t*)malloc(bound + 4);
    if (packed) {
      uLongf out = bound;
      if (compress2(packed + 4, &out, (const Bytef*)data, (uLong)length, 1) == Z_OK) {
        put_u32(packed, (uint32_t)length);
        int ok = savestate_append_chunk(sink, id, 1, packed, (uint64_t)out + 4);
        free(packed);
        return ok;
      }
      // When the buffer can't be allocated or zlib reports an error, the part is stored
      // uncompressed below rather than failing the save.
      free(packed);
    }
  }
  return savestate_append_chunk(sink, id, 0, data, length);
}

static int vram_mirror_alloc() {
  if (!g_vram_mirror.pixels) g_vram_mirror.pixels = (uint8_t*)malloc(SAVESTATE_VRAM_BYTES);
  return g_vram_mirror.pixels != nullptr;
}

// Needs the pixel buffer allocated already. With no CPU-side copy of VRAM the picture is fetched
// from the GPU backend. The counters then report all 512 rows as copied.
static void vram_mirror_full(const uint16_t* cpu_copy) {
  if (cpu_copy) memcpy(g_vram_mirror.pixels, cpu_copy, SAVESTATE_VRAM_BYTES);
  else gpu_backend_vram_transfer_out(0, 0, 1024, 512, (uint16_t*)g_vram_mirror.pixels);
  g_vram_mirror.valid = 1;
  g_vram_mirror.last_dirty_rows = 512;
  g_vram_mirror.last_incremental = 0;
}

// Brings the mirror up to date with VRAM and returns 0 only when its buffer can't be allocated.
// The path taken depends on whether rows are tracked, whether a CPU-side copy exists and whether
// the mirror is valid.
int savestate_sync_vram_mirror() {
  if (!vram_mirror_alloc()) return 0;
  const uint16_t* vram = gpu_vram_base();
  if (!gpu_vram_dirty_tracking_enabled()) {
    vram_mirror_full(vram);
    return 1;
  }
  const int dirty = gpu_vram_dirty_count();
  g_vram_mirror.last_dirty_rows = (uint32_t)dirty;
  if (!vram) {
    vram_mirror_full(nullptr);
  } else {
    // The dirty rows say what changed since the last sync, so they are enough only on top of a
    // valid mirror. With no dirty rows nothing is copied at all.
    const int incremental = dirty < 512 && g_vram_mirror.valid;
    if (!incremental) {
      memcpy(g_vram_mirror.pixels, vram, SAVESTATE_VRAM_BYTES);
      g_vram_mirror.valid = 1;
    } else if (dirty > 0) {
      const uint64_t* bits = gpu_vram_dirty_bitmap();
      for (int row = 0; row < 512; row++) {
        // One bit per row in 64-bit words: row 70 is bit 6 of word 1. Each row is 1024 pixels of 2
        // bytes, hence 2048.
        if (!((bits[row >> 6] >> (row & 63)) & 1)) continue;
        memcpy(g_vram_mirror.pixels + (size_t)row * 2048, (const uint8_t*)vram + (size_t)row * 2048, 2048);
      }
    }
    g_vram_mirror.last_incremental = incremental;
  }
  // Optional check against the backend's own picture; on a difference the backend's pixels replace
  // the mirror and the sync is reported as a full one.
  if (gpu_vram_dirty_verify_enabled()) {
    uint16_t* check = (uint16_t*)malloc(SAVESTATE_VRAM_BYTES);
    if (check) {
      gpu_backend_vram_transfer_out(0, 0, 1024, 512, check);
      if (memcmp(check, g_vram_mirror.pixels, SAVESTATE_VRAM_BYTES) != 0) {
        fprintf(stderr, "veldrun: VRAM dirty VERIFY FAIL dirty_rows=%u incr=%d — forcing full mirror\n",
                g_vram_mirror.last_dirty_rows, g_vram_mirror.last_incremental);
        fflush(stderr);
        memcpy(g_vram_mirror.pixels, check, SAVESTATE_VRAM_BYTES);
        g_vram_mirror.last_incremental = 0;
        g_vram_mirror.last_dirty_rows = 512;
      }
      free(check);
    }
  }
  // Cleared only now that the mirror holds the marked rows; clearing before the copy would lose
  // them for this and later snapshots.
  gpu_vram_dirty_reset();
  return 1;
}

uint32_t savestate_vram_mirror_dirty_rows() { return g_vram_mirror.last_dirty_rows; }
int savestate_vram_mirror_incremental() { return g_vram_mirror.last_incremental; }
// Keeps the buffer but makes the next sync copy all rows, as needed when VRAM was changed without
// the tracking noticing.
void savestate_vram_mirror_reset() {
  g_vram_mirror.valid = 0;
  g_vram_mirror.last_dirty_rows = 512;
  g_vram_mirror.last_incremental = 0;
}

// One part's chunk. Plain memory goes out in place; the VRAM of a raw
// snapshot comes from the mirror when rows are tracked.
static int put_part(SavestateSink* sink, const MachinePart* part, CpuContext* cpu) {
  if (part->id == SS_CHUNK_VRAM) {
    // If the mirror can't be allocated, the VRAM part is saved by the general path below.
    if (sink->raw && gpu_vram_dirty_tracking_enabled() && savestate_sync_vram_mirror())
      return savestate_put_chunk(sink, SS_CHUNK_VRAM, g_vram_mirror.pixels, SAVESTATE_VRAM_BYTES);
    g_vram_mirror.last_dirty_rows = 512;
    g_vram_mirror.last_incremental = 0;
  }
  // Repeats the flush from savestate_serialize right before this part's bytes are taken.
  if (part->flags & PART_SETTLE_CLOCK) sched_flush_pending();
  if (part->memory) {
    uint32_t size = 0;
    const uint8_t* bytes = part->memory(&size);
    // Parts flagged PART_STORED stay uncompressed even in a compressed state.
    if (part->flags & PART_STORED) return savestate_append_chunk(sink, part->id, 0, bytes, size);
    return savestate_put_chunk(sink, part->id, bytes, size);
  }
  const uint32_t size = machine_part_size(part, cpu);
  // malloc(0) may return null, which would look like running out of memory, so an empty part asks
  // for one byte.
  uint8_t* buf = (uint8_t*)malloc(size ? size : 1);
  if (!buf) return 0;
  int ok = machine_part_save(part, cpu, buf);
  if (ok && (part->flags & PART_STORED)) ok = savestate_append_chunk(sink, part->id, 0, buf, size);
  else if (ok) ok = savestate_put_chunk(sink, part->id, buf, size);
  free(buf);
  return ok;
}

int savestate_serialize(SavestateSink* sink, CpuContext* cpu, uint32_t bios_id, uint32_t entry_id) {
  if (!sink || !cpu) return 0;
  uint32_t chunk_count = 0;
  // The header goes out first and is not patched later, so the chunks are counted in advance with
  // the same presence test as the write loop. The two must agree.
  for (uint32_t i = 0; i < g_machine_part_count; i++) chunk_count += machine_part_present(&g_machine_parts[i]) ? 1 : 0;
  const char* disc = savestate_disc_identity();
  const size_t disc_len = strlen(disc);
  if (disc_len) chunk_count++;

  // Every device runs up to the counter before its state is taken.
  sched_flush_pending();
  sched_catch_up();
  spu_catch_up();

  uint8_t head[SAVESTATE_HEADER_SIZE];
  // The order is the file format: magic, version, BIOS id and entry id sit at bytes 0, 4, 8 and
  // 12, where the slot code reads them directly.
  const uint32_t fields[9] = {SAVESTATE_MAGIC,   SAVESTATE_VERSION,         bios_id,
                              entry_id,          SAVESTATE_CODEGEN_HASH,    SAVESTATE_ABI_TAG,
                              SAVESTATE_CODEGEN_VERSION, chunk_count,       savestate_layout_tag()};
  for (int i = 0; i < 9; i++) put_u32(head + 4 * i, fields[i]);
  if (!savestate_sink_write(sink, head, sizeof head)) return 0;
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart* part = &g_machine_parts[i];
    if (machine_part_present(part) && !put_part(sink, part, cpu)) return 0;
  }
  // The disc the state was taken on: titles may share an entry id.
  if (disc_len && !savestate_append_chunk(sink, SS_CHUNK_DISC_ID, 0, disc, disc_len)) return 0;
  return 1;
}

// The state is built completely in memory before the file is touched, so a failed serialization
// leaves an existing file as it was.
int savestate_write_file(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, const char* path) {
  if (!path || !path[0]) return 0;
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!serialize_into_memory(cpu, bios_id, entry_id, 0, kCompressedFirstBuffer, &blob, &size)) return 0;
  char err[512];
  int ok = platform_replace_file(path, blob, size, err, sizeof err);
  if (!ok) fprintf(stderr, "savestate: %s\n", err);
  free(blob);
  return ok;
}

// Uncompressed and able to use the VRAM mirror, which makes it the quicker form for snapshots kept
// in memory.
int savestate_write_raw_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob, size_t* size) {
  return serialize_into_memory(cpu, bios_id, entry_id, 1, kRawFirstBuffer, blob, size);
}

// The same stream that savestate_write_file stores, handed to the caller instead of written to
// disk.
int savestate_write_compressed_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob,
                                    size_t* size) {
  return serialize_into_memory(cpu, bios_id, entry_id, 0, kCompressedFirstBuffer, blob, size);
}
