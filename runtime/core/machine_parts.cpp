#include "runtime/core/machine_parts.h"

#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gte/gte.h"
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
#include "sio/sio.h"
#include "spu/spu.h"

namespace {
constexpr uint32_t kVramBytes = 1024 * 512 * 2;

uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// ---- plain memory -----------------------------------------------------------
uint8_t* ram_memory(uint32_t* size) {
  *size = bus_ram_size();
  return bus_ram_base();
}
uint8_t* scratchpad_memory(uint32_t* size) {
  *size = SCRATCHPAD_SIZE;
  return bus_scratchpad_base();
}
uint8_t* spu_ram_memory(uint32_t* size) {
  *size = spu_ram_size();
  return spu_ram();
}

void ram_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      bus_ram_size(),
      [](uint8_t* b) {
        memcpy(b, bus_ram_base(), bus_ram_size());
        return 1;
      },
      bus_ram_chunk_load);
}
void scratchpad_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      SCRATCHPAD_SIZE,
      [](uint8_t* b) {
        memcpy(b, bus_scratchpad_base(), SCRATCHPAD_SIZE);
        return 1;
      },
      bus_scratchpad_chunk_load);
}
void spu_ram_walk(ByteWalk& w, CpuContext*) { w.raw(spu_ram(), spu_ram_size()); }

// ---- the CPU context ----------------------------------------------------------
void cpu_walk(ByteWalk& w, CpuContext* cpu) {
  cpu_chunk1_walk(w, cpu);
  if (w.loading()) gte_after_state_load(cpu);
}

// What a reload brings back of the CPU; the digest's own pick of registers.
void cpu_digest_walk(ByteWalk& w, CpuContext* c) {
  for (uint32_t& v : c->gpr) w.u32(v);
  w.u32(c->pc);
  w.u32(c->hi);
  w.u32(c->lo);
  w.u32(c->cop0[COP0_SR]);
  w.u32(c->cop0[COP0_CAUSE]);
  w.u32(c->cop0[COP0_EPC]);
  for (uint32_t& v : c->cop2_data) w.u32(v);
  for (uint32_t& v : c->cop2_ctrl) w.u32(v);
}

// ---- devices that lay out their own chunk ------------------------------------
void irq_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      12,
      [](uint8_t* b) {
        bus_irq_chunk_save(b);
        return 1;
      },
      bus_irq_chunk_load);
}
int irq_check(const uint8_t*, size_t len) { return len == 12 || len == 8; }

void timers_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      TIMER_CHUNK_SIZE,
      [](uint8_t* b) {
        timer_chunk_save(b);
        return 1;
      },
      timer_chunk_load);
}

void clock_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      8,
      [](uint8_t* b) {
        sched_chunk_save(b);
        return 1;
      },
      sched_chunk_load);
}
// The digest counts the cycles still to be settled too.
void clock_digest_walk(ByteWalk& w, CpuContext*) {
  uint64_t now = sched_now();
  uint32_t lo = (uint32_t)now, hi = (uint32_t)(now >> 32);
  w.u32(lo);
  w.u32(hi);
}

void gpu_walk(ByteWalk& w, CpuContext*) {
  w.owned(gpu_state_size(), gpu_state_save, [](const uint8_t* p, size_t n) { return gpu_state_load(p, (uint32_t)n); });
}
// The tail holds host-side bookkeeping that a reload does not restore.
void gpu_digest_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      gpu_state_size(),
      [](uint8_t* b) {
        const uint32_t size = gpu_state_size();
        if (!gpu_state_save(b)) return 0;
        if (size > 11) memset(b + size - 12, 0, 12);
        return 1;
      },
      nullptr);
}

void vram_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      kVramBytes,
      [](uint8_t* b) {
        gpu_backend_vram_transfer_out(0, 0, 1024, 512, (uint16_t*)b);
        return 1;
      },
      [](const uint8_t* p, size_t) {
        gpu_backend_upload_restored(0, 0, 1024, 512, (const uint16_t*)p);
        return 1;
      });
}
// The digest reads the software copy in place and never asks a back end.
void vram_digest_walk(ByteWalk& w, CpuContext*) {
  if (uint16_t* vram = gpu_vram_base()) w.raw(vram, kVramBytes);
}

void spu_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      spu_savestate_size(),
      [](uint8_t* b) {
        spu_savestate_save(b);
        return 1;
      },
      [](const uint8_t* p, size_t n) { return spu_savestate_load(p, (uint32_t)n); });
}
int spu_check(const uint8_t*, size_t len) { return len <= 0xFFFFFFFFu && spu_savestate_size_ok((uint32_t)len); }

void cdrom_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      cdrom_savestate_size(),
      [](uint8_t* b) {
        cdrom_savestate_save(b);
        return 1;
      },
      [](const uint8_t* p, size_t n) { return cdrom_savestate_load(p, (uint32_t)n); });
}

void dma_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      dma_state_size(),
      [](uint8_t* b) {
        dma_state_save(b);
        return 1;
      },
      dma_state_load);
}

void sio_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      (uint32_t)sio_savestate_size(),
      [](uint8_t* b) {
        sio_savestate_save(b);
        return 1;
      },
      sio_savestate_load);
}

void dirty_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      4 * bus_dirty_word_count(),
      [](uint8_t* b) {
        bus_dirty_save(b);
        return 1;
      },
      bus_dirty_chunk_load);
}
int dirty_check(const uint8_t*, size_t len) { return len % 4 == 0 && len <= 4ull * bus_dirty_word_count(); }

void mdec_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      mdec_state_size(),
      [](uint8_t* b) {
        mdec_state_save(b);
        return 1;
      },
      mdec_state_load);
}

void icache_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      ICACHE_CHUNK_SIZE,
      [](uint8_t* b) {
        icache_chunk_save(b);
        return 1;
      },
      icache_chunk_load);
}

int enh_present() { return bus_enh_state_size() != 0; }
void enh_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      bus_enh_state_size(),
      [](uint8_t* b) {
        bus_enh_state_save(b);
        return 1;
      },
      bus_enh_state_load);
}

void boot_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      4,
      [](uint8_t* b) {
        boot_state_chunk_save(b);
        return 1;
      },
      boot_state_chunk_load);
}
int boot_check(const uint8_t* p, size_t len) { return len == 4 && rd32(p) <= 1; }

int loadaccel_present() { return sched_loadaccel_multiplier() != 1; }
void loadaccel_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      LOADACCEL_CHUNK_SIZE,
      [](uint8_t* b) {
        sched_loadaccel_state_save(b);
        return 1;
      },
      sched_loadaccel_state_load);
}

void cpu_timing_walk(ByteWalk& w, CpuContext* cpu) { cpu_chunk20_walk(w, cpu); }

void cd_ring_walk(ByteWalk& w, CpuContext*) {
  w.owned(
      spu_cd_ring_savestate_size(),
      [](uint8_t* b) {
        spu_cd_ring_savestate_save(b);
        return 1;
      },
      [](const uint8_t* p, size_t n) { return spu_cd_ring_savestate_load(p, (uint32_t)n); });
}
int cd_ring_check(const uint8_t*, size_t len) { return len >= 4 && len % 4 == 0; }

// Sizing walks a CPU context too; it only reads the counting walk's fields.
CpuContext s_sizing_cpu;
}  // namespace

// In the order a save state holds them. The render pass's hash leaves out
// the SPU RAM, the dirty-page marks, the boot flag, the CD audio ring and the
// CPU timing; the self-check digest leaves out the enhancement memory, the
// boot flag, the load acceleration, the CPU timing and the CD audio ring.
const MachinePart g_machine_parts[] = {
    {SS_CHUNK_CPU, "cpu", 0, 1, nullptr, nullptr, cpu_walk, nullptr, "cpu", cpu_digest_walk},
    {SS_CHUNK_RAM, "ram", PART_PASS_KEEP, 1, nullptr, ram_memory, ram_walk, nullptr, "ram", nullptr},
    {SS_CHUNK_SCRATCHPAD, "scratchpad", PART_PASS_KEEP, 1, nullptr, scratchpad_memory, scratchpad_walk, nullptr,
     "spad", nullptr},
    {SS_CHUNK_ENH_MEMORY, "enhancement memory", PART_REQUIRED_WHEN_PRESENT, 0, enh_present, nullptr, enh_walk,
     bus_enh_state_check, nullptr, nullptr},
    {SS_CHUNK_IRQ, "interrupts", PART_STORED | PART_PASS_KEEP, 1, nullptr, nullptr, irq_walk, irq_check, "clk",
     nullptr},
    {SS_CHUNK_TIMERS, "timers", PART_STORED | PART_PASS_KEEP, 1, nullptr, nullptr, timers_walk, nullptr, "tim",
     nullptr},
    {SS_CHUNK_CLOCK, "clock", PART_STORED | PART_SETTLE_CLOCK, 1, nullptr, nullptr, clock_walk, nullptr, "clk",
     clock_digest_walk},
    {SS_CHUNK_GPU, "gpu", PART_PASS_GPU, 1, nullptr, nullptr, gpu_walk, nullptr, "av", gpu_digest_walk},
    {SS_CHUNK_VRAM, "vram", PART_PASS_GPU, 1, nullptr, nullptr, vram_walk, nullptr, "av", vram_digest_walk},
    {SS_CHUNK_SPU, "spu", 0, 1, nullptr, nullptr, spu_walk, spu_check, "aux", nullptr},
    {SS_CHUNK_SPU_RAM, "spu ram", PART_PASS_UNHASHED, 1, nullptr, spu_ram_memory, spu_ram_walk, nullptr, "aux",
     nullptr},
    {SS_CHUNK_CDROM, "cdrom", 0, 1, nullptr, nullptr, cdrom_walk, nullptr, "cd", nullptr},
    {SS_CHUNK_DMA, "dma", PART_PASS_KEEP, 1, nullptr, nullptr, dma_walk, nullptr, "dma", nullptr},
    {SS_CHUNK_SIO, "sio", 0, 1, nullptr, nullptr, sio_walk, sio_savestate_size_ok, "sio", nullptr},
    {SS_CHUNK_MDEC, "mdec", 0, 1, nullptr, nullptr, mdec_walk, mdec_state_check, "aux", nullptr},
    {SS_CHUNK_ICACHE, "icache", PART_PASS_KEEP, 0, nullptr, nullptr, icache_walk, nullptr, "clk", nullptr},
    {SS_CHUNK_DIRTY_PAGES, "dirty pages", PART_PASS_UNHASHED, 1, nullptr, nullptr, dirty_walk, dirty_check, "dirty",
     nullptr},
    {SS_CHUNK_BOOT_FLAG, "boot flag", PART_STORED | PART_ONCE | PART_PASS_UNHASHED, 9, nullptr, nullptr, boot_walk,
     boot_check, nullptr, nullptr},
    {SS_CHUNK_CD_AUDIO_RING, "cd audio ring", PART_STORED | PART_PASS_UNHASHED, 0, nullptr, nullptr, cd_ring_walk,
     cd_ring_check, nullptr, nullptr},
    {SS_CHUNK_CPU_TIMING, "cpu timing", PART_STORED | PART_PASS_UNHASHED, 0, nullptr, nullptr, cpu_timing_walk,
     nullptr, nullptr, nullptr},
    {SS_CHUNK_LOAD_ACCEL, "load acceleration", PART_STORED, 0, loadaccel_present, nullptr, loadaccel_walk, nullptr,
     nullptr, nullptr},
};
const uint32_t g_machine_part_count = sizeof g_machine_parts / sizeof g_machine_parts[0];

const MachinePart* machine_part_find(uint32_t id) {
  for (uint32_t i = 0; i < g_machine_part_count; i++)
    if (g_machine_parts[i].id == id) return &g_machine_parts[i];
  return nullptr;
}

int machine_part_present(const MachinePart* part) { return !part->present || part->present(); }

uint32_t machine_part_size(const MachinePart* part, CpuContext* cpu) {
  ByteWriter out{nullptr};
  ByteWalk w{&out, nullptr};
  part->walk(w, cpu ? cpu : &s_sizing_cpu);
  return out.n;
}

int machine_part_save(const MachinePart* part, CpuContext* cpu, uint8_t* out) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  part->walk(w, cpu ? cpu : &s_sizing_cpu);
  return w.ok;
}

int machine_part_check(const MachinePart* part, const uint8_t* payload, size_t len) {
  if (part->check) return part->check(payload, len);
  return len == machine_part_size(part, nullptr);
}

int machine_part_load(const MachinePart* part, CpuContext* cpu, const uint8_t* payload, size_t len) {
  if (!cpu || (!payload && len)) return 0;
  ByteReader in{payload, (uint32_t)len};
  ByteWalk w{nullptr, &in};
  part->walk(w, cpu);
  return w.ok && in.ok;
}

uint32_t machine_part_digest_bytes(const MachinePart* part, CpuContext* cpu, uint8_t* out) {
  ByteWriter o{out};
  ByteWalk w{&o, nullptr};
  void (*walk)(ByteWalk&, CpuContext*) = part->digest_walk ? part->digest_walk : part->walk;
  walk(w, cpu ? cpu : &s_sizing_cpu);
  return w.ok ? o.n : 0;
}
