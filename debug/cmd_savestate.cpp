// Save-state requests and reports, and the run-control commands this build
// removed (they answer with what to use instead).
#include <cstdio>
#include <cstring>

#include "app/netplay.h"
#include "debug/cmd_handlers.h"
#include "debug/dbg_internal.h"
#include "mods/mods.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/irq_diag.h"
#include "savestate/savestate_service.h"

// Checks slot, then op, then netplay, and only then calls the service, so a refused command has
// requested nothing. Each path sends exactly one reply.
void cmd_savestate(int id, const char* req) {
  const int32_t slot = dbg_arg_int(req, "slot", -1);
  // The default is -1, so a missing slot and a negative one get the same answer. Valid slots are 0
  // to 11.
  if (slot < 0) {
    dbg_reply_error(id, "missing slot");
    return;
  }
  if (slot > 11) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"slot %d out of range (0..%d)\"}", id, slot, 11);
    return;
  }
  char op[16];
  if (!dbg_get_arg(req, "op", op, sizeof op)) {
    dbg_reply_error(id, "missing op");
    return;
  }
  const bool save = !strcmp(op, "save");
  if (!save && strcmp(op, "load") != 0) {
    dbg_reply_error(id, "op must be save|load");
    return;
  }
  if (netplay_is_active()) {
    // No netplay transport in this build: only a guest could be asking.
    dbg_reply_error(id, "savestate refused (netplay guest; host-only)");
    return;
  }
  // Both request functions take the slot and return nonzero on acceptance. "ok" therefore means
  // that the request was accepted, and says nothing about its outcome.
  if ((save ? savestate_request_save : savestate_request_load)(slot)) {
    dbg_replyf("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
    return;
  }
  // The refusal names its own reason rather than one text for all.
  char err[256];
  // Read straight after the failed request, before another one can replace the reason. An empty
  // reason prints as "refused".
  const char* why = savestate_last_refusal();
  snprintf(err, sizeof err, "savestate request refused (%s)", why[0] ? why : "refused");
  dbg_reply_error(id, err);
}

void cmd_savestate_status(int id, const char*) {
  char members[256];
  // The service writes bare members without braces, because they are placed inside the object
  // opened below.
  savestate_status_json(members, sizeof members);
  dbg_replyf("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void cmd_snapshot_status(int id, const char*) {
  PluginContext ctx;
  plugin_context_save(&ctx);
  // Fetched once, so that the printed address and the "safe" verdict refer to the same value.
  const uint32_t pc = exc_snapshot_pc();
  dbg_replyf("{\"id\":%d,\"ok\":true,\"callback_active\":%s,\"host_call_depth\":%u,\"site\":%d,\"pc\":\"0x%08X\","
             "\"safe\":%s}",
             id, ctx.host_call_depth ? "true" : "false", exc_host_call_depth(), (int)exc_snapshot_site(), pc,
             exc_snapshot_safe(pc) ? "true" : "false");
}

// This and the three handlers below only send an error; they read no arguments and leave execution
// untouched.
void cmd_pause(int id, const char*) {
  dbg_reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                      "instead of synthesizing a snapshot");
}

void cmd_continue(int id, const char*) {
  dbg_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void cmd_step(int id, const char*) {
  dbg_reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N "
                      "frames synchronously");
}

void cmd_run_to_frame(int id, const char*) {
  dbg_reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                      "instead");
}
