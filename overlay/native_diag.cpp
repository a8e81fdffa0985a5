// Diagnostics of native overlay calls. Both logs are fixed rings written on
// the main thread by the native dispatch and read by debug commands.
#include "overlay/native_diag.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "overlay/capture_store.h"
#include "overlay/native_modules.h"
#include "platform/file_io.h"
#include "runtime/bus/sched.h"
#include "runtime/config/hash.h"
#include "runtime/core/cpu_context.h"

namespace {

// Keeps two in-memory logs of native calls, one of recent calls and one of register contents
// before and after a call, and renders both as JSON. Each is a ring allocated on first use and
// indexed by a running total modulo its capacity, so new records replace the oldest. For the
// register log, the caller takes overlay_fp_snapshot before the call and passes it to
// overlay_fp_log_record afterwards. overlay_native_diag_reset drops both rings and their totals
// together.
struct FpRecord {
  uint64_t seq, cycle;
  uint32_t addr, in, out, native;
  uint32_t in_regs[FP_LOG_REGS], out_regs[FP_LOG_REGS];
};

FpRecord* s_fp;
uint64_t s_fp_total;
// -1 means the environment variable has not been read yet.
int s_fp_enabled = -1;

uint32_t regs_crc(const uint32_t* regs) {
  // Registers 1-31, HI and LO; register 0 is left out.
  return crc32(regs + 1, (FP_LOG_REGS - 1) * sizeof(uint32_t));
}

}  // namespace

NativeRingCall* overlay_native_ring;  // allocated on first use: most runs never call native code
uint64_t overlay_native_ring_total;

// The zero fill matters: a seq of 0 marks a slot as never written. Call this only while the
// pointer is null, as it is replaced without being freed.
int overlay_native_ring_alloc() {
  overlay_native_ring = (NativeRingCall*)calloc(NATIVE_RING_CAP, sizeof(NativeRingCall));
  return overlay_native_ring != nullptr;
}

void overlay_native_ring_json(char* out, size_t size) {
  if (!out || size == 0) return;
  size_t n = (size_t)snprintf(out, size,
                              "{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\","
                              "\"recent\":[",
                              overlay_native_exec(), (unsigned long long)overlay_native_ring_total,
                              (unsigned long long)overlay_would_run(), overlay_sample_native_call());
  // snprintf returns the length it wanted, so a cut-off header is clamped here to keep size - n
  // from wrapping.
  if (n >= size) n = size - 1;
  uint64_t listed = overlay_native_ring_total < (uint64_t)NATIVE_RING_CAP ? overlay_native_ring_total : (uint64_t)NATIVE_RING_CAP;
  // A record takes at most about 100 characters, so 140 free bytes hold it and the closing
  // brackets. A small buffer lists fewer calls.
  for (uint64_t i = 0; i < listed && overlay_native_ring && size - n >= 140; i++) {
    // Newest first: with a total of 16385, i = 0 reads slot 0, which the last call wrote over the
    // oldest record.
    const NativeRingCall& r = overlay_native_ring[(overlay_native_ring_total - 1 - i) % NATIVE_RING_CAP];
    if (!r.seq) break;
    n += (size_t)snprintf(out + n, size - n, "%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,"
                          "\"returned\":%d}",
                          i ? "," : "", r.addr, r.crc, r.frame, (unsigned long long)r.seq, r.returned);
  }
  if (n < size) snprintf(out + n, size - n, "]}");
}

int overlay_fp_log_enabled() {
  if (s_fp_enabled < 0) {
    const char* v = getenv("PSX_OVERLAY_FP_LOG");
    // Only the first character counts: unset, empty or a leading 0 means off. The answer is kept
    // until a reset.
    s_fp_enabled = v && v[0] && v[0] != '0';
  }
  return s_fp_enabled;
}

void overlay_fp_snapshot(uint32_t* dst, const CpuContext* cpu) {
  memcpy(dst, cpu->gpr, 32 * sizeof(uint32_t));
  dst[32] = cpu->hi;
  dst[33] = cpu->lo;
}

uint32_t overlay_fp_log_record(uint32_t pc, const uint32_t* snapshot, const CpuContext* cpu, int native) {
  uint32_t after[FP_LOG_REGS];
  overlay_fp_snapshot(after, cpu);
  uint32_t out_crc = regs_crc(after);
  if (!s_fp) {
    s_fp = (FpRecord*)calloc(FP_LOG_CAP, sizeof(FpRecord));
    // Without memory the record is dropped and the total stays put, but the caller still gets the
    // output CRC; the next call tries the allocation again.
    if (!s_fp) return out_crc;
  }
  FpRecord& r = s_fp[s_fp_total % FP_LOG_CAP];
  r.seq = s_fp_total++;
  r.cycle = sched_now();
  r.addr = pc & 0x1FFFFFFFu;
  r.in = regs_crc(snapshot);
  r.out = out_crc;
  r.native = (uint32_t)native;
  memcpy(r.in_regs, snapshot, sizeof r.in_regs);
  memcpy(r.out_regs, after, sizeof r.out_regs);
  return out_crc;
}

int overlay_fp_dump(const char* path, char* err, size_t errlen) {
  if (!path || !path[0]) {
    if (err && errlen) snprintf(err, errlen, "no file named");
    return -1;
  }
  std::string text = "[";
  uint64_t count = s_fp_total < (uint64_t)FP_LOG_CAP ? s_fp_total : (uint64_t)FP_LOG_CAP;
  char item[64];
  for (uint64_t i = 0; i < count && s_fp; i++) {
    // Starts at the oldest surviving record: with a total of 65537, i = 0 reads slot 1, since slot
    // 0 already holds the newest.
    const FpRecord& r = s_fp[(s_fp_total - count + i) % FP_LOG_CAP];
    char head[200];
    snprintf(head, sizeof head, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
             "\"native\":%d,\"in_regs\":[",
             i ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in, r.out, (int)r.native);
    text += head;
    for (uint32_t k = 0; k < FP_LOG_REGS; k++) {
      snprintf(item, sizeof item, "%s\"0x%08X\"", k ? "," : "", r.in_regs[k]);
      text += item;
    }
    text += "],\"out_regs\":[";
    for (uint32_t k = 0; k < FP_LOG_REGS; k++) {
      snprintf(item, sizeof item, "%s\"0x%08X\"", k ? "," : "", r.out_regs[k]);
      text += item;
    }
    text += "]}";
  }
  text += "]\n";
  // Temp file and rename: a failed write leaves an older dump whole.
  if (!platform_replace_file(path, text.data(), text.size(), err, errlen)) return -1;
  return (int)count;
}

void overlay_native_diag_reset() {
  free(overlay_native_ring);
  overlay_native_ring = nullptr;
  overlay_native_ring_total = 0;
  free(s_fp);
  s_fp = nullptr;
  s_fp_total = 0;
  // Makes the next query read the environment variable again.
  s_fp_enabled = -1;
}
