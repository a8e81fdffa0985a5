// Sound commands: SPU registers, voices, RAM and events, the audio taps and
// event ring, and the host output figures. They only read, except
// spu_events_reset. Allocation failures answer with the short "err" form the
// sound tools expect.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/cmd_handlers.h"
#include "debug/dbg.h"
#include "debug/dbg_internal.h"
#include "spu/audio_host.h"
#include "spu/spu.h"

namespace {
// Has the same bounds as the helper in the serial-port commands; the unnamed namespace keeps the
// two apart at link time. The floor of 1 also means the event buffers below are never requested
// with zero bytes, for which malloc may return null and look like a failure.
int32_t clamp_count(int32_t v, int32_t hi) { return v < 2 ? 1 : v > hi ? hi : v; }

void reply_alloc_failed(int id) { dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"alloc\"}", id); }

// The bound 5 is written by hand and must move with the table. A name added without it still
// prints "?", and a bound raised without a name reads past the end.
const char* spu_event_kind_name(uint8_t kind) {
  static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  return kind <= 5 ? names[kind] : "?";
}


// Covers kinds 0 to 10 with eleven names. As with the SPU names, the bound and the table must
// change together.
const char* audio_event_kind_name(uint16_t kind) {
  static const char* const names[] = {"?",    "REG",    "RENDER",  "SKIP", "UNDERRUN", "MUTE",
                                      "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
  return kind <= 10 ? names[kind] : "?";
}
}  // namespace

// Two separate snapshots feed one reply. Levels, volumes and frame counters come from the first;
// the voice masks other than active_mask, and the IRQ, reverb, noise and sweep state, come from
// the second.
void cmd_spu_status(int id, const char*) {
  SpuStatusSnapshot s;
  SpuRegistersSnapshot r;
  spu_status_snapshot(&s);
  spu_registers_snapshot(&r);
  dbg_replyf("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
             "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
             "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
             "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
             "\"endx\":\"0x%06X\",\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,"
             "\"reverb_mbase\":\"0x%05X\",\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\","
             "\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
             id, s.ctrl, s.active_mask, s.main_l, s.main_r, s.cd_l, s.cd_r, s.key_on_count,
             (unsigned long long)s.render_frames, (unsigned long long)s.nonzero_frames, s.last_peak, s.peak,
             (uint32_t)s.cd_frames, (unsigned long long)s.cd_push_frames, (unsigned long long)s.cd_overflow_frames,
             (unsigned long long)s.cd_underflow_frames, r.pmon, r.non, r.eon, r.endx, (unsigned)r.irq_flag,
             r.irq_addr, (unsigned)r.reverb_on, r.reverb_mbase, r.reverb_cur, r.capture_pos, r.noise_lfsr,
             r.sweep_l_mask, r.sweep_r_mask, r.sweep_main);
}

void cmd_spu_voices(int id, const char*) {
  DbgLine t;
  // The line is opened before any snapshot is taken, so a failed allocation can return with
  // nothing to release.
  if (!dbg_line_open(&t, 16384)) return reply_alloc_failed(id);
  SpuRegistersSnapshot r;
  spu_registers_snapshot(&r);
  dbg_line_add(&t,
           "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
           "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
           "\"active_mask\":\"0x%06X\",\"voices\":[",
           id, r.ctrl, r.main_vol_l, r.main_vol_r, r.kon, r.koff, r.pmon, r.non, r.eon, r.endx, r.active_mask);
  for (int v = 0; v < SPU_VOICES; v++) {
    SpuVoiceSnapshot s;
    // The address registers count units of 8 bytes, so 0x0200 is printed as 0x01000. Mind the
    // crossed names: the "loop" key is repeat_addr times 8, and the "repeat_addr" key is the loop
    // field unscaled. The casts on env and the current volumes fix their width at 16 bits, so a
    // negative env prints four hex digits, not eight.
    spu_voice_snapshot(v, &s);
    // start/loop are the address registers in bytes; cur_addr/repeat_addr
    // the positions the voice actually plays from.
    dbg_line_add(&t,
             "%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
             "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
             "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
             "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
             v ? "," : "", s.v, s.active, s.vol_l, s.vol_r, s.pitch, (uint32_t)s.start * 8u,
             (uint32_t)s.repeat_addr * 8u, s.adsr_lo, s.adsr_hi, s.cur_addr, s.loop, s.flags, s.sample_idx,
             s.phase, (uint16_t)s.env, s.env_phase, (int16_t)s.vol_cur_l, (int16_t)s.vol_cur_r);
  }
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
}

void cmd_spu_ram(int id, const char* req) {
  uint32_t addr = (uint32_t)dbg_arg_int(req, "addr", 0);
  uint32_t len = (uint32_t)clamp_count(dbg_arg_int(req, "len", 16), 4096);
  // Sized to the ceiling given to clamp_count for len; raising one without the other would let the
  // read run past this array.
  uint8_t bytes[4096];
  uint32_t n = spu_ram_read(addr, bytes, len);
  // Two digits per byte plus a terminator, at most 8193 bytes. n is what spu_ram_read returned,
  // and the reply's "len" reports it instead of the length asked for.
  char* hex = (char*)malloc(n * 2 + 1);
  if (!hex) return reply_alloc_failed(id);
  for (uint32_t i = 0; i < n; i++) snprintf(hex + i * 2, 3, "%02X", bytes[i]);
  // When n is 0 the loop writes nothing, and this line alone makes hex a valid empty string.
  hex[n * 2] = 0;
  dbg_replyf("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"%s\"}", id, addr, n, hex);
  free(hex);
}

void cmd_spu_events(int id, const char* req) {
  uint32_t want = (uint32_t)clamp_count(dbg_arg_int(req, "count", 256), 4096);
  // The events are copied into a buffer owned by this function and formatted from there. Every
  // return after this point has to free it.
  SpuEvent* ev = (SpuEvent*)malloc(sizeof(SpuEvent) * want);
  if (!ev) return reply_alloc_failed(id);
  uint32_t n = spu_events_copy(ev, want);
  DbgLine t;
  // Allows 256 bytes for each event actually copied and 256 for the header and closing text, so a
  // full 4096 events ask for 1048832 bytes.
  if (!dbg_line_open(&t, (size_t)n * 256 + 256)) {
    free(ev);
    return reply_alloc_failed(id);
  }
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
           (unsigned long long)spu_event_total(), n);
  for (uint32_t i = 0; i < n; i++) {
    const SpuEvent& e = ev[i];
    dbg_line_add(&t,
             "%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
             "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
             i ? "," : "", (unsigned long long)e.seq, e.host_frame, spu_event_kind_name(e.kind), e.voice, e.pitch,
             e.address, e.adsr_lo, e.adsr_hi, e.vol_l, e.vol_r);
  }
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
  free(ev);
}

void cmd_spu_events_reset(int id, const char*) {
  spu_events_reset();
  dbg_reply_ok(id);
}

void cmd_audio_stats(int id, const char*) {
  AudioStats st;
  audio_stats_snapshot(&st);
  // The host output path's own figures: what sits in the device queue now.
  int active = audio_stream_open() ? 1 : 0;
  int legacy = audio_legacy_push() ? 1 : 0;
  // 44100 frames of two 2-byte samples make 176400 bytes a second, so 17640 queued bytes are 100
  // ms. A closed stream reports 0.
  double fill_ms = active ? audio_stream_queued() / 176400.0 * 1000.0 : 0.0;  // 44.1 kHz stereo s16
  double target_ms = 0.0, correction = 0.0;
  uint64_t out_underruns = st.underruns, overflow_drops = 0;
  AudioResamplerStats rs{};
  // When the bridge answers, its own latency and loss figures replace the queue estimate, and it
  // fills target_ms directly. Otherwise the values set above stand, with a target, correction and
  // overflow count of 0.
  if (audio_bridge_stats(&rs, &target_ms)) {
    fill_ms = rs.latency_ms;
    out_underruns = rs.underruns;
    overflow_drops = rs.overflow_drops;
    correction = rs.correction;
  }
  dbg_piece_add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
  static const char* const names[] = {"spu_out", "cd_in", "host"};
  // The names follow the tap index, so their order must match st.taps and the numbers
  // audio_tap_rate takes.
  for (int i = 0; i < 3; i++) {
    const AudioTap& tap = st.taps[i];
    dbg_piece_add("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%u}",
                  i ? "," : "", names[i], (unsigned long long)tap.frames, (unsigned long long)tap.nonzero_frames,
                  (unsigned long long)tap.audible_frames, tap.peak, audio_tap_rate(i));
  }
  // Underruns appear twice: the top-level one is the audio statistics' own count, and the one
  // inside "out" is the bridge's when the bridge answered. "mode" depends only on
  // audio_legacy_push, not on whether a stream is open.
  dbg_piece_add("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%u,"
                "\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,"
                "\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
                "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f},"
                "\"spu_out\":{\"queued\":%u,\"drops\":%llu}}",
                (unsigned long long)st.pump_calls, (unsigned long long)st.pump_skips,
                (unsigned long long)st.underruns, st.queue_high_water, st.queue_low_water,
                (unsigned long long)st.mutes, (unsigned long long)st.unmutes, (unsigned long long)st.event_total,
                active, legacy ? "legacy-push" : "bridge-pull", (int)audio_tap_rate(AUDIO_TAP_HOST), fill_ms, target_ms,
                (unsigned long long)out_underruns, (unsigned long long)overflow_drops, correction, spu_out_queued(),
                (unsigned long long)spu_out_drops());
  dbg_piece_send();
}

void cmd_audio_wav(int id, const char* req) {
  char path[512];
  if (!dbg_get_arg(req, "path", path, sizeof path)) {
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"missing path\"}", id);
    return;
  }
  int tap = dbg_arg_int(req, "tap", 0);
  char num[64];
  // The argument is read as text first so that positions beyond 32 bits survive. Base 0 also
  // accepts hex, so 0x10 is 16. num is shared with the next line, which works because start is
  // already converted by then.
  long long start = dbg_get_arg(req, "start", num, sizeof num) ? strtoll(num, nullptr, 0) : dbg_arg_int(req, "start", 0);
  long long count = dbg_get_arg(req, "count", num, sizeof num) ? strtoll(num, nullptr, 0) : dbg_arg_int(req, "count", 0);
  // The dump may only write inside the output folder.
  // Static: commands may run on small fiber stacks.
  static char full[4096], why[4096 + 128], esc[2 * sizeof why];
  char reason[128];
  // The buffer is static and still holds the last command's text. Without this reset, a request
  // refused before the dump runs would report an old reason.
  why[0] = 0;
  long long frames = -1;
  // The order of the tests matters. A negative count must stop here, since the cast to unsigned
  // would turn -1 into an enormous length, and full is used only once the path has been resolved.
  // Any refusal leaves frames at -1 and ends in the shared error reply. A count of 0 is passed on.
  if (count >= 0 && dbg_resolve_output_path(path, full, sizeof full, reason, sizeof reason))
    frames = audio_tap_dump_wav(tap, full, (int64_t)start, (uint64_t)count, why, sizeof why);
  if (frames < 0) {
    // A write that failed says why (a link in the way is refused).
    dbg_json_escape(why, esc, sizeof esc);
    // The colon and the detail are added only when the dump left a reason; a bad count or a
    // refused path gives the general text alone.
    dbg_replyf("{\"id\":%d,\"ok\":false,\"error\":\"dump failed (bad tap/path or empty ring)%s%s\"}", id,
               esc[0] ? ": " : "", esc);
    return;
  }
  dbg_replyf("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu}", id, tap, frames,
             audio_tap_rate(tap), (unsigned long long)audio_tap_frames(tap));
}

void cmd_audio_events(int id, const char* req) {
  uint32_t want = (uint32_t)clamp_count(dbg_arg_int(req, "count", 256), 8192);
  AudioEvent* ev = (AudioEvent*)malloc(sizeof(AudioEvent) * want);
  if (!ev) return reply_alloc_failed(id);
  uint32_t n = audio_events_copy(ev, want);
  DbgLine t;
  // Events here are shorter than SPU events, so 192 bytes each are allowed: 8192 of them ask for
  // 1573120 bytes. As in cmd_spu_events, ev must be freed on this failure path too.
  if (!dbg_line_open(&t, (size_t)n * 192 + 256)) {
    free(ev);
    return reply_alloc_failed(id);
  }
  dbg_line_add(&t, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
           (unsigned long long)audio_event_total(), n);
  for (uint32_t i = 0; i < n; i++) {
    const AudioEvent& e = ev[i];
    dbg_line_add(&t, "%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
             i ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.tap0_frames, e.host_frame,
             audio_event_kind_name(e.kind), (uint32_t)e.a, e.b);
  }
  dbg_line_add(&t, "]}");
  dbg_line_send(&t);
  free(ev);
}
