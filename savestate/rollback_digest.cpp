// Per-frame state digests. Each chunk digest serializes its owner's state into
// a scratch buffer kept for the whole run (a window digests every frame), and
// memory areas are read in place.
#include "savestate/rollback_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/config/hash.h"
#include "runtime/core/icache.h"
#include "sio/sio.h"
#include "spu/spu.h"

namespace {
struct Scratch {
  uint8_t* data;
  size_t capacity;
};
Scratch s_gpu, s_chunk, s_sio;  // s_chunk is shared by the small device chunks
int s_regs_only = -1;

uint8_t* scratch_take(Scratch* s, size_t size) {
  size_t want = size ? size : 1;
  if (want > s->capacity) {
    uint8_t* p = (uint8_t*)realloc(s->data, want);
    if (!p) return nullptr;
    s->data = p;
    s->capacity = want;
  }
  return s->data;
}

uint32_t crc_u32(uint32_t crc, uint32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return crc32_update(crc, b, 4);
}
uint32_t crc_u64(uint32_t crc, uint64_t v) {
  crc = crc_u32(crc, (uint32_t)v);
  return crc_u32(crc, (uint32_t)(v >> 32));
}
uint32_t crc_words(uint32_t crc, const uint32_t* w, int n) {
  for (int i = 0; i < n; i++) crc = crc_u32(crc, w[i]);
  return crc;
}
uint32_t crc_buffer(const void* data, size_t size) { return ~crc32_update(0xFFFFFFFFu, data, size); }

// crc32 of an owner's serialized chunk; 0 when the chunk is empty or the
// scratch buffer cannot grow.
template <typename Save>
uint32_t chunk_digest(Scratch* s, size_t size, Save save) {
  if (size == 0) return 0;
  uint8_t* buf = scratch_take(s, size);
  if (!buf) return 0;
  save(buf);
  return crc_buffer(buf, size);
}
}  // namespace

int rollback_digest_spu_regs_only() {
  if (s_regs_only < 0) {
    const char* v = getenv("PSX_RB_SPU_DIG_REGS_ONLY");
    s_regs_only = v && strcmp(v, "1") == 0;
    if (s_regs_only) {
      fprintf(stderr, "veldrun: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
      fflush(stderr);
    }
  }
  return s_regs_only;
}
void rollback_digest_spu_regs_only_reset() { s_regs_only = -1; }

void rollback_digest_cpu(const CpuContext* c, RollbackCpuDigest* r) {
  if (!r) return;
  *r = RollbackCpuDigest{};
  if (!c) return;
  uint32_t crc = crc_words(0xFFFFFFFFu, c->gpr, 32);
  crc = crc_u32(crc, c->pc);
  crc = crc_u32(crc, c->hi);
  crc = crc_u32(crc, c->lo);
  crc = crc_u32(crc, c->cop0[COP0_SR]);
  crc = crc_u32(crc, c->cop0[COP0_CAUSE]);
  crc = crc_u32(crc, c->cop0[COP0_EPC]);
  crc = crc_words(crc, c->cop2_data, 32);
  crc = crc_words(crc, c->cop2_ctrl, 32);
  r->cpu = ~crc;

  uint8_t tags[ICACHE_CHUNK_SIZE];
  icache_chunk_save(tags);
  crc = crc_u64(0xFFFFFFFFu, sched_now());
  crc = crc_u32(crc, g_irq.i_stat);
  crc = crc_u32(crc, g_irq.i_mask);
  crc = crc_u32(crc, vblank_frame_cycles());
  r->clk = ~crc32_update(crc, tags, sizeof tags);

  // The timer chunk lays the five groups out in the order the digest wants.
  uint8_t timers[TIMER_CHUNK_SIZE];
  timer_chunk_save(timers);
  r->tim = crc_buffer(timers, sizeof timers);

  r->ram = bus_ram_base() && bus_ram_size() ? crc_buffer(bus_ram_base(), bus_ram_size()) : 0;

  crc = 0xFFFFFFFFu;
  const uint32_t words = bus_dirty_word_count();
  for (uint32_t i = 0; i < words; i++) crc = crc_u32(crc, bus_dirty_word(i));
  r->dirty = ~crc;

  // No title profile keeps a state digest of its own yet.
  r->profile = 0;
  const uint32_t parts[5] = {r->cpu, r->clk, r->tim, r->ram, r->dirty};
  r->core = ~crc_words(0xFFFFFFFFu, parts, 5);
}

uint32_t rollback_digest_cpu_value(const CpuContext* context) {
  RollbackCpuDigest d;
  rollback_digest_cpu(context, &d);
  return d.core;
}

uint32_t rollback_digest_gpu() {
  const uint32_t size = gpu_state_size();
  uint8_t* buf = scratch_take(&s_gpu, size);
  if (!buf || !gpu_state_save(buf)) return 0;
  // The tail holds host-side bookkeeping that a reload does not restore.
  if (size > 11) memset(buf + size - 12, 0, 12);
  uint32_t crc = crc32_update(0xFFFFFFFFu, buf, size);
  if (const uint16_t* vram = gpu_vram_base()) crc = crc32_update(crc, vram, 1024 * 512 * 2);
  return ~crc;
}

uint32_t rollback_digest_spu() {
  return chunk_digest(&s_chunk, spu_savestate_size(), [](uint8_t* b) { spu_savestate_save(b); });
}

uint32_t rollback_digest_spu_aux() {
  uint32_t crc = crc_u32(0xFFFFFFFFu, rollback_digest_spu());
  if (!rollback_digest_spu_regs_only() && spu_ram()) crc = crc32_update(crc, spu_ram(), spu_ram_size());
  return ~crc;
}

uint32_t rollback_digest_mdec() {
  return chunk_digest(&s_chunk, mdec_state_size(), [](uint8_t* b) { mdec_state_save(b); });
}

uint32_t rollback_digest_av() {
  const uint32_t parts[2] = {rollback_digest_spu_aux(), rollback_digest_mdec()};
  return ~crc_words(0xFFFFFFFFu, parts, 2);
}

uint32_t rollback_digest_cdrom() {
  return chunk_digest(&s_chunk, cdrom_savestate_size(), [](uint8_t* b) { cdrom_savestate_save(b); });
}

uint32_t rollback_digest_scratchpad() {
  return bus_scratchpad_base() ? crc_buffer(bus_scratchpad_base(), 1024) : 0;
}

uint32_t rollback_digest_dma() {
  return chunk_digest(&s_chunk, dma_state_size(), [](uint8_t* b) { dma_state_save(b); });
}

void rollback_digest_sio_parts(RollbackSioParts* parts) {
  if (!parts) return;
  *parts = RollbackSioParts{};
  const size_t total = sio_savestate_size();
  uint8_t* buf = scratch_take(&s_sio, total);
  if (!buf) return;
  sio_savestate_save(buf);
  uint32_t b[5];
  sio_digest_layout(b);
  if (b[4] != total || !(b[0] <= b[1] && b[1] <= b[2] && b[2] <= b[3] && b[3] <= b[4])) return;
  parts->sioR = crc_buffer(buf, b[0]);
  parts->sioP = crc_buffer(buf + b[0], b[1] - b[0]);
  parts->sioM = crc_buffer(buf + b[1], b[2] - b[1]);
  parts->sioT = crc_buffer(buf + b[2], b[3] - b[2]);
  parts->sio_rest = crc_buffer(buf + b[3], total - b[3]);
}

uint32_t rollback_digest_sio() {
  const size_t total = sio_savestate_size();
  uint8_t* buf = scratch_take(&s_sio, total);
  if (!buf) return 0;
  sio_savestate_save(buf);
  uint32_t b[5];
  sio_digest_layout(b);
  const int layout_ok = b[4] == total && b[0] <= b[1] && b[1] <= b[2] && b[2] <= b[3] && b[3] <= b[4];
  return crc_buffer(buf, layout_ok ? b[3] : total);
}

uint32_t rollback_digest_core() {
  const uint32_t parts[5] = {rollback_digest_av(), rollback_digest_cdrom(), rollback_digest_scratchpad(),
                             rollback_digest_dma(), rollback_digest_sio()};
  return ~crc_words(0xFFFFFFFFu, parts, 5);
}

uint32_t rollback_digest_cpu_full(const CpuContext* context) {
  const uint32_t parts[2] = {rollback_digest_cpu_value(context), rollback_digest_cdrom()};
  return ~crc_words(0xFFFFFFFFu, parts, 2);
}

void rollback_selfcheck_digest_frame(const CpuContext* cpu, RollbackFrameRecord* r) {
  if (!r) return;
  RollbackCpuDigest d;
  if (cpu) {
    CpuContext copy = *cpu;
    copy.pc = 0;  // the resume pc of a reload never counts
    rollback_digest_cpu(&copy, &d);
  } else {
    rollback_digest_cpu(nullptr, &d);
  }
  r->cpu = d.cpu;
  r->clk = d.clk;
  r->tim = d.tim;
  r->ram = d.ram;
  r->dirty = d.dirty;
  r->profile = d.profile;
  r->core = d.core;
  r->av = rollback_digest_gpu();
  r->aux = rollback_digest_av();
  r->cd = rollback_digest_cdrom();
  r->spad = rollback_digest_scratchpad();
  r->dma = rollback_digest_dma();
  RollbackSioParts sio;
  rollback_digest_sio_parts(&sio);
  r->sioR = sio.sioR;
  r->sioP = sio.sioP;
  r->sioM = sio.sioM;
  r->sioT = sio.sioT;
  r->sio_rest = sio.sio_rest;
}

int rollback_selfcheck_compare(const RollbackFrameRecord* a, const RollbackFrameRecord* b, char* names) {
  if (names) names[0] = 0;
  if (!a || !b) return 0;
  struct Field {
    const char* name;
    uint32_t RollbackFrameRecord::*member;
  };
  static const Field kFields[] = {
      {"cpu", &RollbackFrameRecord::cpu},   {"clk", &RollbackFrameRecord::clk},
      {"tim", &RollbackFrameRecord::tim},   {"ram", &RollbackFrameRecord::ram},
      {"dirty", &RollbackFrameRecord::dirty}, {"av", &RollbackFrameRecord::av},
      {"aux", &RollbackFrameRecord::aux},   {"cd", &RollbackFrameRecord::cd},
      {"spad", &RollbackFrameRecord::spad}, {"dma", &RollbackFrameRecord::dma},
      {"sioR", &RollbackFrameRecord::sioR}, {"sioP", &RollbackFrameRecord::sioP},
      {"sioM", &RollbackFrameRecord::sioM}, {"sioT", &RollbackFrameRecord::sioT},
  };
  int count = 0;
  size_t used = 0;
  for (const Field& f : kFields) {
    if (a->*f.member == b->*f.member) continue;
    count++;
    if (!names) continue;
    int n = snprintf(names + used, ROLLBACK_PART_NAMES_SIZE - used, "%s%s", count > 1 ? "," : "", f.name);
    if (n > 0) used += (size_t)n;
    if (used >= ROLLBACK_PART_NAMES_SIZE) used = ROLLBACK_PART_NAMES_SIZE - 1;
  }
  return count;
}
