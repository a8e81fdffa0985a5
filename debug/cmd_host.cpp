// Commands answered from the shell's host hooks: the present-shot hand-off
// and the rewind state.
#include <climits>
#include <cstdio>

#include "app/host_hooks.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"

// Requests go straight to the host hooks, and the replies are built from what those hooks return.
// A shot request settles its output path, hands it to the host and replies at once with "staged"
// and the current sequence number; cmd_present_shot_seq reads that number again, beside the host's
// wrote value, without asking for another shot.
void cmd_present_shot(int id, const char* req) {
  char requested[512];
  if (!dbg_get_arg(req, "path", requested, sizeof requested)) snprintf(requested, sizeof requested, "%s", "psx_present_shot.png");
  char path[PATH_MAX], reason[128];
  if (!dbg_resolve_output_path(requested, path, sizeof path, reason, sizeof reason)) {
    dbg_reply_error(id, reason);
    return;
  }
  if (!host_request_present_shot(path)) {
    dbg_reply_error(id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    return;
  }
  // A quote or backslash takes two characters in JSON, hence twice the path size.
  char esc[PATH_MAX * 2];
  dbg_json_escape(path, esc, sizeof esc);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"path\":\"%s\",\"staged\":true,\"seq\":%d}", id, esc, host_present_shot_seq());
}

void cmd_present_shot_seq(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"seq\":%d,\"wrote\":%d}", id, host_present_shot_seq(), host_present_shot_wrote());
}

void cmd_rewind_status(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"enabled\":%s,\"open\":%s,\"title_blocked\":%s,\"snaps\":%u}", id,
             rewind_enabled() ? "true" : "false", rewind_is_open() ? "true" : "false",
             rewind_title_blocked() ? "true" : "false", (unsigned)rewind_snapshot_count());
}
