// The GTE command executor: the 22 commands with the hardware's fixed-point
// widths, saturation limits and FLAG bits.
#include <cstdio>
#include <cstring>

#include "platform/fatal_stop.h"
#include "enhance/enhance.h"
#include "gte/gte.h"
#include "gte/gte_internal.h"
#include "gte/precision_hooks.h"
#include "runtime/bus/interlocks.h"
#include "runtime/core/cpu_state.h"

// Runs one GTE command word at a time: gte_execute unpacks the registers into a GteWork,
// dispatches on the command number and writes the results back. The command handlers here work on
// that copy and are built from shared stages, light, colour, depth cue and colour push, that pass
// their values on through IR and MAC. An optional capture hook may change the rotation and
// translation registers before a projection is unpacked; they are restored after the write back.
// gte_command adds the command's latency for the CPU.
static GteCaptureHookFn s_capture_hook = nullptr;

void gte_set_capture_hook(GteCaptureHookFn hook) { s_capture_hook = hook; }

int gte_command_known(uint32_t number) {
  // Must list the same numbers as the switch in gte_execute, which has no default: a number
  // accepted here but without a case there would write its registers back with nothing computed.
  switch (number) {
    case GTE_CMD_RTPS: case GTE_CMD_NCLIP: case GTE_CMD_OP: case GTE_CMD_DPCS:
    case GTE_CMD_INTPL: case GTE_CMD_MVMVA: case GTE_CMD_NCDS: case GTE_CMD_CDP:
    case GTE_CMD_NCDT: case GTE_CMD_NCCS: case GTE_CMD_CC: case GTE_CMD_NCS:
    case GTE_CMD_NCT: case GTE_CMD_SQR: case GTE_CMD_DCPL: case GTE_CMD_DPCT:
    case GTE_CMD_AVSZ3: case GTE_CMD_AVSZ4: case GTE_CMD_RTPT: case GTE_CMD_GPF:
    case GTE_CMD_GPL: case GTE_CMD_NCCT:
      return 1;
    default:
      return 0;
  }
}

// ---- Unpack / write back ----

static inline int16_t lo16(uint32_t v) { return (int16_t)(uint16_t)v; }
static inline int16_t hi16(uint32_t v) { return (int16_t)(uint16_t)(v >> 16); }

// Five words hold nine signed halves in row order, so rows straddle words: c[1] carries the end of
// row 0 and the start of row 1.
static void unpack_matrix(const uint32_t* c, int16_t m[3][3]) {
  m[0][0] = lo16(c[0]); m[0][1] = hi16(c[0]);
  m[0][2] = lo16(c[1]); m[1][0] = hi16(c[1]);
  m[1][1] = lo16(c[2]); m[1][2] = hi16(c[2]);
  m[2][0] = lo16(c[3]); m[2][1] = hi16(c[3]);
  m[2][2] = lo16(c[4]);
}

static void unpack(const GteRegisters* r, GteWork& w) {
  for (int i = 0; i < 3; ++i) {
    w.vx[i] = lo16(r->data[2 * i]);
    w.vy[i] = hi16(r->data[2 * i]);
    w.vz[i] = lo16(r->data[2 * i + 1]);
    w.ir[i] = lo16(r->data[GTE_IR1 + i]);
    w.sx[i] = lo16(r->data[GTE_SXY0 + i]);
    w.sy[i] = hi16(r->data[GTE_SXY0 + i]);
    w.rgb[i] = r->data[GTE_RGB0 + i];
    w.mac[i] = (int32_t)r->data[GTE_MAC1 + i];
    w.tr[i] = (int32_t)r->ctrl[GTE_TRX + i];
    w.bk[i] = (int32_t)r->ctrl[GTE_RBK + i];
    w.fc[i] = (int32_t)r->ctrl[GTE_RFC + i];
  }
  uint32_t rgbc = r->data[GTE_RGBC];
  w.r = (uint8_t)rgbc;
  w.g = (uint8_t)(rgbc >> 8);
  w.b = (uint8_t)(rgbc >> 16);
  w.code = (uint8_t)(rgbc >> 24);
  w.otz = (uint16_t)r->data[GTE_OTZ];
  w.ir0 = lo16(r->data[GTE_IR0]);
  for (int i = 0; i < 4; ++i) w.sz[i] = (uint16_t)r->data[GTE_SZ0 + i];
  w.mac0 = (int32_t)r->data[GTE_MAC0];
  unpack_matrix(&r->ctrl[GTE_RT11_12], w.rt);
  unpack_matrix(&r->ctrl[GTE_L11_12], w.llm);
  unpack_matrix(&r->ctrl[GTE_LR1_2], w.lcm);
  w.ofx = (int32_t)r->ctrl[GTE_OFX];
  w.ofy = (int32_t)r->ctrl[GTE_OFY];
  w.h = (uint16_t)r->ctrl[GTE_H];
  w.dqa = lo16(r->ctrl[GTE_DQA]);
  w.dqb = (int32_t)r->ctrl[GTE_DQB];
  w.zsf3 = lo16(r->ctrl[GTE_ZSF3]);
  w.zsf4 = lo16(r->ctrl[GTE_ZSF4]);
  // FLAG is rebuilt by each command; nothing carries over from the last.
  w.flag = 0;
}

static inline uint32_t sxy_word(int16_t x, int16_t y) {
  return (uint32_t)(uint16_t)x | ((uint32_t)(uint16_t)y << 16);
}

static void write_back(GteRegisters* r, const GteWork& w) {
  r->data[GTE_OTZ] = w.otz;
  r->data[GTE_IR0] = (uint32_t)(int32_t)w.ir0;
  for (int i = 0; i < 3; ++i) {
    r->data[GTE_IR1 + i] = (uint32_t)(int32_t)w.ir[i];
    r->data[GTE_SXY0 + i] = sxy_word(w.sx[i], w.sy[i]);
    r->data[GTE_RGB0 + i] = w.rgb[i];
    r->data[GTE_MAC1 + i] = (uint32_t)w.mac[i];
  }
  // SXYP mirrors the newest entry, so this comes after the loop has stored SXY2.
  r->data[GTE_SXYP] = r->data[GTE_SXY2];
  for (int i = 0; i < 4; ++i) r->data[GTE_SZ0 + i] = w.sz[i];
  r->data[GTE_MAC0] = (uint32_t)w.mac0;
  // Reads the IR registers just stored, so it must follow the loop.
  uint32_t irgb = gte_irgb_from_ir(r->data[GTE_IR1], r->data[GTE_IR2], r->data[GTE_IR3]);
  r->data[GTE_IRGB] = irgb;
  r->data[GTE_ORGB] = irgb;
  r->data[GTE_LZCR] = gte_leading_count(r->data[GTE_LZCS]);
  // Bits 0 to 11 and 31 are dropped, then bit 31 is set as the summary of the error bits in the
  // mask.
  uint32_t flag = w.flag & 0x7FFFF000u;
  if (flag & GTE_FLAG_ERROR_MASK) flag |= 0x80000000u;
  r->ctrl[GTE_FLAG] = flag;
}

// ---- Common stages ----

static inline int64_t mac_row(GteWork& w, int i, int64_t t, const int16_t m[3], int64_t v0,
                              int64_t v1, int64_t v2) {
  return gte_mac_row(w, i, t, m, v0, v1, v2);
}
static inline void set_mac_ir(GteWork& w, int i, int64_t sum, int lm) { gte_set_mac_ir(w, i, sum, lm); }

static inline uint8_t sat_colour(GteWork& w, int i, int32_t v) {
  if (v < 0) { w.flag |= 1u << (21 - i); return 0; }
  if (v > 255) { w.flag |= 1u << (21 - i); return 255; }
  return (uint8_t)v;
}

static void colour_push(GteWork& w) {
  // MAC holds colour times 16: 0x800 becomes 128. The code byte of RGBC travels along in the top
  // byte.
  uint8_t r = sat_colour(w, 0, w.mac[0] >> 4);
  uint8_t g = sat_colour(w, 1, w.mac[1] >> 4);
  uint8_t b = sat_colour(w, 2, w.mac[2] >> 4);
  w.rgb[0] = w.rgb[1];
  w.rgb[1] = w.rgb[2];
  w.rgb[2] = ((uint32_t)w.code << 24) | ((uint32_t)b << 16) | ((uint32_t)g << 8) | r;
}

// Light stage: MAC = LLM x V, IR saturated.
static void light_stage(GteWork& w, int v) {
  for (int i = 0; i < 3; ++i)
    set_mac_ir(w, i, mac_row(w, i, 0, w.llm[i], w.vx[v], w.vy[v], w.vz[v]), w.lm);
}

// Colour stage: MAC = BK x 0x1000 + LCM x IR, IR saturated.
static void colour_stage(GteWork& w) {
  // Copied first, because set_mac_ir replaces one IR per turn while the remaining rows still need
  // the old three.
  int64_t a = w.ir[0], b = w.ir[1], c = w.ir[2];
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, mac_row(w, i, w.bk[i], w.lcm[i], a, b, c), w.lm);
}

// Depth cue towards the far colour from source S (three values), then the
// colour push.
static void depth_cue(GteWork& w, const int64_t s[3]) {
  // Trace with sf = 12 for a channel of 128, far colour 4080 and IR0 = 0x800 (one half): S is 128
  // x 65536, the difference shifted is 2032, the sum shifted is 3064, and colour_push takes 3064 /
  // 16 = 191, midway from 128 to 255.
  for (int i = 0; i < 3; ++i) {
    int64_t d = gte_acc44(w, i, (int64_t)w.fc[i] * 0x1000);
    d = gte_acc44(w, i, d - s[i]);
    // The first stage ignores lm: its bound is always -0x8000.
    w.ir[i] = gte_sat_ir(w, i, (int32_t)(d >> w.sf), 0);
  }
  for (int i = 0; i < 3; ++i) {
    // No 44-bit checks here: the sum cannot leave 44 bits.
    int64_t m = s[i] + (int64_t)w.ir0 * w.ir[i];
    set_mac_ir(w, i, m, w.lm);
  }
  colour_push(w);
}

// S = (R x IR1 << 4, G x IR2 << 4, B x IR3 << 4) of the current IR.
static void colour_times_ir(const GteWork& w, int64_t s[3]) {
  // An IR of 0x1000 stands for 1.0: colour 128 gives 128 x 65536, the scale DPCS feeds to
  // depth_cue.
  s[0] = ((int64_t)w.r * w.ir[0]) << 4;
  s[1] = ((int64_t)w.g * w.ir[1]) << 4;
  s[2] = ((int64_t)w.b * w.ir[2]) << 4;
}

static void ncds_vertex(GteWork& w, int v) {
  light_stage(w, v);
  colour_stage(w);
  // S has to be taken before depth_cue, which reuses IR for the distance to the far colour.
  int64_t s[3];
  colour_times_ir(w, s);
  depth_cue(w, s);
}

// End of NCCS/CC: MAC = colour x IR (>> s), IR saturated, colour push.
static void colour_times_ir_push(GteWork& w) {
  int64_t s[3];
  colour_times_ir(w, s);
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, s[i], w.lm);
  colour_push(w);
}

static void nccs_vertex(GteWork& w, int v) {
  light_stage(w, v);
  colour_stage(w);
  colour_times_ir_push(w);
}

// Without the multiplication by the RGBC colour: the lit colour is pushed as it is, with only the
// code byte taken from RGBC.
static void ncs_vertex(GteWork& w, int v) {
  light_stage(w, v);
  colour_stage(w);
  colour_push(w);
}

// ---- Commands ----

static void cmd_op(GteWork& w) {
  // Cross product of the rotation matrix's diagonal with IR; the three results are formed before
  // the loop overwrites IR.
  int64_t d1 = w.rt[0][0], d2 = w.rt[1][1], d3 = w.rt[2][2];
  int64_t i1 = w.ir[0], i2 = w.ir[1], i3 = w.ir[2];
  int64_t m[3] = {i3 * d2 - i2 * d3, i1 * d3 - i3 * d1, i2 * d1 - i1 * d2};
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, m[i], w.lm);
}

static void cmd_mvmva(GteWork& w) {
  const uint32_t mx = gte_cmd_mx(w.cmd), v = gte_cmd_v(w.cmd), cv = gte_cmd_cv(w.cmd);
  int16_t fixed[3][3];
  const int16_t(*m)[3];
  if (mx == 0) m = w.rt;
  else if (mx == 1) m = w.llm;
  else if (mx == 2) m = w.lcm;
  else {
    // The hardware's garbage matrix for mx = 3.
    fixed[0][0] = (int16_t)-(w.r << 4); fixed[0][1] = (int16_t)(w.r << 4); fixed[0][2] = w.ir0;
    fixed[1][0] = fixed[1][1] = fixed[1][2] = w.rt[0][2];
    fixed[2][0] = fixed[2][1] = fixed[2][2] = w.rt[1][1];
    m = fixed;
  }
  int64_t w0, w1, w2;
  // Vector 3 is IR, copied out since the loops write IR row by row.
  if (v == 3) { w0 = w.ir[0]; w1 = w.ir[1]; w2 = w.ir[2]; }
  else { w0 = w.vx[v]; w1 = w.vy[v]; w2 = w.vz[v]; }
  static const int32_t kZero[3] = {0, 0, 0};
  const int32_t* t = cv == 0 ? w.tr : cv == 1 ? w.bk : cv == 2 ? w.fc : kZero;
  if (cv == 2) {
    // Hardware fault: the far-colour column only sets flags; the stored
    // result is the last two columns alone.
    for (int i = 0; i < 3; ++i) {
      int64_t f = gte_acc44(w, i, (int64_t)t[i] * 0x1000);
      f = gte_acc44(w, i, f + (int64_t)m[i][0] * w0);
      // Checked as the IR stage sees it: the 32-bit MAC value.
      const int32_t f32 = (int32_t)(f >> w.sf);
      // Tested against the signed range whatever lm says.
      if (f32 < -0x8000 || f32 > 0x7FFF) w.flag |= 1u << (24 - i);
      int64_t s = gte_acc44(w, i, (int64_t)m[i][1] * w1);
      s = gte_acc44(w, i, s + (int64_t)m[i][2] * w2);
      set_mac_ir(w, i, s, w.lm);
    }
    return;
  }
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, mac_row(w, i, t[i], m[i], w0, w1, w2), w.lm);
}

static void cmd_sqr(GteWork& w) {
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, (int64_t)w.ir[i] * w.ir[i], w.lm);
}

static void cmd_avsz(GteWork& w, int64_t zsf, int64_t sum) {
  int64_t m = zsf * sum;
  // The check only flags. MAC0 keeps the low 32 bits, while OTZ comes from the full product:
  // factor 1365 and depths adding up to 3000 give 4095000, shifted to 999.
  gte_check_mac0(w, m);
  w.mac0 = (int32_t)m;
  int64_t z = m >> 12;
  if (z < 0) { w.flag |= 1u << 18; z = 0; }
  else if (z > 0xFFFF) { w.flag |= 1u << 18; z = 0xFFFF; }
  w.otz = (uint16_t)z;
}

static void cmd_gpf(GteWork& w) {
  for (int i = 0; i < 3; ++i) set_mac_ir(w, i, (int64_t)w.ir[i] * w.ir0, w.lm);
  colour_push(w);
}

static void cmd_gpl(GteWork& w) {
  // MAC is scaled up by sf so that the later shift restores it: with sf = 12, MAC 100, IR 200 and
  // IR0 0x800 give (409600 + 409600) >> 12 = 200.
  for (int i = 0; i < 3; ++i)
    set_mac_ir(w, i, ((int64_t)w.mac[i] << w.sf) + (int64_t)w.ir[i] * w.ir0, w.lm);
  colour_push(w);
}

static void depth_cue_ir0(GteWork& w, uint32_t q) {
  // IR0 from the depth-cue coefficients at the last projected vertex.
  int64_t m = (int64_t)q * w.dqa + w.dqb;
  // q = 0x8000, DQA = -256 and DQB = 0x1000000 give 8388608, an IR0 of 0x800. Results are held
  // between 0 and 0x1000, from no weight to full weight of the far colour in depth_cue.
  gte_check_mac0(w, m);
  w.mac0 = (int32_t)m;
  int64_t ir0 = m >> 12;
  if (ir0 < 0) { w.flag |= 1u << 12; ir0 = 0; }
  else if (ir0 > 0x1000) { w.flag |= 1u << 12; ir0 = 0x1000; }
  w.ir0 = (int16_t)ir0;
}

// The hardware has no answer for these numbers; rather than vanish without a
// word, the run ends as every fatal stop does, naming the command word (the
// run report carries the guest registers).
[[noreturn]] static void unknown_command(uint32_t cmd) {
  char msg[96];
  snprintf(msg, sizeof msg, "GTE unknown command 0x%02X (word 0x%08X)", cmd & 0x3F, cmd);
  fprintf(stderr, "FATAL: %s\n", msg);
  app_fatal(msg);
}

void gte_execute(CpuContext* cpu, uint32_t cmd) {
  const uint32_t number = gte_cmd_number(cmd);
  if (!gte_command_known(number)) unknown_command(cmd);
  GteRegisters* r = gte_regs(cpu);
  const bool projects = number == GTE_CMD_RTPS || number == GTE_CMD_RTPT;
  const bool hold = pgxp_overlay_hold_active() != 0;

  uint32_t saved_rt_tr[8];
  int substituted = 0;
  // Has to run before unpack, so that the working copy picks up a substituted transform. The eight
  // saved words are the rotation and translation.
  if (projects && s_capture_hook) {
    memcpy(saved_rt_tr, r->ctrl, sizeof saved_rt_tr);
    substituted = s_capture_hook(cpu, cmd);
  }
  if (projects && !hold) machine_hooks.widescreen_count_gte_vertices(number == GTE_CMD_RTPT ? 3 : 1);

  // MVMVA's precise evaluation needs the operands as they were.
  uint32_t data_before[32];
  const bool mvmva_tracked = number == GTE_CMD_MVMVA && !hold && pgxp_tracking_active();
  if (mvmva_tracked) memcpy(data_before, r->data, sizeof data_before);

  GteWork w;
  unpack(r, w);
  w.cmd = cmd;
  w.sf = (cmd & GTE_CMD_SF) ? 12 : 0;
  w.lm = (cmd & GTE_CMD_LM) ? 1 : 0;
  w.call_site = cpu->gpr[REG_RA] & 0x1FFFFFFFu;

  switch (number) {
    case GTE_CMD_RTPS: depth_cue_ir0(w, gte_rtp(w, 0)); break;
    case GTE_CMD_RTPT:
      // IR0 and MAC0 are derived once, from the third vertex's quotient.
      gte_rtp(w, 0);
      gte_rtp(w, 1);
      depth_cue_ir0(w, gte_rtp(w, 2));
      break;
    case GTE_CMD_NCLIP: gte_nclip(w); break;
    case GTE_CMD_OP: cmd_op(w); break;
    case GTE_CMD_DPCS: {
      // An 8-bit colour times 65536 is the sum scale: after the 12-bit shift it is colour x 16, as
      // colour_push expects.
      const int64_t s[3] = {(int64_t)w.r << 16, (int64_t)w.g << 16, (int64_t)w.b << 16};
      depth_cue(w, s);
      break;
    }
    case GTE_CMD_INTPL: {
      const int64_t s[3] = {(int64_t)w.ir[0] << 12, (int64_t)w.ir[1] << 12, (int64_t)w.ir[2] << 12};
      depth_cue(w, s);
      break;
    }
    case GTE_CMD_MVMVA: cmd_mvmva(w); break;
    case GTE_CMD_NCDS: ncds_vertex(w, 0); break;
    case GTE_CMD_CDP: {
      colour_stage(w);
      int64_t s[3];
      colour_times_ir(w, s);
      depth_cue(w, s);
      break;
    }
    case GTE_CMD_NCDT: for (int v = 0; v < 3; ++v) ncds_vertex(w, v); break;
    case GTE_CMD_NCCS: nccs_vertex(w, 0); break;
    case GTE_CMD_CC: colour_stage(w); colour_times_ir_push(w); break;
    case GTE_CMD_NCS: ncs_vertex(w, 0); break;
    case GTE_CMD_NCT: for (int v = 0; v < 3; ++v) ncs_vertex(w, v); break;
    case GTE_CMD_SQR: cmd_sqr(w); break;
    case GTE_CMD_DCPL: {
      int64_t s[3];
      colour_times_ir(w, s);
      depth_cue(w, s);
      break;
    }
    case GTE_CMD_DPCT:
      // Three pushes bring each original colour to rgb[0] once, so all three are cued in order.
      for (int n = 0; n < 3; ++n) {
        const uint32_t c = w.rgb[0];  // advances with each push
        const int64_t s[3] = {(int64_t)(c & 0xFF) << 16, (int64_t)((c >> 8) & 0xFF) << 16,
                              (int64_t)((c >> 16) & 0xFF) << 16};
        depth_cue(w, s);
      }
      break;
    case GTE_CMD_AVSZ3: cmd_avsz(w, w.zsf3, (int64_t)w.sz[1] + w.sz[2] + w.sz[3]); break;
    case GTE_CMD_AVSZ4:
      cmd_avsz(w, w.zsf4, (int64_t)w.sz[0] + w.sz[1] + w.sz[2] + w.sz[3]);
      break;
    case GTE_CMD_GPF: cmd_gpf(w); break;
    case GTE_CMD_GPL: cmd_gpl(w); break;
    case GTE_CMD_NCCT: for (int v = 0; v < 3; ++v) nccs_vertex(w, v); break;
  }

  pgxp_after_gte_command(number);
  if (projects && !hold && gte_screen_vertex_cache_exists()) {
    // RTPT leaves its vertices in FIFO order 0 to 2, while a single RTPS vertex sits in the newest
    // slot, 2.
    if (number == GTE_CMD_RTPT) {
      for (int v = 0; v < 3; ++v) gte_record_screen_vertex(cpu, sxy_word(w.sx[v], w.sy[v]), w.call_site, v);
    } else {
      gte_record_screen_vertex(cpu, sxy_word(w.sx[2], w.sy[2]), w.call_site, 0);
    }
  }
  write_back(r, w);
  // Needs the operands from before and the registers after the command, hence the place behind
  // write_back.
  if (mvmva_tracked) pgxp_mvmva(cmd, r->ctrl, data_before, r->data);
  // Puts the program's own transform back so that neither its reads nor later commands see the
  // interpolated one. FLAG lies outside these eight words and keeps its new value.
  if (substituted) memcpy(r->ctrl, saved_rt_tr, sizeof saved_rt_tr);
}

// gte_execute computes the result; the latency is started here, so a direct call of gte_execute
// does not start it.
void gte_command(CpuContext* cpu, uint32_t cmd) {
  gte_execute(cpu, cmd);
  cpu_gte_start(cpu, cpu_gte_command_latency(cmd));
}
