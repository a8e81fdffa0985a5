// The machine's edge: the facts the machine owns that the shell and the
// features set, and the hooks table through which the machine reaches the
// features. The machine (bus, core, GTE, GPU front end, CD-ROM, SPU, SIO)
// names no feature's symbols; start-up fills the table (app/startup.cpp).
#pragma once
#include <atomic>
#include <cstdint>

// ---- Guest frames the frame hook has run (every subsystem stamps its
// records with it). The frame loop advances it.
extern uint64_t host_frame_count;

// ---- The netplay session as the machine sees it. The shell's session layer
// keeps it current; the devices only read it.
struct NetplaySessionRecord {
  int active;         // a netplay session runs
  int resimulating;   // a rollback re-runs frames (sound output is held)
  int rb_cd_trace;    // the rollback CD command trace is on
  uint32_t sim_tick;  // the netplay simulation tick
};
extern NetplaySessionRecord netplay_session;
int netplay_is_active();
int netplay_is_resimulating();

// ---- Flags the hot paths test before they call a hook. The features that
// own the behaviour set them; an empty hook costs one test of its flag.
// A render pass replays guest code: stores go to its shadow.
extern int render_pass_active;
// Told of each guest store while a render pass records (null: none).
extern void (*render_pass_write_observer)(uint32_t addr, uint32_t value);
// A data-shard capture watches loads and stores.
extern int datashard_capture_armed;
// A tool's request waits for the emulation thread: the interrupt check then
// serves it at its next pass instead of its next service period.
extern std::atomic<int> g_dbg_request_waiting;
static inline __attribute__((always_inline)) int dbg_request_waiting() {
  return g_dbg_request_waiting.load(std::memory_order_relaxed);
}
// 1 while the parity recorder is on, and while it takes stores (on, not
// frozen).
extern int dbg_parity_on;
extern int dbg_parity_writes_live;
// Plugin hooks: each count is tested before its dispatcher runs.
extern int plugin_pc_hooks_active;
extern uint32_t plugin_entry_hook_count;
extern uint32_t plugin_code_hook_count;
// Non-zero while the mod plan has boot writes for function entries, and
// while text translation wants function entries.
extern int mod_boot_writes_live;
extern int xlate_entry_hook_live;
// Non-zero while any site table, draw-distance clamp or automatic analysis is
// configured: the interpreter, and translated code at the instructions of the
// title's tables, then ask the site-patch slot.
extern int site_patches_on;
// Non-zero while a wide-packet region or the first backdrop anchor is set:
// only then does the GP0 interpreter hand every command to the primitive
// filter's view stage.
extern int gpu_ws_view_live;
// Non-zero while the title names sprite-tag functions and widescreen is on:
// the dispatcher and translated code report entries to them.
extern int ws_sprite_tag_live;
// The software rasteriser stretches widened backdrops (on by default), by a
// percentage (0: the widening's own).
extern int ws_backdrop_stretch_on;
extern int ws_backdrop_stretch_pct;
// Native overlay units: the call depth, and the depth of the overlay
// interrupt check's delivery (the idle skip stands down while it is non-zero:
// a wait loop seen from inside that handler is not the guest idling).
extern int32_t overlay_unit_call_depth;
extern int32_t overlay_irq_delivery_depth;

// ---- A guest PC a thread switch or a save state may resume at: not 0 and
// not the exception vector's return word.
int savestate_resume_pc_ok(uint32_t pc);

// ---- The instructions handed to the site-patch slot (InterpSitePatch).
#include "runtime/bus/site_patch_kinds.h"

// ---- One GP0 command or primitive as the decoder hands it to the primitive
// filter, at one stage of its execution. Vertices are before the draw offset
// until the clip; the filter may move them, resize a rectangle, draw things of
// its own through the back end, or draw or drop the primitive itself (it then
// answers 1 and the decoder stops).
enum Gp0FilterStage : int {
  GP0_FILTER_VIEW = 0,     // every command (op) while gpu_ws_view_live
  GP0_FILTER_COMMAND,      // a drawing command (op) starts: 1 when drawn here
  GP0_FILTER_FILL,         // after a fill: x, y, h and the 15-bit colour
  GP0_FILTER_POLYGON,      // a polygon's decoded vertices (xs, ys, n)
  GP0_FILTER_LINE,         // a line's two vertices
  GP0_FILTER_RECT,         // a rectangle (x, y, w, h, u, v, CLUT, page); tex_w/tex_h: its texture size
  GP0_FILTER_CLIP,         // the drawing area's columns (area_left, area_right) for the clip test
  GP0_FILTER_SPRITE,       // a textured 16x16 rectangle at its draw (x, y after the offset)
  GP0_FILTER_AFTER_STRIP,  // after a textured rectangle of variable size was drawn
  GP0_FILTER_RESET,        // the GPU was reset (no record)
  GP0_FILTER_REGION,       // the wide-packet region changed (no record)
};
struct Gp0Primitive {
  uint32_t op, w0;     // the command and its first word
  uint32_t vertex_word;  // a rectangle's vertex word
  int n;               // vertices in xs, ys
  int xs[4], ys[4];
  int x, y, w, h, u, v, tex_w, tex_h;
  uint16_t clut_x, clut_y, page, colour;
  int32_t area_left, area_right;
  // The triangle about to be drawn (each of a quad's two in turn), after
  // placement and the draw offset: its vertices' precise 16.16 screen
  // positions (precise), their GTE screen Z for the OpenGL depth buffer
  // (screen_z; handed on only while depth_buffer) and the perspective weights
  // of a textured one (depth). The decoder hands them to the back end with
  // the draw; each flag 0 leaves that channel off for it.
  int precise, depth_buffer, screen_z, depth;
  int32_t px[3], py[3];
  float z[3], q[3];
};

// ---- The hooks table: every call from the machine to a feature. Each slot
// starts as a do-nothing stand-in (0 for queries); start-up fills the
// features' functions (app_install_machine_hooks, app/machine_wiring.cpp) and
// a test may put its own fake in any slot. The hot paths test the flag above
// that guards a slot before they call it, as they did before the table.
struct CpuContext;
struct PluginContext;
struct ShadowStoreContext;
struct MachineHooks {
  // Debug probes: the event and GPU timeline rings, device traces, memory
  // and MMIO watches, the parity and frame recorders, traces and profilers.
  void (*dbg_event_ring_push)(uint16_t kind, uint8_t sub, uint32_t detail);
  void (*dbg_event_ring_push_bare)(uint16_t kind, uint8_t sub);
  void (*gpu_timeline_record)(int kind, uint32_t a, uint32_t b);
  void (*dbg_devtrace_record)(uint32_t source, uint32_t detail);
  void (*dbg_mem_load_hook)(uint32_t addr, uint32_t value, int size);
  void (*dbg_mem_store_hook)(uint32_t addr, uint32_t value, int size);
  void (*dbg_mmio_read_hook)(uint32_t addr, uint32_t value, int size);
  void (*dbg_mmio_write_hook)(uint32_t addr);
  void (*dbg_parity_record)(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t fourth,
                            uint32_t (*read32)(CpuContext*, uint32_t), CpuContext* cpu);
  void (*dbg_parity_note_write)(uint32_t ram_offset, uint32_t size, uint32_t pc);
  int (*dbg_record_frame_active)();
  void (*dbg_record_frame_read)(uint32_t ram_offset, uint32_t value);
  void (*dbg_func_enter_hook)(uint32_t key);
  void (*dbg_module_aux_hook)();
  void (*dbg_exc_trace_hook)(int kind, uint32_t pc, int n);
  void (*dbg_thread_trace_hook)(int kind, CpuContext* cpu, uint32_t a, uint32_t b, uint32_t pc);
  void (*dbg_fn_entry_stats_record)(uint32_t func, uint32_t sp, uint32_t pc, uint32_t ra);
  void (*dbg_unknown_dispatch_record)(uint32_t pc, uint32_t key, uint32_t ra, uint32_t a0, uint32_t a1);
  uint64_t (*dbg_dispatch_tail_total)();
  uint32_t (*dbg_dispatch_tail_at)(uint32_t index);
  // The debug server's command service (requests waiting for the guest).
  void (*dbg_dispatch_command)();

  // Plugin and mod-plan events: PC, function-entry and code hooks, the
  // plugin context a guest-thread switch keeps, the plugins' memory view,
  // the VBlank tick and the plan's boot writes.
  int (*plugin_dispatch_pc_hooks)(CpuContext* cpu, uint32_t pc);
  int (*plugin_dispatch_entry_hooks)(CpuContext* cpu, uint32_t pc);
  void (*plugin_dispatch_code_hooks)(CpuContext* cpu, uint32_t pc, uint32_t word);
  void (*plugin_context_save)(PluginContext* out);
  void (*plugin_context_restore)(const PluginContext* in);
  int (*plugin_in_local_view)();
  uint32_t (*plugin_read32)(uint32_t addr);
  uint32_t (*plugin_read8)(uint32_t addr);
  void (*plugin_vblank_tick)();
  void (*mod_apply_boot_writes)(uint32_t pc);

  // Text translation: told of function entries (while xlate_entry_hook_live)
  // and of VRAM uploads that may hold glyphs.
  void (*xlate_on_function_entry)(CpuContext* cpu, uint32_t pc);
  void (*xlate_on_vram_upload)(int x, int y, int w, int h);

  // The widescreen engine as the GTE and the GP0 decoder ask it: its mode
  // (0 off, 2 native wide), native 4:3 presentation, the packet being drawn,
  // precise culling, the vertex count and the view the display publishes.
  int (*widescreen_mode)();
  int (*widescreen_present_native_43)();
  int (*widescreen_classify_packet)();
  int (*widescreen_packet_tag_hit)();
  int (*widescreen_clear_reveal)();
  int (*widescreen_nw_side_extra)();
  void (*widescreen_squash_ratio)(int* num, int* den);
  void (*widescreen_publish_view)();
  int (*widescreen_precise_nclip)();
  int (*widescreen_precise_nclip_active)();
  void (*widescreen_refresh_nclip_precision)();
  void (*widescreen_count_gte_vertices)(int n);
  // The site patches (while site_patches_on): one instruction of
  // InterpSitePatch kind op, interpreted or translated (cpu_site_patch).
  uint32_t (*interp_site_patch)(CpuContext* cpu, int op, uint32_t pc, uint32_t word, uint32_t a, uint32_t b,
                                uint32_t plain);
  // The GP0 primitive filter: one command or primitive at one Gp0FilterStage.
  int (*gp0_primitive_filter)(Gp0Primitive* p, int stage);
  // The auto-UI's capture of linked display lists: a list's transfer starts,
  // and each node and packet the DMA's list walker visits.
  void (*gpu_dma_capture_list)(uint32_t list_start);
  void (*gpu_dma_capture_check_node)(uint32_t node_addr, uint32_t header);
  void (*gpu_dma_capture_check_packet)(uint32_t addr, uint32_t words);
  // The GPU front end's overhang statistics: the sprite-tag test of the
  // current packet, the native-wide view width (0 without one) and the
  // overhang stamp. Function entries go to the sprite-tag hook (while
  // ws_sprite_tag_live); it acts at the title's sprite-tag functions.
  int (*widescreen_packet_is_hud)();
  int (*widescreen_nw_view_width)();
  void (*widescreen_note_overhang_frame)(uint32_t frame);
  void (*widescreen_sprite_tag_entry)(CpuContext* cpu, uint32_t pc);

  // Native overlay modules and captures: dispatch to a module, coverage, the
  // shadow-execution escape, the capture notes of DMA and self-modified code.
  int (*overlay_dispatch_native)(CpuContext* cpu, uint32_t pc);
  int (*overlay_dispatch_from_interpreter)(CpuContext* cpu, uint32_t target);
  int (*overlay_word_covered)(uint32_t phys);
  uint32_t (*overlay_occupancy_crc)(uint32_t phys, uint8_t* ok);
  void (*overlay_shadow_check_escape)(uint64_t delivery_seq);
  void (*overlay_shadow_escape_now)();
  int (*overlay_shadow_request_abort)();
  void (*overlay_capture_note_block)(uint32_t ram_offset, uint32_t length, const uint8_t* host);
  void (*overlay_capture_preserve_outgoing)(uint32_t ram_offset, uint32_t length);
  void (*overlay_regions_mark_stale)();
  void (*overlay_validation_epoch_bump)();
  void (*overlay_blacklist_self_modified)(uint32_t ram_offset, uint32_t size);

  // Store observers: data-shard captures (while datashard_capture_armed) and
  // render passes (while render_pass_active).
  void (*datashard_note_read)(uint32_t addr, int size);
  void (*datashard_note_write)(uint32_t addr, int size);
  void (*datashard_poison_dma)();
  void (*datashard_poison_thread_switch)();
  int (*render_pass_shadow_store)(const ShadowStoreContext* ctx, uint32_t addr, uint32_t value, int size);
  int (*render_pass_device_read_fence)(uint32_t addr, int size);

  // The guest safe point: save states, netplay, the rollback self-check and
  // the shell's pump, in that order; and the checks around it.
  void (*savestate_service)(CpuContext* cpu, uint32_t resume_pc);
  void (*netplay_safe_point)(CpuContext* cpu, uint32_t resume_pc);
  void (*rollback_selfcheck_take_snapshot)(CpuContext* cpu, uint32_t resume_pc);
  void (*host_safe_point_hook)(CpuContext* cpu, uint32_t resume_pc);
  int (*rollback_selfcheck_enabled)();
  int (*rollback_selfcheck_in_window)();
  void (*boot_state_write)(CpuContext* cpu);
  void (*savestate_set_disc_suffix)(int n);

  // The shell: the guest scheduler's redirect, the master volume, the run
  // report a fail-fast stop writes.
  int (*host_scheduler_redirect)(CpuContext* cpu, uint32_t* pc);
  int (*host_master_volume)();
  void (*app_write_run_report)(const char* reason, const void* fault);
};
extern MachineHooks machine_hooks;
