// The facts and flags of the machine's edge (runtime/bus/machine_edge.h).
#include "runtime/bus/machine_edge.h"

// Holds the state shared between the machine and the features around it, and fills the hooks table
// with callable defaults, so a call made through a slot before start-up replaces it still lands on
// a function. The flags start at zero, which leaves the paths they guard off, except the backdrop
// stretch, which starts on. The table is initialised by position: its entries must keep the order
// of the MachineHooks members, and since many neighbours share a signature, the compiler accepts
// two swapped entries. The defaults also steer callers: 0 from the local-view query lets
// sched_loadaccel_open go on to set its gate.
uint64_t host_frame_count = 0;

// All zero means no session. While active is non-zero the idle skip answers 0, whatever its switch
// or kept session answer says.
NetplaySessionRecord netplay_session = {0, 0, 0, 0};
int netplay_is_active() { return netplay_session.active; }
int netplay_is_resimulating() { return netplay_session.resimulating; }

int render_pass_active = 0;
void (*render_pass_write_observer)(uint32_t, uint32_t) = nullptr;
int datashard_capture_armed = 0;
// Read with a relaxed load, so seeing it set orders no other memory: data that goes with a request
// needs its own synchronisation.
std::atomic<int> g_dbg_request_waiting{0};
int dbg_parity_on = 0;
int dbg_parity_writes_live = 0;
int plugin_pc_hooks_active = 0;
uint32_t plugin_entry_hook_count = 0;
uint32_t plugin_code_hook_count = 0;
int mod_boot_writes_live = 0;
int xlate_entry_hook_live = 0;
int site_patches_on = 0;
int gpu_ws_view_live = 0;
int ws_sprite_tag_live = 0;
int ws_backdrop_stretch_on = 1;
int ws_backdrop_stretch_pct = 0;
int32_t overlay_unit_call_depth = 0;
// Must return to 0 after each delivery: any other value, even a negative one, makes the idle skip
// return before it looks at the visit.
int32_t overlay_irq_delivery_depth = 0;

// Compares the whole address without masking segment bits or checking alignment: 0x80000048
// answers 0, 0x8000004C answers 1.
int savestate_resume_pc_ok(uint32_t pc) { return pc != 0 && pc != 0x80000048u; }

// Each slot's stand-in until start-up fills the table: no effect, 0 for a
// query (the master volume answers full, a site patch the unpatched result).
MachineHooks machine_hooks = {
    [](uint16_t, uint8_t, uint32_t) {},
    [](uint16_t, uint8_t) {},
    [](int, uint32_t, uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t, int) {},
    [](uint32_t, uint32_t, int) {},
    [](uint32_t, uint32_t, int) {},
    [](uint32_t) {},
    [](int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t (*)(CpuContext*, uint32_t), CpuContext*) {},
    [](uint32_t, uint32_t, uint32_t) {},
    []() { return 0; },
    [](uint32_t, uint32_t) {},
    [](uint32_t) {},
    []() {},
    [](int, uint32_t, int) {},
    [](int, CpuContext*, uint32_t, uint32_t, uint32_t) {},
    [](uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    []() -> uint64_t { return 0; },
    [](uint32_t) -> uint32_t { return 0; },
    []() {},

    [](CpuContext*, uint32_t) { return 0; },
    [](CpuContext*, uint32_t) { return 0; },
    [](CpuContext*, uint32_t, uint32_t) {},
    [](PluginContext*) {},
    [](const PluginContext*) {},
    []() { return 0; },
    [](uint32_t) -> uint32_t { return 0; },
    [](uint32_t) -> uint32_t { return 0; },
    []() {},
    [](uint32_t) {},

    [](CpuContext*, uint32_t) {},
    [](int, int, int, int) {},

    []() { return 0; },
    []() { return 0; },
    []() { return 0; },
    []() { return 0; },
    []() { return 0; },
    []() { return 0; },
    [](int* num, int* den) {
      // 1/1 leaves a value scaled by num/den unchanged and keeps the divisor non-zero. Either
      // pointer may be null.
      if (num) *num = 1;
      if (den) *den = 1;
    },
    []() {},
    []() { return 0; },
    []() { return 0; },
    []() {},
    [](int) {},
    [](CpuContext*, int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t plain) { return plain; },
    [](Gp0Primitive*, int) { return 0; },
    [](uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t) {},
    []() { return 0; },
    []() { return 0; },
    [](uint32_t) {},
    [](CpuContext*, uint32_t) {},

    [](CpuContext*, uint32_t) { return 0; },
    [](CpuContext*, uint32_t) { return 0; },
    [](uint32_t) { return 0; },
    [](uint32_t, uint8_t* ok) -> uint32_t {
      // Clearing ok marks the 0 returned below as no result, as 0 can also be a real CRC.
      if (ok) *ok = 0;
      return 0;
    },
    [](uint64_t) {},
    []() {},
    []() { return 0; },
    [](uint32_t, uint32_t, const uint8_t*) {},
    [](uint32_t, uint32_t) {},
    []() {},
    []() {},
    [](uint32_t, uint32_t) {},

    [](uint32_t, int) {},
    [](uint32_t, int) {},
    []() {},
    []() {},
    [](const ShadowStoreContext*, uint32_t, uint32_t, int) { return 0; },
    [](uint32_t, int) { return 0; },

    [](CpuContext*, uint32_t) {},
    [](CpuContext*, uint32_t) {},
    [](CpuContext*, uint32_t) {},
    [](CpuContext*, uint32_t) {},
    []() { return 0; },
    []() { return 0; },
    [](CpuContext*) {},
    [](int) {},

    [](CpuContext*, uint32_t*) { return 0; },
    []() { return 100; },
    [](const char*, const void*) {},
};
