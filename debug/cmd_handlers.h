// Handlers of the commands built in this tree (one signature for all).
#pragma once

// Declares command handlers that share one signature, so they can be called or stored the same
// way. A handler returns nothing: its outcome, success or error, goes out as a reply carrying the
// id.
void cmd_ping(int id, const char* req);
void cmd_frame(int id, const char* req);
void cmd_get_registers(int id, const char* req);
void cmd_read_ram(int id, const char* req);
void cmd_write_ram(int id, const char* req);
void cmd_mem_words(int id, const char* req);
void cmd_vram_peek(int id, const char* req);
void cmd_screenshot_file(int id, const char* req);
void cmd_wide_shot(int id, const char* req);
void cmd_screenshot(int id, const char* req);
// Needs no arguments, as its definition ignores req. The reply is one JSON object with a nested
// "ws" object for the widescreen state.
void cmd_gpu_state(int id, const char* req);
void cmd_screenshot_hires(int id, const char* req);
void cmd_wide_full(int id, const char* req);
void cmd_dump_buffer(int id, const char* req);
void cmd_host_osd_shot(int id, const char* req);
void cmd_display_ring_get(int id, const char* req);
void cmd_display_ring_aux(int id, const char* req);
void cmd_display_ring_stats(int id, const char* req);
void cmd_quit(int id, const char* req);
void cmd_present_shot(int id, const char* req);
void cmd_present_shot_seq(int id, const char* req);
void cmd_rewind_status(int id, const char* req);
void cmd_pgxp(int id, const char* req);
void cmd_pgxp_tri_ring(int id, const char* req);
void cmd_pgxp_store_ring(int id, const char* req);
void cmd_pgxp_shadow(int id, const char* req);
void cmd_pgxp_miss_ring(int id, const char* req);
