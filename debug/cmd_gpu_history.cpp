// GP0 opcode counts, the GP0 packet ring, GPU transfer histories, the quad
// capture and the GTE registers and rings, as their owners record them.
#include <cstdint>
#include <cstdlib>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "gte/gte_projection.h"
#include "gpu/gpu.h"
#include "gpu/gpu_debug_records.h"
#include "gpu/gpu_vram_history.h"
#include "gte/gte.h"
#include "runtime/core/cpu_context.h"

namespace {
// Turns GPU and GTE debug records into JSON replies. Handlers that list entries themselves open a
// line buffer, append until a soft limit that leaves room for the closing brackets, then send it.
// The four GTE ring handlers instead hand a writer function and a reply lambda to reply_gte_json,
// which owns the text buffer from malloc to free. Counts taken from a request are clamped before
// they size an allocation. Quad capture spans two commands: one arms it, a later one reads the
// result.
int32_t clamp_i32(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Runs one of the GTE ring writers into a text of cap bytes and replies with
// head + "[" + text + "]" + tail; "oom" when the text cannot be had.
template <typename Reply>
void reply_gte_json(int id, size_t cap, int (*writer)(char*, size_t), Reply reply) {
  char* text = (char*)malloc(cap);
  if (!text) {
    dbg_reply_error(id, "oom");
    return;
  }
  // Makes the text a valid empty string, so a writer that stores nothing still yields "[]" in the
  // reply.
  text[0] = 0;
  int emitted = writer(text, cap);
  // A negative writer result is reported as zero entries; the text is still sent as it stands.
  if (emitted < 0) emitted = 0;
  // The lambda formats straight out of this buffer, so it has to finish before the free below.
  reply(text, emitted);
  free(text);
}
}  // namespace

void cmd_gpu_opcodes(int id, const char*) {
  DbgLine b;
  if (!dbg_line_open(&b, 4096)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"opcodes\":{", id);
  int first = 1;
  for (uint32_t op = 0; op < 256; op++) {
    uint32_t n = gpu_gp0_opcode_count(op);
    // Opcodes that were not counted are left out, so a missing key means zero. This is also why
    // the comma depends on `first` and not on op.
    if (!n) continue;
    // The longest entry, such as ,"0xFF":4294967295, takes 18 bytes, so an entry begun at the
    // limit still leaves space for the two braces and the terminator.
    if (b.len > 4096 - 32) break;  // room for the closing braces
    dbg_line_add(&b, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
    first = 0;
  }
  dbg_line_add(&b, "}}");
  dbg_line_send(&b);
}

void cmd_gpu_ring_stats(int id, const char*) {
  uint32_t oldest = 0, newest = 0;
  gpu_gp0_ring_frames(&oldest, &newest);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"max_words\":%u,\"oldest_frame\":%u,"
             "\"newest_frame\":%u}",
             id, (unsigned long long)gpu_gp0_ring_total(), gpu_gp0_ring_capacity(), gpu_gp0_ring_max_words(), oldest,
             newest);
}

void cmd_gpu_frame_dump(int id, const char* req) {
  int32_t frame = dbg_arg_int(req, "frame", -1);
  if (frame < 0) {
    dbg_reply_error(id, "missing frame");
    return;
  }
  // Clamped while still signed, so a zero or negative count becomes 1 and the multiplication below
  // cannot receive a negative number.
  const int count = clamp_i32(dbg_arg_int(req, "count", 8192), 1, 65536);
  GpuGp0RingEntry* entries = (GpuGp0RingEntry*)malloc((size_t)count * sizeof(GpuGp0RingEntry));
  if (!entries) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  const int n = gpu_gp0_frame_dump((uint32_t)frame, entries, count);
  DbgLine b;
  // Sized from n, the number of entries found, and not from the requested count. Both failure
  // paths after the first malloc must release entries.
  if (!dbg_line_open(&b, (size_t)n * 400 + 256)) {
    free(entries);
    dbg_reply_error(id, "alloc failed");
    return;
  }
  // The entry loop stops at this mark, which lies 256 bytes before the end of the buffer. With n =
  // 10 the mark is 4000 and the buffer is 4256 bytes.
  const size_t soft = (size_t)n * 400;
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"frame\":%u,\"count\":%d,\"max_words\":%u,\"entries\":[", id,
               (unsigned)frame, n, gpu_gp0_ring_max_words());
  for (int i = 0; i < n && b.len < soft; i++) {
    const GpuGp0RingEntry& e = entries[i];
    dbg_line_add(&b, "%s{\"seq\":%u,\"op\":\"0x%02X\",\"n\":%u,\"src\":\"0x%08X\",\"ot\":%u,\"pc\":\"0x%08X\","
                 "\"func\":\"0x%08X\",\"ra\":\"0x%08X\",\"w\":[",
                 i ? "," : "", e.seq, e.op, e.n, e.src, e.ot, e.pc, e.func, e.ra);
    // At most 12 words are printed, while "n" above keeps the recorded number. An entry with n =
    // 20 therefore shows 12 words, and readers must not take the length of "w" for n.
    for (int k = 0; k < (e.n < 12 ? e.n : 12) && b.len < soft + 224; k++)
      dbg_line_add(&b, "%s\"0x%08X\"", k ? "," : "", e.w[k]);
    dbg_line_add(&b, "]");
    // The "csp" and "bld" keys exist just for this opcode, so a client has to treat them as
    // optional.
    if (e.op == 0x80) {
      dbg_line_add(&b, ",\"csp\":\"0x%08X\",\"bld\":[", e.csp);
      // The list ends at the first zero or after six values; anything stored behind a zero is not
      // shown.
      for (int k = 0; k < 6 && e.bld[k] && b.len < soft + 224; k++)
        dbg_line_add(&b, "%s\"0x%08X\"", k ? "," : "", e.bld[k]);
      dbg_line_add(&b, "]");
    }
    dbg_line_add(&b, "}");
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
  free(entries);
}

void cmd_a0_history(int id, const char*) {
  DbgLine b;
  if (!dbg_line_open(&b, 65536)) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
    return;
  }
  int count = gpu_a0_history_count();
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, count);
  // Stops with about 500 bytes left for one more entry and the closing brackets. "count" was
  // already written, so it can exceed the number of uploads listed.
  for (int i = 0; i < count && b.len <= 65035; i++) {
    int x = 0, y = 0, w = 0, h = 0, words = 0;
    // Declared inside the loop so that each entry starts from zeros and cannot show values left
    // over from the previous index.
    uint32_t fw0 = 0, fw1 = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0, st[10] = {};
    // One history entry is gathered by three calls, which must use the same index i to describe
    // the same upload.
    gpu_a0_history_rect(i, &x, &y, &w, &h, &fw0, &fw1, &words);
    gpu_a0_history_regs(i, &func, &sp, &ra, &s1, st);
    gpu_a0_history_args(i, &s2, &a0, &a1, &frame);
    dbg_line_add(&b,
                 "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                 "\"words\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\","
                 "\"s2\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
                 i ? "," : "", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame);
    for (int k = 0; k < 10; k++) dbg_line_add(&b, "%s\"0x%08X\"", k ? "," : "", st[k]);
    dbg_line_add(&b, "]}");
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_c0_history(int id, const char*) {
  DbgLine b;
  if (!dbg_line_open(&b, 65536)) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"OOM\"}", id);
    return;
  }
  int count = gpu_c0_history_count();
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"count\":%d,\"total\":%llu,\"reads\":[", id, count,
               (unsigned long long)gpu_c0_history_total());
  // Leaves 300 bytes for the last entry and the closing brackets. "total" comes from a separate
  // counter and need not equal "count".
  for (int i = 0; i < count && b.len < 65236; i++) {
    int x = 0, y = 0, w = 0, h = 0, reads = 0;
    uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0;
    gpu_c0_history_entry(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
    dbg_line_add(&b,
                 "%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\",\"sp\":"
                 "\"0x%08X\",\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                 i ? "," : "", i, gpu_c0_history_frame(i), x, y, w, h, func, sp, s1, fw0, fw1, reads);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_capture_quads(int id, const char*) {
  // Only arms the capture and replies at once; the quads are fetched afterwards with
  // cmd_get_quads.
  gpu_capture_quads_arm();
  dbg_replyf("{\"id\":%d,\"ok\":true}", id);
}

void cmd_get_quads(int id, const char*) {
  // Set to point at storage owned by the GPU side, so it is read here and not freed.
  const GpuCapturedQuad* q = nullptr;
  const int n = gpu_captured_quads(&q);
  DbgLine b;
  if (!dbg_line_open(&b, 8192)) {
    dbg_reply_error(id, "alloc failed");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n);
  for (int i = 0; i < n && b.len < 7936; i++)
    dbg_line_add(&b, "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                 i ? "," : "", q[i].x[0], q[i].y[0], q[i].x[1], q[i].y[1], q[i].x[2], q[i].y[2], q[i].x[3], q[i].y[3],
                 q[i].colour[0], q[i].colour[1], q[i].colour[2], q[i].colour[3]);
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

// Control registers first, then data registers.
void cmd_gte_state(int id, const char*) {
  CpuContext* cpu = dbg_published_cpu();
  if (!cpu) {
    dbg_reply_error(id, "no cpu");
    return;
  }
  DbgLine b;
  // The 64 registers take at most 13 bytes each with quotes and comma, 832 in total, so no length
  // check is needed in the loops.
  if (!dbg_line_open(&b, 2048)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"gte_exec\":0,\"gte_ctrl\":[", id);
  for (int i = 0; i < 32; i++) dbg_line_add(&b, "%s\"0x%08X\"", i ? "," : "", cpu->cop2_ctrl[i]);
  dbg_line_add(&b, "],\"gte_data\":[");
  for (int i = 0; i < 32; i++) dbg_line_add(&b, "%s\"0x%08X\"", i ? "," : "", cpu->cop2_data[i]);
  dbg_line_add(&b, "],\"fov_scale\":%.3f}", gte_fov_scale());
  dbg_line_send(&b);
}

void cmd_gte_ring_dump(int id, const char* req) {
  int32_t count = clamp_i32(dbg_arg_int(req, "count", 64), 1, 4096);
  unsigned long long total = (unsigned long long)gte_ring_total();
  // The writer gets no count argument: the request limits the dump only through the buffer size.
  // The default of 64 gives 46336 bytes, the maximum of 4096 gives 2949376.
  reply_gte_json(id, (size_t)count * 720 + 256, gte_ring_dump_json, [&](const char* text, int emitted) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id, total, emitted, text);
  });
}

void cmd_gte_intpl_dump(int id, const char* req) {
  int32_t count = clamp_i32(dbg_arg_int(req, "count", 64), 1, 512);
  int32_t offset = dbg_arg_int(req, "offset", 0);
  if (offset < 0) offset = 0;
  unsigned long long total = (unsigned long long)gte_intpl_total();
  reply_gte_json(id, (size_t)count * 420 + 256, gte_intpl_dump_json, [&](const char* text, int emitted) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}", id, total,
               emitted, offset, text);
  });
}

void cmd_gte_frame_stats(int id, const char* req) {
  int32_t frames = clamp_i32(dbg_arg_int(req, "frames", 120), 1, 512);
  // The same scheme at 96 bytes a frame: the default of 120 frames gives a buffer of 11776 bytes.
  reply_gte_json(id, (size_t)frames * 96 + 256, gte_frame_stats_json, [&](const char* text, int emitted) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, text);
  });
}

void cmd_gte_latch_dump(int id, const char* req) {
  int32_t count = clamp_i32(dbg_arg_int(req, "count", 64), 1, 256);
  unsigned long long total = (unsigned long long)gte_latch_total();
  reply_gte_json(id, (size_t)count * 720 + 256, gte_latch_dump_json, [&](const char* text, int emitted) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id, total, emitted,
               text);
  });
}
