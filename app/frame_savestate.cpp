#include "app/frame_savestate.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "present/frame_present.h"
#include "app/host_hooks.h"
#include "app/watchdog.h"
#include "app/window.h"
#include "cdrom/cdrom_savestate.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "input/host_keymap.h"
#include "input/mouse_policy.h"
#include "platform/env.h"
#include "platform/hash_xxh3.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/load_accel.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/vblank.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/irq_diag.h"
#include "runtime/core/services_table.h"
#include "runtime/core/translated_runtime.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_history.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_diag_entry.h"
#include "platform/clock.h"
#include "savestate/savestate_menu.h"
#include "savestate/savestate_service.h"
#include "savestate/savestate_slots.h"
#include "spu/spu.h"

namespace {
// ---- menu ----
int32_t s_opening_key;  // ignored until released
uint32_t s_settle_short, s_settle_long;

void menu_close() {
  savestate_menu_set(0, savestate_menu_selected());
  host_osd_message("Save states closed", 800);
}

void menu_select(int slot) { savestate_menu_set(1, (slot % 12 + 12) % 12); }

// ---- post-load probe ----
struct PcList {
  uint32_t pc[8];
  uint32_t hits[8];
  int count;
};
// Every counter the line prints as an increase, read together.
struct ProbeCounters {
  uint64_t chk[6];  // interrupt-delivery outcomes
  uint64_t ci[6];   // overlay interrupt checks
  uint64_t cyc;
  uint64_t idle_n, idle_cyc;
  uint64_t hz_n, hz_cyc;
  uint64_t adv_n, adv_sum, adv_svc;
  uint64_t dirty_blks, dins, dpump, stores;
  uint64_t vb_raised, vb_delivered, vb_acked;
};
struct Probe {
  int remaining, n;
  uint64_t gp0_total, gp0_last;
  uint64_t swap_total, skip_total, dirty_total;
  int stalled, stalled_frames;
  PcList stall_pcs, live_pcs;
  ProbeCounters last;
  uint64_t last_ns;
};
Probe s_probe;

ProbeCounters probe_read(uint32_t* adv_max) {
  ProbeCounters c{};
  uint64_t* k = c.chk;
  exc_delivery_counters(&k[0], &k[1], &k[2], &k[3], &k[4], &k[5]);
  c.vb_delivered = g_exc_stats.vblank_deliveries;
  uint64_t* o = c.ci;
  overlay_get_irq_counters(&o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
  c.cyc = sched_now();
  const IdleSkipStats idle = sched_idle_skip_stats();
  c.idle_n = idle.skips;
  c.idle_cyc = idle.cycles_skipped;
  sched_horizon_counters(&c.hz_n, &c.hz_cyc);
  SchedAdvanceDiag adv;
  sched_advance_diag_take(&adv);
  c.adv_n = adv.count;
  c.adv_sum = adv.sum;
  c.adv_svc = adv.services;
  if (adv_max) *adv_max = adv.max;
  // RAM code runs in the block interpreter: blocks and instructions run,
  // interrupt checks it forced, and guest stores.
  c.dirty_blks = g_hostd.blocks_run;
  c.dins = insns_run;
  c.dpump = g_hostd.forced_checks;
  c.stores = g_bus.store_count;
  c.vb_raised = vblank_count();
  c.vb_acked = g_irq.vblank_ack_count;
  return c;
}

unsigned long long delta(uint64_t now, uint64_t before) { return (unsigned long long)(now - before); }

void pc_note(PcList* l, uint32_t pc) {
  for (int i = 0; i < l->count; i++)
    if (l->pc[i] == pc) {
      if (l->hits[i] != 0xFFFFFFFFu) l->hits[i]++;
      return;
    }
  if (l->count < 8) {
    l->pc[l->count] = pc;
    l->hits[l->count++] = 1;
  }
}

void pc_print(const char* what, const PcList& l, const char* tag) {
  if (!l.count) return;
  fprintf(stderr, "post_load_probe %s (%s):", what, tag);
  for (int i = 0; i < l.count; i++) fprintf(stderr, " 0x%08X×%u", l.pc[i], l.hits[i]);
  fprintf(stderr, "\n");
}
}  // namespace

void frame_menu_settle_start() {
  const uint32_t now = SDL_GetTicks();
  s_settle_short = now + 90;
  s_settle_long = now + 700;
  if (!s_settle_short) s_settle_short = 1;
}

int frame_menu_input_settling() {
  if (!s_settle_short && !s_settle_long) return 0;
  const uint32_t now = SDL_GetTicks();
  if ((int32_t)(now - s_settle_long) < 0) {
    if ((int32_t)(now - s_settle_short) < 0) return 1;
    const uint8_t* keys = SDL_GetKeyboardState(nullptr);
    if (keys && (keys[SDL_SCANCODE_RETURN] || keys[SDL_SCANCODE_KP_ENTER] || keys[SDL_SCANCODE_SPACE] ||
                 keys[SDL_SCANCODE_L]))
      return 1;
  }
  s_settle_short = s_settle_long = 0;
  return 0;
}

void frame_savestate_menu_toggle(int32_t opening_keycode) {
  input_mouse_release();
  if (!savestate_menu_is_open()) {
    s_opening_key = opening_keycode;
    savestate_menu_set(1, savestate_menu_selected());
  } else {
    menu_close();
  }
}

int frame_menu_savestate_action(int save) {
  const int slot = savestate_menu_selected();
  if (savestate_blocked()) {
    host_osd_message("Save states are unavailable in this game mode", 1800);
    return 0;
  }
  if (!save) {
    if (!savestate_slot_exists(slot)) {
      char text[32];
      snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
      host_osd_message(text, 1200);
      return 0;
    }
    input_mouse_release();
    frame_menu_settle_start();
  }
  const int ok = save ? savestate_request_save(slot) : savestate_request_load(slot);
  if (ok && savestate_menu_is_open()) savestate_menu_set(0, slot);
  return ok;
}

void frame_savestate_menu_loop() {
  if (!savestate_menu_is_open()) return;
  input_mouse_release();
  freeze_watchdog_pause(1);
  while (savestate_menu_is_open()) {
    SDL_Event ev;
    while (savestate_menu_is_open() && SDL_PollEvent(&ev)) {
      if (ev.type == SDL_QUIT || (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE)) {
        // The quit is taken at the guest's next safe point, once the menu is gone.
        savestate_menu_set(0, savestate_menu_selected());
        app_set_exit_origin("sdl_window_close");
        app_request_quit(APP_EXIT_WINDOW);
        break;
      }
      if (ev.type == SDL_KEYUP && ev.key.keysym.sym == s_opening_key) s_opening_key = 0;
      if (ev.type != SDL_KEYDOWN || ev.key.repeat) continue;
      const SDL_Keycode key = ev.key.keysym.sym;
      if (s_opening_key && key == s_opening_key) continue;
      const uint16_t mod = ev.key.keysym.mod;
      const int sel = savestate_menu_selected();
      if (key >= SDLK_1 && key <= SDLK_9) menu_select(key - SDLK_1);
      else if (key == SDLK_0) menu_select(9);
      else if (key == SDLK_MINUS) menu_select(10);
      else if (key == SDLK_EQUALS) menu_select(11);
      else if (host_keymap_match(HOST_ACTION_SAVE_STATE_MENU, key, ev.key.keysym.scancode, mod) ||
               key == SDLK_ESCAPE || key == SDLK_BACKSPACE)
        menu_close();
      else if (key == SDLK_LEFT || key == SDLK_UP) menu_select(sel - 1);
      else if (key == SDLK_RIGHT || key == SDLK_DOWN) menu_select(sel + 1);
      else if (key == SDLK_RETURN || key == SDLK_KP_ENTER || key == SDLK_SPACE)
        frame_menu_savestate_action((mod & KMOD_SHIFT) != 0);
      else if (key == SDLK_l) frame_menu_savestate_action(0);
      else if (key == SDLK_s) frame_menu_savestate_action(1);
    }
    if (!savestate_menu_is_open()) break;
    frame_present_hold();
    host_wait_hook();
    SDL_Delay(8);
  }
  freeze_watchdog_pause(0);
  input_mouse_release();
  frame_menu_settle_start();
}

// ---- post-load probe ----

void frame_post_load_probe_arm() {
  static int s_on = -1;
  if (!env_opt_in("PSX_POST_LOAD_PROBE", &s_on)) {
    s_probe.remaining = 0;
    return;
  }
  s_probe = Probe{};
  s_probe.remaining = 300;
  s_probe.gp0_last = gpu_gp0_write_count();
  sched_advance_diag_enable(1);
  s_probe.last = probe_read(nullptr);
  s_probe.last_ns = platform_clock_ns();
  present_probe_reset();
  fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

int frame_post_load_probe_remaining() { return s_probe.remaining; }

void frame_post_load_probe(int turbo, int presented) {
  if (s_probe.remaining < 1) return;
  const uint64_t count = gpu_gp0_write_count();
  const uint64_t gp0 = count - s_probe.gp0_last;
  s_probe.gp0_last = count;
  frame_post_load_probe_step(gp0, turbo, presented);
}

void frame_post_load_probe_step(uint64_t gp0, int turbo, int presented) {
  if (s_probe.remaining < 1) return;
  Probe& p = s_probe;
  p.n++;
  p.remaining--;
  uint64_t swap = 0, skip = 0, dirty_marks = 0;
  int force = 0;
  present_probe_take(&skip, &swap, &dirty_marks, &force);
  p.swap_total += swap;
  p.skip_total += skip;
  p.dirty_total += dirty_marks;
  p.gp0_total += gp0;

  CpuContext* cpu = bus_bound_cpu();
  const uint32_t live = cpu ? cpu->pc : 0, ra = cpu ? cpu->gpr[31] : 0;
  const uint32_t sr = cpu ? cpu->cop0[12] : 0, cause = cpu ? cpu->cop0[13] : 0;
  const uint32_t gp = cpu ? cpu->gpr[28] : 0;
  const uint32_t gp9f8 = cpu && cpu->read32 ? cpu->read32(gp + 0x9F8) : 0;
  const uint32_t gpA48 = cpu && cpu->read32 ? cpu->read32(gp + 0xA48) : 0;
  const uint32_t tcb = cpu ? hle_current_tcb(cpu) : 0;
  const uint32_t irq_pc = exc_last_check_pc(), resume = exc_resume_hint();
  const uint32_t func = current_func, store = last_store_pc, idle = sched_idle_skip_stats().last_skip_pc;
  const int unit = overlay_unit_defer_depth(), disp = dispatch_host_active;
  uint32_t adv_max = 0;
  const ProbeCounters now = probe_read(&adv_max);
  const ProbeCounters was = p.last;
  p.last = now;
  const uint64_t ns = platform_clock_ns();
  const double host_ms = (double)(ns - p.last_ns) / 1e6;
  p.last_ns = ns;

  if (gp0 == 0) {
    p.stalled_frames++;
    p.stalled = 1;
    pc_note(&p.stall_pcs, irq_pc ? irq_pc : resume);
    pc_note(&p.stall_pcs, func);
    pc_note(&p.live_pcs, live);
  } else if (p.stalled) {
    fprintf(stderr,
            "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
            "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
            p.n, p.stalled_frames, irq_pc, resume, func, live, ra, unit, disp);
    frame_probe_print_stall_pcs("end");
    frame_probe_print_live_pcs("end");
    p.stalled = 0;
    p.stalled_frames = 0;
    p.stall_pcs = PcList{};
    p.live_pcs = PcList{};
  }
  const bool quiet = gp0 != 0 && p.n > 32 && p.n % 15 != 0 && p.remaining > 0;
  if (!quiet) {
    DisplayGeometry g;
    gpu_get_display_geometry(&g);
    const int rect_dirty =
        g.width && g.height ? present_rect_dirty(g.display_x, g.display_y, g.width, g.height) : 0;
    CdromStateSnapshot cd;
    cdrom_state_snapshot(&cd);
    uint64_t checks = 0, entries = 0, reentry = 0;
    uint32_t since_vblank = 0, in_handler = 0, cooldown = 0;
    exc_freeze_stats(&checks, &since_vblank, &in_handler, &cooldown, &entries, &reentry);
    fprintf(stderr,
            "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
            "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
            "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
            "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
            "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
            "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
            "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) "
            "idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
            p.n, live, ra, irq_pc, resume, func, store, idle, unit, disp, turbo, presented,
            (unsigned long long)swap, (unsigned long long)skip, (unsigned long long)dirty_marks, force, rect_dirty,
            (unsigned)g.width, (unsigned)g.height, (unsigned)g.display_x, (unsigned)g.display_y, (int)g.disabled,
            (int)g.depth24, (unsigned long long)gp0, (int)cd.pending, (unsigned)cd.pending_cmd,
            (int)cd.pending_due_in, (int)cd.reading, (int)cd.read_delay, cdrom_xa_stream_active() ? 1 : 0,
            cdrom_post_load_boost_active() ? 1 : 0, (int)cdrom_post_load_boost_remaining(), (int)in_handler,
            (int)cooldown, g_irq.i_stat, g_irq.i_mask, delta(now.vb_raised, was.vb_raised),
            delta(now.vb_delivered, was.vb_delivered), delta(now.vb_acked, was.vb_acked), tcb, (int)gp9f8,
            (int)gpA48, delta(now.dirty_blks, was.dirty_blks), delta(now.dins, was.dins),
            delta(now.dpump, was.dpump), delta(now.stores, was.stores), sr, (int)(sr & 1), (int)((sr >> 10) & 1),
            cause, delta(now.cyc, was.cyc), host_ms, delta(now.chk[0], was.chk[0]), delta(now.chk[1], was.chk[1]),
            delta(now.chk[2], was.chk[2]), delta(now.chk[3], was.chk[3]), delta(now.chk[4], was.chk[4]),
            delta(now.chk[5], was.chk[5]), delta(now.ci[0], was.ci[0]), delta(now.ci[1], was.ci[1]),
            delta(now.ci[2], was.ci[2]), delta(now.ci[3], was.ci[3]), delta(now.ci[4], was.ci[4]),
            delta(now.ci[5], was.ci[5]), delta(now.adv_n, was.adv_n), delta(now.adv_sum, was.adv_sum), adv_max,
            delta(now.adv_svc, was.adv_svc), delta(now.idle_n, was.idle_n), delta(now.idle_cyc, was.idle_cyc),
            delta(now.hz_n, was.hz_n), delta(now.hz_cyc, was.hz_cyc));
  }
  if (p.remaining == 0) {
    if (p.stalled) {
      frame_probe_print_stall_pcs("done-still-stalled");
      frame_probe_print_live_pcs("done-still-stalled");
    }
    sched_advance_diag_enable(0);
    fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n", p.n,
            (unsigned long long)p.swap_total, (unsigned long long)p.skip_total, (unsigned long long)p.dirty_total,
            (unsigned long long)p.gp0_total);
  }
}

void frame_probe_print_stall_pcs(const char* tag) { pc_print("stall_pcs", s_probe.stall_pcs, tag); }
void frame_probe_print_live_pcs(const char* tag) { pc_print("live_pcs", s_probe.live_pcs, tag); }

// ---- state hash after a save or load ----

namespace {
int64_t s_hash_frames = -1;  // -1: not read yet
int64_t s_hash_left;
}  // namespace

void frame_state_hash_arm() {
  if (s_hash_frames < 0 && (!env_int("PSX_STATE_HASH_FRAMES", &s_hash_frames) || s_hash_frames < 1))
    s_hash_frames = 0;
  s_hash_left = s_hash_frames;
}

void frame_state_hash_tick() {
  if (s_hash_left < 1 || --s_hash_left > 0) return;
  static uint16_t vram[1024 * 512];
  gpu_backend_vram_transfer_out(0, 0, 1024, 512, vram);
  fprintf(stderr, "savestate: state_hash +%lld frames ram=%016llx vram=%016llx spu_ram=%016llx\n",
          (long long)s_hash_frames, (unsigned long long)xxh3_64(bus_ram_base(), bus_ram_size()),
          (unsigned long long)xxh3_64(vram, sizeof vram), (unsigned long long)xxh3_64(spu_ram(), spu_ram_size()));
  fflush(stderr);
}
