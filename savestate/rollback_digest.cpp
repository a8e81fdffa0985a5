// Per-frame state digests, one per named part of the record, over the bytes
// of the machine's parts that name it.
#include "savestate/rollback_digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/config/hash.h"
#include "runtime/core/machine_parts.h"
#include "sio/sio.h"

namespace {
struct Scratch {
  uint8_t* data;
  size_t capacity;
};
Scratch s_part;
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
uint32_t crc_words(uint32_t crc, const uint32_t* w, int n) {
  for (int i = 0; i < n; i++) crc = crc_u32(crc, w[i]);
  return crc;
}
uint32_t crc_buffer(const void* data, size_t size) { return ~crc32_update(0xFFFFFFFFu, data, size); }

// The compared parts, by the names the report gives them.
struct Field {
  const char* name;
  uint32_t RollbackFrameRecord::*member;
};
const Field kFields[] = {
    {"cpu", &RollbackFrameRecord::cpu},   {"clk", &RollbackFrameRecord::clk},
    {"tim", &RollbackFrameRecord::tim},   {"ram", &RollbackFrameRecord::ram},
    {"dirty", &RollbackFrameRecord::dirty}, {"av", &RollbackFrameRecord::av},
    {"aux", &RollbackFrameRecord::aux},   {"cd", &RollbackFrameRecord::cd},
    {"spad", &RollbackFrameRecord::spad}, {"dma", &RollbackFrameRecord::dma},
    {"sioR", &RollbackFrameRecord::sioR}, {"sioP", &RollbackFrameRecord::sioP},
    {"sioM", &RollbackFrameRecord::sioM}, {"sioT", &RollbackFrameRecord::sioT},
};
constexpr int kFieldCount = sizeof kFields / sizeof kFields[0];

int field_index(const char* name) {
  for (int i = 0; i < kFieldCount; i++)
    if (strcmp(kFields[i].name, name) == 0) return i;
  return -1;
}

// A part's digest bytes: plain memory in place, the rest serialized into a
// scratch buffer kept for the run. Null (size 0) when there are none.
const uint8_t* part_bytes(const MachinePart& part, CpuContext* cpu, uint32_t* size) {
  *size = 0;
  if (part.memory && !part.digest_walk) {
    uint8_t* bytes = part.memory(size);
    if (!bytes) *size = 0;
    return bytes;
  }
  const uint32_t n = machine_part_digest_bytes(&part, cpu, nullptr);
  uint8_t* buf = n ? scratch_take(&s_part, n) : nullptr;
  if (!buf || machine_part_digest_bytes(&part, cpu, buf) != n) return nullptr;
  *size = n;
  return buf;
}

// The serial port's chunk in the sections its layout names.
void sio_sections(const uint8_t* buf, uint32_t total, RollbackFrameRecord* r) {
  uint32_t b[5];
  sio_digest_layout(b);
  if (!buf || b[4] != total || !(b[0] <= b[1] && b[1] <= b[2] && b[2] <= b[3] && b[3] <= b[4])) return;
  r->sioR = crc_buffer(buf, b[0]);
  r->sioP = crc_buffer(buf + b[0], b[1] - b[0]);
  r->sioM = crc_buffer(buf + b[1], b[2] - b[1]);
  r->sioT = crc_buffer(buf + b[2], b[3] - b[2]);
  r->sio_rest = crc_buffer(buf + b[3], total - b[3]);
}

// Every digested part's bytes in table order, folded into the field it
// names; `only` limits the walk to one field.
void digest_parts(CpuContext* cpu, RollbackFrameRecord* r, const char* only) {
  uint32_t run[kFieldCount];
  uint8_t fed[kFieldCount] = {};
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& part = g_machine_parts[i];
    if (!part.digest || (only && strcmp(part.digest, only) != 0)) continue;
    if (part.id == SS_CHUNK_SPU_RAM && rollback_digest_spu_regs_only()) continue;
    uint32_t size = 0;
    const uint8_t* bytes = part_bytes(part, cpu, &size);
    if (strcmp(part.digest, "sio") == 0) {
      sio_sections(bytes, size, r);
      continue;
    }
    const int f = field_index(part.digest);
    if (f < 0) continue;
    if (!fed[f]) run[f] = 0xFFFFFFFFu;
    fed[f] = 1;
    if (bytes && size) run[f] = crc32_update(run[f], bytes, size);
  }
  for (int f = 0; f < kFieldCount; f++)
    if (fed[f]) r->*kFields[f].member = ~run[f];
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

uint32_t rollback_digest_gpu() {
  RollbackFrameRecord r{};
  digest_parts(nullptr, &r, "av");
  return r.av;
}

void rollback_selfcheck_digest_frame(const CpuContext* cpu, RollbackFrameRecord* r) {
  if (!r) return;
  for (const Field& f : kFields) r->*f.member = 0;
  r->sio_rest = 0;
  CpuContext copy{};
  if (cpu) {
    copy = *cpu;
    copy.pc = 0;  // the resume pc of a reload never counts
  }
  digest_parts(&copy, r, nullptr);
  // Without a context the CPU's side of the record stays zero.
  if (!cpu) r->cpu = r->clk = r->tim = r->ram = r->dirty = 0;
  r->profile = 0;  // no title profile keeps a state digest of its own yet
  const uint32_t parts[5] = {r->cpu, r->clk, r->tim, r->ram, r->dirty};
  r->core = cpu ? ~crc_words(0xFFFFFFFFu, parts, 5) : 0;
}

int rollback_selfcheck_compare(const RollbackFrameRecord* a, const RollbackFrameRecord* b, char* names) {
  if (names) names[0] = 0;
  if (!a || !b) return 0;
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
