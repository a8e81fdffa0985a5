// The command table: every command name, in lookup order, with its arguments
// and reply fields. A null handler answers that the command is not available
// in this build. docs/debug-protocol.md is written from this table
// (dbg_protocol_doc), and a test fails when the two differ.
//
// Arguments: "key type" items separated by "; ", each with " = default" or
// " required" when it has one (type int: a JSON number or a quoted number,
// 0x for hex; hex: an address, optional 0x; text: a JSON string; number: a
// decimal). Reply: the field names past "id" and "ok", nested ones included,
// or "refused: <text>" for a command this build always refuses.
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"

// Several names may share a handler: dump_ram runs cmd_read_ram, and cmd_trace_reset serves five
// names, so a change to a handler reaches each row that uses it. Argument and reply texts are
// written per row and must be edited in all of them. Long texts are adjacent literals that the
// compiler joins, so each part but the last ends in a space; without it two field names would run
// together. A comma between parts would shift the later fields. The row of null pointers must stay
// last.
const DbgCommand dbg_commands[] = {
    {"phase_profile", cmd_phase_profile,
     "window int = 10",
     "window_s samples interp_samples interp_share native_samples native_share static_samples static_share "
     "gpu_samples gpu_share other_samples other_share exc_samples exc_share samples_total interp_total"},
    {"starv_ring", cmd_starv_ring, "count int = 128", "total returned entries"},
    {"data_shards", cmd_data_shards,
     "enable int = -1",
     "enabled enters replays captures_armed captures_ok captures_poisoned verify_fail shards "
     "bytes_replayed cyc_credited recording last_key last_poison_key poison_mmio poison_dma poison_thread "
     "poison_budget poison_stale"},
    {"vsync_query_hle", cmd_vsync_query_hle,
     "enable int = -1; horizon int = -1; extra int = -1",
     "enabled horizon_enabled extra_horizon_enabled horizon_any calls handled fallback_mode "
     "fallback_diagnostic fallback_layout horizon_sites horizon_hits horizon_cycles extra_horizon_sites "
     "extra_horizon_hits extra_horizon_cycles"},
    {"warm_cd_route", cmd_warm_cd_route,
     "enable int = -1",
     "configured enabled armed active routes active_route arm_lba route_entries next_entry rate matches "
     "mismatches sectors consumer_waits consumer_wait_cycles"},
    {"phase_hot", cmd_phase_hot,
     "top int = 20; set text",
     "set phase_samples_total hash_drops top addr samples share"},
    {"gcp_ring", cmd_gcp_ring,
     "frame_lo int = 0; frame_hi int = -1; top int = 32; path text; key text",
     "period total capacity oldest_frame newest_frame oldest_cycle newest_cycle rows weight key drops top "
     "addr share"},
    {"idle_skip", cmd_idle_skip, "enable int = -1", "enabled skips cycles_skipped last_pc last_quantum"},
    {"lockstep", cmd_lockstep,
     "record_only int = -1; lo int = -1; hi int = -1",
     "lockstep found kind frame block pc addr interp_expected compiled_actual reg blocks_checked window "
     "div_idx"},
    {"lockstep_func", cmd_lockstep_func,
     "record_only int = -1; lo int = -1; hi int = -1",
     "lockstep_func found kind frame entry pc addr interp_expected compiled_actual reg segments_checked "
     "skipped_irq skipped_overflow skipped_unhandled skipped_conflict skipped_disabled window trace_ops "
     "replay_ops steps div_idx"},
    {"ping", cmd_ping, "", "frame dispatch_miss_total dispatch_miss_unique segment_miss_total"},
    {"xlate", cmd_xlate, "sub text", "xlate"},
    {"parity_dump", cmd_parity_dump,
     "count int; transitions int = 1",
     "total armed frozen count entries seq frame cycle reps kind cur_tcb pc ra sp epc state target w wwpc "
     "wwcy wwf wwt emitted"},
    {"parity_ctl", cmd_parity_ctl, "reset int = 0; arm int = -1", "armed frozen total"},
    {"devtrace_dump", cmd_devtrace_dump,
     "count int = 65536; src int = -1; cyc_lo text; cyc_hi text",
     "total armed count events seq cycle frame srcn src detail emitted"},
    {"devtrace_ctl", cmd_devtrace_ctl, "reset int = 0; arm int = -1", "armed total"},
    {"latency", cmd_latency, "window int = 240; count int = 120; raw int = 0", "summary low_latency_input frames"},
    {"vk_perf", cmd_vk_perf, "", "vk_perf"},
    {"game_options", cmd_game_options,
     "",
     "go count have_file fopen matched rejected version_rejected format_version path fields name addr size "
     "min max loaded valid cur"},
    {"stack_profile", cmd_stack_profile, "", "now f kb max_kb stride count samples sp"},
    {"xprobe", cmd_xprobe,
     "",
     "xprobe tripped trip_frame mixed_depth_now first_depth_frame first_depth_cycle frame_trip stk_kb_trip "
     "warmup watched f cyc op site src tgt ds sp ra d stk summary cr a954 dmax detail ist imk"},
    {"xprobe_arm", cmd_xprobe_arm, "frame_trip int = 0; stk_kb int = 0; warmup int = 0", "frame_trip stk_kb warmup"},
    {"xprobe_watch", cmd_xprobe_watch, "targets text", "count watching note"},
    {"ce_profile", cmd_ce_profile, "", "ce cur_frame cur_entries cur_max_kb trip frame kb base dealloc sp frames"},
    {"frame", cmd_frame, "", "frame"},
    {"frame_fingerprint", cmd_frame_fingerprint,
     "reset_on_load int = 0; count int = 1024; frame_lo int = -1; frame_hi int = -1",
     "armed total available entries frame wr pc wc ws mmio mc sp sc qc cyc"},
    {"record_frame", cmd_record_frame, "frame int = -1", "armed_frame cur_frame"},
    {"record_frame_dump", cmd_record_frame_dump,
     "offset int = 0; count int = 1500; kind int = -1",
     "frame total overflow offset entries i kind addr val pc ra cyc"},
    {"record_reads_dump", cmd_record_reads_dump,
     "offset int = 0; count int = 1500",
     "frame total offset entries i addr val pc"},
    {"get_registers", cmd_get_registers, "", "frame gpr hi lo cop0_sr cop0_cause cop0_epc i_stat i_mask pc"},
    {"read_ram", cmd_read_ram, "addr hex required; len int = 1", "addr len hex"},
    {"dump_ram", cmd_read_ram, "addr hex required; len int = 1", "addr len hex"},
    {"write_ram", cmd_write_ram, "addr hex required; val hex required", ""},
    {"gpu_state", cmd_gpu_state,
     "",
     "display_x display_y width height screen_offset_y depth depth24 disabled h_display v_display hres1 "
     "hres2 gpustat gp0_writes gp0_nop gp0_fill gp0_draw gp0_env gp0_copy draw_area draw_offset "
     "vertical_split active left_age right_age ws configured game_mode present_native_43 x_margin "
     "activation_margin squash mode nw_extra view_anchor view_left view_right view_shift view_padding "
     "bg2d_generations cur_frame last_tag_frame last_3d_frame gte_verts last_world3d_frame ovh_prims "
     "last_ovh_frame auto_ui in_place dense ot_rank candidates transforms aspect_cone calls identity_43 "
     "vanilla_keep visible_keep guard_keep hysteresis_keep outside_reject queue_reject queue_highwater "
     "terrain_angle max_vanilla max_widened backdrop veto eval_frame rects full short x reveal canon_pct "
     "left_pct right_pct last_short evaluations short_frames"},
    {"geom_correction", cmd_geom_correction,
     "",
     "geometry_correction texture_correction geometry_vertex_hits perspective_triangles texcorr attempts "
     "armed no_correction no_source no_depth lookups miss_unrecorded miss_ambiguous pgxp enabled cpu_mode "
     "tolerance position_fallback preserve_projection culling word"},
    {"pgxp", cmd_pgxp,
     "geometry int = -1; texture int = -1; cpu_mode int = -1; position_fallback int = -1; "
     "preserve_projection int = -1; culling int = -1",
     "enabled cpu_mode tolerance position_fallback preserve_projection culling suppress active "
     "depth_buffer depth_tris depth_clears seam_tris depth_clear_reasons config area fill threshold "
     "present color_correction seam depth_threshold"},
    {"pgxp_tri_ring", cmd_pgxp_tri_ring,
     "frame int = -1; pass int = -1; x0 int = -2048; y0 int = -2048; x1 int = 2047; y1 int = 2047; count "
     "int = 4096",
     "total count tris seq f a op pass v"},
    {"pgxp_store_ring", cmd_pgxp_store_ring,
     "frame int = -1; count int = 1024; addr_lo hex = 0; addr_hi hex = 0xFFFFFFFF; pc hex = 0",
     "total count stores seq f pc a v op reg src_live src_flags dst_flags x16 y16"},
    {"pgxp_shadow", cmd_pgxp_shadow,
     "index int = 0; count int = 1; space text; addr hex = 0",
     "slots key live value flags x16 y16 z"},
    {"host_profile", cmd_host_profile, "top int = 60", "supported seq image_base samples unbinned top"},
    {"pgxp_miss_ring", cmd_pgxp_miss_ring,
     "count int = 256",
     "total entries seq addr packet shadow flags live reason"},
    {"ws_aspect_cone_site", cmd_ws_aspect_cone_site,
     "address text required",
     "address calls identity_43 vanilla_keep visible_keep guard_keep hysteresis_keep outside_reject "
     "queue_reject"},
    {"ws_margin", cmd_ws_margin, "value int", "override x_margin activation_margin active"},
    {"ws_hud_mode", cmd_ws_hud_mode, "tag_rects int = -1", "tag_rects"},
    {"ws_tag_stats", cmd_ws_tag_stats,
     "",
     "frame hud background tag_calls tag_rejected hit stale guard_mismatch last_tag_frame last_hit_frame"},
    {"mod_counters", cmd_mod_counters, "", "frame counters name count last_frame overflow"},
    {"host_launch_timings", cmd_host_launch_timings,
     "count int = 256",
     "clock nested_durations_overlap capacity total overwritten entries seq scope_id parent_id stage "
     "start_us duration_us package feature labels_truncated"},
    {"resident_status", cmd_resident_status, "", "title format state path files modified derived blobs bytes ms"},
    {"netplay_status", cmd_netplay_status,
     "",
     "active host rollback architecture max_players players tick resolved_through stall remote_lead desync "
     "desync_tick local_hash remote_hash"},
    {"resident_events", cmd_resident_events,
     "frame_lo int = 0; frame_hi int = -1; count int = 4096",
     "total capacity entries seq frame cycle op file lba bytes served"},
    {"capture_mark", cmd_capture_mark,
     "op text",
     "frozen mark_frame count wide_path wide_ok display_ring gp0_ring frame"},
    {"present_image_ring_stats", cmd_present_image_ring_stats,
     "",
     "oldest newest count oldest_sequence newest_sequence frozen capacity height"},
    {"render_thread", cmd_render_thread, "", "active"},
    {"frame_gen", cmd_frame_gen, "", "enabled"},
    {"present_image_ring_get", cmd_present_image_ring_get,
     "frame int = -1; sequence int = -1; path text",
     "frame sequence width height"},
    {"kernel_bless", cmd_kernel_bless,
     "",
     "entries clean mismatch native_hits verifies invalidations patch_ranges patch_skips"},
    {"ws_aspect", cmd_ws_aspect, "num int = -1; den int", "num den"},
    {"display_aspect", cmd_display_aspect, "num int = -1; den int = -1; adaptive int = 0", "num den adaptive"},
    {"window_size", cmd_window_size, "w int = -1; h int = -1", "w h"},
    {"ws_nw", cmd_ws_nw,
     "on int = -1; projection_correction int = -1",
     "native_wide mode nw_extra projection_correction projection_vertices nclip_rescues oversize_triangles"},
    {"debug_key", cmd_debug_key, "key int = -1", "state"},
    {"scanline", cmd_scanline, "on int = -1; pct int = -1", "scanlines strength_pct"},
    {"ws_backdrop_ring", cmd_ws_backdrop_ring, "", ""},
    {"ws_ui_groups", cmd_ws_ui_groups, "", ""},
    {"ws_backdrop_margin", cmd_ws_backdrop_margin, "m int", "margin mode"},
    {"ws_backdrop_stretch", cmd_ws_backdrop_stretch,
     "on int = -1; pct int = -1; thresh int = -1; mode int = -1",
     "on pct thresh mode dbg applied prims wide_cur base wide_w off bd_lo bd_hi src_lo src_hi"},
    {"ws_dbg_stretch", cmd_ws_dbg_stretch,
     "mode int = -1; pct int = -1; lo text; hi text; clut text",
     "mode on pct lo hi clut matched matched_tagged applied"},
    {"ws_far_threshold", cmd_ws_far_threshold, "t int", "threshold sz_min sz_max sz_n sz_far"},
    {"ws_dome", cmd_ws_dome, "on int = 1; num int = 16; den int = 9", "on num den"},
    {"ws_dome_probe", cmd_ws_dome_probe, "on int = -1; thr int = -1", "n funcs ra max_sz"},
    {"ws_census", cmd_ws_census, "start int; end int; action text; out text", "on seq rows path"},
    {"tarq_freshfix", cmd_tarq_freshfix,
     "on int = -1; validate int = -1",
     "freshfix last_refill_cols validate_total validate_bad"},
    {"mem_words", cmd_mem_words, "addr hex required; count int = 16", "addr words"},
    {"vram_peek", cmd_vram_peek, "x int = 0; y int = 0; w int = 8; h int = 1", "x y w h hex"},
    {"gl_coh_ring", cmd_gl_coh_ring, "n int = 200; frame_min int = -1", "total events"},
    {"gl_present_ring", cmd_gl_present_ring, "n int = 300", "total now_ms events"},
    {"present_ring", cmd_present_ring, "n int = 300", "total events"},
    {"gpu_timeline", cmd_gpu_timeline, "to int; from int", "total frames events truncated"},
    {"nclip_stats", cmd_nclip_stats, "", "enabled exact hits fallbacks disagreements funcs sites"},
    {"frame_perf", cmd_frame_perf, "", "samples wide_frames frames_4_3 tex_frac ws_ablate batch_diag all wide_16_9 a4_3"},
    {"batch_sites", cmd_batch_sites, "", "tex flat"},
    {"post_aa", cmd_post_aa, "mode int", "mode passes gpu_us"},
    {"fmv_chroma", cmd_fmv_chroma, "on int", "on frames fmv_filter"},
    {"texture_lod", cmd_texture_lod, "mode int; aniso int", "mode aniso"},
    {"accurate_blending", cmd_accurate_blending, "on int", "on"},
    {"texture_filter", cmd_texture_filter, "mode int", "mode"},
    {"bloom", cmd_bloom,
     "time int = -1; strength number; threshold number",
     "strength threshold passes timed us_mean gen_timed gen_us_mean reused"},
    {"dithering", cmd_dithering, "mode int", "mode"},
    {"gl_ws_ablate", cmd_gl_ws_ablate, "mode int", "mode"},
    {"gl_interp", cmd_gl_interp,
     "",
     "enabled suspended history host_hz target_hz swaps source flip_period captures duplicates"},
    {"render_pass_stats", cmd_render_pass_stats,
     "",
     "plans planned wanted refused passes aborted discarded watchdog vram_leaks nesting_repairs "
     "device_reads last_device_read last_device_read_width verify_checks verify_mismatch dropped spu cd "
     "timer dma gpu other last_pass_ms avg_pass_ms avg_begin_ms avg_guest_ms avg_end_ms avg_restore_ms "
     "guest_cycles_last disabled promotions pass_presents blended_presents expired late_presents "
     "unmatched_flips early_presents cost_us cost_rewarms frame_images journaled image_textures "
     "image_bytes status backups_reused pass_attempts argument_refused status_refused begin_refused "
     "checkpoint_refused spans span_failures local_views local_attempts local_status admission frame "
     "zero_credit_refusals idle_ms present_ms prior_pass_ms present_reserve_ms spare_ms frame_ms cost_ms "
     "budget_ms last_abort_detail span_fail reason pc start stop ra after insns last_failure attempt plan "
     "guest_cycle alpha_q16 struct_size rect x y w h gl resource active open_gen generation valid promoted "
     "hr_scale out_scale source_path wide requested_w requested_h capture_w capture_h generation_rect "
     "fbo_status gl_error_before gl_error"},
    {"openxr_stats", cmd_openxr_stats,
     "",
     "compiled enabled initialized running state tracking frame_open result last_failure_result view_flags "
     "waits submitted empty failures predicted_time ipd_m units_per_meter gl_version min_gl_version "
     "max_gl_version swapchain_format submitted_layer quad_submitted submitted_source native_submitted "
     "submitted_native_frame quad_distance_m quad_width_m quad_height_m losses"},
    {"openxr_views", cmd_openxr_views,
     "",
     "predicted_time submitted_pair_id submitted_guest_cycle submitted_predicted_time eyes eye position_m "
     "orientation_xyzw fov_lrud rotation_q12 translation projection_q16"},
    {"openxr_control", cmd_openxr_control,
     "recenter int = 0; enable int = -1",
     "compiled enabled initialized running state tracking frame_open result last_failure_result view_flags "
     "waits submitted empty failures predicted_time ipd_m units_per_meter gl_version min_gl_version "
     "max_gl_version swapchain_format submitted_layer quad_submitted submitted_source native_submitted "
     "submitted_native_frame quad_distance_m quad_width_m quad_height_m losses"},
    {"openxr_input", cmd_openxr_input,
     "",
     "sequence synthetic focused active stick trigger squeeze trigger_active squeeze_active buttons "
     "buttons_active p1_source"},
    {"openxr_hands", cmd_openxr_hands,
     "",
     "sequence synthetic focused origin_valid predicted_time age_ms origin_position_m "
     "origin_orientation_xyzw pose active flags position_m orientation_xyzw"},
    {"stereo_stats", cmd_stereo_stats,
     "",
     "pair_id guest_cycle width height left_eye right_eye view_offset attempts pairs refused failed shed "
     "status last_pair_id last_guest_cycle eye_cycles eye_hashes eye_view last_eye last_failed_attempt "
     "last_failed_eye retained_pair_id last_pair_ms avg_pair_ms published valid staged_mask mode presents "
     "captures"},
    {"stereo_dump", cmd_stereo_dump, "count int = 1; path text required", "count"},
    {"render_pass_dump", cmd_render_pass_dump, "count int = 1; path text required", "count"},
    {"render_pass_refuse", cmd_render_pass_refuse, "on int = 1", "on status"},
    {"gl_wide_fast", cmd_gl_wide_fast, "on int", "on"},
    {"gl_texwin_batch", cmd_gl_texwin_batch, "on int", "on"},
    {"synth_recurse", cmd_synth_recurse, "", "refused: synth_recurse does nothing in this build"},
    {"gl_fbo_peek", cmd_gl_fbo_peek, "x int = 0; y int = 0; w int = 8; h int = 1",
     "x y w h gpu_dirty pending pack hex"},
    {"gl_vram_diff", cmd_gl_vram_diff, "", "mismatches bbox gpu_dirty samples_xy_fbo_cpu"},
    {"irq_state", cmd_irq_state, "", "i_stat i_mask pending cop0_sr IEc IM2 BEV dpcr dicr"},
    {"vblank_rate", cmd_vblank_rate,
     "",
     "cycle_paced_raise delivered pollhack_raise doff_min doff_max doff_cnt video_standard vblank_cycles "
     "hblank_cycles lines_per_frame video_standard_changes"},
    {"cycles_to_next_event", cmd_cycles_to_next_event, "", "i_stat i_mask cycles_to_next_event timers cdrom dma sio"},
    {"timers_state", cmd_timers_state, "", "timers ch counter mode target irq_line frac"},
    {"cdrom_state", cmd_cdrom_state,
     "",
     "seq has_disc index stat request irq_enable irq_flag mode param_count response_read response_count "
     "sector_available sector_read_pos sector_size reading read_msf read_cmd read_delay read_hold_cycles "
     "read_hold_events int1_pended int1_lost int1_pending_now accel_consumer_waits "
     "accel_consumer_wait_cycles ring_starved ring_dropped filter_file filter_channel muted seek_msf "
     "pending active delay phase last_sector lba size frame have_raw i_stat"},
    {"cdrom_sector_dump", cmd_cdrom_sector_dump,
     "offset int = 0; len int = 128",
     "current available read_pos size last lba frame mode have_raw offset len hex"},
    {"cdrom_sector_history", cmd_cdrom_sector_history,
     "count int = 64; lba text",
     "total oldest entries seq lba size frame mode have_raw raw_mode xa_file xa_channel xa_submode "
     "xa_coding data_delivered xa_audio_delivered skip_reason bytes_len hex emitted"},
    {"cdrom_sector_history_clear", cmd_cdrom_sector_history_clear, "", ""},
    {"cdrom_command_history", cmd_cdrom_command_history,
     "count int = 64; frame_lo int = -1; frame_hi int = -1",
     "total count records seq cycle frame kind params stat mode irq_flag setloc reading pending func pc"},
    {"cdrom_command_history_clear", cmd_cdrom_command_history_clear, "", ""},
    {"cdrom_trace_dump", cmd_cdrom_trace_dump,
     "count int = 256; frame_lo int = -1; frame_hi int = -1",
     "total oldest entries seq kind addr val w func pc frame i_stat index status irq_enable irq_flags "
     "request mode reading pending pending_cmd read_pos size count emitted"},
    {"cdrom_trace_clear", cmd_cdrom_trace_clear, "", ""},
    {"dma_state", cmd_dma_state,
     "",
     "dpcr dicr channels ch madr bcr chcr active remaining_words cycles_accum gpu_ot starts starts_dropped "
     "completes cancels nodes_last nodes_max words_last words_max cycles_last cycles_max gpu_ot_chcr "
     "reads_total reads_in_walk cancel_ring_count initiator_pc gpu_ot_cancels pc nodes words cycles polls"},
    {"dma_trace_dump", cmd_dma_trace_dump,
     "count int = 256",
     "total oldest entries seq frame kind ch words madr bcr chcr dpcr dicr_before dicr_after i_stat_before "
     "i_stat_after func pc emitted"},
    {"dma_trace_clear", cmd_dma_trace_clear, "", ""},
    {"dma_cdrom_history", cmd_dma_cdrom_history,
     "count int = 256; frame_lo int = -1; frame_hi int = -1; newest int = 0",
     "total oldest entries seq frame_start frame_end start_addr final_addr requested_words moved_words bcr "
     "chcr dpcr dicr_start dicr_end i_stat_start i_stat_end func pc lba sector_size sector_read_pos_start "
     "sector_read_pos_end mode sector_available_start sector_available_end completed first_words "
     "last_words emitted"},
    {"sio_state", cmd_sio_state,
     "",
     "sio_stat sio_ctrl sio_rx pad_buttons mc_probes mc_acks mc_cmds mc_reads mc_read_done mc_last_caller "
     "mc_aborts mc_abort_state mc_abort_ctrl mc_max_state tx_writes tx_gated last_ctrl_on_tx"},
    {"mc_status", cmd_mc_status, "", "present dirty path magic magic_hex"},
    {"spu_status", cmd_spu_status,
     "",
     "ctrl active_mask main_l main_r cd_l cd_r key_on_count render_frames nonzero_frames last_peak peak "
     "cd_frames cd_push_frames cd_overflow_frames cd_underflow_frames pmon non eon endx irq_flag irq_addr "
     "reverb_on reverb_mbase reverb_cur capture_pos noise_lfsr sweep_l_mask sweep_r_mask sweep_main"},
    {"spu_voices", cmd_spu_voices,
     "",
     "ctrl main_l main_r kon koff pmon non eon endx active_mask voices v active vol_l vol_r pitch start "
     "loop adsr_lo adsr_hi cur_addr repeat_addr flags sample_idx phase env env_phase vol_cur_l vol_cur_r"},
    {"spu_ram", cmd_spu_ram, "addr int = 0; len int = 16", "addr len hex"},
    {"spu_events", cmd_spu_events,
     "count int = 256",
     "total count events seq frame kind v pitch addr adsr_lo adsr_hi vol_l vol_r"},
    {"spu_events_reset", cmd_spu_events_reset, "", ""},
    {"audio_stats", cmd_audio_stats,
     "",
     "taps name frames nonzero audible peak rate pump_calls pump_skips underruns queue_hiwater "
     "queue_lowater mutes unmutes events_total out active mode host_rate fill_ms target_ms overflow_drops "
     "correction spu_out queued drops"},
    {"audio_wav", cmd_audio_wav,
     "tap int = 0; start int = 0; count int = 0; path text required",
     "tap frames rate tap_total"},
    {"audio_events", cmd_audio_events, "count int = 256", "total count events seq smp frame kind a b"},
    {"card_buffer_dump", cmd_card_buffer_dump, "slot int = 0; offset int = 0; len int = 256", "slot offset len hex"},
    {"sio_arm_audit", cmd_sio_arm_audit,
     "",
     "countdown_after_last_card by_device tx_total armed no_ack no_ackirqen ctrl_last stat_pre_last "
     "stat_post_last"},
    {"sio_burst_stats", cmd_sio_burst_stats,
     "",
     "calls iters_total iter_max break_idle break_mode_clear break_capped fires_in_burst last_iters "
     "last_break_reason"},
    {"pace_state", cmd_pace_state,
     "",
     "sio_model sio_quantum_cycles timing_active shift_active shift_remaining tx_buffered ack_active "
     "ack_remaining bus_owner bus_byte_index tx_writes_buffered tx_writes_dropped_busy "
     "tx_writes_dropped_cross_device tx_buffer_promoted tx_buffer_promoted_during_card "
     "pad_byte_processed_in_card_data cross_device_pad_during_card"},
    {"chain_trace", cmd_chain_trace, "", "total available entries"},
    {"sio_trace", cmd_sio_trace,
     "count int = 64",
     "total count entries seq tx rx mc_pre mc_post dev_pre dev_post ctrl func pc abort irq_cd in_exc ctr sr "
     "slot0 slot1"},
    {"sio_trace_window", cmd_sio_trace_window,
     "seq int = -1; before int = 8; after int = 16",
     "total oldest seq entries emitted tx rx mc_pre mc_post dev_pre dev_post ctrl func pc abort irq_cd in_exc "
     "ctr sr slot0 slot1"},
    {"sio_pc_trace", cmd_sio_empty_trace, "", "total available entries"},
    {"sio_pc_window", cmd_sio_empty_window, "byte_seq int = -1", "total available byte_seq entries emitted"},
    {"sio_ctrl_reg_trace", cmd_sio_empty_trace, "", "total available entries"},
    {"sio_ctrl_reg_window", cmd_sio_empty_window, "byte_seq int = -1", "total available byte_seq entries emitted"},
    {"sio_ctrl_reg_clear", cmd_sio_ctrl_reg_clear, "", ""},
    {"restore_trace", cmd_restore_trace, "", "total available entries"},
    {"restore_trace_window", cmd_restore_trace_window,
     "byte_seq int = -1",
     "total available byte_seq entries emitted"},
    {"restore_trace_clear", cmd_kernel_trace_clear, "", ""},
    {"thread_trace", cmd_thread_trace, "", "total available entries emitted oldest_seq"},
    {"thread_trace_clear", cmd_kernel_trace_clear, "", ""},
    {"thread_ctx_ring", cmd_thread_ctx_ring,
     "count int = 64",
     "total available entries seq frame op tcb resume_pc sp ra sr epc"},
    {"sreg_trace_dump", cmd_sreg_trace_dump, "", "total available oldest_seq entries emitted"},
    {"sreg_trace_find", cmd_sreg_trace_find, "", "found total entries"},
    {"sreg_trace_stats", cmd_sreg_trace_stats, "", "total available capacity"},
    {"sreg_trace_clear", cmd_kernel_trace_clear, "", ""},
    {"probe_trace", cmd_probe_trace, "", "total available entries"},
    {"probe_clear", cmd_kernel_trace_clear, "", ""},
    {"dirty_ram_stats", cmd_dirty_ram_stats,
     "skip int = 0; lo hex = 0; hi hex = 0xFFFFFFFF",
     "blocks_run insns_run aborts guard_yields native_handoffs dirty_bitmap per_pc pc hits insns entries "
     "occ_crc occ_ok ext_ra per_pc_matching per_pc_skipped per_pc_emitted dirty_bitmap_words "
     "text_native_blocked text_diverged_pages text_exact_mismatches text_exact_last_range "
     "text_exact_last_len text_exact_last_mismatch text_exact_last_live text_exact_last_ref "
     "text_modified_bitmap_words text_diverged_bitmap_words"},
    {"dirty_ram_unsupported", cmd_dirty_ram_unsupported,
     "",
     "aborts midblock entry entry_ra entry_sp entry_insns last_pc last_insn reason"},
    {"dirty_block_log", cmd_dirty_block_log, "", "total available entries emitted"},
    {"dirty_flow_log", cmd_dirty_block_log, "", "total available entries emitted"},
    {"dirty_insn_log", cmd_dirty_insn_log,
     "changed_only int = 0; pc_lo hex = 0; pc_hi hex = 0xFFFFFFFF",
     "total available pc_lo pc_hi changed_only entries emitted"},
    {"dirty_insn_dump_file", cmd_dirty_insn_dump_file, "path text", "file entries"},
    {"dirty_block_dump_file", cmd_dirty_block_dump_file, "path text", "file entries"},
    {"fntrace_arm", cmd_fntrace_arm, "target text required", "target armed"},
    {"fntrace_arm_clear", cmd_fntrace_arm_clear, "", ""},
    {"fntrace_armed", cmd_fntrace_armed, "", "count targets"},
    {"fntrace_clear", cmd_fntrace_clear, "", ""},
    {"fntrace_dump", cmd_fntrace_dump,
     "count int = 256; target_lo text; target_hi text; seq_lo int = 0; seq_hi int = 0",
     "total available seq_lo seq_hi target_lo target_hi armed entries seq target ra a0 a1 a2 a3 s3 sp "
     "frame emitted"},
    {"unknown_dispatch_log", cmd_unknown_dispatch_log,
     "tail int = 0",
     "total unique tail entries seq addr phys ra a0 a1 frame summary count"},
    {"bioscall_dump", cmd_bioscall_dump, "tail int = 0", "total unique counts tail entries"},
    {"guest_tty_dump", cmd_guest_tty_dump, "tail int = 4096", "total tail hex"},
    {"bios_info", cmd_bios_info,
     "",
     "image_id sha256 crc32 size bundled kbless_ram_lo kbless_ram_hi kbless_rom_off shell_entry_phys "
     "deliver_event_ret image_wordsum loaded_wordsum match"},
    {"hle_dump", cmd_hle_dump,
     "tail int = 0; fn int = -1; route int = -1; since int = -1",
     "backend boot_skip boot_turbo_active total start entries seq cycle cycle_last vec fn a0 a1 a2 a3 ra "
     "v0 repeat tcb exc route truncated"},
    {"card_trace_dump", cmd_card_trace_dump,
     "count int = 200; addr_lo text; addr_hi text",
     "total count filtered entries"},
    {"card_txn_dump", cmd_card_txn_dump,
     "count int = 16; slot int = -1",
     "total_closed open slot_filter count entries emitted txn_seq slot sector bytes acks start_byte_seq "
     "end_byte_seq start_func end_func end_reason terminal_state live tx rx"},
    {"card_read_summary", cmd_card_read_summary,
     "",
     "count cap entries seq cyc slot sector checksum data_idx current_func last_store_pc dest_ram "
     "data_peek"},
    {"card_read_summary_reset", cmd_card_read_summary_reset, "", ""},
    {"card_data_writes", cmd_card_data_writes,
     "count int = 256",
     "total_seq avail count entries seq cyc addr value width mc_state mc_idx slot store_pc func"},
    {"card_data_writes_reset", cmd_card_data_writes_reset, "", ""},
    {"sio_irq_dump", cmd_sio_irq_dump,
     "count int = 64; src int = -1",
     "total shown src_filter entries emitted seq src slot delay byte_seq mc_state active_device ctrl func pc sr "
     "in_exc counter_7514 i_stat_before i_stat_after i_mask"},
    {"sio_irq_window", cmd_sio_irq_window,
     "byte_seq int = -1; before int = 8; after int = 16; src int = -1",
     "total available byte_seq src_filter entries emitted seq src slot delay mc_state active_device ctrl "
     "func pc sr in_exc counter_7514 i_stat_before i_stat_after i_mask"},
    {"evcb_snapshot", cmd_evcb_snapshot,
     "",
     "snapshot seq fn_entry_seq tag evcb_base evcb_total_bytes entry_count a0 a1 v0 counter_7514 flag_755A "
     "flag_75C0 frame entries i class status spec mode fhandler"},
    {"evcb_walk_dump", cmd_evcb_walk_dump, "", "total entry_count exit_count shown snapshots"},
    {"evcb_walk_stats", cmd_evcb_walk_stats,
     "",
     "total entry_count exit_count unwound_count pending_active ring_cap max_entries"},
    {"imask_trace", cmd_imask_trace,
     "count int = 64; only_b7c int = 0",
     "bit7_sets bit7_clears total count entries old new func pc w b7s b7c exc"},
    {"card_handoff", cmd_card_handoff,
     "count int = 64",
     "armed total count entries kind byte imask pc func ctrl stat card_state cyc"},
    {"watch", cmd_watch, "addr hex", "slot addr"},
    {"unwatch", cmd_unwatch, "addr hex", ""},
    {"wtrace_arm", cmd_wtrace_arm, "lo hex; hi hex", "slot lo hi"},
    {"wtrace_disarm", cmd_wtrace_disarm, "slot int = -1", ""},
    {"wtrace_disarm_all", cmd_wtrace_disarm_all, "", ""},
    {"wtrace_reset", cmd_wtrace_reset, "", ""},
    {"wtrace_ranges", cmd_wtrace_ranges, "", "count ranges slot lo hi"},
    {"wtrace_dump", cmd_wtrace_dump,
     "frame_lo int = -1; frame_hi int = -1; count int = 256; newest int = 0; addr_lo hex = 0; addr_hi hex "
     "= 0xFFFFFFFF; pc_lo hex = 0; pc_hi hex = 0xFFFFFFFF",
     "total available pc_lo pc_hi entries seq cycle frame pc addr phys size old new watch dma host emitted"},
    {"cdrom_timing_dump", cmd_cdrom_timing_dump,
     "tail int = 1024; lba_lo int = -1; lba_hi int = -1",
     "total entries seq lba frame due buffer irq_arm intc data dma pended lost irq_armed intc_seen"},
    {"wtrace_stats", cmd_wtrace_stats, "", "total capacity oldest_seq newest_seq ranges"},
    {"wtrace_boot_dump", cmd_wtrace_boot_dump, "", "total stored entries emitted"},
    {"wtrace_boot_summary", cmd_wtrace_boot_summary, "", "total stored distinct overflow entries"},
    {"wtrace_boot_stats", cmd_wtrace_boot_stats,
     "",
     "total stored capacity newest_seq ranges full env_ranges env_error"},
    {"wtrace_boot_reset", cmd_trace_reset, "", ""},
    {"wtrace_all_dump", cmd_wtrace_all_dump, "", "total available entries emitted"},
    {"wtrace_all_stats", cmd_wtrace_all_stats, "", "total capacity oldest_seq newest_seq"},
    {"wtrace_all_reset", cmd_trace_reset, "", ""},
    {"wtrace_trans_dump", cmd_wtrace_trans_dump, "", "total available entries emitted"},
    {"wtrace_trans_stats", cmd_wtrace_trans_stats,
     "",
     "total capacity oldest_seq newest_seq ranges env_ranges env_error"},
    {"wtrace_trans_reset", cmd_trace_reset, "", ""},
    {"call_focus_dump", cmd_call_focus_dump,
     "seq_lo text; seq_hi text",
     "total available oldest seq_lo seq_hi entries emitted"},
    {"call_focus_stats", cmd_call_focus_stats, "", "total capacity oldest_seq newest_seq"},
    {"call_focus_reset", cmd_trace_reset, "", ""},
    {"wtrace_range", cmd_wtrace_range, "lo hex; hi hex", "lo hi"},
    {"wtrace_add", cmd_wtrace_arm, "lo hex; hi hex", "slot lo hi"},
    {"wtrace_del", cmd_wtrace_disarm, "slot int = -1", ""},
    {"wtrace_clear", cmd_wtrace_reset, "", ""},
    {"freeze_check", cmd_freeze_check,
     "window int = 256",
     "current_func last_store_pc total_checks dispatch_count in_exception post_exception_cooldown "
     "exception_entries exception_reentry_blocks sio_irq_pending sio_irq_countdown sio_stat sio_ctrl "
     "sio_card_active i_stat i_mask async_rfe_resume_pc dirty_safe_resume_pc async_rfe_set async_rfe_fire "
     "reach_dirty reach_traps reach_async dirty_ram_blocks dirty_ram_insns dirty_ram_aborts "
     "dirty_ram_guard_yields slice_fired slice_irq_taken slice_block slice_first_pc slice_first_insn "
     "slice_committed slice_istat slice_imask slice_sr slice_entry_deliverable fn_entry_total "
     "sio_irq_total sio_byte_seq mc_max_state mc_aborts mc_read_done tx_writes psx_cycle_count frame_count "
     "paused step_count run_to client_connected window recent_func_min recent_func_max recent_total "
     "pczero_count pczero_addr pczero_ra pczero_in_exc pczero_async_rfe pczero_dirty_safe nestgate_depth "
     "nestgate_rfepend nestgate_escreason nestgate_iec hist"},
    {"d44_ring", cmd_d44_ring, "", "total entries seq frame old new store_pc dma_depth dma_ch dma_madr dma_bcr"},
    {"irqctx_ring", cmd_irqctx_ring,
     "frame_lo int = -1; frame_hi int = -1; count int = 128",
     "total entries seq cycle frame vblank d44 cdrom_active dma_depth sr istat imask take_pc real_epc "
     "exit_pc exit_reason same_thread restored v0_exit v0_saved v1_exit v1_saved ra_exit ra_saved "
     "redirects entry_sp pump_site exit_cycle emitted"},
    {"irq_exc_stats", cmd_irq_exc_stats, "", "cycle frame deliveries exits exc_cycles src n cyc"},
    {"dma_hold_stats", cmd_dma_hold_stats,
     "",
     "frame count held_cycles host_us words steps exc_count exc_held_cycles exc_host_us"},
    {"dma_hold_ring", cmd_dma_hold_ring,
     "count int = 256; frame_lo int = -1; frame_hi int = -1",
     "total entries seq cycle frame held_cycles words steps host_us kick_pc madr in_exc still_active "
     "emitted"},
    {"sp_ring", cmd_sp_ring, "count int = 64", "total entries seq cycle frame prev_sp new_sp target ra tcb"},
    {"disp_ring", cmd_disp_ring, "count int = 64", "total entries seq cycle target ra sp"},
    {"cyc_watch", cmd_cyc_watch, "n int = 16; pc text; end text", "anchor anchor_phys end end_phys region max_hits"},
    {"cyc_watch_dump", cmd_cyc_watch_dump,
     "",
     "anchor anchor_phys end end_phys region armed max_hits hits entries hit_index pc cycles"},
    {"cyc_watch_clear", cmd_cyc_watch_clear, "", ""},
    {"pc_probe_arm", cmd_pc_probe_arm,
     "n int = 32; pcs text required; qk_intro int",
     "armed n_pcs sample_max qk_intro"},
    {"pc_probe_dump", cmd_pc_probe_dump,
     "",
     "armed n_pcs sample_max samples_n slots pc count t0_zero t0_nonzero last_t0 last_fp last_v0 last_mode "
     "last_depth last_ot_base last_ot_index last_frame samples"},
    {"pc_probe_clear", cmd_pc_probe_clear, "", ""},
    {"mmio_dump", cmd_mmio_dump, "", "total available entries emitted"},
    {"mmio_clear", cmd_trace_reset, "", ""},
    {"capture_freeze", cmd_capture_freeze, "frame int = -1", "freeze_frame cur_frame frozen"},
    {"rtrace_dump", cmd_rtrace_dump,
     "addr text; frame_lo int = -1; frame_hi int = -1; count int = 256; newest int = 0; addr_lo hex = 0; "
     "addr_hi hex = 0xFFFFFFFF; pc_lo hex = 0; pc_hi hex = 0xFFFFFFFF",
     "total available entries seq cycle frame func addr phys size value emitted"},
    {"rtrace_clear", cmd_rtrace_clear, "", ""},
    {"rtrace_arm", cmd_rtrace_arm, "lo hex; hi hex", "slot lo hi"},
    {"rtrace_ranges", cmd_rtrace_ranges, "", "count ranges slot lo hi"},
    {"rtrace_stats", cmd_rtrace_stats, "", "total capacity oldest_seq newest_seq ranges"},
    {"gp1_dump", cmd_gp1_dump, "", "total available entries emitted"},
    {"mdec_state", cmd_mdec_state,
     "",
     "command expected_halfwords input_count output_size output_pos output_depth output_signed "
     "output_bit15 busy input_full enable_dma_in enable_dma_out last_status decode_macroblocks "
     "decode_blocks decode_stop_reason decode_input_pos decode_input_end dma_in_words dma_out_words "
     "dma_read_underflows trace_total"},
    {"mdec_trace", cmd_mdec_trace, "seq_lo text; seq_hi text", "total oldest seq_lo seq_hi entries emitted"},
    {"fmv_state", cmd_fmv_state,
     "",
     "config_path auto_skip_fmv fmv_skip_no_xa_hold fmv_skip_total_table fmv_skip_movie_id "
     "mdec_decode_count mdec_decode_macroblocks mdec_dma_out_words xa_stream_active cd_dataready_fires "
     "cd_irq_delivered pad1"},
    {"mdec_trace_clear", cmd_mdec_trace_clear, "", ""},
    {"set_input", cmd_set_input,
     "buttons hex required; port int = 0; pad_type int = -1; lx int = -1; ly int = -1; rx int = -1; ry int = -1; "
     "lt int = -1; rt int = -1; layer text",
     ""},
    {"press", cmd_press,
     "buttons int required; frames int = 2; port int = 0; pad_type int = -1; lx int = -1; ly int = -1; rx int "
     "= -1; ry int = -1",
     ""},
    {"pad_status", cmd_pad_status,
     "",
     "buttons connected analog type sticks negcon mode_locked pad slot0 slot1 override override_frames "
     "override_pad_type override_p2 override_p2_frames override_axes override_axes_valid host_layer "
     "host_buttons host_axes host_lt host_rt anti_deadzone mode_switch_blocked multitap_analog"},
    {"rewind_status", cmd_rewind_status, "", "enabled open title_blocked snaps"},
    {"clear_input", cmd_clear_input, "port int = 0", ""},
    {"input_route_clear", cmd_input_route_clear, "", ""},
    {"input_route_append", cmd_input_route_append, "frames int required; buttons int required", "steps"},
    {"input_route_start", cmd_input_route_start, "at_frame int = 0", "steps start_frame"},
    {"input_route_stop", cmd_input_route_stop, "", ""},
    {"input_route_status", cmd_input_route_status, "", "active steps index remaining"},
    {"savestate", cmd_savestate, "slot int = -1; op text required", "op slot"},
    {"savestate_status", cmd_savestate_status, "", "generation pending last_ok last_op last_slot"},
    {"snapshot_status", cmd_snapshot_status, "", "callback_active host_call_depth site pc safe"},
    {"turbo", cmd_turbo, "enabled int = -1; on int = -1", "enabled"},
    {"turbo_state", cmd_turbo_state, "", "enabled"},
    {"pause", cmd_pause, "", ""},
    {"continue", cmd_continue, "", "refused: continue is removed (pause is removed; nothing to resume)"},
    {"step", cmd_step, "", ""},
    {"run_to_frame", cmd_run_to_frame, "", ""},
    {"dirty_break_range", cmd_dirty_break_range, "lo text required; hi text required", "active lo hi"},
    {"dirty_break_clear", cmd_dirty_break_clear, "", ""},
    {"dirty_break_state", cmd_dirty_break_state, "", "active lo hi hits target ra a0 a1 a2 a3 sp frame paused"},
    {"history", cmd_history, "", "count oldest newest"},
    {"get_frame", cmd_get_frame,
     "frame int = -1",
     "frame verify_pass diff_count cop0_sr cop0_cause cop0_epc i_stat i_mask display x y w h disabled "
     "pad_buttons sio_stat sio_ctrl dispatch_count total_dispatches last_func gpr"},
    {"frame_range", cmd_frame_range, "start int = -1; end int = -1", "frames frame verify sr i_stat pad available"},
    {"frame_timeseries", cmd_frame_timeseries, "start int = -1; end int = -1", "ts f v sr ist imk pad dc"},
    {"first_failure", cmd_first_failure, "", "frame diff_count message"},
    {"read_frame_ram", cmd_read_frame_ram, "frame int = -1; len int = 1; addr text required", "frame addr len hex"},
    {"set_snapshot", cmd_set_snapshot, "slot int = -1; addr text required", "slot addr"},
    {"get_snapshots", cmd_get_snapshots, "", "snapshots slot addr active"},
    {"screenshot", cmd_screenshot, "path text = psx_screenshot.png", "path width height"},
    {"screenshot_file", cmd_screenshot_file, "path text = psx_screenshot.png", "path width height"},
    {"screenshot_hires", cmd_screenshot_hires, "path text = psx_screenshot_hires.png", "path width height scale"},
    {"present_shot", cmd_present_shot, "path text", "path staged seq"},
    {"present_shot_seq", cmd_present_shot_seq, "", "seq wrote"},
    {"host_osd_shot", cmd_host_osd_shot, "path text", ""},
    {"display_ring_get", cmd_display_ring_get,
     "frame int = -1; path text required",
     "frame path width height depth24"},
    {"display_ring_aux", cmd_display_ring_aux, "frame int = -1; path text required", "frame path vram_words"},
    {"display_ring_stats", cmd_display_ring_stats, "", "capacity valid oldest_frame newest_frame"},
    {"dump_buffer", cmd_dump_buffer, "y int = 0; path text = psx_buffer.png", "path y"},
    {"wide_full", cmd_wide_full, "base_x int = 0; path text = psx_wide_full.png", "path width height"},
    {"video_info", cmd_video_info,
     "",
     "dynamic level floor alloc_scale backend preset reference_lines requested_scale effective_scale "
     "texture_filter internal_lines gl gl_max_dim gl_max_scale gl_swap_interval gl_clamp_reason "
     "gl_alloc_retries gl_budget_mib fbo_w fbo_h hidpi_window window_w window_h drawable_w drawable_h "
     "display_x display_y display_w display_h hr_scale windowed hires_window_x hires_window_w hires_fbo_w "
     "hires_fbo_h hires_window_grows hires_window_tiles hires_window_mib aspect_num aspect_den"},
    {"hd_textures", cmd_hd_textures,
     "replacements int = -1; dump int = -1; reload int = 0",
     "root active replacements dump format backend replacement_backend_supported replacement_count "
     "draw_queries matched_draws ready_draws applied_draws dumped_textures pending_dump_sources "
     "composition_hits composition_builds composition_pixels gl_uploads gl_evictions decoded_images "
     "decode_evictions decoded_bytes diagnostic"},
    {"dynres", cmd_dynres, "", "enabled"},
    {"dynres_force", cmd_dynres_force, "scale int = -1", "level forced"},
    {"dynres_check", cmd_dynres_check, "seq text required", "hash0 mismatches restored steps to ok level same ms rects"},
    {"screenshot_wide_hires", cmd_screenshot_wide_hires, "base_x int; path text = psx_screenshot_wide_hires.png",
     "path width height scale"},
    {"wide_shot", cmd_wide_shot, "path text = psx_wide.png", "path width height"},
    {"gpu_opcodes", cmd_gpu_opcodes, "", "opcodes"},
    {"gpu_ring_stats", cmd_gpu_ring_stats, "", "total capacity max_words oldest_frame newest_frame"},
    {"gpu_frame_dump", cmd_gpu_frame_dump, "frame int = -1; count int = 8192",
     "frame count max_words entries seq op n src ot pc func ra w csp bld"},
    {"a0_history", cmd_a0_history, "", "count uploads i x y w h fw0 fw1 words func sp ra s1 s2 a0 a1 frame stk"},
    {"c0_history", cmd_c0_history, "", "count total reads i frame x y w h func sp s1 fw0 fw1"},
    {"capture_quads", cmd_capture_quads, "", ""},
    {"get_quads", cmd_get_quads, "", "count quads v c"},
    {"gte_state", cmd_gte_state, "", "gte_exec gte_ctrl gte_data fov_scale"},
    {"gte_ring_dump", cmd_gte_ring_dump, "count int = 64", "total emitted entries"},
    {"gte_intpl_dump", cmd_gte_intpl_dump, "count int = 64; offset int = 0", "total emitted offset entries"},
    {"gte_frame_stats", cmd_gte_frame_stats, "frames int = 120", "emitted frames"},
    {"gte_latch_dump", cmd_gte_latch_dump, "count int = 64", "latch_total emitted entries"},
    {"quit", cmd_quit, "", ""},
    {"dispatch_stats", cmd_dispatch_stats,
     "",
     "static_hits miss_total miss_unique segment_miss_total segment_miss_unique"},
    {"segment_misses", cmd_segment_misses,
     "tail int = 0",
     "total unique summary pc home count kind tail entries seq ra sp frame"},
    {"dispatch_check", cmd_dispatch_check, "addr text", "addr found total"},
    {"dispatch_tail", cmd_dispatch_tail, "", "total count addrs"},
    {"card_mgr_trace", cmd_card_mgr_trace, "", "total oldest entries"},
    {"card_mgr_clear", cmd_card_mgr_clear, "", ""},
    {"fn_filter", cmd_fn_filter, "lo hex; hi hex", "lo hi active"},
    {"fn_disable", cmd_fn_disable, "", "active"},
    {"fn_clear", cmd_fn_clear, "", ""},
    {"fn_stats", cmd_fn_stats,
     "",
     "entry_total exit_total stack_top unmatched_returns stack_overflows tail_calls entry_capacity "
     "exit_capacity filter_lo filter_hi active direct_seen direct_no_cpu direct_filtered"},
    {"fn_entry_dump", cmd_fn_entry_dump,
     "seq_lo int = 0; seq_hi int = 0; addr_lo hex = 0; addr_hi hex = 0xFFFFFFFF; count int = 256",
     "total oldest seq_lo seq_hi entries emitted"},
    {"fn_entry_tail", cmd_fn_entry_tail, "", "total entries emitted"},
    {"fn_exit_dump", cmd_fn_exit_dump,
     "seq_lo int = 0; seq_hi int = 0; addr_lo hex = 0; addr_hi hex = 0xFFFFFFFF; count int = 256",
     "total oldest seq_lo seq_hi entries emitted"},
    {"overlay_dump", cmd_overlay_dump, "lo text; dir text", "addr size crc32 file regions"},
    {"cd_read_log", cmd_cd_read_log,
     "tail int = 256; lba_lo int = -1; lba_hi int = -1; max_entries int = 65536",
     "total count entries lba dest size"},
    {"disc_select", cmd_disc_select, "n int = 0", "count selected discs has_disc sectors tracks"},
    {"cd_reinsert", cmd_cd_reinsert, "", "has_disc"},
    {"overlay_loader_status", cmd_overlay_loader_status,
     "",
     "active registered regions_checked last_crc file_found cache_dir game_id last_msg checked regions "
     "loads invalidations revalidations unregistered_funcs dispatch_native dispatch_interp_fallback "
     "stale_blocked last_write_pc last_write_addr last_write_size r0_valid r0_writes_since_invalid "
     "r0_fn_lo r0_fn_hi r0_crc_live reval_attempts reval_crc_miss last_reval_crc gen_fastpath range_links "
     "range_index_overflow lazy_manifests lazy_manifest_overflow candidate_overflow pair_aliases "
     "segment_alias_interp segment_native irq_need_defer irq_need_delivery irq_skip_none irq_skip_sr "
     "irq_skip_cooldown irq_skip_nested image_warm_loaded image_warm_pending"},
    {"overlay_candidates", cmd_overlay_candidates,
     "lazy int = 0; pc text",
     "candidates addr state nranges crc live match val_gen gen dll diff_passes recovered_region entries li "
     "ci region entry file funcs indexed loaded contains index seg device_touch"},
    {"overlay_static_entries", cmd_overlay_static_entries, "",
     "refused: no static overlay dispatcher linked (GAME_OVERLAY_STATIC_C unset)"},
    {"overlay_native_ring", cmd_overlay_native_ring,
     "",
     "ring native_exec calls_total would_run in_progress recent addr crc frame seq returned"},
    {"overlay_irq_suppress_on", cmd_overlay_irq_suppress_on, "", "irq_suppress"},
    {"overlay_irq_suppress_off", cmd_overlay_irq_suppress_off, "", "irq_suppress was_suppressed"},
    {"overlay_irq_ratelimit", cmd_overlay_irq_ratelimit, "n int = 1", "irq_suppress ratelimit"},
    {"overlay_native_event_granularity", cmd_overlay_native_event_granularity,
     "mode text required",
     "event_granularity"},
    {"event_ring_dump", cmd_event_ring_dump,
     "path text",
     "file entries seq cycle kind mode pc func ovl istat imask detail aux"},
    {"event_ring_tail", cmd_event_ring_tail,
     "n text",
     "ring total events seq cycle kind mode pc func ovl istat imask detail aux"},
    {"event_ring_clear", cmd_event_ring_clear, "", "cleared"},
    {"overlay_diff_on", cmd_overlay_diff_on, "", "diff_mode"},
    {"overlay_diff_off", cmd_overlay_diff_off, "", "diff_mode"},
    {"overlay_shadow_dump", cmd_overlay_shadow_dump,
     "",
     "shadow diff_mode shadow_calls divergences skipped_device interior_gated in_shadow native_exec "
     "escapes escapes_native records seq addr kind index reg reg_native reg_interp hi lo ram_off "
     "ram_native ram_interp cycle_native cycle_interp trace_ops replay_ops trace_kind trace_pc trace_addr "
     "trace_expected trace_actual"},
    {"overlay_shadow_detail", cmd_overlay_shadow_detail, "", "detail captured addr regs r name native interp hi lo"},
    {"overlay_fp_dump", cmd_overlay_fp_dump, "path text", "file entries"},
    {"dirty_insn_gate", cmd_dirty_insn_gate, "lo hex; hi hex", "gate_lo gate_hi"},
    {"insn_freeze", cmd_insn_freeze, "nth int = 1; addr hex", "freeze_addr nth"},
    {"insn_freeze_status", cmd_insn_freeze_status, "", "freeze_addr nth count frozen insn_log_seq"},
    {"insn_freeze_target", cmd_insn_freeze_target, "target hex", "freeze_on_target"},
    {"s3_smear_watch", cmd_s3_smear_watch,
     "lo hex; hi hex; excl hex",
     "armed lo hi excl valid pc insn s3_old s3_new call_target frame"},
    {"callret_watch", cmd_callret_watch,
     "disarm text; lo hex; hi hex",
     "armed lo hi note total entries cyc f pc tgt path sp_b ra_b s0_b s3_b pc_a ra_a sp_a s0_a s3_a v0_a "
     "bail rfe esc in_exc dstatic dblocks dexc last_func"},
    {"insn_freeze_snapshot", cmd_insn_freeze_snapshot, "", "valid pc insn tcb target regs"},
    {"ra_load_watch", cmd_ra_load_watch, "value hex", "watch valid load_pc insn before_ra src_addr regs"},
    {"overlay_native_on", cmd_overlay_native_on, "", "native_exec"},
    {"overlay_native_off", cmd_overlay_native_off, "", "native_exec"},
    {"overlay_native_block", cmd_overlay_native_block, "clear int = 0; addr text", "count hits blocked"},
    {"overlay_cps_probe", cmd_overlay_cps_probe,
     "addr text",
     "probe_pc count chosen_addr ci chosen_nranges cands_in_range crc_matched outcome"},
    {"overlay_capture_dump", cmd_overlay_capture_dump, "", "capture_entries"},
    {"cdrom_instant_rate", cmd_cdrom_instant_rate, "n int = 0", "instant_max_per_frame"},
    {"cd_overwrite", cmd_cd_overwrite, "", "overwrites first prev_int new_int frame last"},
    {"cdrom_bursts", cmd_cdrom_bursts,
     "count int = 32",
     "total instant_max_per_frame bursts start_frame end_frame frames ms sectors rate divisor"},
    {"cdrom_timing", cmd_cdrom_timing,
     "reset int = 0",
     "stream_starts records dropped data_sectors schedule_exact schedule_early schedule_late "
     "late_cycles_avg late_cycles_max late_bins irq_armed arm_delay_avg arm_delay_max intc_exposed "
     "exposure_delay_avg exposure_delay_max exposure_over_1x_sector pended lost dma_refills "
     "data_span_cycles window_cycles read_start_count read_start_cycles pause_count pause_cycles "
     "seek_count seek_cycles motor_count motor_cycles stop_count stop_cycles latency_upper_cycles"},
    {"turbo_loads", cmd_turbo_loads, "n int = -1", "enabled load_active game_started turbo_frames"},
    {"turbo_audio_sink", cmd_turbo_audio_sink, "n int = -1", "enabled active discarded_spu_frames"},
    {"load_transitions", cmd_load_transitions,
     "count int = 128",
     "total edges seq frame host_ms read load turbo load_run"},
    {"autocompile_status", cmd_autocompile_status,
     "",
     "autocapture_enabled triggers futile_skips backoff_mult last_pressure last_insns_pressure autocapture "
     "wedged gate ms_since_sample capture_active write_state write_job_pending write_job_attempts "
     "provider_pending provider_attempts compile degraded degraded_reason configured state runs fails "
     "rescans last_exit consecutive_fails retry_ms shard_ok shard_fail shard_skipped shard_fail_total "
     "shard_result_seen publish_ready publish_ready_highwater publish_preparing publish_prepare_count "
     "publish_prepare_fail publish_prepare_retry publish_prepare_giveup publish_prepare_total_us "
     "publish_prepare_max_us publish_prepare_last_us output_tail"},
    {"autocompile_run", cmd_autocompile_run, "", "started backend"},
    {"overlay_rescan", cmd_overlay_rescan, "", ""},
    {nullptr, nullptr, nullptr, nullptr},
};
// The extra 1 is the closing row of null pointers, which DBG_COMMAND_COUNT leaves out. Adding or
// removing a command therefore needs the constant changed in the same step, or the build stops
// here. An alias counts as a full entry, since each name has its own row. The check covers the
// number of rows only: a repeated name, or a text that does not match its handler, passes it.
static_assert(sizeof dbg_commands / sizeof dbg_commands[0] == DBG_COMMAND_COUNT + 1, "one entry per command");
