// The netplay front end that stands without a transport: the title profile
// and its digest, texts, the BIOS-agreement and slot-plan checks, pad frames,
// start traces, and the start in main that prepares everything and then
// reports that this build cannot play online.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_args.h"
#include "app/netplay.h"
#include "cdrom/disc_identity.h"
#include "input/input.h"
#include "mods/mod_runtime.h"
#include "platform/clock.h"
#include "runtime/bus/load_accel.h"
#include "runtime/config/hash.h"
#include "sio/pad_state.h"

namespace {
// ---- profile state (nothing installs a profile in this build) ----
const NetplayProfile* s_profile;
// Chosen variant, 0 to 2. With a non-zero variant_mask its bit is set in the mask; with a zero
// mask it stays 0.
uint32_t s_variant;
// True only while a profile is installed: activation checks s_profile, and the reset clears both.
bool s_active;
// Either empty or 64 lower-case hex digits and a NUL; the setter checks and folds the text before
// storing it.
char s_identity[65];

// Names the digest's input format; every peer hashes the same text.
const char kDigestTag[] = "veldrun-netplay-profile-v1-sha";
// The digest hashes sizeof kDigestTag bytes, NUL included, so a change in the tag's length would
// alter what peers hash.
static_assert(sizeof kDigestTag == 31, "the digest tag is 30 characters and a NUL");

// Tells an optional field left out (null) from one given but empty, which the profile check
// refuses.
bool present(const char* s) { return s != nullptr; }
bool nonempty(const char* s) { return s && s[0]; }

// Stops at the first character that is not a hex digit, so a short string ends the loop at its NUL
// and is not read past its end.
bool hex64(const char* s) {
  for (int i = 0; i < 64; i++)
    if (!isxdigit((unsigned char)s[i])) return false;
  return s[64] == 0;
}

// Reads 64 characters without checking, so callers run hex64 first. Folding the case lets peers
// that spell the same fingerprint differently agree.
void fold_lower(const char* in, char out[65]) {
  for (int i = 0; i < 64; i++) out[i] = (char)tolower((unsigned char)in[i]);
  out[64] = 0;
}

// Two nulls pass and two non-empty texts pass. One null, or an empty text on either side, fails.
bool pair_ok(const char* a, const char* b) {
  if (present(a) != present(b)) return false;
  return !present(a) || (a[0] && b[0]);
}

bool profile_valid(const NetplayProfile* p) {
  if (!p || !nonempty(p->display_name) || !nonempty(p->id) || strlen(p->id) >= 64) return false;
  if (!nonempty(p->simulation_plugin)) return false;
  if (p->variant_mask > 7) return false;
  if (present(p->renderer_plugin_id) && !p->renderer_plugin_id[0]) return false;
  if (!pair_ok(p->offer_key, p->offer_value) || !pair_ok(p->offer_extra, p->offer_fingerprint)) return false;
  // An extra option needs both the renderer plugin it asks for and the offered feature it belongs
  // to.
  if (present(p->offer_extra) && (!present(p->renderer_plugin_id) || !present(p->offer_key))) return false;
  return true;
}

// Compares contents, so separate copies of a text match. Two nulls are equal, but null and ""
// differ.
bool same_text(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Decides whether a second install is a harmless repeat. A field added to NetplayProfile must be
// added here too, or a profile differing in it alone would count as the same. The state_digest
// functions are compared by address.
bool same_profile(const NetplayProfile* a, const NetplayProfile* b) {
  return same_text(a->display_name, b->display_name) && same_text(a->id, b->id) &&
         a->allows_rollback == b->allows_rollback && a->allows_savestates == b->allows_savestates &&
         a->extra_flag == b->extra_flag && a->variant_mask == b->variant_mask &&
         same_text(a->renderer_plugin_id, b->renderer_plugin_id) && a->state_digest == b->state_digest &&
         a->requires_retained_textures == b->requires_retained_textures && same_text(a->offer_key, b->offer_key) &&
         same_text(a->offer_value, b->offer_value) && same_text(a->offer_extra, b->offer_extra) &&
         same_text(a->offer_fingerprint, b->offer_fingerprint) && same_text(a->simulation_plugin, b->simulation_plugin);
}

void hash_text(Sha256Context* c, const char* s) {
  if (!s) s = "";
  // Hashing the NUL as well separates neighbouring fields: "ab","c" and "a","bc" feed different
  // bytes. A null text hashes like an empty one.
  sha256_update(c, s, strlen(s) + 1);
}

// ---- start-diagnosis switches: read once, on only for exactly "1" ----
struct Switch {
  const char* name;
  const char* announce;  // null: silent
  int state;             // -1 not read
};
Switch s_bisect = {"PSX_START_BISECT",
                   "veldrun: start-bisect ON (PSX_START_BISECT=1 \u2014 every SDL/cap/stage/sio Start sample; hold "
                   "Start 1s offline + online; compare streams)\n",
                   -1};
Switch s_consumer = {"PSX_START_CONSUMER",
                     "veldrun: start-consumer ON (PSX_START_CONSUMER=1 \u2014 per-sim Start bit at SIO apply; hold "
                     "Start offline + online; compare game-visible timelines)\n",
                     -1};

// The environment is read on the first call and the answer kept in state, so later changes to the
// variable have no effect and the announcement appears once at most.
bool switch_on(Switch* s) {
  if (s->state < 0) {
    const char* v = getenv(s->name);
    s->state = v && !strcmp(v, "1");
    if (s->state && s->announce) {
      fputs(s->announce, stderr);
      fflush(stderr);
    }
  }
  return s->state != 0;
}

// The two counts number the printed lines of their traces; s_consumer_seq advances separately,
// through netplay_start_consumer_sequence.
uint32_t s_bisect_count, s_consumer_count, s_consumer_seq;
struct ConsumerSlot {
  // Marks a slot that has printed a line, so its first sample is not compared with the zeroed sim
  // and start.
  bool seen;
  uint32_t sim;
  int start;
};
// The size matches the slot range 0 to 2 that the consumer trace accepts.
ConsumerSlot s_consumer_slots[3];

// A negative sample means the caller has no value at that stage, printed as "na" rather than as
// released.
const char* tri(int v) { return v < 0 ? "na" : (v ? "1" : "0"); }

// Survives a rematch in the same process.
std::string s_verified_fingerprint;
// Set after a successful inspection and not cleared in this file, not even by the profile reset,
// so a later start can go without a disc path.
bool s_fingerprint_verified;
// What this peer reports as the content it runs (empty: nothing reported).
std::string s_content_fingerprint;
}  // namespace

// The pointer belongs to the stored string and goes stale when the next netplay preparation
// rebuilds it, so a caller that keeps the text must copy it.
const char* netplay_content_fingerprint() { return s_content_fingerprint.c_str(); }

namespace {

// A plan fingerprint to fold the guest cycle scale into when there is none of
// 64 digits, and the tag above the scale's digits (build identity values).
constexpr char kScalePlaceholder[] = "76656c6472756e2067756573742063796379636c65207363616c6520706c616e";
// Fills the top byte of the folded word, so the word is non-zero even for scale 0 and the fold
// changes the fingerprint's tail.
constexpr uint32_t kScaleTag = 0x5Cu;

// Any character that is not a hex digit counts as 0, so the fold has no failure path.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

// Does not test for scale 1; the caller skips the call then. Because the fold is an XOR, applying
// the same scale twice to a lower-case fingerprint undoes it, so it must run once per fingerprint.
void netplay_fold_cycle_scale(std::string* fingerprint, uint32_t scale) {
  static_assert(sizeof kScalePlaceholder - 1 == 64);
  if (fingerprint->size() != 64) *fingerprint = kScalePlaceholder;
  char digits[9];
  // Scale 2 becomes "5c000002", and a fingerprint ending in 0000000f then ends in 5c00000d. Only
  // the low 24 bits of the scale take part.
  snprintf(digits, sizeof digits, "%08x", (kScaleTag << 24) | (scale & 0x00FFFFFFu));
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; i++) {
    // Positions 56 to 63 change; the first 56 digits stay as they were.
    char& c = (*fingerprint)[56 + i];
    c = kHex[hex_value(c) ^ hex_value(digits[i])];
  }
}

// ---- profile ----
bool netplay_profile_install(const NetplayProfile* p) {
  // The pointer is stored, not a copy, so the profile and its texts must stay alive until the
  // reset.
  if (!profile_valid(p)) return false;
  // With a profile in place, an equal one is accepted but the first pointer and the chosen variant
  // stay. A different one is refused until the reset.
  if (s_profile) return same_profile(s_profile, p);
  s_profile = p;
  // Starts on the lowest variant the mask allows: mask 6 gives 1, mask 4 gives 2, and a mask of 0
  // gives 0.
  s_variant = (p->variant_mask == 0 || (p->variant_mask & 1)) ? 0 : ((p->variant_mask & 2) ? 1 : 2);
  return true;
}

const NetplayProfile* netplay_profile_get() { return s_profile; }
const char* netplay_profile_id_or(const char* default_text) { return s_profile ? s_profile->id : default_text; }
// Without a profile rollback is allowed. Unlike the save-state rule below, an installed profile
// restricts it even while inactive.
bool netplay_profile_allows_rollback() { return !s_profile || s_profile->allows_rollback; }
// The profile's ban on save states counts only while the profile is active, so ordinary play keeps
// them.
bool netplay_profile_allows_savestates() { return !s_active || !s_profile || s_profile->allows_savestates; }
// Asking for activation without an installed profile leaves the state inactive, and no error is
// reported.
void netplay_profile_set_active(bool flag) { s_active = flag && s_profile; }
bool netplay_profile_is_active() { return s_active; }

bool netplay_profile_select_variant(uint32_t n) {
  // Testing n first keeps the shift in range. With a mask of 0 this refuses even variant 0, which
  // is the one in use then.
  if (!s_profile || n >= 3 || !(s_profile->variant_mask & (1u << n))) return false;
  s_variant = n;
  return true;
}
uint32_t netplay_profile_variant() { return s_variant; }

// Folds the profile's id, and its variant if it has any, into a caller's number so that different
// profiles give different results. Without a profile the number passes through unchanged.
uint32_t netplay_profile_mix_id(uint32_t value) {
  if (!s_profile) return value;
  uint32_t h = fnv1a32_update(kFnv1a32OffsetBasis, s_profile->id, strlen(s_profile->id));
  if (s_profile->variant_mask == 0) return value ^ h;
  // One more FNV-1a step, XOR then multiply, takes in the variant. Even variant 0 goes through the
  // multiply, so its result is not the plain id hash used for a mask of 0.
  return value ^ ((h ^ s_variant) * kFnv1a32Prime);
}

// An empty text clears the identity and succeeds even without a profile; null is refused. A real
// identity needs an installed profile with an offer_key, so the install must come first. A refusal
// keeps the old identity.
bool netplay_profile_set_settings_identity(const char* text) {
  if (!text) return false;
  if (!text[0]) {
    s_identity[0] = 0;
    return true;
  }
  if (strlen(text) != 64 || !hex64(text) || !s_profile || !s_profile->offer_key) return false;
  fold_lower(text, s_identity);
  return true;
}

// The order and form of the hashed fields are a contract between peers: moving, adding or dropping
// one changes the result for the same profile. Refusals happen before anything is written to out.
bool netplay_profile_digest(const char* settings_identity, char out[65]) {
  if (!out) return false;
  char folded[65] = "";
  if (settings_identity && settings_identity[0]) {
    if (strlen(settings_identity) != 64 || !hex64(settings_identity)) return false;
    fold_lower(settings_identity, folded);
  }
  // With no profile there is nothing to hash, so the result is the folded settings identity
  // itself, or an empty text when none was given.
  if (!s_profile) {
    memcpy(out, folded, 65);
    return true;
  }
  const NetplayProfile* p = s_profile;
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, kDigestTag, sizeof kDigestTag);
  hash_text(&c, folded);
  hash_text(&c, p->display_name);
  hash_text(&c, p->id);
  // Single bytes keep the input independent of the machine's byte order. The flags shrink to 0 or
  // 1, so allows_rollback values 1 and 5 hash alike.
  uint8_t flags[6] = {(uint8_t)p->variant_mask, (uint8_t)(p->variant_mask ? s_variant : 0),
                      (uint8_t)(p->allows_rollback != 0), (uint8_t)(p->allows_savestates != 0),
                      (uint8_t)(p->extra_flag != 0), (uint8_t)(p->requires_retained_textures != 0)};
  sha256_update(&c, flags, sizeof flags);
  // Variant 0 still feeds an empty text here, so the field keeps its place in the stream.
  hash_text(&c, s_variant != 0 ? p->renderer_plugin_id : "");
  // The whole group is left out without an offer. The identity hashed here is the stored
  // s_identity, separate from the settings_identity argument hashed above.
  if (p->offer_key) {
    hash_text(&c, p->offer_key);
    hash_text(&c, p->offer_value);
    hash_text(&c, s_identity);
    hash_text(&c, p->renderer_plugin_id);
    hash_text(&c, p->offer_extra);
    hash_text(&c, p->offer_fingerprint);
  }
  uint8_t d[32];
  sha256_final(&c, d);
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
  // out[64].
  for (int i = 0; i < 32; i++) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return true;
}

bool netplay_profile_has_state_digest() { return s_active && s_profile && s_profile->state_digest; }
uint32_t netplay_profile_state_digest() {
  // A profile that is inactive or has no digest function yields 0, so callers who must tell that
  // from a real 0 ask netplay_profile_has_state_digest.
  return netplay_profile_has_state_digest() ? s_profile->state_digest() : 0;
}
bool netplay_profile_requires_retained_textures() { return s_profile && s_profile->requires_retained_textures; }
bool netplay_profile_accepts_renderer(int renderer) {
  // Renderer 1 is accepted under any profile; the others are turned down only when the profile
  // requires retained textures.
  return !s_profile || renderer == 1 || !s_profile->requires_retained_textures;
}

// Clears all the profile state together, so the next install takes the first-install path. The
// disc and content fingerprints are not touched.
void netplay_profile_reset() {
  s_profile = nullptr;
  s_variant = 0;
  s_active = false;
  s_identity[0] = 0;
}

// ---- texts ----
void netplay_start_error_text(int code, int library_present, const char* bind, const char* peer, int stage,
                              int system_error, const char* system_error_text, char* out, size_t out_size) {
  if (!out || !out_size) return;
  if (!bind) bind = "";
  if (!peer) peer = "";
  // The bind text splits at its last ':' into host and port.
  char host[64] = "", port[64] = "";
  if (const char* colon = strrchr(bind, ':')) {
    size_t hl = (size_t)(colon - bind);
    if (hl <= 63) {
      memcpy(host, bind, hl);
      host[hl] = 0;
    }
    if (!host[0]) snprintf(host, sizeof host, "0.0.0.0");
    snprintf(port, sizeof port, "%s", colon + 1);
  }
  char sys[128];
  // The system's text is quoted only when it is at most 80 printable ASCII characters; otherwise
  // the number stands alone. The limit also makes the quoted form fit in sys.
  bool sys_text_ok = system_error_text && system_error_text[0] && strlen(system_error_text) <= 80;
  for (const char* s = system_error_text; sys_text_ok && *s; s++)
    if (*s < 0x20 || *s > 0x7e) sys_text_ok = false;
  if (sys_text_ok) snprintf(sys, sizeof sys, "(system error %d: %s)", system_error, system_error_text);
  else snprintf(sys, sizeof sys, "(system error %d)", system_error);

  // Tested first, so without the library the code and stage do not affect the text.
  if (!library_present) {
    snprintf(out, out_size, "This build has no netplay: it was built without the netplay library.");
  } else if (code == -3 && stage == 1) {
    // The three known kinds of failure get advice the player can act on; the default case shows
    // the raw system detail instead.
    switch (netplay_classify_socket_error(system_error)) {
      case 2:
        snprintf(out, out_size,
                 "Netplay could not open UDP port %.5s on %.15s (system error %d). The operating system does not "
                 "allow this port. Choose another port and start again.",
                 port, host, system_error);
        break;
      case 1:
        snprintf(out, out_size,
                 "Netplay could not open UDP port %.5s on %.15s (system error %d). Another program or the "
                 "operating system holds that port. Choose another port and start again.",
                 port, host, system_error);
        break;
      case 3:
        snprintf(out, out_size,
                 "Netplay could not listen on %.15s (system error %d). That address is not one of this "
                 "computer's addresses. Check the listen address and start again.",
                 host, system_error);
        break;
      default:
        snprintf(out, out_size, "Netplay could not open UDP port %.5s on %.15s %s.", port, host, sys);
    }
  } else if (code == -3 && stage == 3) {
    snprintf(out, out_size, "Netplay could not open a network socket %s.", sys);
  } else if (code == -3 && stage == 2) {
    snprintf(out, out_size, "Netplay could not start: \"%.60s\" is not an address and a port to listen on.", bind);
  } else if (code == -3 && stage == 4) {
    snprintf(out, out_size, "Netplay could not start: the other player's address \"%.60s\" could not be used.",
             peer);
  } else if (code == -3) {
    snprintf(out, out_size, "Netplay could not start its connection on %.60s.", bind);
  } else if (code == -4) {
    snprintf(out, out_size, "Netplay could not start the online connection.");
  } else {
    snprintf(out, out_size, "Netplay could not start (code %d).", code);
  }
}

// Matches several platforms' numbers for the same fault, Winsock's 10000 range included, so the
// answer does not depend on the build's own errno values. 2 means the port is not permitted, 1
// that it is in use, 3 that the address is not local, and 0 anything else.
int netplay_classify_socket_error(int e) {
  if (e == 13 || e == 10013) return 2;
  if (e == 48 || e == 98 || e == 10048) return 1;
  if (e == 49 || e == 99 || e == 10049) return 3;
  return 0;
}

const char* netplay_end_reason_text(const char* reason) {
  static const struct {
    const char* name;
    const char* text;
  } kReasons[] = {
      {"netplay_boot_mismatch",
       "The match ended: the players' consoles started differently (different BIOS image or boot settings)."},
      {"netplay_peer_disconnect", "The match ended: the other player left or stopped responding."},
      {"netplay_load_failed", "The match ended: a player could not load the shared save state."},
      {"netplay_load_stall", "The match ended: loading the shared save state timed out."},
      {"netplay_link_stall", "The match ended: could not connect to the other player in time."},
      {"netplay_admit_stall", "The match ended: the players' games stopped running in step."},
  };
  // Null and unknown reasons both give null, so the caller needs its own fallback text.
  if (!reason) return nullptr;
  for (const auto& r : kReasons)
    if (!strcmp(r.name, reason)) return r.text;
  return nullptr;
}

void netplay_bios_display_name(uint32_t crc, char* out, size_t size) {
  if (!out || !size) return;
  static const struct {
    uint32_t crc;
    const char* name;
  } kBios[] = {{0x37157331u, "SCPH-1001"}, {0xFF3EEB8Cu, "SCPH-5500"}, {0x8D8CB7E4u, "SCPH-5501"},
               {0xD786F0B9u, "SCPH-5552"}};
  for (const auto& b : kBios)
    if (b.crc == crc) {
      snprintf(out, size, "%s", b.name);
      return;
    }
  // An unlisted dump is still told apart by its checksum, in eight digits.
  snprintf(out, size, "BIOS %08x", crc);
}

const char* netplay_bios_choice_name(int decision) {
  return decision == 0 ? "openbios" : decision == 1 ? "scph1001" : "";
}

void netplay_crc_text(uint32_t crc, char* out, size_t size) {
  if (!out || !size) return;
  // Zero stands for no dump, so it becomes an empty text, which the parser below turns back into
  // 0.
  if (crc) snprintf(out, size, "%08x", crc);
  else out[0] = 0;
}

// Returns 0 for every malformed text, so a caller cannot tell "00000000" from bad input; both mean
// no checksum.
uint32_t netplay_parse_crc_text(const char* text) {
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') text++;
  uint32_t v = 0;
  // Exactly eight digits are needed. A shorter text fails at its NUL, before anything behind it is
  // read.
  for (int i = 0; i < 8; i++) {
    char c = text[i];
    if (!isxdigit((unsigned char)c)) return 0;
    v = v << 4 | (uint32_t)(isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10));
  }
  // Trailing blanks and line ends are tolerated, so "1234abcd" with a newline parses, while a
  // ninth digit gives 0.
  for (const char* s = text + 8; *s; s++)
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return 0;
  return v;
}

const char* netplay_slot_plan_result_name(int code) {
  switch (code) {
    case 0: return "ok";
    case 1: return "bad arguments";
    case 2: return "a connected seat holds no session slot";
    case 3: return "two connections for one seat";
    case 4: return "a session slot has no connection";
    default: return "unknown";
  }
}

// ---- BIOS agreement ----
NetplayBiosChoice netplay_bios_agreement(const NetplayBiosVote* votes, int count) {
  // Starts as OpenBIOS for all with nobody to blame, which is also the answer when there are no
  // votes.
  NetplayBiosChoice r{0, 0, -1, -1};
  if (!votes || count <= 0) return r;
  // ref is the first player with a usable dump, whose checksum the others are compared with. first
  // and second describe the first disagreement.
  int ref = -1, first = -1, second = -1;
  bool agree = true, all_openbios = true, openbios_asked = false, dump_asked = false;
  for (int i = 0; i < count; i++) {
    const NetplayBiosVote& v = votes[i];
    if (v.present) {
      if (!v.has_openbios) all_openbios = false;
      if (v.openbios_asked) openbios_asked = true;
      // A wish for the dump counts only from a player who has one and did not ask for OpenBIOS as
      // well.
      if (v.has_dump && v.dump_asked && !v.openbios_asked) dump_asked = true;
    }
    // An absent player is unusable too, which breaks the agreement but leaves all_openbios alone.
    bool usable = v.present && v.has_dump && v.dump_crc != 0;
    if (!usable) {
      // Only the first break is recorded. Here second stays -1, which later selects the text that
      // names no images.
      if (agree) first = i;
      agree = false;
      continue;
    }
    if (ref < 0) {
      ref = i;
    } else if (v.dump_crc != votes[ref].dump_crc) {
      // With checksums A, A, B this records players 0 and 2; later mismatches do not replace them.
      if (agree) {
        first = ref;
        second = i;
      }
      agree = false;
    }
  }
  if (agree) {
    // When the dumps match, OpenBIOS wins only if someone asked for it, every present player has
    // it and nobody's wish for the dump counted.
    if (dump_asked || !openbios_asked || !all_openbios) {
      r.decision = 1;
      r.crc = ref >= 0 ? votes[ref].dump_crc : 0;
    }
    return r;
  }
  // Without a common dump OpenBIOS is the fallback even if nobody asked for it; the decision is 2
  // only when a present player lacks it.
  if (!all_openbios) {
    r.decision = 2;
    r.first_player = first;
    r.second_player = second;
  }
  return r;
}

void netplay_bios_mismatch_text(const NetplayBiosChoice* choice, const NetplayBiosVote* votes, int count, char* out,
                                size_t size) {
  if (!out || !size) return;
  out[0] = 0;
  if (!choice || choice->decision != 2) return;
  int a = choice->first_player, b = choice->second_player;
  // Both images can be named only when both players are valid indexes. A missing or unusable dump
  // leaves second_player at -1 and takes the general wording.
  if (votes && a >= 0 && a < count && b >= 0 && b < count) {
    char na[32], nb[32];
    netplay_bios_display_name(votes[a].dump_crc, na, sizeof na);
    netplay_bios_display_name(votes[b].dump_crc, nb, sizeof nb);
    snprintf(out, size,
             "Players use different BIOS images (%s and %s), and not everyone has OpenBIOS. Use the same BIOS dump.",
             na, nb);
  } else {
    snprintf(out, size,
             "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
  }
}

// ---- slot plan ----
int netplay_check_slot_plan(const int32_t* seat_ids, int use_seat_ids, int slot_count, int host_offset,
                            const int32_t* seats, int seat_count, int32_t* slots_out, int* error_out) {
  // error_out holds the index of the connection for codes 2 and 3, the slot number for code 4, and
  // -1 for bad arguments.
  auto fail = [&](int code, int seat) {
    if (error_out) *error_out = seat;
    return code;
  };
  // The limit of 32 slots matches the taken table below. Slot 0 is never handed to a connection,
  // so at least two slots are needed.
  if (slot_count < 2 || slot_count > 32 || seat_count < 1 || seat_count > 8 || !seats || !slots_out ||
      (use_seat_ids && !seat_ids))
    return fail(1, -1);
  bool taken[32] = {};
  for (int i = 0; i < seat_count; i++) {
    int32_t seat = seats[i];
    if (seat < 0) return fail(2, i);
    // Duplicate seats are found before the slot lookup, so they report code 3 even when the seat
    // has no slot.
    for (int j = 0; j < i; j++)
      if (seats[j] == seat) return fail(3, i);
    // 64 bits wide so that adding the offset to the largest seat number cannot overflow.
    int64_t slot = -1;
    if (use_seat_ids) {
      // Starts at 1 because slot 0 is not open to connections; the first matching entry wins.
      for (int k = 1; k < slot_count; k++)
        if (seat_ids[k] == seat) {
          slot = k;
          break;
        }
    } else {
      // With the offset, seat 0 takes slot 1. Without it, seat 0 lands on slot 0 and is refused
      // below.
      slot = (int64_t)seat + (host_offset ? 1 : 0);
    }
    if (slot <= 0 || slot >= slot_count) return fail(2, i);
    if (taken[slot]) return fail(3, i);
    taken[slot] = true;
    // Written as the loop goes, so after a failure slots_out may be partly filled and should be
    // ignored.
    slots_out[i] = (int32_t)slot;
  }
  // Every slot from 1 up must be filled: three slots with one connection in slot 1 fail with code
  // 4 and error 2.
  for (int k = 1; k < slot_count; k++)
    if (!taken[k]) return fail(4, k);
  if (error_out) *error_out = -1;
  return 0;
}

// ---- pad frames ----
void netplay_pad_frame_normalize(NetplayPadFrame* f) {
  if (!f) return;
  f->valid = 1;
  // An unknown type becomes digital, so its axes are neutralised by the next step.
  if (f->type > 3) f->type = 0;
  if (f->type == 0) {
    // A digital pad has no sticks, so stray axis bytes are replaced by the centre value and cannot
    // make equal frames differ.
    memset(f->axes, 0x80, sizeof f->axes);
    return;
  }
  // Small stick noise around the centre does not count as input.
  int n = f->type == 3 ? 1 : 4;
  // The band is 23 steps either side of 128, both ends included: 105 and 151 snap to the centre,
  // 104 and 152 stay. For type 3 only axes[0] is treated, since the other three carry the values
  // later given to pad_set_negcon.
  for (int i = 0; i < n; i++)
    if (f->axes[i] >= 105 && f->axes[i] <= 151) f->axes[i] = 128;
}

void netplay_apply_pad_frame(int port, const NetplayPadFrame* f) {
  if (!f || port < 0 || port > 1) return;
  // The pad subsystem's port query answers no in this build, so config mode
  // is never refused here.
  pad_set_buttons(port, f->buttons);
  // Type 3 reuses the axis bytes: the first stays an axis, the other three go to pad_set_negcon in
  // the order 2, 3, 1, and the remaining stick axes are set to centre.
  if (f->type == 3) {
    pad_set_axes(port, f->axes[0], 0x80, 0x80, 0x80);
    pad_set_negcon(port, f->axes[2], f->axes[3], f->axes[1]);
  } else {
    pad_set_axes(port, f->axes[0], f->axes[1], f->axes[2], f->axes[3]);
    // Zeros replace whatever an earlier type 3 frame set on this port.
    pad_set_negcon(port, 0, 0, 0);
  }
  // The range check is repeated so that a frame that was not normalised still requests a known
  // type.
  pad_request_type(port, f->type > 3 ? 0 : f->type);
}

bool netplay_held_for(uint32_t start_ms, uint32_t now_ms, uint32_t limit_ms) {
  // A start of 0 means nothing is being held. The unsigned subtraction survives the clock's wrap:
  // from 0xFFFFFFF0 to 0x10 is 32 ms.
  return start_ms != 0 && now_ms - start_ms >= limit_ms;
}

// ---- start traces ----
bool netplay_start_bisect_enabled() { return switch_on(&s_bisect); }

void netplay_start_bisect_trace(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch,
                                int tip_hold, int resim) {
  if (!netplay_start_bisect_enabled()) return;
  fprintf(stderr,
          "veldrun: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s deb=%s sio=%s latch=%d "
          "tip_hold=%d resim=%d\n",
          ++s_bisect_count, "offline", path ? path : "?", (uint32_t)platform_clock_ms(), sim, tri(sdl), tri(cap),
          tri(deb), tri(sio), latch ? 1 : 0, tip_hold ? 1 : 0, resim ? 1 : 0);
  fflush(stderr);
}

bool netplay_start_consumer_enabled() { return switch_on(&s_consumer); }

// Advances on every call while the switch is on, starting at 1; 0 is the answer while it is off.
uint32_t netplay_start_consumer_sequence() { return netplay_start_consumer_enabled() ? ++s_consumer_seq : 0; }

void netplay_start_consumer_trace(int slot, uint32_t sim, uint16_t buttons) {
  if (!netplay_start_consumer_enabled() || slot < 0 || slot > 2) return;
  ConsumerSlot& s = s_consumer_slots[slot];
  // Buttons are active low, so a clear bit means pressed: 0xFFF7 gives 1 and 0xFFFF gives 0.
  int start = (buttons & 0x0008) == 0;
  const char* edge = "-";
  // A repeat of the same state within one sim is dropped, but a change inside that sim still
  // prints. The first sample of a slot prints with edge "-".
  if (s.seen) {
    if (start != s.start) edge = start ? "\u2193" : "\u2191";
    else if (sim == s.sim) return;
  }
  fprintf(stderr, "veldrun: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s buttons=%04x wall_ms=%u "
          "resim=%d\n",
          ++s_consumer_count, "offline", sim, slot, start, edge, buttons, (uint32_t)platform_clock_ms(), 0);
  fflush(stderr);
  s.seen = true;
  s.sim = sim;
  s.start = start;
}

// ---- the start in main ----
void app_netplay_start_failed(int code, const NetplayConfig* cfg) {
  char text[512];
  // No netplay library in this build: no system error text either.
  netplay_start_error_text(code, 0, cfg->bind_addr, cfg->peer_addr, 0, 0, nullptr, text, sizeof text);
  fprintf(stderr, "veldrun: netplay start failed (%d) \u2014 %s%s%s%s (slot=%d bind=%s peer=%s)\n", code, text, "",
          "", "", cfg->slot, cfg->bind_addr, cfg->peer_addr);
  fflush(stderr);
}

int app_netplay_prepare_and_start(NetplayConfig* cfg, const char* disc_path, const char* expected_serial) {
  // Disc identity: only a disc whose TOC fingerprint was verified may go online.
  if (disc_path && disc_path[0]) {
    // A missing expected serial is passed as an empty text.
    DiscInspection di = disc_inspect_image(disc_path, expected_serial ? expected_serial : "", 0, false, false,
                                           nullptr);
    if (di.netplay_ok && !di.toc_fingerprint.empty()) {
      s_verified_fingerprint = di.toc_fingerprint;
      s_fingerprint_verified = true;
    }
    if (!s_fingerprint_verified) {
      // The most specific reason is shown: the netplay message, then the general error, then a
      // fixed text.
      const char* why = !di.netplay_message.empty() ? di.netplay_message.c_str()
                        : !di.error.empty()         ? di.error.c_str()
                                                    : "TOC fingerprint missing or policy failed";
      fprintf(stderr, "veldrun: netplay refused \u2014 disc mount not valid for online (%s)\n", why);
      return 0;
    }
    printf("veldrun: netplay disc TOC fingerprint %s\n", s_verified_fingerprint.c_str());
  } else if (!s_fingerprint_verified || s_verified_fingerprint.empty()) {
    // Reached without a disc path when nothing was verified earlier in this process; a rematch
    // passes on the remembered fingerprint.
    fprintf(stderr,
            "veldrun: netplay refused \u2014 no verified disc TOC fingerprint (mount the supported .cue dump)\n");
    return 0;
  }
  if (!cfg->bind_addr[0]) {
    fprintf(stderr, "veldrun: netplay refused \u2014 empty bind (bind='%s' peer='%s' session=%u)\n", cfg->bind_addr,
            cfg->peer_addr, cfg->session_id);
    return 0;
  }
  // A valid choice is kept even if that player has no device. Otherwise player 0 is preferred,
  // then the player matching the slot, then player 1, and 0 when neither has a device.
  if (cfg->input_player < 0 || cfg->input_player >= 2) {
    auto has_device = [](int p) { return g_input_slots[p].kind != INPUT_KIND_NONE; };
    if (has_device(0)) cfg->input_player = 0;
    else if ((cfg->slot == 0 || cfg->slot == 1) && has_device(cfg->slot)) cfg->input_player = cfg->slot;
    else if (has_device(1)) cfg->input_player = 1;
    else cfg->input_player = 0;
  }
  // Whatever the configuration asked for, the session is prepared for two slots.
  cfg->slots = 2;
  // Package mods without a host plan to follow: peers compare what each resolved.
  s_content_fingerprint.clear();
  const NetplayHostOffer* offer = netplay_host_offer();
  // Transport 2 reports this peer's own plan even when a valid host offer exists; other transports
  // do so only without one.
  if (VeldrunV4::mod_netplay_package_mods() && (cfg->transport == 2 || !offer || !offer->valid))
    s_content_fingerprint = VeldrunV4::mod_netplay_plan_fingerprint().substr(0, 64);
  // Peers that scale guest cycles differently must not agree on the plan.
  if (const uint32_t scale = sched_loadaccel_multiplier(); scale != 1) {
    // Must follow the plan text above, which would overwrite the fold. When that text is empty the
    // fold starts from the placeholder, so a scaled peer reports a fingerprint even without
    // package mods.
    netplay_fold_cycle_scale(&s_content_fingerprint, scale);
    printf("veldrun: netplay requires guest_cycle_scale %u on every peer\n", scale);
  }
  printf("veldrun: netplay preparing (slot=%d input_player=%d delay=%d bind=%s peer=%s session=%u)\n", cfg->slot,
         cfg->input_player, cfg->input_delay, cfg->bind_addr, cfg->peer_addr, cfg->session_id);
  fflush(stdout);
  // Comes last because the content fingerprint and the adjusted slot and player settings must be
  // ready before the session starts.
  int rc = netplay_session_start(cfg);
  if (rc != 0) {
    app_netplay_start_failed(rc, cfg);
    return 0;
  }
  printf("veldrun: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s session=%u\n",
         netplay_transport_name(), cfg->slot, cfg->input_player, cfg->input_delay, cfg->force_turn ? 1 : 0,
         cfg->bind_addr, !strcmp(netplay_transport_name(), "ice") ? "(ice)" : cfg->peer_addr, cfg->session_id);
  return 1;
}
