// Plugins compiled only into the test build of the program (the shipping
// program registers the six built-ins alone). "test.entry-replace" takes over
// the guest function at the address its own option "pc" names: the function
// does nothing and returns 0 to its caller. The others leave their mark in the
// title's status record, whose "result" word the title prints when a scene
// ends: a PC hook stands in for a scene's leave function, a code hook fires
// on the first instruction of another, a per-frame callback counts the frames
// of the pad scene, and a controller source presses START now and then, which
// moves the interactive title on to its next scene (or SELECT, which a pad
// transform turns into START); a mouse policy takes the mouse on a click.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "input/mouse_policy.h"
#include "input/pad_mod_hooks.h"
#include "mods/mods.h"
#include "mods/plugin_host_api.h"
#include "mods/plugin_registry.h"
#include "runtime/core/cpu_context.h"

namespace {

// The title's status record (guest/titles/firstlight/fl.h).
constexpr uint32_t kStatus = 0x801F0000u, kStatusMagic = 0x53544C46u;
constexpr uint32_t kStatusScene = kStatus + 4, kStatusResult = kStatus + 16;

bool title_running() { return plugin_read32(kStatus) == kStatusMagic; }

// An own integer option, 0 when absent.
uint32_t own_number(const char* option) {
  char text[32];
  return plugin_get_own_option(option, text, sizeof text) ? (uint32_t)strtoul(text, nullptr, 10) : 0;
}

int s_calls = 0;

int skip_function(CpuContext* cpu, uint32_t pc) {
  if (s_calls++ == 0) {
    printf("test plugin: took over 0x%08" PRIX32 ", returning to 0x%08" PRIX32 "\n", pc, cpu->gpr[REG_RA]);
    fflush(stdout);
  }
  cpu->gpr[2] = 0;
  return 1;
}

void activate_entry_replace() {
  char text[32];
  if (!plugin_get_own_option("pc", text, sizeof text)) return;
  const uint32_t pc = (uint32_t)strtoul(text, nullptr, 10);
  VeldrunV4::plugin_register_entry_replace("test.entry-replace", pc, skip_function);
}

// An executable keeps every object it is given, so a static initialiser works here.
const int s_registered = VeldrunV4::plugin_register_activate("test.entry-replace", activate_entry_replace);

}  // namespace

namespace {

// ---- "test.pc-hook": options "pc" (the reserved address) and "slot" (a guest
// function pointer that is pointed at it once the title runs).
uint32_t s_pc_hook_address = 0, s_pc_hook_slot = 0;
bool s_slot_patched = false;

int pc_hook_called(CpuContext* cpu, uint32_t pc) {
  printf("test plugin: PC hook 0x%08" PRIX32 " called, returning to 0x%08" PRIX32 "\n", pc, cpu->gpr[REG_RA]);
  fflush(stdout);
  plugin_write32(kStatusResult, 0x1111);
  return 1;
}

void pc_hook_frame() {
  if (s_slot_patched || !s_pc_hook_slot || !title_running()) return;
  plugin_write32(s_pc_hook_slot, s_pc_hook_address);
  s_slot_patched = true;
}

void activate_pc_hook() {
  s_pc_hook_address = own_number("pc");
  s_pc_hook_slot = own_number("slot");
  VeldrunV4::plugin_register_pc_hook("test.pc-hook", s_pc_hook_address & 0x1FFFFFFFu, pc_hook_called);
  VeldrunV4::plugin_register_vblank("test.pc-hook", pc_hook_frame);
}

// ---- "test.code-hook": options "address" and "expected" (the instruction
// word there). "test.code-hook-quiet" hooks the same address expecting
// another word and must stay quiet.
int s_code_hook_fired = 0;

void code_hook_fired(CpuContext*, uint32_t pc) {
  if (s_code_hook_fired++ == 0) {
    printf("test plugin: code hook at 0x%08" PRIX32 "\n", pc);
    fflush(stdout);
  }
  plugin_write32(kStatusResult, 0xC0DE);
}

void code_hook_wrong_word(CpuContext*, uint32_t) { plugin_write32(kStatusResult, 0xBAD); }

void activate_code_hook() {
  const uint32_t address = own_number("address") & 0x1FFFFFFFu, expected = own_number("expected");
  VeldrunV4::plugin_register_code_hook("test.code-hook", address, expected, code_hook_fired);
}

void activate_code_hook_quiet() {
  const uint32_t address = own_number("address") & 0x1FFFFFFFu, expected = own_number("expected");
  VeldrunV4::plugin_register_code_hook("test.code-hook-quiet", address, expected ^ 1u, code_hook_wrong_word);
}

// ---- "test.code-count": a code hook at its own options "address" and
// "expected" counts the times the word runs; the count is printed once a
// frame whenever it changed (the overlay title's native and interpreted runs
// compare it).
uint32_t s_code_count = 0, s_code_count_told = 0;

void code_counted(CpuContext*, uint32_t) { s_code_count++; }

void code_count_tell() {
  if (s_code_count == s_code_count_told) return;
  s_code_count_told = s_code_count;
  printf("test plugin: code count %u\n", s_code_count);
  fflush(stdout);
}

void activate_code_count() {
  const uint32_t address = own_number("address") & 0x1FFFFFFFu, expected = own_number("expected");
  VeldrunV4::plugin_register_code_hook("test.code-count", address, expected, code_counted);
  VeldrunV4::plugin_register_vblank("test.code-count", code_count_tell);
}

// ---- "test.entry-count": entry observers at its own options "pc" and
// "pc2" count the entries of the two functions there; the counts are printed
// once a frame whenever they changed (the overlay title's native and
// interpreted runs compare them).
uint32_t s_entries[2] = {0, 0}, s_entries_told[2] = {0, 0};

void entered_first(CpuContext*, uint32_t) { s_entries[0]++; }
void entered_second(CpuContext*, uint32_t) { s_entries[1]++; }

void entry_count_tell() {
  if (s_entries[0] == s_entries_told[0] && s_entries[1] == s_entries_told[1]) return;
  s_entries_told[0] = s_entries[0];
  s_entries_told[1] = s_entries[1];
  printf("test plugin: entry count %u %u\n", s_entries[0], s_entries[1]);
  fflush(stdout);
}

void activate_entry_count() {
  if (const uint32_t pc = own_number("pc")) VeldrunV4::plugin_register_entry_observer("test.entry-count", pc, entered_first);
  if (const uint32_t pc = own_number("pc2"))
    VeldrunV4::plugin_register_entry_observer("test.entry-count", pc, entered_second);
  VeldrunV4::plugin_register_vblank("test.entry-count", entry_count_tell);
}

// ---- "test.vblank": counts the frames of the pad scene (scene 2) into its
// result word, which the title leaves alone in interactive mode.
uint32_t s_pad_scene_frames = 0;

void vblank_count() {
  if (!title_running() || plugin_read32(kStatusScene) != 2) return;
  plugin_write32(kStatusResult, ++s_pad_scene_frames);
}

void activate_vblank() { VeldrunV4::plugin_register_vblank("test.vblank", vblank_count); }

// ---- "test.pad-source": player 1 presses START for 4 of every 60 frames
// (its own option "buttons", when set, is the pad word pressed instead).
uint32_t s_polls = 0, s_pressed = 0xFFF7u;

int pad_source(int, ModControllerState* state) {
  const uint32_t phase = s_polls++ % 60;
  *state = {28, phase >= 40 && phase < 44 ? s_pressed : 0xFFFFu, 0x80, 0x80, 0x80, 0x80, 0};
  return 1;
}

void activate_pad_source() {
  if (const uint32_t buttons = own_number("buttons")) s_pressed = buttons & 0xFFFFu;
  if (!plugin_set_pad_source(0, pad_source)) printf("test plugin: pad source refused\n");
}

// ---- "test.pad-transform": player 1's SELECT becomes START (the pad word is
// active low: SELECT bit 0, START bit 3).
int select_to_start(const ModPadInput*, ModPadFrame* frame) {
  if (frame->buttons & 1u) return 0;
  frame->buttons = (frame->buttons | 1u) & ~8u;
  return 1;
}

void activate_pad_transform() {
  static const ModPadTransformDesc desc = {24, 0x3u, 0u, select_to_start};
  if (!plugin_set_pad_transform(0, &desc)) printf("test plugin: pad transform refused\n");
}

// ---- "test.mouse-policy": wants the mouse whenever it is asked; tells each
// capture and release and the first motion of a capture, and while captured
// turns the right stick full right.
int s_mouse_moved = 0;

int mouse_wanted(uint32_t, uint64_t, uint64_t) { return 1; }

void mouse_event(const MousePolicyEvent* e) {
  if (e->kind == MOUSE_EVENT_MOTION && s_mouse_moved++) return;
  if (e->kind != MOUSE_EVENT_MOTION) s_mouse_moved = 0;
  static const char* const kNames[] = {"reset", "capture", "motion", "hold begin", "hold end"};
  printf("test plugin: mouse %s\n", e->kind < 5 ? kNames[e->kind] : "?");
  fflush(stdout);
}

int mouse_pad(uint64_t, MousePolicyPad* pad) {
  pad->use = 1;
  pad->x = 0xFF;
  pad->y = 0x80;
  return 1;
}

void activate_mouse_policy() {
  static const LocalMousePolicy policy = {32, 0, mouse_wanted, mouse_event, mouse_pad};
  if (!plugin_register_mouse_policy(&policy)) printf("test plugin: mouse policy refused\n");
}

const int s_registered_hooks = VeldrunV4::plugin_register_activate("test.pc-hook", activate_pc_hook) +
                               VeldrunV4::plugin_register_activate("test.code-hook", activate_code_hook) +
                               VeldrunV4::plugin_register_activate("test.code-hook-quiet", activate_code_hook_quiet) +
                               VeldrunV4::plugin_register_activate("test.vblank", activate_vblank) +
                               VeldrunV4::plugin_register_activate("test.pad-source", activate_pad_source) +
                               VeldrunV4::plugin_register_activate("test.pad-transform", activate_pad_transform) +
                               VeldrunV4::plugin_register_activate("test.code-count", activate_code_count) +
                               VeldrunV4::plugin_register_activate("test.entry-count", activate_entry_count) +
                               VeldrunV4::plugin_register_activate("test.mouse-policy", activate_mouse_policy);

}  // namespace
