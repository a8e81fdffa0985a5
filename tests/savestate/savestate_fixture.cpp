/*
 * Builds a known machine, varies it from a seed and reduces it to text, so that tests can compare
 * it before and after a save or load. The devices are globals and only the CPU context is passed
 * in, so the reset has to come before the other machine helpers. The stream helpers work on plain
 * bytes: one splits a state into chunks, inflating where needed, and the other joins chunks behind
 * an existing header, so a test can edit a chunk in between.
 */
#include "tests/savestate/savestate_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/dma.h"
#include "runtime/bus/io.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "savestate/savestate_format.h"
#include "sio/sio.h"
#include "spu/spu.h"

void ss_machine_reset(CpuContext* cpu) {
  // The interrupt and bus code may still point into an earlier test's context, so both links are
  // cut before any device is reset. They are tied to the new context only at the end, once its
  // registers are initialised.
  irq_bind_cause(nullptr);
  bus_sr_bind(nullptr);
  bus_ram_8mb_reset();
  bus_ram_size_apply();
  // Clears the whole array, whatever RAM size is in force.
  memset(g_mem.ram, 0, sizeof g_mem.ram);
  memset(g_mem.scratchpad, 0, sizeof g_mem.scratchpad);
  bus_io_power_on_reset();
  bus_page_tracking_reset();
  bus_kbless_reset();
  g_sched = SchedState{};
  sched_reset();
  timer_reset();
  dma_reset();
  mdec_reset();
  vblank_reset();
  sched_loadaccel_set_multiplier(1);
  gpu_power_on();
  spu_init();
  sio_reset();
  cdrom_init(nullptr);
  exc_reset();
  cpu_context_init(cpu);
  bus_sr_bind(&cpu->cop0[COP0_SR]);
  irq_bind_cause(&cpu->cop0[COP0_CAUSE]);
}

// A seeded generator makes the same seed write the same values. Only sample positions change, one
// byte per 4096 in RAM for instance; everything between them keeps its earlier contents.
void ss_scribble(CpuContext* cpu, int seed) {
  uint32_t x = 0x9E3779B9u * (uint32_t)(seed + 1);
  auto next = [&]() { return x = x * 1664525u + 1013904223u; };
  uint8_t* ram = bus_ram_base();
  for (uint32_t i = 0; i < bus_ram_size(); i += 4096) ram[i] = (uint8_t)next();
  for (int i = 0; i < 1024; i += 64) bus_scratchpad_base()[i] = (uint8_t)next();
  uint16_t* vram = gpu_vram_base();
  // The step is 27 short of a 1024-pixel row, so the touched column drifts: index 997 is row 0,
  // column 997, and 1994 is row 1, column 970.
  for (int i = 0; i < 1024 * 512; i += 997) vram[i] = (uint16_t)next();
  for (uint32_t i = 0; i < spu_ram_size(); i += 512) spu_ram()[i] = (uint8_t)next();
  // Starts at 1 because MIPS register 0 is always zero.
  for (int r = 1; r < 32; r++) cpu->gpr[r] = next();
  // The mask keeps the address a multiple of 16, hence word aligned, between 0x80010000 and
  // 0x8001FFF0.
  cpu->pc = 0x80010000u + (next() & 0xFFF0u);
  g_irq.i_mask = next() & 0x7FF;
}

static uint32_t crc(const void* p, size_t n) { return (uint32_t)crc32(0, (const Bytef*)p, (uInt)n); }

// Devices are hashed through their own save records, so a difference those records do not carry
// goes unnoticed here. Labelled fields let a failed comparison show which part differs.
std::string ss_machine_digest(const CpuContext* cpu) {
  char buf[512];
  uint8_t regs[CPU_CHUNK1_SIZE];
  cpu_chunk1_save(cpu, regs);
  std::vector<uint8_t> gpu(gpu_state_size()), spu(spu_savestate_size()), cd(cdrom_savestate_size()),
      dma(dma_state_size()), sio(sio_savestate_size()), mdec(mdec_state_size());
  gpu_state_save(gpu.data());
  spu_savestate_save(spu.data());
  cdrom_savestate_save(cd.data());
  dma_state_save(dma.data());
  sio_savestate_save(sio.data());
  mdec_state_save(mdec.data());
  uint8_t timers[TIMER_CHUNK_SIZE], irq[12];
  timer_chunk_save(timers);
  bus_irq_chunk_save(irq);
  snprintf(buf, sizeof buf,
           "ram=%08X pad=%08X vram=%08X spuram=%08X regs=%08X clock=%llu gpu=%08X spu=%08X cd=%08X dma=%08X "
           "sio=%08X mdec=%08X timers=%08X irq=%08X",
           crc(bus_ram_base(), bus_ram_size()), crc(bus_scratchpad_base(), 1024), crc(gpu_vram_base(), 1 << 20),
           crc(spu_ram(), spu_ram_size()), crc(regs, sizeof regs), (unsigned long long)g_sched.counter,
           crc(gpu.data(), gpu.size()), crc(spu.data(), spu.size()), crc(cd.data(), cd.size()),
           crc(dma.data(), dma.size()), crc(sio.data(), sio.size()), crc(mdec.data(), mdec.size()),
           crc(timers, sizeof timers), crc(irq, sizeof irq));
  return buf;
}

std::vector<uint8_t> ss_raw_state(CpuContext* cpu) {
  uint8_t* blob = nullptr;
  size_t size = 0;
  // An empty vector means the write failed. On success the blob belongs to the caller, so it is
  // copied and freed.
  if (!savestate_write_raw_blob(cpu, kSsBios, kSsEntry, &blob, &size)) return {};
  std::vector<uint8_t> out(blob, blob + size);
  free(blob);
  return out;
}

std::vector<uint8_t> ss_compressed_state(CpuContext* cpu) {
  uint8_t* blob = nullptr;
  size_t size = 0;
  if (!savestate_write_compressed_blob(cpu, kSsBios, kSsEntry, &blob, &size)) return {};
  std::vector<uint8_t> out(blob, blob + size);
  free(blob);
  return out;
}

uint32_t ss_u32(const std::vector<uint8_t>& b, size_t off) {
  // Reading past the end gives this marker instead of failing.
  if (off + 4 > b.size()) return 0xDEADDEADu;
  // Little-endian: bytes 78 56 34 12 give 0x12345678. The cast keeps the top byte from being
  // shifted into an int's sign bit.
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

// Overwrites in place, so the four bytes must already exist.
void ss_put32(std::vector<uint8_t>* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[off + i] = (uint8_t)(v >> (8 * i));
}

std::vector<SsChunk> ss_parse(const std::vector<uint8_t>& state) {
  std::vector<SsChunk> out;
  size_t pos = 36;
  const uint32_t count = ss_u32(state, 28);
  // The size test ends the walk when no full 16-byte chunk header is left, even if the count
  // promises more.
  for (uint32_t i = 0; i < count && pos + 16 <= state.size(); i++) {
    SsChunk c;
    c.id = ss_u32(state, pos);
    const uint32_t compressed = ss_u32(state, pos + 4), len = ss_u32(state, pos + 8);
    c.stored.assign(state.begin() + pos + 16, state.begin() + pos + 16 + len);
    if (compressed) {
      // A compressed body opens with its inflated size in four bytes; the zlib stream follows,
      // hence the 4 taken off the length.
      uLongf raw = ss_u32(c.stored, 0);
      c.payload.resize(raw);
      uncompress(c.payload.data(), &raw, c.stored.data() + 4, (uLong)(len - 4));
    } else {
      c.payload = c.stored;
    }
    out.push_back(c);
    pos += 16 + len;
  }
  return out;
}

// Takes the 36-byte header from a state at least that long. Chunks are written uncompressed from
// payload, and stored is ignored, so edits belong in payload.
std::vector<uint8_t> ss_build(const std::vector<uint8_t>& like, const std::vector<SsChunk>& chunks) {
  std::vector<uint8_t> out(like.begin(), like.begin() + 36);
  ss_put32(&out, 28, (uint32_t)chunks.size());
  for (const SsChunk& c : chunks) {
    // With a 100-byte first payload, the headers start at 36 and 36 + 16 + 100 = 152, the same
    // steps the parser takes.
    size_t at = out.size();
    out.resize(at + 16);
    ss_put32(&out, at, c.id);
    ss_put32(&out, at + 4, 0);
    ss_put32(&out, at + 8, (uint32_t)c.payload.size());
    ss_put32(&out, at + 12, 0);
    out.insert(out.end(), c.payload.begin(), c.payload.end());
  }
  return out;
}
