// The save-state serializer: every save state of the system goes through
// savestate_serialize into a file-backed or memory sink.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/screen_filter.h"
#include "platform/file_io.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/icache.h"
#include "savestate/savestate.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_slots.h"
#include "savestate/savestate_internal.h"
#include "sio/sio.h"
#include "spu/spu.h"

VramMirror g_vram_mirror = {nullptr, 0, 512, 0};

namespace {
constexpr size_t kMemFirstGrow = 256 * 1024;
constexpr size_t kRawFirstBuffer = 12u << 20;
constexpr size_t kCompressedFirstBuffer = 2u << 20;
constexpr uint32_t kCompressMin = 256;

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Owner payloads go through a short-lived buffer of exactly the owner's size.
template <typename Fill>
int put_owned(SavestateSink* sink, uint32_t id, uint32_t size, Fill fill) {
  uint8_t* buf = (uint8_t*)malloc(size ? size : 1);
  if (!buf) return 0;
  int ok = fill(buf);
  if (ok) ok = savestate_put_chunk(sink, id, buf, size);
  free(buf);
  return ok;
}

int serialize_into_memory(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, int raw, size_t first,
                          uint8_t** blob, size_t* size) {
  if (blob) *blob = nullptr;
  if (size) *size = 0;
  if (!blob || !size) return 0;
  SavestateSink sink = {nullptr, (uint8_t*)malloc(first), 0, first, raw};
  if (!sink.data) return 0;
  if (!savestate_serialize(&sink, cpu, bios_id, entry_id)) {
    free(sink.data);
    return 0;
  }
  *blob = sink.data;
  *size = sink.size;
  return 1;
}
}  // namespace

uint32_t savestate_layout_tag() {
  return bus_enh_layout_tag() ^ (bus_ram_is_8mb() ? SAVESTATE_LAYOUT_RAM8_TAG : 0u) ^ SAVESTATE_LAYOUT_PROFILE;
}

int savestate_sink_write(SavestateSink* sink, const void* data, size_t len) {
  if (!sink) return 0;
  if (len == 0) return 1;
  if (!data) return 0;
  if (sink->file) return fwrite(data, 1, len, sink->file) == len;
  if (len > SIZE_MAX - sink->size) return 0;
  size_t need = sink->size + len;
  if (need > sink->capacity || !sink->data) {
    size_t cap = sink->capacity ? sink->capacity : kMemFirstGrow;
    while (cap < need) {
      if (cap > (size_t)INT64_MAX / 2) return 0;
      cap *= 2;
    }
    uint8_t* p = (uint8_t*)realloc(sink->data, cap);
    if (!p) return 0;
    sink->data = p;
    sink->capacity = cap;
  }
  memcpy(sink->data + sink->size, data, len);
  sink->size += len;
  return 1;
}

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
  if (!sink->raw && length >= kCompressMin && length <= 0xFFFFFFFFull) {
    uLong bound = compressBound((uLong)length);
    uint8_t* packed = (uint8_t*)malloc(bound + 4);
    if (packed) {
      uLongf out = bound;
      if (compress2(packed + 4, &out, (const Bytef*)data, (uLong)length, 1) == Z_OK) {
        put_u32(packed, (uint32_t)length);
        int ok = savestate_append_chunk(sink, id, 1, packed, (uint64_t)out + 4);
        free(packed);
        return ok;
      }
      free(packed);
    }
  }
  return savestate_append_chunk(sink, id, 0, data, length);
}

int savestate_put_timers(SavestateSink* sink) {
  uint8_t t[TIMER_CHUNK_SIZE];
  timer_chunk_save(t);
  return savestate_append_chunk(sink, SS_CHUNK_TIMERS, 0, t, sizeof t);
}

int savestate_put_vram_readback(SavestateSink* sink) {
  uint16_t* buf = (uint16_t*)malloc(SAVESTATE_VRAM_BYTES);
  if (!buf) return 0;
  gpu_backend_vram_transfer_out(0, 0, 1024, 512, buf);
  g_vram_mirror.last_dirty_rows = 512;
  g_vram_mirror.last_incremental = 0;
  int ok = savestate_put_chunk(sink, SS_CHUNK_VRAM, buf, SAVESTATE_VRAM_BYTES);
  free(buf);
  return ok;
}

static int vram_mirror_alloc() {
  if (!g_vram_mirror.pixels) g_vram_mirror.pixels = (uint8_t*)malloc(SAVESTATE_VRAM_BYTES);
  return g_vram_mirror.pixels != nullptr;
}

static void vram_mirror_full(const uint16_t* cpu_copy) {
  if (cpu_copy) memcpy(g_vram_mirror.pixels, cpu_copy, SAVESTATE_VRAM_BYTES);
  else gpu_backend_vram_transfer_out(0, 0, 1024, 512, (uint16_t*)g_vram_mirror.pixels);
  g_vram_mirror.valid = 1;
  g_vram_mirror.last_dirty_rows = 512;
  g_vram_mirror.last_incremental = 0;
}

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
    const int incremental = dirty < 512 && g_vram_mirror.valid;
    if (!incremental) {
      memcpy(g_vram_mirror.pixels, vram, SAVESTATE_VRAM_BYTES);
      g_vram_mirror.valid = 1;
    } else if (dirty > 0) {
      const uint64_t* bits = gpu_vram_dirty_bitmap();
      for (int row = 0; row < 512; row++) {
        if (!((bits[row >> 6] >> (row & 63)) & 1)) continue;
        memcpy(g_vram_mirror.pixels + (size_t)row * 2048, (const uint8_t*)vram + (size_t)row * 2048, 2048);
      }
    }
    g_vram_mirror.last_incremental = incremental;
  }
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
  gpu_vram_dirty_reset();
  return 1;
}

uint32_t savestate_vram_mirror_dirty_rows() { return g_vram_mirror.last_dirty_rows; }
int savestate_vram_mirror_incremental() { return g_vram_mirror.last_incremental; }
void savestate_vram_mirror_reset() {
  g_vram_mirror.valid = 0;
  g_vram_mirror.last_dirty_rows = 512;
  g_vram_mirror.last_incremental = 0;
}

int savestate_serialize(SavestateSink* sink, CpuContext* cpu, uint32_t bios_id, uint32_t entry_id) {
  if (!sink || !cpu) return 0;
  const uint32_t enh_size = bus_enh_state_size();
  const int loadaccel = sched_loadaccel_multiplier() != 1;
  const char* disc = savestate_disc_identity();
  const size_t disc_len = strlen(disc);
  const uint32_t chunk_count = 19 + (enh_size ? 1 : 0) + (loadaccel ? 1 : 0) + (disc_len ? 1 : 0);

  // Every device runs up to the counter before its state is taken.
  sched_flush_pending();
  sched_catch_up();
  spu_catch_up();

  uint8_t head[SAVESTATE_HEADER_SIZE];
  const uint32_t fields[9] = {SAVESTATE_MAGIC,   SAVESTATE_VERSION,         bios_id,
                              entry_id,          SAVESTATE_CODEGEN_HASH,    SAVESTATE_ABI_TAG,
                              SAVESTATE_CODEGEN_VERSION, chunk_count,       savestate_layout_tag()};
  for (int i = 0; i < 9; i++) put_u32(head + 4 * i, fields[i]);
  if (!savestate_sink_write(sink, head, sizeof head)) return 0;

  uint8_t cpu_regs[CPU_CHUNK1_SIZE];
  cpu_chunk1_save(cpu, cpu_regs);
  if (!savestate_put_chunk(sink, SS_CHUNK_CPU, cpu_regs, sizeof cpu_regs)) return 0;
  if (!savestate_put_chunk(sink, SS_CHUNK_RAM, bus_ram_base(), bus_ram_size())) return 0;
  if (!savestate_put_chunk(sink, SS_CHUNK_SCRATCHPAD, bus_scratchpad_base(), 1024)) return 0;
  if (enh_size && !put_owned(sink, SS_CHUNK_ENH_MEMORY, enh_size, [](uint8_t* b) {
        bus_enh_state_save(b);
        return 1;
      }))
    return 0;
  uint8_t irq[12];
  bus_irq_chunk_save(irq);
  if (!savestate_append_chunk(sink, SS_CHUNK_IRQ, 0, irq, sizeof irq)) return 0;
  if (!savestate_put_timers(sink)) return 0;
  // Chunk 6 holds the exact counter, cycles counted since included.
  sched_flush_pending();
  uint8_t clock[8];
  sched_chunk_save(clock);
  if (!savestate_append_chunk(sink, SS_CHUNK_CLOCK, 0, clock, sizeof clock)) return 0;
  if (!put_owned(sink, SS_CHUNK_GPU, gpu_state_size(), [](uint8_t* b) { return gpu_state_save(b) ? 1 : 0; }))
    return 0;
  if (sink->raw && gpu_vram_dirty_tracking_enabled() && savestate_sync_vram_mirror()) {
    if (!savestate_put_chunk(sink, SS_CHUNK_VRAM, g_vram_mirror.pixels, SAVESTATE_VRAM_BYTES)) return 0;
  } else if (!savestate_put_vram_readback(sink)) {
    return 0;
  }
  if (!put_owned(sink, SS_CHUNK_SPU, spu_savestate_size(), [](uint8_t* b) {
        spu_savestate_save(b);
        return 1;
      }))
    return 0;
  if (!savestate_put_chunk(sink, SS_CHUNK_SPU_RAM, spu_ram(), spu_ram_size())) return 0;
  if (!put_owned(sink, SS_CHUNK_CDROM, cdrom_savestate_size(), [](uint8_t* b) {
        cdrom_savestate_save(b);
        return 1;
      }))
    return 0;
  if (!put_owned(sink, SS_CHUNK_DMA, dma_state_size(), [](uint8_t* b) {
        dma_state_save(b);
        return 1;
      }))
    return 0;
  if (!put_owned(sink, SS_CHUNK_SIO, (uint32_t)sio_savestate_size(), [](uint8_t* b) {
        sio_savestate_save(b);
        return 1;
      }))
    return 0;
  if (!put_owned(sink, SS_CHUNK_MDEC, mdec_state_size(), [](uint8_t* b) {
        mdec_state_save(b);
        return 1;
      }))
    return 0;
  uint8_t tags[ICACHE_CHUNK_SIZE];
  icache_chunk_save(tags);
  if (!savestate_put_chunk(sink, SS_CHUNK_ICACHE, tags, sizeof tags)) return 0;
  if (!put_owned(sink, SS_CHUNK_DIRTY_PAGES, 4 * bus_dirty_word_count(), [](uint8_t* b) {
        bus_dirty_save(b);
        return 1;
      }))
    return 0;
  uint8_t boot[4];
  boot_state_chunk_save(boot);
  if (!savestate_append_chunk(sink, SS_CHUNK_BOOT_FLAG, 0, boot, sizeof boot)) return 0;
  uint32_t ring_size = spu_cd_ring_savestate_size();
  uint8_t* ring = (uint8_t*)malloc(ring_size ? ring_size : 1);
  if (!ring) return 0;
  spu_cd_ring_savestate_save(ring);
  int ring_ok = savestate_append_chunk(sink, SS_CHUNK_CD_AUDIO_RING, 0, ring, ring_size);
  free(ring);
  if (!ring_ok) return 0;
  uint8_t timing[CPU_CHUNK20_SIZE];
  cpu_chunk20_save(cpu, timing);
  if (!savestate_append_chunk(sink, SS_CHUNK_CPU_TIMING, 0, timing, sizeof timing)) return 0;
  if (loadaccel) {
    uint8_t la[LOADACCEL_CHUNK_SIZE];
    sched_loadaccel_state_save(la);
    if (!savestate_append_chunk(sink, SS_CHUNK_LOAD_ACCEL, 0, la, sizeof la)) return 0;
  }
  // The disc the state was taken on: titles may share an entry id.
  if (disc_len && !savestate_append_chunk(sink, SS_CHUNK_DISC_ID, 0, disc, disc_len)) return 0;
  return 1;
}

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

int savestate_write_raw_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob, size_t* size) {
  return serialize_into_memory(cpu, bios_id, entry_id, 1, kRawFirstBuffer, blob, size);
}

int savestate_write_compressed_blob(CpuContext* cpu, uint32_t bios_id, uint32_t entry_id, uint8_t** blob,
                                    size_t* size) {
  return serialize_into_memory(cpu, bios_id, entry_id, 0, kCompressedFirstBuffer, blob, size);
}

void boot_state_set_path(const char* path, uint32_t bios_id, uint32_t entry_id) {
  snprintf(g_boot_state_request.path, sizeof g_boot_state_request.path, "%s", path ? path : "");
  g_boot_state_request.bios_id = bios_id;
  g_boot_state_request.entry_id = entry_id;
  g_boot_state_request.write = savestate_write_file;
}
