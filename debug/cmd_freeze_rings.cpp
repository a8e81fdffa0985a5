// The short rings kept beside function dispatch and the title's watched word:
// stores to that word, stack-region switches and the latest function entries.
// Each reply lists the newest records of its ring, oldest first.
#include <cstdint>

#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "runtime/bus/bus.h"
#include "runtime/core/boot_hooks.h"

namespace {
// Answers queries about three rings that other code fills, each as one JSON line. A running total
// doubles as sequence number and write position: record s sits in slot s % size, so the three
// sizes here must match the arrays they index. Each handler works out how many records still
// exist, opens a line buffer, walks from total - n up to total and sends the line. If the buffer
// cannot be opened, the reply is "oom".
constexpr uint32_t WATCHED_RING = 32, STACK_RING = 512, ENTRY_RING = 128;

// The count argument (below 2 counts as 1) against the ring's total and size.
uint64_t newest_count(const char* req, uint64_t total, uint32_t size) {
  int32_t count = dbg_arg_int(req, "count", 64);
  // The test runs on the signed value because a negative count cast straight to uint64_t would
  // become huge. With total 10 and count 64 the result is 10; with total 0 it is 0 and the list
  // comes out empty.
  uint64_t n = count < 2 ? 1u : (uint64_t)count;
  if (n > total) n = total;
  if (n > size) n = size;
  return n;
}
}  // namespace

void cmd_d44_ring(int id, const char*) {
  const uint64_t total = g_bus.watched_store_seq;
  const uint64_t n = total < WATCHED_RING ? total : WATCHED_RING;
  DbgLine b;
  if (!dbg_line_open(&b, 8192)) return dbg_reply_error(id, "oom");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  // With total 40, n is 32 and s runs from 8 to 39, reading slots 8 to 31 and then 0 to 7. `first`
  // suppresses the comma before the opening record.
  for (uint64_t s = total - n, first = 1; s < total && b.len < 7936; s++, first = 0) {
    const BusWatchedStore& r = g_bus.watched_stores[s % WATCHED_RING];
    dbg_line_add(&b,
                 "%s{\"seq\":%llu,\"frame\":%u,\"old\":\"0x%08X\",\"new\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                 "\"dma_depth\":%d,\"dma_ch\":%d,\"dma_madr\":\"0x%08X\",\"dma_bcr\":\"0x%08X\"}",
                 first ? "" : ",", (unsigned long long)r.seq, r.frame, r.old_word, r.new_word, r.pc, r.dma_depth,
                 (int)r.dma_ch, r.dma_madr, r.dma_bcr);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_sp_ring(int id, const char* req) {
  const uint64_t total = stack_region_ring_seq();
  const uint64_t n = newest_count(req, total, STACK_RING);
  const StackRegionRecord* ring = stack_region_ring();
  DbgLine b;
  // A count of 5000 is cut to 512 by newest_count, so the limit tops out at 102464 bytes.
  const size_t limit = (size_t)n * 200 + 64;  // sized from the ring, never from the request
  if (!dbg_line_open(&b, limit + 16)) return dbg_reply_error(id, "oom");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t s = total - n, first = 1; s < total && b.len < limit - 4; s++, first = 0) {
    const StackRegionRecord& r = ring[s % STACK_RING];
    // The key "target" prints r.pc and "tcb" prints r.word.
    dbg_line_add(&b,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"prev_sp\":\"0x%08X\",\"new_sp\":\"0x%08X\","
                 "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"tcb\":\"0x%08X\"}",
                 first ? "" : ",", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.frame, r.old_sp, r.new_sp,
                 r.pc, r.ra, r.word);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}

void cmd_disp_ring(int id, const char* req) {
  const uint64_t total = fn_entry_ring_seq();
  const uint64_t n = newest_count(req, total, ENTRY_RING);
  const FnEntryRecord* ring = fn_entry_ring();
  DbgLine b;
  const size_t limit = (size_t)n * 130 + 56 + 64;
  if (!dbg_line_open(&b, limit + 16)) return dbg_reply_error(id, "oom");
  dbg_line_add(&b, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, (unsigned long long)total);
  for (uint64_t s = total - n, first = 1; s < total && b.len < limit - 4; s++, first = 0) {
    const FnEntryRecord& r = ring[s % ENTRY_RING];
    // "seq" is the loop counter here, while the other two handlers print the number stored in the
    // record.
    dbg_line_add(&b, "%s{\"seq\":%llu,\"cycle\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\"}",
                 first ? "" : ",", (unsigned long long)s, (unsigned long long)r.cycle, r.pc, r.ra, r.sp);
  }
  dbg_line_add(&b, "]}");
  dbg_line_send(&b);
}
