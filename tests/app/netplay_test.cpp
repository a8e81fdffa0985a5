// The netplay front end of a build without transport: fixed answers, texts,
// the profile digest, the BIOS and slot-plan checks and the pad frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app_args.h"
#include "app/netplay.h"
#include "runtime/config/hash.h"
#include "sio/pad_state.h"
#include "sio/sio.h"

namespace {

// Calls the netplay helpers directly and compares them with fixed answers, going from the offline
// queries through message texts, the profile digest and the plan fingerprint to the BIOS vote, the
// slot plan and the pad frames. There is no fixture, and most inputs are small local tables. The
// installed profile and the pad state are global, so the tests that use them reset them first. The
// digest is checked by building the same SHA-256 input by hand, which ties the test to the exact
// bytes and their order.
TEST(NetplayQueries, EveryQueryGivesTheOfflineAnswer) {
  uint32_t pc = 7;
  EXPECT_EQ(host_scheduler_redirect(nullptr, &pc), 0);
  EXPECT_EQ(pc, 7u);
  EXPECT_EQ(netplay_is_active(), 0);
  EXPECT_EQ(netplay_is_resimulating(), 0);
  EXPECT_EQ(netplay_is_host(), 0);
  EXPECT_EQ(netplay_request_synced_save(1), 0);
  EXPECT_EQ(netplay_request_synced_load(1), 0);
  EXPECT_EQ(netplay_sim_tick(), 0u);
  EXPECT_EQ(netplay_resolved_through(), 0u);
  EXPECT_EQ(netplay_rollback_enabled(), 0);
  uint32_t t = 5, l = 6, r = 7;
  EXPECT_EQ(netplay_get_desync(&t, &l, &r), 0);
  EXPECT_EQ(t + l + r, 18u) << "nothing is written";
  char text[3] = "xx";
  uint32_t tick = 9;
  int32_t lead = 9;
  netplay_get_stall(text, sizeof text, &tick, &lead);
  EXPECT_STREQ(text, "of");  // cut to the size
  EXPECT_EQ(tick, 0u);
  EXPECT_EQ(lead, 0);
  char arch[16];
  int32_t maxp = 3, players = 3;
  netplay_get_architecture(arch, sizeof arch, &maxp, &players);
  EXPECT_STREQ(arch, "off");
  EXPECT_EQ(maxp + players, 0);
  const NetplayHostOffer* offer = netplay_host_offer();
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(offer->valid + offer->has_aspect + offer->aspect_w, 0);
  EXPECT_EQ(netplay_render_pass_blocked(), 0);
  EXPECT_EQ(netplay_rb_cd_trace_enabled(), 0);
  EXPECT_EQ(host_resume_pc_hint(), 0u);
  EXPECT_EQ(netplay_session_start(nullptr), -1);
  EXPECT_STREQ(netplay_transport_name(), "none");
  EXPECT_EQ(netplay_peer_timeout_ms(), 1500);
  EXPECT_EQ(netplay_local_slot(), -1);
  EXPECT_EQ(netplay_can_advance(), 1);
}

// code picks the message, and for -3 stage narrows it: 1 is opening the port, 2 reading the
// address, 3 creating the socket. bind is the listen address as typed, and sys is the system's own
// error text, which may be null.
struct ErrorCase {
  int code, library, stage, err;
  const char* bind;
  const char* sys;
  const char* want;
};

TEST(NetplayTexts, StartErrorTable) {
  // At 81 characters the system text is left out and the number stands alone, while the short
  // "Input/output error" in the row before is quoted.
  const std::string long_sys(81, 'a');
  // The system errors 98, 13 and 99 are the Linux numbers for address in use, permission denied
  // and address not available, and each gets its own advice. Another number, such as 5, gets the
  // plain sentence. An empty host before the colon is shown as 0.0.0.0.
  const ErrorCase cases[] = {
      {-1, 0, 0, 0, "0.0.0.0:7777", nullptr,
       "This build has no netplay: it was built without the netplay library."},
      {-3, 1, 1, 98, "10.0.0.1:7777", nullptr,
       "Netplay could not open UDP port 7777 on 10.0.0.1 (system error 98). Another program or the operating "
       "system holds that port. Choose another port and start again."},
      {-3, 1, 1, 13, ":7777", nullptr,
       "Netplay could not open UDP port 7777 on 0.0.0.0 (system error 13). The operating system does not allow "
       "this port. Choose another port and start again."},
      {-3, 1, 1, 99, "1.2.3.4:1", nullptr,
       "Netplay could not listen on 1.2.3.4 (system error 99). That address is not one of this computer's "
       "addresses. Check the listen address and start again."},
      // Without a colon host and port stay empty.
      {-3, 1, 1, 5, "nocolon", "Input/output error", "Netplay could not open UDP port  on  (system error 5: "
                                                     "Input/output error)."},
      {-3, 1, 3, 5, "x:1", long_sys.c_str(), "Netplay could not open a network socket (system error 5)."},
      {-3, 1, 2, 0, "bad", nullptr,
       "Netplay could not start: \"bad\" is not an address and a port to listen on."},
      {-4, 1, 0, 0, "x:1", nullptr, "Netplay could not start the online connection."},
      {-9, 1, 0, 0, "x:1", nullptr, "Netplay could not start (code -9)."},
  };
  for (const ErrorCase& c : cases) {
    char out[512];
    netplay_start_error_text(c.code, c.library, c.bind, "", c.stage, c.err, c.sys, out, sizeof out);
    EXPECT_STREQ(out, c.want) << c.code << " " << c.stage << " " << c.err;
  }
  // With a size of 0 there is no room even for a terminator, so the buffer must stay untouched.
  char keep[4] = "abc";
  netplay_start_error_text(-1, 0, "", "", 0, 0, nullptr, keep, 0);
  EXPECT_STREQ(keep, "abc");
}

TEST(NetplayTexts, NamesAndCrcTexts) {
  EXPECT_STREQ(netplay_end_reason_text("netplay_peer_disconnect"),
               "The match ended: the other player left or stopped responding.");
  // A reason without a text gives null rather than an empty string, so a caller has to test the
  // pointer before printing.
  EXPECT_EQ(netplay_end_reason_text("sdl_window_close"), nullptr);
  char name[32];
  netplay_bios_display_name(0xFF3EEB8Cu, name, sizeof name);
  EXPECT_STREQ(name, "SCPH-5500");
  // An unknown CRC falls back to its eight lower-case hex digits, padded with zeros: 0x12AB
  // becomes 000012ab.
  netplay_bios_display_name(0x12AB, name, sizeof name);
  EXPECT_STREQ(name, "BIOS 000012ab");
  // A CRC of 0 means there is none and gives an empty text. The parser below returns the same 0
  // for a refusal.
  netplay_crc_text(0, name, sizeof name);
  EXPECT_STREQ(name, "");
  // Blanks and line ends around the number are skipped, but exactly eight hex digits must remain.
  EXPECT_EQ(netplay_parse_crc_text(" \t37157331 \r\n"), 0x37157331u);
  EXPECT_EQ(netplay_parse_crc_text("371573312"), 0u) << "a ninth digit refuses";
  EXPECT_EQ(netplay_parse_crc_text("3715733"), 0u);
  EXPECT_EQ(netplay_parse_crc_text("3715733x"), 0u);
  EXPECT_STREQ(netplay_slot_plan_result_name(4), "a session slot has no connection");
  EXPECT_STREQ(netplay_slot_plan_result_name(9), "unknown");
}

TEST(NetplayProfile, DigestWithoutAndWithProfile) {
  netplay_profile_reset();
  // 64 hex digits and the terminator.
  char out[65];
  EXPECT_TRUE(netplay_profile_digest("", out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(netplay_profile_digest(std::string(63, 'a').c_str(), out));
  // Upper-case input comes back in lower case, so two spellings of one hash compare equal as text.
  std::string upper(64, 'A');
  ASSERT_TRUE(netplay_profile_digest(upper.c_str(), out));
  EXPECT_EQ(std::string(out), std::string(64, 'a'));
  EXPECT_TRUE(netplay_profile_allows_rollback());
  EXPECT_TRUE(netplay_profile_allows_savestates());

  // Each attempt breaks one rule while the other fields are good, so a refusal points at that
  // rule. That is why the simulation plugin is put back before offer_key is set.
  NetplayProfile bad{};
  bad.display_name = "Title";
  bad.simulation_plugin = "test.sim";
  bad.id = "";
  EXPECT_FALSE(netplay_profile_install(&bad));
  bad.id = "t";
  bad.simulation_plugin = "";
  EXPECT_FALSE(netplay_profile_install(&bad)) << "no simulation plugin";
  bad.simulation_plugin = "test.sim";
  bad.offer_key = "k";  // without offer_value
  EXPECT_FALSE(netplay_profile_install(&bad));
  // An id of 64 characters is refused. The string is a named variable because the profile holds a
  // bare pointer into it.
  std::string long_id(64, 'i');
  NetplayProfile too_long{};
  too_long.display_name = "Title";
  too_long.id = long_id.c_str();
  too_long.simulation_plugin = "test.sim";
  EXPECT_FALSE(netplay_profile_install(&too_long));

  // Static storage keeps the profile valid after install returns, whether install keeps the
  // pointer or a copy.
  static NetplayProfile p{};
  p.display_name = "Title";
  p.id = "title-1";
  p.allows_rollback = 0;
  p.allows_savestates = 0;
  // 6 is binary 110, so variants 1 and 2 are offered and 1 is the lowest. Selecting 0 is refused
  // below because its bit is clear.
  p.variant_mask = 6;
  p.renderer_plugin_id = "gl";
  p.simulation_plugin = "test.sim";
  ASSERT_TRUE(netplay_profile_install(&p));
  EXPECT_EQ(netplay_profile_variant(), 1u) << "the lowest variant bit of the mask";
  // The two permissions take effect at different times: rollback is forbidden as soon as the
  // profile is installed, savestates once it is active.
  EXPECT_FALSE(netplay_profile_allows_rollback());
  EXPECT_TRUE(netplay_profile_allows_savestates()) << "only an active profile forbids";
  netplay_profile_set_active(true);
  EXPECT_FALSE(netplay_profile_allows_savestates());
  EXPECT_FALSE(netplay_profile_select_variant(0));
  EXPECT_TRUE(netplay_profile_select_variant(2));

  // The digest hashes the fields in their documented order.
  ASSERT_TRUE(netplay_profile_digest("", out));
  Sha256Context c;
  sha256_init(&c);
  // Each string is hashed with its terminator, so the 30-character tag counts 31 bytes and "Title"
  // 6. The terminators keep neighbouring fields apart: "ab" then "c" cannot hash like "a" then
  // "bc".
  sha256_update(&c, "veldrun-netplay-profile-v1-sha", 31);
  sha256_update(&c, "", 1);
  sha256_update(&c, "Title", 6);
  sha256_update(&c, "title-1", 8);
  // The first byte is the variant mask 6 and the second the variant 2 selected above, so peers who
  // pick different variants get different digests.
  const uint8_t flags[6] = {6, 2, 0, 0, 0, 0};
  sha256_update(&c, flags, 6);
  sha256_update(&c, "gl", 3);
  uint8_t d[32];
  sha256_final(&c, d);
  char want[65];
  // Each step writes two digits and a terminator that the next step overwrites; the last one lands
  // in want[64].
  for (int i = 0; i < 32; i++) snprintf(want + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(out, want);
  netplay_profile_reset();
}

// The guest cycle scale changes the plan fingerprint's last eight digits, so
// peers with different scales disagree; a missing fingerprint becomes the
// fixed placeholder first.
TEST(NetplayCycleScale, FoldedIntoThePlanFingerprint) {
  const std::string zeros(64, '0');
  std::string a = zeros, b = zeros, c = zeros;
  netplay_fold_cycle_scale(&a, 2);
  netplay_fold_cycle_scale(&b, 3);
  EXPECT_EQ(a.substr(0, 56), zeros.substr(0, 56));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);
  netplay_fold_cycle_scale(&c, 2);
  EXPECT_EQ(a, c) << "the same scale folds the same way";
  // Folding the same scale again undoes the first fold, so a fingerprint must be folded once per
  // session start or the scale drops out of the comparison.
  std::string folded_twice = a;
  netplay_fold_cycle_scale(&folded_twice, 2);
  EXPECT_EQ(folded_twice, zeros) << "a XOR of the digits";
  std::string empty, upper = std::string(56, '0') + "ABCDEF12";
  netplay_fold_cycle_scale(&empty, 2);
  EXPECT_EQ(empty.size(), 64u);
  // An empty fingerprint differs from folded zeros, so the placeholder put in its place is not the
  // all-zero string.
  EXPECT_NE(empty, a);
  netplay_fold_cycle_scale(&upper, 2);
  EXPECT_EQ(upper.find_first_of("ABCDEF"), std::string::npos) << "lower-case digits";
}

TEST(NetplayBios, AgreementCases) {
  // Both players hold the same dump and neither has OpenBIOS, the second number of a vote.
  // Decision 1 means that shared dump is used, and crc names it.
  NetplayBiosVote same[2] = {{1, 0, 1, 0, 0x37157331u, 1}, {1, 0, 1, 0, 0x37157331u, 1}};
  NetplayBiosChoice c = netplay_bios_agreement(same, 2);
  EXPECT_EQ(c.decision, 1);
  EXPECT_EQ(c.crc, 0x37157331u);

  // The dumps differ and player 0 lacks OpenBIOS, so nothing is common to both. Decision 2 reports
  // the clash, and the two player indices pick the votes whose CRCs the text turns into model
  // names.
  NetplayBiosVote differ[2] = {{1, 0, 1, 0, 0x37157331u, 1}, {1, 1, 1, 0, 0xFF3EEB8Cu, 1}};
  c = netplay_bios_agreement(differ, 2);
  EXPECT_EQ(c.decision, 2);
  EXPECT_EQ(c.first_player, 0);
  EXPECT_EQ(c.second_player, 1);
  char text[256];
  netplay_bios_mismatch_text(&c, differ, 2, text, sizeof text);
  EXPECT_STREQ(text, "Players use different BIOS images (SCPH-1001 and SCPH-5500), and not everyone has OpenBIOS. "
                     "Use the same BIOS dump.");

  // Everyone has OpenBIOS, which gives decision 0 even though player 0 has no dump at all. No
  // player is to blame, hence -1.
  NetplayBiosVote all_open[2] = {{1, 1, 0, 1, 0, 0}, {1, 1, 1, 0, 0x37157331u, 0}};
  c = netplay_bios_agreement(all_open, 2);
  EXPECT_EQ(c.decision, 0);
  EXPECT_EQ(c.first_player, -1);

  NetplayBiosVote no_dump[2] = {{1, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0x37157331u, 1}};
  c = netplay_bios_agreement(no_dump, 2);
  EXPECT_EQ(c.decision, 2);
  EXPECT_EQ(c.first_player, 0);
  // -1 here means there is no second dump to compare: the trouble is player 0 alone, and the text
  // switches to the wording for a missing dump.
  EXPECT_EQ(c.second_player, -1);
  netplay_bios_mismatch_text(&c, no_dump, 2, text, sizeof text);
  EXPECT_STREQ(text, "A player has no usable BIOS dump for this game (or an older build), and not everyone has "
                     "OpenBIOS.");
  // No votes is not a mismatch; a null list is accepted when the count is 0.
  EXPECT_EQ(netplay_bios_agreement(nullptr, 0).decision, 0);
}

TEST(NetplaySlotPlan, ResultTable) {
  int32_t out[8];
  int err = 0;
  const int32_t two_seats[] = {0, 1};
  // Without ids a seat becomes a slot by adding the fourth argument: seats 0 and 1 with offset 1
  // give slots 1 and 2. Slot 0 is the host's, so three slots need two seats.
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 3, 1, two_seats, 2, out, &err), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Three slots, seats that only reach slot 1.
  const int32_t one_seat[] = {0};
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 3, 1, one_seat, 1, out, &err), 4);
  // Both seats land on slot 1, and a slot claimed twice is result 3.
  const int32_t repeated[] = {0, 0};
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 3, 1, repeated, 2, out, &err), 3);
  // -1 plus the offset 1 is slot 0, which a seat may not take.
  const int32_t negative[] = {-1};
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 2, 1, negative, 1, out, &err), 2);
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 2, 0, one_seat, 1, out, &err), 2) << "slot 0 is the host's";
  // 33 slots are too many, and the next line asks for ids while passing a null list; both count as
  // bad arguments, result 1.
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 0, 33, 1, one_seat, 1, out, &err), 1);
  EXPECT_EQ(netplay_check_slot_plan(nullptr, 1, 3, 1, one_seat, 1, out, &err), 1);
  // With ids a seat names an id and its slot is that id's index: 9 sits at index 2 and 7 at index
  // 1, so the result is 2, 1.
  const int32_t ids[] = {100, 7, 9};
  const int32_t by_id[] = {9, 7};
  EXPECT_EQ(netplay_check_slot_plan(ids, 1, 3, 0, by_id, 2, out, &err), 0);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 1);
  const int32_t unknown[] = {100};
  EXPECT_EQ(netplay_check_slot_plan(ids, 1, 3, 0, unknown, 1, out, &err), 2) << "index 0 is not a slot";
}

TEST(NetplayPadFrame, NormalizeAndApply) {
  // Axis bytes near the middle snap to 128: 110 and 151 do, while 152 and 0x10 pass unchanged. The
  // frame starts with valid 0 and normalizing sets it to 1.
  NetplayPadFrame f{0xFFF7, {0x10, 110, 151, 152}, 1, 0};
  netplay_pad_frame_normalize(&f);
  EXPECT_EQ(f.valid, 1);
  EXPECT_EQ(f.axes[0], 0x10);
  EXPECT_EQ(f.axes[1], 128);
  EXPECT_EQ(f.axes[2], 128);
  EXPECT_EQ(f.axes[3], 152);
  NetplayPadFrame neg{0xFFFF, {110, 110, 3, 4}, 3, 0};
  netplay_pad_frame_normalize(&neg);
  EXPECT_EQ(neg.axes[0], 128);
  EXPECT_EQ(neg.axes[1], 110) << "only the NeGcon's first byte is treated";
  // Type 9 is unknown, so the frame falls back to type 0, the digital pad, and its axes are
  // centred instead of being kept.
  NetplayPadFrame odd{0xFFFF, {1, 2, 3, 4}, 9, 0};
  netplay_pad_frame_normalize(&odd);
  EXPECT_EQ(odd.type, 0);
  EXPECT_EQ(odd.axes[0], 0x80);

  // Starts the pads from a known state, so the buttons read back below come from the applied
  // frame.
  sio_reset();
  netplay_apply_pad_frame(1, &f);
  EXPECT_EQ(pad_buttons(1), 0xFFF7);
  netplay_apply_pad_frame(2, &f);  // ignored
  // A null frame must be tolerated; the call passes simply by returning.
  netplay_apply_pad_frame(0, nullptr);

  // The arguments are start, now and needed time. A start of 0 means not held, or 5000 minus 0
  // would pass the 3000 limit. The limit itself counts: 4000 minus 1000 is enough, 3999 is one
  // short.
  EXPECT_FALSE(netplay_held_for(0, 5000, 3000));
  EXPECT_TRUE(netplay_held_for(1000, 4000, 3000));
  EXPECT_FALSE(netplay_held_for(1000, 3999, 3000));
}

}  // namespace
