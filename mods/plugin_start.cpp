// Plugin start: each activate callback runs as its own launch phase with its
// plugin current, then the hook tables are built from the registrations as
// they stand (hooks the callbacks registered included).
#include "mods/plugin_start.h"

#include <cstdio>
#include <string>

#include "app/host_hooks.h"
#include "enhance/widescreen.h"
#include "gte/gte_capture.h"
#include "mods/mod_runtime.h"
#include "mods/plugin_dispatch.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/memory.h"
#include "textures/texpack.h"

using namespace VeldrunV4;

static bool plan_live() {
  const ModRuntimeState& s = mod_runtime();
  return s.initialized && s.plan.ok;
}

static void copy_label(char* dst, const std::string& src, uint32_t* truncated) {
  snprintf(dst, 64, "%s", src.c_str());
  if (src.size() >= 64) *truncated = 1;
}

void plugin_start_all() {
  LaunchTimingRecord phase{};
  app_phase_begin(&phase, 13);  // "plugin_activation"
  // Only the active plan's plugins may leave these set.
  gte_capture_reset_all();
  widescreen_set_native_43_hook(nullptr);
  bus_ram_8mb_reset();
  // The load-acceleration gate is mod-owned: every start closes it (only a
  // loaded state or a restored snapshot carries it open).
  sched_loadaccel_open(0);
  texpack_session_close();
  mod_disc_additions_clear();
  if (plan_live()) {
    ModRuntimeState& s = mod_runtime();
    // Sectors and tracks may be added only from the activate callbacks.
    s.disc_additions_open = true;
    for (const ActivePlugin& p : s.plan.plugins) {
      LaunchTimingRecord cb{};
      app_phase_begin(&cb, 14);  // "plugin_callback"
      copy_label(cb.package, p.package, &cb.labels_truncated);
      copy_label(cb.feature, p.feature, &cb.labels_truncated);
      const ActivePlugin* saved_plugin = s.current_plugin;
      CpuContext* saved_cpu = s.hook_cpu;
      const bool saved_handled = s.hook_handled;
      s.current_plugin = &p;
      s.hook_cpu = nullptr;
      s.hook_handled = false;
      plugin_call_activate(p);
      s.current_plugin = saved_plugin;
      s.hook_cpu = saved_cpu;
      s.hook_handled = saved_handled;
      cb.ok = 1;
      app_phase_mark(&cb);
    }
    s.disc_additions_open = false;
    plugin_hook_tables_clear();
    if (plan_live()) plugin_hook_tables_build();
  }
  phase.ok = 1;
  app_phase_mark(&phase);
}
