// Native overlay control commands: event granularity, the shadow comparison
// switch and reports, and the candidate-selection probe.
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "overlay/native_modules.h"
#include "overlay/native_shadow.h"

// Each handler here answers one debug request: it takes the request id and the raw request text,
// reads or changes overlay state through the overlay module's calls, and sends one JSON reply
// carrying the same id. The switches answer with the state in force after the change, so a client
// need not ask again. The reports place JSON text built by the overlay module straight into the
// reply without quotes, so that text must be a complete JSON value.
void cmd_overlay_native_event_granularity(int id, const char* req) {
  char mode[32];
  if (!dbg_get_arg(req, "mode", mode, sizeof mode)) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, "missing mode (conservative|normal)");
    return;
  }
  // Only the exact word "conservative" turns the flag on; other text, even "Conservative", selects
  // normal.
  overlay_event_granularity = strcmp(mode, "conservative") == 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
             overlay_event_granularity ? "conservative" : "normal");
}

void cmd_overlay_diff_on(int id, const char*) {
  // The reply prints what the call returned, not the value asked for.
  dbg_replyf("{\"id\":%d,\"ok\":true,\"diff_mode\":%d}", id, overlay_set_diff_mode(1));
}

void cmd_overlay_diff_off(int id, const char*) {
  dbg_replyf("{\"id\":%d,\"ok\":true,\"diff_mode\":%d}", id, overlay_set_diff_mode(0));
}

void cmd_overlay_shadow_dump(int id, const char*) {
  const size_t cap = 256 * 1024;
  char* json = (char*)malloc(cap);
  if (!json) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"oom\"}", id);
    return;
  }
  overlay_shadow_dump_json(json, cap);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"shadow\":%s}", id, json);
  free(json);
}

void cmd_overlay_shadow_detail(int id, const char*) {
  char json[8192];
  overlay_shadow_detail_json(json, sizeof json);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"detail\":%s}", id, json);
}

void cmd_overlay_cps_probe(int id, const char* req) {
  char text[32];
  // Without addr the probe is only read, so a client arms once and then polls. With addr, the
  // result below is read straight after arming.
  if (dbg_get_arg(req, "addr", text, sizeof text)) overlay_cps_probe_arm(dbg_parse_hex_arg(text));
  OverlayCpsProbe p;
  overlay_cps_probe_result(&p);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\",\"ci\":%d,"
             "\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
             id, p.pc, (unsigned long long)p.count, p.chosen_addr, p.chosen, p.chosen_nranges, p.cands_in_range,
             p.crc_matched, p.outcome);
}
