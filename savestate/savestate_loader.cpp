// The save-state reader: header checks with named reasons, then a parse of
// every chunk (inflating compressed ones) that must pass before any device
// is touched, then the owners' loads in file order. Works on a byte buffer
// alone, so any bytes may be handed to it.
#include <zlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "gpu/gpu.h"
#include "gpu/screen_filter.h"
#include "platform/clock.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/core/machine_parts.h"
#include "savestate/savestate_format.h"
#include "savestate/savestate_slots.h"
#include "sio/sio.h"
#include "spu/spu.h"

namespace {
// Set just before the first chunk is applied, so a rejected header or a failed parse leaves it 0.
int s_touched = 0;
char s_reason[320];

// Formats the reason into s_reason, cutting it to fit, and returns 0 so that a caller can fail
// with a single return statement.
__attribute__((format(printf, 1, 2))) int fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s_reason, sizeof s_reason, fmt, ap);
  va_end(ap);
  return 0;
}

// The caller must have checked that four bytes are there. The top byte is widened to unsigned
// before its shift, since a value of 0x80 or more would not fit a signed int.
uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Appends to the text already in buf, which must be terminated, so one call after another builds a
// comma-separated list. A reason that does not fit is cut short or left out.
void add_reason(char* buf, size_t size, const char* fmt, ...) {
  if (!buf || size == 0) return;
  size_t used = strlen(buf);
  const size_t sep = used ? 1 : 0;
  // The separator and at least one byte of the reason must fit.
  if (used + sep + 1 >= size) return;
  if (sep) buf[used++] = ',';
  buf[used] = 0;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + used, size - used, fmt, ap);
  va_end(ap);
}

// A stored chunk's data points into the caller's stream, so that buffer must outlive the table; a
// compressed chunk's data points at its own inflated copy in owned.
struct ParsedChunk {
  uint32_t id;
  const uint8_t* data;
  uint64_t length;
  uint8_t* owned;
};

struct ChunkTable {
  ParsedChunk chunks[SAVESTATE_MAX_CHUNKS];
  uint32_t count;
  // Frees the inflated copies of the counted entries; owned is null for stored chunks, which free
  // ignores.
  ~ChunkTable() {
    for (uint32_t i = 0; i < count; i++) free(chunks[i].owned);
  }
};

// Reads every chunk header and payload; nothing of the machine is touched.
// A failure leaves its reason in s_reason.
int parse_chunks(const uint8_t* data, size_t size, uint32_t count, ChunkTable* t, double* inflate_ms) {
  size_t pos = SAVESTATE_HEADER_SIZE;
  uint32_t seen = 0;
  // A few kilobytes of deflate can claim 64 MiB per chunk: all inflated
  // payloads together get the bound one stream has, so a crafted file
  // cannot make the parse take gigabytes.
  uint64_t inflated = 0;
  for (uint32_t i = 0; i < count; i++) {
    // The subtraction cannot wrap: the header check guarantees size >= 36, and pos advances only
    // by amounts already compared with what is left.
    if (size - pos < SAVESTATE_CHUNK_HEADER_SIZE) return fail("chunk %u of %u: truncated header", i + 1, count);
    const uint8_t* h = data + pos;
    const uint32_t id = rd32(h), compressed = rd32(h + 4);
    const uint64_t stored = rd32(h + 8) | (uint64_t)rd32(h + 12) << 32;
    pos += SAVESTATE_CHUNK_HEADER_SIZE;
    if (stored > SAVESTATE_MAX_STREAM || stored > size - pos)
      return fail("chunk id=%u: length %llu past the end", id, (unsigned long long)stored);
    ParsedChunk& c = t->chunks[t->count];
    // The entry is filled in before it is counted. A return before the count goes up leaks
    // nothing, because owned is still null then.
    c = {id, data + pos, stored, nullptr};
    if (compressed == 1) {
      // A compressed payload starts with its inflated length in four bytes; the zlib stream
      // follows.
      if (stored < 4) return fail("chunk id=%u: compressed payload too short", id);
      const uint32_t raw = rd32(data + pos);
      // With 48 MiB already inflated, for example, a chunk may claim at most 16 MiB more. The sum
      // therefore stays within the limit and this subtraction cannot wrap either.
      if (raw == 0 || raw > SAVESTATE_MAX_STREAM - inflated) return fail("chunk id=%u: raw length %u", id, raw);
      inflated += raw;
      c.owned = (uint8_t*)malloc(raw);
      if (!c.owned) return fail("chunk id=%u: out of memory (%u bytes)", id, raw);
      t->count++;  // the table frees it from here on
      const uint64_t t0 = platform_clock_ns();
      // On entry out is the buffer's capacity, on return the bytes produced. Both the result code
      // and the exact length are tested, since a stream that ends early but cleanly would leave
      // the tail of the buffer unset.
      uLongf out = raw;
      int z = uncompress(c.owned, &out, data + pos + 4, (uLong)(stored - 4));
      *inflate_ms += (double)(platform_clock_ns() - t0) / 1e6;
      if (z != Z_OK || out != raw) return fail("chunk id=%u: inflate failed", id);
      c.data = c.owned;
      c.length = raw;
    } else if (compressed == 0) {
      t->count++;
    } else {
      return fail("chunk id=%u: compression flag %u", id, compressed);
    }
    pos += (size_t)stored;
    // The owner judges the inflated size, not the stored one. An id that no part claims passes
    // here and is skipped when applying.
    if (const MachinePart* part = machine_part_find(id)) {
      if (!machine_part_check(part, c.data, (size_t)c.length))
        return fail("chunk id=%u: size %llu", id, (unsigned long long)c.length);
      if ((part->flags & PART_ONCE) && (seen & (1u << id))) return fail("chunk id=%u twice", id);
    } else if (id == SS_CHUNK_DISC_ID && (c.length < 1 || c.length > 63)) {
      return fail("chunk id=%u: size %llu", id, (unsigned long long)c.length);
    }
    // The bitmap has 32 bits; a larger id must not reach the shift, so it is accepted without
    // being noted.
    if (id < 32) seen |= 1u << id;
  }
  // Every required chunk must be present.
  const uint32_t version = rd32(data + 4);
  for (uint32_t i = 0; i < g_machine_part_count; i++) {
    const MachinePart& part = g_machine_parts[i];
    // A required_from of 0 sets no version rule. With required_from 8, a version 7 stream may lack
    // the chunk but a version 8 or 9 stream may not. The flag adds parts that this run has
    // present, whatever the version.
    const int required = (part.required_from && version >= part.required_from) ||
                         ((part.flags & PART_REQUIRED_WHEN_PRESENT) && machine_part_present(&part));
    if (required && !(seen & (1u << part.id))) return fail("chunk id=%u missing", part.id);
  }
  return 1;
}

// Ids without an owner are skipped.
int apply_chunk(const ParsedChunk& c, CpuContext* cpu) {
  const MachinePart* part = machine_part_find(c.id);
  if (!part) return 1;
  if (!machine_part_load(part, cpu, c.data, (size_t)c.length)) return 0;
  if (c.id != SS_CHUNK_VRAM) return 1;
  // The loaded pixels become the mirror's contents and the dirty rows are cleared, so the next
  // sync copies only rows changed after this load. The copy reads a full 1 MiB from the payload.
  if (gpu_vram_dirty_tracking_enabled() &&
      (g_vram_mirror.pixels || (g_vram_mirror.pixels = (uint8_t*)malloc(SAVESTATE_VRAM_BYTES)))) {
    memcpy(g_vram_mirror.pixels, c.data, SAVESTATE_VRAM_BYTES);
    g_vram_mirror.valid = 1;
    gpu_vram_dirty_reset();
  } else {
    // Without tracking or memory the mirror still shows the picture from before the load, so it
    // must not serve as a base for an incremental sync.
    g_vram_mirror.valid = 0;
  }
  return 1;
}

}  // namespace

// Collects the mismatches it finds instead of stopping at the first, so one message can name a
// wrong BIOS and a wrong entry together. A short or oversized stream and a layout mismatch end the
// check at once.
int savestate_check_header(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, char* reason,
                           size_t reason_size) {
  // add_reason appends, so the buffer has to start as an empty string.
  if (reason && reason_size) reason[0] = 0;
  if (!data || size < SAVESTATE_HEADER_SIZE) {
    add_reason(reason, reason_size, "missing_or_truncated");
    return 0;
  }
  if (size > SAVESTATE_MAX_STREAM) {
    add_reason(reason, reason_size, "too_large");
    return 0;
  }
  int ok = 1;
  const uint32_t magic = rd32(data), version = rd32(data + 4), bios = rd32(data + 8), entry = rd32(data + 12);
  const uint32_t hash = rd32(data + 16), abi = rd32(data + 20), codegen = rd32(data + 24), tag = rd32(data + 32);
  if (magic != SAVESTATE_MAGIC) {
    add_reason(reason, reason_size, "magic=%08X(want %08X)", magic, SAVESTATE_MAGIC);
    ok = 0;
  }
  const uint32_t mine = savestate_layout_tag();
  if (tag != mine) {
    // The tag is an XOR of words, so flipping the RAM-mode word yields this run's tag exactly when
    // that is the sole difference. The stream then comes from the other RAM size: an 8 MiB run
    // reports 2.
    if ((tag ^ SAVESTATE_LAYOUT_RAM8_TAG) == mine)
      add_reason(reason, reason_size, "main_ram=%uMiB(want %uMiB)", bus_ram_is_8mb() ? 2u : 8u,
                 bus_ram_size() >> 20);
    else
      add_reason(reason, reason_size, "enhancement_memory_layout_or_execution_profile");
    return 0;
  }
  if (version < SAVESTATE_VERSION_MIN || version > SAVESTATE_VERSION) {
    add_reason(reason, reason_size, "version=%u(want %u..%u)", version, (unsigned)SAVESTATE_VERSION_MIN,
               (unsigned)SAVESTATE_VERSION);
    ok = 0;
  }
  if (bios != bios_id) {
    add_reason(reason, reason_size, "bios=%08X(want %08X)", bios, bios_id);
    ok = 0;
  }
  if (entry != entry_id) {
    add_reason(reason, reason_size, "entry=%08X(want %08X)", entry, entry_id);
    ok = 0;
  }
  if (hash != SAVESTATE_CODEGEN_HASH) {
    add_reason(reason, reason_size, "codegen_hash=%08X(want %08X)", hash, SAVESTATE_CODEGEN_HASH);
    ok = 0;
  }
  if (abi != SAVESTATE_ABI_TAG) {
    add_reason(reason, reason_size, "abi_tag=%d(want %d)", (int)abi, (int)SAVESTATE_ABI_TAG);
    ok = 0;
  }
  if (codegen != SAVESTATE_CODEGEN_VERSION) {
    add_reason(reason, reason_size, "codegen_ver=%u(want %u)", codegen, (unsigned)SAVESTATE_CODEGEN_VERSION);
    ok = 0;
  }
  return ok;
}

int savestate_stream_disc_identity(const uint8_t* data, size_t size, char* out, size_t out_size) {
  if (out && out_size) out[0] = 0;
  if (!data || size < SAVESTATE_HEADER_SIZE) return 0;
  const uint32_t count = rd32(data + 28);
  size_t pos = SAVESTATE_HEADER_SIZE;
  // The chunk count has not been range-checked at this point, so the walk sets its own limit.
  for (uint32_t i = 0; i < count && i < SAVESTATE_MAX_CHUNKS; i++) {
    if (size - pos < SAVESTATE_CHUNK_HEADER_SIZE) return 0;
    const uint8_t* h = data + pos;
    const uint64_t stored = rd32(h + 8) | (uint64_t)rd32(h + 12) << 32;
    pos += SAVESTATE_CHUNK_HEADER_SIZE;
    if (stored > size - pos) return 0;
    // Only an uncompressed record of valid length counts; others are stepped over and the walk
    // goes on.
    if (rd32(h) == SS_CHUNK_DISC_ID && rd32(h + 4) == 0 && stored >= 1 && stored <= 63) {
      if (out && out_size) {
        // Leaves room for the terminator: 63 bytes fit a 64-byte buffer whole, while a 16-byte
        // buffer gets the first 15.
        const size_t n = stored < out_size ? (size_t)stored : out_size - 1;
        memcpy(out, data + pos, n);
        out[n] = 0;
      }
      return 1;
    }
    pos += (size_t)stored;
  }
  return 0;
}

int savestate_check_identity(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, const char* disc,
                             char* reason, size_t reason_size) {
  int ok = savestate_check_header(data, size, bios_id, entry_id, reason, reason_size);
  char recorded[64];
  // The disc is compared even after a failed header check, so its reason can join the list. That
  // is why the size limits are tested again here. The 64-byte buffer holds the longest identity
  // with its terminator.
  if (disc && disc[0] && size >= SAVESTATE_HEADER_SIZE && size <= SAVESTATE_MAX_STREAM &&
      savestate_stream_disc_identity(data, size, recorded, sizeof recorded) && strcmp(recorded, disc) != 0) {
    add_reason(reason, reason_size, "disc=%s(want %s)", recorded, disc);
    ok = 0;
  }
  return ok;
}

int savestate_last_load_touched_machine() { return s_touched; }

const char* savestate_last_load_reason() { return s_reason; }

// Works in three stages: identity, parse, apply. A failure in the first two leaves the machine as
// it was; a failure while applying does not undo the chunks already loaded.
int savestate_load_blob(const uint8_t* data, size_t size, uint32_t bios_id, uint32_t entry_id, CpuContext* cpu) {
  s_touched = 0;
  s_reason[0] = 0;
  const uint64_t start = platform_clock_ns();
  char reason[256];
  if (!savestate_check_identity(data, size, bios_id, entry_id, savestate_disc_identity(), reason, sizeof reason)) {
    fprintf(stderr, "boot_state: reject — %s\n", reason[0] ? reason : "unknown");
    return fail("%s", reason[0] ? reason : "unknown");
  }
  if (!cpu) return fail("no CPU");
  const uint32_t count = rd32(data + 28);
  // The table has 256 entries and parse_chunks fills one per chunk without a bounds test, so this
  // check must come first.
  if (count < 1 || count > SAVESTATE_MAX_CHUNKS) return fail("chunk_count=%u(want 1..%u)", count, SAVESTATE_MAX_CHUNKS);
  ChunkTable* table = new (std::nothrow) ChunkTable();
  if (!table) return fail("out of memory");
  table->count = 0;
  double inflate_ms = 0;
  if (!parse_chunks(data, size, count, table, &inflate_ms)) {
    delete table;
    return 0;
  }
  double ms[4] = {0, 0, 0, 0};  // RAM, VRAM, SPU RAM, other
  s_touched = 1;
  int ok = 1;
  // File order matters to the result, and the first refusal ends the loop.
  for (uint32_t i = 0; i < table->count && ok; i++) {
    const ParsedChunk& c = table->chunks[i];
    const uint64_t t0 = platform_clock_ns();
    ok = apply_chunk(c, cpu);
    if (!ok) fail("chunk id=%u refused by its owner", c.id);
    const int sum = c.id == SS_CHUNK_RAM ? 0 : c.id == SS_CHUNK_VRAM ? 1 : c.id == SS_CHUNK_SPU_RAM ? 2 : 3;
    ms[sum] += (double)(platform_clock_ns() - t0) / 1e6;
  }
  // The chunk data must stay alive until the last owner has read it, so the table goes only after
  // the loop.
  delete table;
  if (!ok) return 0;
  // Runs once after the last chunk, when the restored memory is complete.
  bus_invalidate_after_restore();
  fprintf(stderr,
          "savestate: load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
          "apply_other=%.1f total=%.1f ms (file=%zu)\n",
          inflate_ms, ms[0], ms[1], ms[2], ms[3], (double)(platform_clock_ns() - start) / 1e6, size);
  return 1;
}

// Reads the whole file into memory, then leaves the checks of its content to savestate_load_blob.
// The buffer can be freed right after that call, whatever the outcome.
int boot_state(const char* path, uint32_t bios_id, uint32_t entry_id, CpuContext* cpu) {
  FILE* f = path ? fopen(path, "rb") : nullptr;
  s_reason[0] = 0;
  if (!f) {
    fprintf(stderr, "boot_state: reject — missing %s\n", path ? path : "(null)");
    return fail("missing");
  }
  // A failed seek or ftell leaves -1, which the size test below rejects along with files shorter
  // than a header.
  long len = -1;
  if (fseek(f, 0, SEEK_END) == 0) len = ftell(f);
  if (len < (long)SAVESTATE_HEADER_SIZE || len > (long)SAVESTATE_MAX_STREAM) {
    fprintf(stderr, "boot_state: reject — bad size %ld for %s\n", len, path);
    fclose(f);
    return fail("bad size %ld", len);
  }
  uint8_t* buf = (uint8_t*)malloc((size_t)len);
  // The order matters: a failed allocation stops the chain before fread could write through a null
  // pointer, and the rewind is needed because the size was found by seeking to the end.
  if (!buf || fseek(f, 0, SEEK_SET) != 0 || fread(buf, 1, (size_t)len, f) != (size_t)len) {
    free(buf);
    fclose(f);
    return fail("read failed");
  }
  fclose(f);
  int ok = savestate_load_blob(buf, (size_t)len, bios_id, entry_id, cpu);
  free(buf);
  return ok;
}
