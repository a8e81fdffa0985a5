// NCLIP rescue: a listed back-face branch decided again with the precise
// NCLIP value when the margin widens the view, so polygons the native
// (truncated) value would cull at the wide edges stay drawn.
#include <cstdio>
#include <cstdlib>

#include "enhance/enhance.h"
#include "gte/pgxp.h"

namespace {

// Holds the listed branches and decides them again from the sign of the precise NCLIP value. The
// table is loaded first, then single sites may be marked to use the previous value instead of the
// last one. At run time a branch keeps its native outcome unless widening and precise NCLIP are
// both active, the site matches and a precise sign is available.
struct RescueSite {
  uint32_t address, word;
  uint8_t use_previous;
};
RescueSite s_sites[kWidescreenSiteCap];
int s_count = 0;
uint32_t s_rescues = 0;

// Accepts only the four compares with zero that the decision code handles. The linking forms of
// opcode 1 have other rt values and are refused.
int branch_ok(uint32_t w) {
  uint32_t op = w >> 26, rt = (w >> 16) & 31;
  return (op == 1 && rt <= 1) || ((op == 6 || op == 7) && rt == 0);
}

[[noreturn]] void refuse(const char* what) {
  fprintf(stderr, "veldrun: invalid NCLIP rescue site table: %s\n", what);
  exit(1);
}

}  // namespace

void widescreen_set_nclip_rescue_sites(const uint32_t* addrs, const uint32_t* words, int count) {
  if (count > kWidescreenSiteCap) refuse("more than 256 sites");
  s_count = 0;
  for (int i = 0; i < count && addrs && words; i++) {
    if (!branch_ok(words[i])) refuse("not a BLTZ, BGEZ, BLEZ or BGTZ");
    // Each load clears the previous-value marks, so marking has to follow it.
    s_sites[s_count++] = {addrs[i] & 0x1FFFFFFFu, words[i], 0};
  }
}

void widescreen_mark_nclip_rescue_previous(uint32_t addr, uint32_t word) {
  for (int i = 0; i < s_count; i++)
    if (s_sites[i].address == (addr & 0x1FFFFFFFu) && s_sites[i].word == word) {
      s_sites[i].use_previous = 1;
      return;
    }
  refuse("site not in the table");
}

uint32_t widescreen_nclip_rescues() { return s_rescues; }

// Example: BLEZ on a native 0 is taken, but a precise sign of 1 makes it not taken and counts as
// one rescue.
int widescreen_apply_nclip_branch(uint32_t pc, uint32_t insn, uint32_t rs, int taken) {
  if (!s_count || widescreen_x_margin() <= 0 || !widescreen_precise_nclip_active()) return taken;
  const RescueSite* site = nullptr;
  for (int i = 0; i < s_count && !site; i++)
    if (s_sites[i].address == (pc & 0x1FFFFFFFu) && s_sites[i].word == insn) site = &s_sites[i];
  if (!site) return taken;
  int sign = 0;
  int have = site->use_previous ? gte_precise_nclip_prev((int32_t)rs, &sign) : gte_precise_nclip_last((int32_t)rs, &sign);
  if (!have) return taken;
  uint32_t op = insn >> 26;
  int decision;
  if (op == 7) decision = sign > 0;        // BGTZ
  else if (op == 6) decision = sign <= 0;  // BLEZ
  else decision = (insn >> 16) & 1 ? sign >= 0 : sign < 0;
  // Only changed outcomes are counted, in either direction.
  if (decision != (taken != 0)) s_rescues++;
  return decision;
}
