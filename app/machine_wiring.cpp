// Fills the machine's hooks table, the GPU back end's peer table and the
// feature slots of the services table with the features' functions
// (runtime/bus/machine_edge.h, gpu/gpu_backend.h, runtime/core/services_table.h).
#include "app/machine_wiring.h"

#include "app/fatal.h"
#include "app/host_hooks.h"
#include "app/netplay.h"
#include "cdrom/disc_interface.h"
#include "debug/dbg.h"
#include "debug/dbg_hooks.h"
#include "enhance/enhance.h"
#include "enhance/gpu_capture.h"
#include "enhance/gpu_ws_filter.h"
#include "enhance/site_patches.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gpu_backend.h"
#include "mods/mod_runtime.h"
#include "mods/mods.h"
#include "mods/plugin_host_api.h"
#include "overlay/overlay.h"
#include "present/present.h"
#include "runtime/bus/machine_edge.h"
#include "runtime/core/services_table.h"
#include "savestate/savestate.h"
#include "savestate/savestate_slots.h"
#include "textures/texpack.h"

// Connects the lower layers to the features through tables of function pointers, so the machine,
// GPU back end, disc code and compiled modules can reach them without naming them.
// app_install_machine_hooks is the single entry point: it fills the service slots, then
// machine_hooks, then hands over the two constant tables by address. It takes no lock, so it has
// to finish before other threads use the tables. Replacements must be installed afterwards,
// because another call writes these functions back. The constant tables are positional, so their
// entries must follow the member order of their types.
static const GpuBackendPeers kPeers = {
    texpack_active,          texpack_dump_enabled,         texpack_on_backend_init,
    texpack_note_vram_write, texpack_invalidate_vram_rect, texpack_note_vram_copy,
    texpack_revalidate_vram, texpack_note_vram_upload,     texpack_dump_note_draw,
    gl_select_ops,           vk_get_ops,                   gl_backend_ready,
    select_texture_bank,     select_texture_bank_live_clut, gl_pgxp_rendering_on,
    gl_note_wide_triangle_recovery, gl_projected_oversize_allowed, projected_oversize,
    framegen_active,         framegen_capture_projection,
};

// Swapping two entries of the same function type here would still compile and send the disc code
// to the wrong function, so a new member must be inserted at its exact place. Static storage keeps
// the table's address valid for the whole run.
static const DiscModSource kModRuntime = {
    mod_disc_read_appended, mod_disc_patch_sector, mod_disc_patch_sector_apply, mod_disc_appended_start_lba,
    mod_disc_leadout_lba,   mod_disc_track_count,  mod_disc_track_start,        mod_disc_read_remapped,
    mod_private_disc_path,  mod_stock_disc_path,   mod_disc_plan_rejected,
    VeldrunV4::mod_active_plan_name, mod_counter_add,
};

// The feature entries of the services table compiled modules receive.
static void install_services() {
  // Pairs each slot number with its function, so the order of the rows carries no meaning. The
  // cast to void* drops the signature: the compiler cannot check that a function still matches
  // what a module calls through the slot, so a changed parameter list has to be changed on both
  // sides. The cast also relies on a platform where function and data pointers convert to each
  // other, which C++ itself leaves optional.
  const struct {
    int slot;
    void* entry;
  } lent[] = {
      {SVC_WS_UNSQUASH_X, (void*)&widescreen_unsquash_x},
      {SVC_WS_X_MARGIN, (void*)&widescreen_x_margin},
      {SVC_WS_SPRITE_TAG, (void*)&widescreen_sprite_tag_hook},
      {SVC_WS_ADJUST_SIGNED_X, (void*)&widescreen_adjust_signed_x},
      {SVC_WS_SCALE_X, (void*)&widescreen_scale_x},
      {SVC_WS_APPLY_DEPTH, (void*)&widescreen_apply_depth},
      {SVC_WS_APPLY_PLANE_NX, (void*)&widescreen_apply_plane_nx},
      {SVC_WS_APPLY_XCLIP_LOAD, (void*)&widescreen_apply_xclip_load},
      {SVC_WS_FLAG_IF_WIDE, (void*)&widescreen_flag_if_wide},
      {SVC_WS_APPLY_SITE_STATUS, (void*)&widescreen_apply_site_status},
      {SVC_WS_CLAMP_X, (void*)&widescreen_clamp_x},
      {SVC_WS_APPLY_SIGNED_X_BOUND, (void*)&widescreen_apply_signed_x_bound},
      {SVC_PLUGIN_ENTRY_HOOKS, (void*)&plugin_dispatch_entry_hooks},
      {SVC_WS_GATE_AND, (void*)&widescreen_gate_and},
      {SVC_WS_APPLY_SITE_VALUE, (void*)&widescreen_apply_site_value},
      {SVC_WS_SCALE_RATIO, (void*)&widescreen_scale_ratio},
      {SVC_PLUGIN_CODE_HOOKS, (void*)&plugin_dispatch_code_hooks},
      {SVC_CALL_NATIVE, (void*)&overlay_svc_call_native},
  };
  // Only the slots listed above are passed on. A new service therefore needs a row there as well
  // as its slot number.
  for (const auto& e : lent) overlay_services_set(e.slot, e.entry);
}

void app_install_machine_hooks() {
  // Compiled modules receive this table, which is separate from machine_hooks. Filling it in the
  // same call means a program that installs the hooks cannot forget the services.
  install_services();
  // A reference to the global table, so each assignment takes effect at once and not as one switch
  // at the end. Members are set by name, which makes their order free and lets the compiler check
  // every signature, unlike the service slots. A member left out of this list keeps whatever it
  // held before.
  MachineHooks& h = machine_hooks;
  h.dbg_event_ring_push = dbg_event_ring_push;
  h.dbg_event_ring_push_bare = dbg_event_ring_push_bare;
  h.gpu_timeline_record = gpu_timeline_record;
  h.dbg_devtrace_record = dbg_devtrace_record;
  h.dbg_mem_load_hook = dbg_mem_load_hook;
  h.dbg_mem_store_hook = dbg_mem_store_hook;
  h.dbg_mmio_read_hook = dbg_mmio_read_hook;
  h.dbg_mmio_write_hook = dbg_mmio_write_hook;
  h.dbg_parity_record = dbg_parity_record;
  h.dbg_parity_note_write = dbg_parity_note_write;
  h.dbg_record_frame_active = dbg_record_frame_active;
  h.dbg_record_frame_read = dbg_record_frame_read;
  h.dbg_func_enter_hook = dbg_func_enter_hook;
  h.dbg_module_aux_hook = dbg_module_aux_hook;
  h.dbg_exc_trace_hook = dbg_exc_trace_hook;
  h.dbg_thread_trace_hook = dbg_thread_trace_hook;
  h.dbg_fn_entry_stats_record = dbg_fn_entry_stats_record;
  h.dbg_unknown_dispatch_record = dbg_unknown_dispatch_record;
  h.dbg_dispatch_tail_total = dbg_dispatch_tail_total;
  h.dbg_dispatch_tail_at = dbg_dispatch_tail_at;
  h.dbg_dispatch_command = dbg_dispatch_command;

  h.plugin_dispatch_pc_hooks = plugin_dispatch_pc_hooks;
  // This function and plugin_dispatch_code_hooks are also lent through the services table, so the
  // machine and compiled modules reach the same dispatchers. Replacing the member here changes
  // only the machine's route; the slot still holds the original.
  h.plugin_dispatch_entry_hooks = plugin_dispatch_entry_hooks;
  h.plugin_dispatch_code_hooks = plugin_dispatch_code_hooks;
  h.plugin_context_save = plugin_context_save;
  h.plugin_context_restore = plugin_context_restore;
  h.plugin_in_local_view = plugin_in_local_view;
  h.plugin_read32 = plugin_read32;
  h.plugin_read8 = plugin_read8;
  h.plugin_vblank_tick = plugin_vblank_tick;
  h.mod_apply_boot_writes = mod_apply_boot_writes;
  h.xlate_on_function_entry = xlate_on_function_entry;
  h.xlate_on_vram_upload = xlate_on_vram_upload;
  // The widescreen functions set in this table are a different group from those lent by
  // install_services, and none appears in both. Replacing them here leaves the functions compiled
  // modules call as they were.
  h.widescreen_mode = widescreen_mode;
  h.widescreen_present_native_43 = widescreen_present_native_43;
  h.widescreen_classify_packet = widescreen_classify_packet;
  h.widescreen_packet_tag_hit = widescreen_packet_tag_hit;
  h.widescreen_clear_reveal = widescreen_clear_reveal;
  h.widescreen_nw_side_extra = widescreen_nw_side_extra;
  h.widescreen_squash_ratio = widescreen_squash_ratio;
  h.widescreen_publish_view = widescreen_publish_view;
  h.widescreen_precise_nclip = widescreen_precise_nclip;
  h.widescreen_precise_nclip_active = widescreen_precise_nclip_active;
  h.widescreen_refresh_nclip_precision = widescreen_refresh_nclip_precision;
  h.widescreen_count_gte_vertices = widescreen_count_gte_vertices;
  // This member and the next take functions whose names differ from their own. Everywhere else in
  // the list the two names match, which makes a wrong assignment easy to spot.
  h.interp_site_patch = enhance_interp_site_patch;
  h.gp0_primitive_filter = gpu_ws_primitive_filter;
  h.gpu_dma_capture_list = gpu_dma_capture_list;
  h.gpu_dma_capture_check_node = gpu_dma_capture_check_node;
  h.gpu_dma_capture_check_packet = gpu_dma_capture_check_packet;
  h.widescreen_packet_is_hud = widescreen_packet_is_hud;
  h.widescreen_nw_view_width = widescreen_nw_view_width;
  h.widescreen_note_overhang_frame = widescreen_note_overhang_frame;
  h.widescreen_sprite_tag_entry = widescreen_sprite_tag_entry;

  // The machine gets its overlay entry points here, while compiled modules get
  // overlay_svc_call_native from the services table. The two routes are set up separately, so a
  // change to one does not carry over to the other.
  h.overlay_dispatch_native = overlay_dispatch_native;
  h.overlay_dispatch_from_interpreter = overlay_dispatch_from_interpreter;
  h.overlay_word_covered = overlay_word_covered;
  h.overlay_occupancy_crc = overlay_occupancy_crc;
  h.overlay_shadow_check_escape = overlay_shadow_check_escape;
  h.overlay_shadow_escape_now = overlay_shadow_escape_now;
  h.overlay_shadow_request_abort = overlay_shadow_request_abort;
  h.overlay_capture_note_block = overlay_capture_note_block;
  h.overlay_capture_preserve_outgoing = overlay_capture_preserve_outgoing;
  h.overlay_regions_mark_stale = overlay_regions_mark_stale;
  h.overlay_validation_epoch_bump = overlay_validation_epoch_bump;
  h.overlay_blacklist_self_modified = overlay_blacklist_self_modified;

  h.datashard_note_read = datashard_note_read;
  h.datashard_note_write = datashard_note_write;
  h.datashard_poison_dma = datashard_poison_dma;
  h.datashard_poison_thread_switch = datashard_poison_thread_switch;
  h.render_pass_shadow_store = render_pass_shadow_store;
  h.render_pass_device_read_fence = render_pass_device_read_fence;

  h.savestate_service = savestate_service;
  h.netplay_safe_point = netplay_safe_point;
  h.rollback_selfcheck_take_snapshot = rollback_selfcheck_take_snapshot;
  h.host_safe_point_hook = host_safe_point_hook;
  h.rollback_selfcheck_enabled = rollback_selfcheck_enabled;
  h.rollback_selfcheck_in_window = rollback_selfcheck_in_window;
  h.boot_state_write = boot_state_write;
  h.savestate_set_disc_suffix = savestate_set_disc_suffix;

  h.host_scheduler_redirect = host_scheduler_redirect;
  // Passes the getter and not the present volume, so a later host_set_master_volume or
  // host_step_master_volume shows in the next call. The answer stays within 0 to 100.
  h.host_master_volume = host_master_volume;
  h.app_write_run_report = app_write_run_report;

  // The table offers both gl_select_ops and vk_get_ops; no choice between them is made at this
  // point.
  gpu_backend_set_peers(&kPeers);
  // The disc code gets its mod functions through a table of its own, so a fake put into
  // machine_hooks does not affect disc reads. A test that needs other disc behaviour has to set
  // another source after this call.
  disc_set_mod_source(&kModRuntime);
}
