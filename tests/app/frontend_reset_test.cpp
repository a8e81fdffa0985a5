// Before each BIOS load the frontend forgets the previous run: the frame
// counter, the frame hook's pending flag and the trace sequences start over.
#include <gtest/gtest.h>

#include "app/frame_loop.h"
#include "app/host_hooks.h"
#include "gpu/gpu.h"
#include "runtime/core/boot_hooks.h"
#include "runtime/core/cpu_context.h"

namespace {

TEST(FrontendReset, ANewRunStartsFromZero) {
  host_frame_count = 1234;
  gpu_mark_frame_hook_pending();
  ASSERT_EQ(1, gpu_frame_hook_pending());
  CpuContext cpu{};
  cpu_fn_entry_hook(&cpu, 0x80010000u);
  cpu_fn_entry_hook(&cpu, 0x80010040u);
  ASSERT_GE(fn_entry_ring_seq(), 2u);

  app_reset_frontend_state();
  boot_trace_counters_reset();
  EXPECT_EQ(0u, frame_count());
  EXPECT_EQ(0, gpu_frame_hook_pending());
  EXPECT_EQ(0u, fn_entry_ring_seq());
  EXPECT_EQ(0u, stack_region_ring_seq());
  EXPECT_EQ(0u, fntrace_seq());

  // Counting resumes from the clean slate.
  cpu_fn_entry_hook(&cpu, 0x80010080u);
  EXPECT_EQ(1u, fn_entry_ring_seq());
}

}  // namespace
