// Guest kernel bookkeeping: thread context saves and restores, the event
// control blocks in guest RAM and the I_MASK write history. The thread,
// status-register, restore, probe and event-walk traces have no recorder in
// this system; their commands answer with empty, well-formed replies.
#include <cstdint>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/hle.h"

namespace {
// The two ring sizes serve as the modulus when entries are looked up, so they must equal the sizes
// of the rings that the recorders fill. The block limit caps how much of the guest's event table
// is reported, whatever size the guest has stored.
enum : uint32_t {
  TCB_RING = 256,
  IMASK_RING = 4096,
  EVCB_BLOCK_BYTES = 28,
  EVCB_MAX_BLOCKS = 32,
  // Guest kernel words: event table address and size, and three words the
  // running game keeps beside them.
  EVCB_TABLE_PTR = 0x120,
  EVCB_TABLE_SIZE = 0x124,
  KERNEL_COUNTER_7514 = 0x7514,
  KERNEL_FLAG_755A = 0x755A,
  KERNEL_FLAG_75C0 = 0x75C0,
};

// Little-endian word of guest RAM at a physical offset; 0 outside RAM. Read
// straight from RAM so a debug read never touches a device.
uint32_t ram_word(uint32_t phys) {
  uint32_t size = bus_ram_size();
  // Subtracting avoids the wrap that phys + 4 would suffer near the top of the 32-bit range. An
  // offset four bytes before the end is read; three bytes before it gives 0.
  if (phys > size || size - phys < 4) return 0;
  const uint8_t* p = bus_ram_base() + phys;
  // Building the word from bytes works at unaligned offsets and on hosts of either byte order.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint8_t ram_byte(uint32_t phys) { return phys < bus_ram_size() ? bus_ram_base()[phys] : 0; }
}  // namespace

void cmd_restore_trace(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void cmd_restore_trace_window(int id, const char* req) {
  int32_t byte_seq = dbg_arg_int(req, "byte_seq", -1);
  // The number is required and echoed even though the list is empty, so a malformed request still
  // gets an error.
  if (byte_seq < 0) {
    dbg_reply_error(id, "missing byte_seq");
    return;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],\"emitted\":0}", id,
             byte_seq);
}

// The clear commands of traces nothing records.
void cmd_kernel_trace_clear(int id, const char*) { dbg_replyf("{\"id\":%d,\"ok\":true}", id); }

void cmd_thread_trace(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,\"oldest_seq\":0}", id);
}

void cmd_sreg_trace_dump(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],\"emitted\":0}", id);
}

void cmd_sreg_trace_find(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}

void cmd_sreg_trace_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}", id);
}

void cmd_probe_trace(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void cmd_evcb_walk_dump(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[]}", id);
}

void cmd_evcb_walk_stats(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
             "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}",
             id);
}

void cmd_thread_ctx_ring(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 64);
  if (count < 0) count = 0;
  if (count > (int32_t)TCB_RING) count = (int32_t)TCB_RING;
  uint64_t total = 0;
  const TcbLogEntry* ring = hle_tcb_log(&total);
  // The total goes on counting after the ring is full, while at most the last 256 entries can
  // still be read.
  uint64_t available = total < TCB_RING ? total : (uint64_t)TCB_RING;
  uint64_t n = (uint64_t)count < available ? (uint64_t)count : available;
  DbgLine b;
  if (!dbg_line_open(&b, n * 240 + 256)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
               (unsigned long long)total, (unsigned long long)available);
  // Entries go out oldest first by running number, and the remainder finds the slot. With a total
  // of 300 and a count of 64, s runs from 236 to 299, which visits slots 236 to 255 and then 0 to
  // 43. With a total of 0 the loop does not run.
  for (uint64_t s = total - n; s < total; s++) {
    const TcbLogEntry& e = ring[s % TCB_RING];
    dbg_line_add(&b,
                 "%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\",\"sp\":\"0x%08X\","
                 "\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
                 s == total - n ? "" : ",", e.seq, e.frame, e.kind ? "restore" : "save", e.tcb, e.pc, e.sp, e.ra, e.sr,
                 e.epc);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

// A live read of the kernel's event control blocks. The table pointer comes
// from guest RAM, so every block read is bounded by the end of RAM.
void cmd_evcb_snapshot(int id, const char*) {
  // The processor state is needed for the a0, a1 and v0 values, which are registers 4, 5 and 2 as
  // they stand when the command runs.
  CpuContext* cpu = dbg_published_cpu();
  if (!cpu) {
    dbg_reply_error(id, "no cpu ptr");
    return;
  }
  uint32_t base = ram_word(EVCB_TABLE_PTR);
  uint32_t size = ram_word(EVCB_TABLE_SIZE);
  // Division drops an incomplete block at the end: 448 bytes make 16 blocks, and so do 470. A size
  // of 0 gives an empty list, and a larger table is cut at 32 blocks, which is also what the line
  // buffer is sized for.
  uint32_t blocks = size / EVCB_BLOCK_BYTES;
  uint32_t entry_count = blocks < EVCB_MAX_BLOCKS ? blocks : EVCB_MAX_BLOCKS;
  DbgLine b;
  if (!dbg_line_open(&b, 1024 + EVCB_MAX_BLOCKS * 160)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b,
               "{\"id\":%d,\"ok\":true,\"snapshot\":{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,"
               "\"tag\":\"entry\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\","
               "\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\","
               "\"frame\":%u,\"entries\":[",
               id, base, size, entry_count, cpu->gpr[4], cpu->gpr[5], cpu->gpr[2], ram_word(KERNEL_COUNTER_7514),
               (uint32_t)ram_byte(KERNEL_FLAG_755A), ram_word(KERNEL_FLAG_75C0), (uint32_t)host_frame_count);
  uint32_t ram_size = bus_ram_size();
  // Strips the segment bits from the guest pointer and wraps it into RAM; the size minus one is a
  // proper mask when the RAM size is a power of two. With 2 MB, 0x8000E028 becomes 0xE028.
  uint32_t phys = base & 0xFFFFFFu & (ram_size - 1) & 0x7FFFFFu;
  for (uint32_t i = 0; i < entry_count; i++) {
    uint32_t w[5] = {0, 0, 0, 0, 0};
    uint32_t at = phys + i * EVCB_BLOCK_BYTES;
    // A block that would cross the end of RAM is still listed, with zeros, so the number of
    // entries matches entry_count.
    if (at + EVCB_BLOCK_BYTES <= ram_size)
      for (int k = 0; k < 5; k++) w[k] = ram_word(at + 4 * k);
    dbg_line_add(&b,
                 "%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                 "\"fhandler\":\"0x%08X\"}",
                 i ? "," : "", i, w[0], w[1], w[2], w[3], w[4]);
  }
  dbg_line_add(&b, "]}}");
  dbg_line_send(&b);
}

void cmd_imask_trace(int id, const char* req) {
  int32_t count = dbg_arg_int(req, "count", 64);
  int only_b7c = dbg_arg_int(req, "only_b7c", 0) != 0;
  if (count < 1) count = 1;
  uint32_t pos = 0, total = 0;
  const ImaskTraceEntry* ring = bus_imask_trace(&pos, &total);
  // The window is the smallest of the request, the writes recorded so far and the ring size.
  uint32_t n = total < (uint32_t)count ? total : (uint32_t)count;
  if (n > IMASK_RING) n = IMASK_RING;
  DbgLine b;
  if (!dbg_line_open(&b, (size_t)n * 160 + 256)) {
    dbg_reply_error(id, "oom");
    return;
  }
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[",
               id, (int)bus_imask_sio_enables(), (int)bus_imask_sio_disables(), (int)total, (int)n);
  // Separators follow the number printed and not the loop index, because the filter may skip the
  // first entries and a comma would then open the list.
  int printed = 0;
  for (uint32_t i = 0; i < n; i++) {
    // The window ends just before pos, and adding the ring size keeps the unsigned subtraction
    // from wrapping. With pos at 10 and n at 64, the walk starts at slot 4042 and ends at slot 9.
    const ImaskTraceEntry& e = ring[(pos + IMASK_RING - n + i) % IMASK_RING];
    // The filter works inside the chosen window and does not search further back, so fewer entries
    // may appear than the "count" in the reply, which is the window size.
    if (only_b7c && !e.bit7_cleared) continue;
    dbg_line_add(&b,
                 "%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
                 "\"b7c\":%d,\"exc\":%d}",
                 printed++ ? "," : "", e.old_mask, e.new_mask, e.func, e.pc, (int)e.width, (int)e.bit7_set,
                 (int)e.bit7_cleared, (int)e.in_handler);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}
