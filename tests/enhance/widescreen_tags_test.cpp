// Packet and sprite tags: the sprite-tag hook, tag ageing, the slot
// replacement rule, the squash-mode signature check and the classifier.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "app/host_hooks.h"
#include "enhance/enhance.h"
#include "enhance/widescreen_tags.h"
#include "gpu/gpu.h"
#include "runtime/bus/memory.h"

namespace {

// Checks how packets in guest RAM receive tags and how the drawing side finds them again. A tag is
// recorded under the packet's address and the current frame; the lookup goes by the address of the
// executing command, the tag's age and, for signed tags, a hash of the words. Which tags count
// depends on the last argument of widescreen_set_aspect: 0 is off, 1 is squash and 2 is
// native-wide. The fixture plays both ends, with put_packet() filling RAM and executing() the GPU
// registers. Since each test begins at frame 5000, a new test should use packet addresses of its
// own, or a tag from another test could answer.
constexpr uint32_t kAnchor = 0x80010000u;

// The CPU context reads guest memory through this function. w starts at 0, so an address the peek
// does not fill reads as 0.
uint32_t read_ram32(uint32_t addr) {
  uint32_t w = 0;
  bus_peek32(addr, &w);
  return w;
}

class WidescreenTags : public ::testing::Test {
 protected:
  CpuContext cpu{};
  void SetUp() override {
    gpu_power_on();
    if (!g_mem.ram_size) g_mem.ram_size = 2u << 20;
    g_mem.ram_mask = g_mem.ram_size - 1;
    cpu.read32 = read_ram32;
    // The value must not be 0, because an anchor of 0 reads as no tag.
    set_anchor_value(7);
    host_frame_count = 5000;
  }
  void TearDown() override {
    widescreen_set_aspect(4, 3, 0, 0, 0);
    widescreen_set_nw_phase_backdrop(0);
    widescreen_set_nw_textured_edges(0, 0);
    widescreen_note_tag_frame(0);
    host_frame_count = 0;
  }
  static void set_anchor_value(uint16_t v) { memcpy(&g_mem.ram[kAnchor & 0x1FFFFF], &v, 2); }
  void tag(uint32_t packet) {
    // Register 4 carries the packet address into the hook, as the first argument of a call.
    cpu.gpr[4] = packet;
    widescreen_sprite_tag_hook(&cpu);
  }
  // The GPU front end executing a command whose first word sits at addr.
  static void executing(uint32_t addr, std::initializer_list<uint32_t> words) {
    // addr is the first command word, not the header. For a packet built by put_packet() it is
    // therefore the packet's address plus 4.
    g_gpu.regs.gp0_cmd_source_addr = addr;
    g_gpu.regs.gp0_words_needed = (uint32_t)words.size();
    int i = 0;
    for (uint32_t w : words) g_gpu.regs.gp0_cmd_buf[i++] = w;
  }
};

TEST_F(WidescreenTags, HookNeedsAModeAndAnAnchor) {
  executing(0x3000, {0x64808080u, 0, 0, 0});
  widescreen_set_aspect(16, 9, 0, 0, 1);  // no anchor
  tag(0x80003000u);
  widescreen_set_aspect(4, 3, kAnchor, 0, 0);  // mode 0
  tag(0x80003000u);
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  // The question is asked in squash mode with an anchor set, so a tag left by either of the two
  // calls before would show here.
  EXPECT_EQ(widescreen_packet_is_hud(), 0);
  tag(0x80003000u);
  EXPECT_EQ(widescreen_packet_is_hud(), 1);
  WidescreenStatus st;
  widescreen_get_status(&st);
  // The status holds the frame of the latest tag, which is the host_frame_count set by the
  // fixture.
  EXPECT_EQ(st.last_tag_frame, 5000);
}

TEST_F(WidescreenTags, TagLastsThreeFrames) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  tag(0x80004000u);  // the packet address itself (second round)
  executing(0x4000, {0x64808080u, 0, 0, 0});
  struct {
    uint64_t frame;
    int hud;
  } cases[] = {{5000, 1}, {5001, 1}, {5002, 1}, {5003, 0}};
  for (auto& c : cases) {
    host_frame_count = c.frame;
    EXPECT_EQ(widescreen_packet_is_hud(), c.hud) << c.frame;
  }
  // Mode 0 and "no current packet" answer 0 whatever the tables hold.
  host_frame_count = 5000;
  // Back at frame 5000 the tag is fresh again, so the 0 comes from the mode and, further down,
  // from the missing source address, not from age.
  widescreen_set_aspect(4, 3, kAnchor, 0, 0);
  EXPECT_EQ(widescreen_packet_is_hud(), 0);
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  g_gpu.regs.gp0_cmd_source_addr = 0xFFFFFFFFu;
  EXPECT_EQ(widescreen_packet_is_hud(), 0);
}

TEST_F(WidescreenTags, NinthCollidingAddressReplacesBySlotAge) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  // Nine addresses 16 KiB apart share one slot; eight probes hold eight of them.
  auto addr = [](int k) { return 0x00180040u + 0x4000u * (uint32_t)k; };
  auto found = [&](int k) {
    executing(addr(k), {0x64808080u, 0, 0, 0});
    return widescreen_packet_is_hud();
  };
  // Tagging in the order of k puts addr(k) into probe k, which the slot numbers below depend on.
  for (int k = 0; k < 8; k++) tag(addr(k));
  // All fresh: the ninth takes the first probed slot.
  tag(addr(8));
  EXPECT_EQ(found(8), 1);
  EXPECT_EQ(found(0), 0);
  EXPECT_EQ(found(7), 1);
  // Three frames later every entry is old: the highest probed slot goes.
  host_frame_count += 3;
  // These addresses are still in the table, so each tag renews its own entry and pushes nothing
  // out.
  for (int k = 1; k < 8; k++) tag(addr(k));  // refresh all but slot 0's holder
  host_frame_count += 3;
  tag(addr(1));  // fresh again; the others are 3 frames old
  // addr(0) lost its slot to addr(8), so this is a new entry. It has to take an old slot and leave
  // the fresh one of addr(1) alone.
  tag(addr(0));
  EXPECT_EQ(found(0), 1);
  EXPECT_EQ(found(1), 1);
  EXPECT_EQ(found(7), 0) << "slot 7 was the highest old slot";
}

TEST_F(WidescreenTags, SquashModeChecksTheSignatureOnTheHeader) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  const uint32_t words[3] = {0x60112233u, 0x00100010u, 0x00080008u};
  // Signed entry on the header (4 bytes before the first command word).
  widescreen_sprite_tag_signed(0x5000, 1, 3, gpu_packet_hash(words, 3));
  // The command word lies at 0x5004 and the entry at 0x5000, so the lookup has to try the header
  // address too.
  executing(0x5004, {words[0], words[1], words[2]});
  EXPECT_EQ(widescreen_packet_is_hud(), 1);
  // A single flipped bit is enough to break the match.
  executing(0x5004, {words[0] ^ 1, words[1], words[2]});
  EXPECT_EQ(widescreen_packet_is_hud(), 0) << "the packet changed since it was tagged";
  // Native-wide mode takes only unsigned entries.
  widescreen_set_aspect(16, 9, kAnchor, 0, 2);
  executing(0x5004, {words[0], words[1], words[2]});
  EXPECT_EQ(widescreen_packet_is_hud(), 0);
  // A hash over no words gives the reserved empty signature, and a null pointer is accepted with a
  // count of 0.
  EXPECT_EQ(gpu_packet_hash(nullptr, 0), kWidescreenEmptySignature);
}

TEST_F(WidescreenTags, PhaseBackdropKeepsEverythingBeforeTheFirstShadedPolygon) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 2);
  widescreen_set_nw_phase_backdrop(1);
  // The phase is tied to a frame number: shaded_this_frame counts only while cmd_frame is the
  // current frame.
  g_gpu.extra.cmd_frame = 5000;
  g_gpu.extra.shaded_this_frame = 0;
  executing(0x6000, {0x20FFFFFFu, 0, 0, 0});
  EXPECT_EQ(widescreen_classify_packet(), 1) << "first packet of the frame";
  EXPECT_EQ(widescreen_classify_packet(), 1) << "no 3D yet";
  g_gpu.extra.shaded_this_frame = 1;
  EXPECT_EQ(widescreen_classify_packet(), 0) << "after the first shaded polygon: the sprite test";
  host_frame_count = 5001;
  // shaded_this_frame was last set to 1, so the new frame number alone has to restart the phase.
  EXPECT_EQ(widescreen_classify_packet(), 1) << "a new frame starts in the backdrop phase";
  widescreen_set_nw_phase_backdrop(0);
  // Textured polygons are edges when asked for.
  widescreen_set_nw_textured_edges(1, 150);
  executing(0x6000, {0x24FFFFFFu, 0, 0, 0, 0, 0, 0});
  // The classes seen here are 0 for none, 1 for backdrop and 2 for edge.
  EXPECT_EQ(widescreen_classify_packet(), 2);
  uint32_t lo = 0, hi = 0;
  widescreen_source_window(&lo, &hi);
  // Both ends are equal because every packet classified in this test came from address 0x6000.
  EXPECT_EQ(lo, 0x6000u);
  EXPECT_EQ(hi, 0x6000u);
}

}  // namespace

namespace {

// A linked GP0 packet in RAM: header (word count, end-of-list link) then words.
void put_packet(uint32_t phys, std::initializer_list<uint32_t> words) {
  // phys indexes RAM directly, so it must carry no segment bits. The word count goes into the top
  // byte, where the taggers find the length of the packet.
  uint32_t head = ((uint32_t)words.size() << 24) | 0xFFFFFFu;
  memcpy(&g_mem.ram[phys], &head, 4);
  uint32_t at = phys + 4;
  for (uint32_t w : words) {
    memcpy(&g_mem.ram[at], &w, 4);
    at += 4;
  }
}

}  // namespace

TEST_F(WidescreenTags, PluginSpriteTagSignsThePacketInMemory) {
  const uint32_t w[3] = {0x60112233u, 0x00100010u, 0x00080008u};
  put_packet(0x7000, {w[0], w[1], w[2]});
  put_packet(0x7100, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // 17 words
  // The answers are 0 for a recorded tag, 1 for a mode or aspect that takes none, and 2 for an
  // address or packet that cannot be tagged.
  struct {
    int num, den, mode;
    uint32_t address;
    int expect;
  } cases[] = {
      {16, 9, 1, 0x80007000u, 1},  // squash mode
      {4, 3, 2, 0x80007000u, 1},   // native-wide but not wider than 4:3
      {16, 9, 2, 0x80000000u, 2},  // folds to 0
      {16, 9, 2, 0x80007100u, 2},  // no packet is that long
      {16, 9, 2, 0x80007000u, 0},
  };
  for (auto& c : cases) {
    widescreen_set_aspect(c.num, c.den, kAnchor, 0, c.mode);
    EXPECT_EQ(widescreen_tag_sprite(c.address, 9), c.expect) << std::hex << c.address << " mode " << c.mode;
  }
  // The entry sits on the header with the packet's signature: the squash rule
  // finds it while the words are unchanged.
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  WidescreenSpriteTagInfo info{};
  executing(0x7004, {w[0], w[1], w[2]});
  // The tag was recorded in native-wide mode by the last case and is read here in squash mode, so
  // a change of mode does not remove it.
  ASSERT_EQ(widescreen_sprite_tag_mode1(&info), 1);
  EXPECT_EQ(info.anchor, 9);
  // The anchor is unchanged, but the last word no longer fits the signature taken from RAM.
  executing(0x7004, {w[0], w[1], w[2] + 1});
  EXPECT_EQ(widescreen_sprite_tag_mode1(&info), 0);
}

TEST_F(WidescreenTags, PluginFlatQuadTagsOnlyFiveWordFlatQuads) {
  const PacketHashTag* table = gpu_packet_tag_table(kGpuFlatQuadTagTable);
  // Only the low 24 bits of the first word are used; each case puts in its own opcode. The corners
  // span the full picture, 0x140 = 320 by 0xF0 = 240.
  const uint32_t quad[5] = {0x2A102030u, 0x00000000u, 0x00000140u, 0x00F00000u, 0x00F00140u};
  struct {
    uint32_t phys, op;
    int words, mode, tagged;
  } cases[] = {
      {0x8000, 0x28, 5, 2, 1}, {0x8100, 0x2B, 5, 2, 1},
      {0x8200, 0x2C, 5, 2, 0},  // textured opcode
      {0x8300, 0x28, 4, 2, 0},  // short packet
      {0x8400, 0x28, 5, 1, 0},  // squash mode
  };
  for (auto& c : cases) {
    widescreen_set_aspect(16, 9, kAnchor, 0, c.mode);
    uint32_t w0 = (c.op << 24) | (quad[0] & 0xFFFFFF);
    if (c.words == 5)
      put_packet(c.phys, {w0, quad[1], quad[2], quad[3], quad[4]});
    else
      put_packet(c.phys, {w0, quad[1], quad[2], quad[3]});
    widescreen_tag_flat_quad(0x80000000u | c.phys);
    // All five words are shown to the GPU even for the short packet, so a miss there comes from
    // the tagger and not from the lookup.
    executing(c.phys + 4, {w0, quad[1], quad[2], quad[3], quad[4]});
    int v = 0;
    // The tagger gets the segment address and the lookup the physical address of the first command
    // word; both must lead to the same entry.
    EXPECT_EQ(gpu_sprite_tag_lookup(table, c.phys + 4, 5, 5000, &v) == 1, c.tagged == 1) << std::hex << c.phys;
    if (c.tagged) EXPECT_EQ(v, 1);
  }
}

TEST_F(WidescreenTags, PluginQuadScaleRange) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 2);
  const uint32_t flat[5] = {0x28102030u, 0x00000000u, 0x00000140u, 0x00F00000u, 0x00F00140u};
  const uint32_t shaded[8] = {0x38102030u, 0, 0x00405060u, 0x00000140u, 0x00708090u, 0x00F00000u, 0, 0x00F00140u};
  put_packet(0x9000, {flat[0], flat[1], flat[2], flat[3], flat[4]});
  put_packet(0x9100, {shaded[0], shaded[1], shaded[2], shaded[3], shaded[4], shaded[5], shaded[6], shaded[7]});
  put_packet(0x9200, {0x38000000u, 0, 0, 0, 0});  // a shaded opcode in 5 words
  // NaN compares false with every number, so a check that only asks for values below 1 or above 64
  // would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct {
    uint32_t phys, words;
    float scale;
    int tagged;
  } cases[] = {
      {0x9000, 5, 1.0f, 1}, {0x9000, 5, 64.0f, 1}, {0x9100, 8, 2.5f, 1},
      {0x9200, 5, 2.0f, 0}, {0x9100, 8, 0.5f, 0},  {0x9100, 8, 64.5f, 0}, {0x9100, 8, nan, 0},
  };
  uint32_t step = 0;
  for (auto& c : cases) {
    // Each case in its own frame window so an earlier tag cannot answer.
    host_frame_count = 6000 + 10 * step++;
    widescreen_tag_quad_scale(0x80000000u | c.phys, c.scale);
    // The words are read back from RAM behind the header, so the hash covers the same data the
    // tagger saw.
    uint32_t words[8];
    memcpy(words, &g_mem.ram[c.phys + 4], 4 * c.words);
    float got = 0;
    int hit = widescreen_quad_scale_lookup(c.phys + 4, c.words, gpu_packet_hash(words, c.words),
                                           (uint32_t)host_frame_count, &got);
    EXPECT_EQ(hit, c.tagged) << std::hex << c.phys << " " << c.scale;
    // The limits 1 and 64 are themselves allowed, and the scale comes back exactly as given.
    if (hit) EXPECT_EQ(got, c.scale);
  }
  // Lasts the frame and two more, and only while the words stay the same.
  host_frame_count = 7000;
  widescreen_tag_quad_scale(0x80009000u, 3.0f);
  uint64_t h = gpu_packet_hash(flat, 5);
  EXPECT_EQ(widescreen_quad_scale_lookup(0x9004, 5, h, 7002, nullptr), 1);
  EXPECT_EQ(widescreen_quad_scale_lookup(0x9004, 5, h, 7003, nullptr), 0);
  EXPECT_EQ(widescreen_quad_scale_lookup(0x9004, 5, h ^ 1, 7000, nullptr), 0);
  EXPECT_EQ(widescreen_quad_scale_lookup(0x9000, 5, h, 7000, nullptr), 0) << "keyed on the first command word";
  // Outside native-wide nothing is recorded.
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  host_frame_count = 8000;
  widescreen_tag_quad_scale(0x80009000u, 4.0f);
  // The tag from frame 7000 expired long ago, so a hit could come only from the call made in
  // squash mode.
  EXPECT_EQ(widescreen_quad_scale_lookup(0x9004, 5, h, 8000, nullptr), 0);
}

TEST_F(WidescreenTags, EngineTaggersKeepTheKindsTheirTablesHold) {
  const uint32_t rect[4] = {0x64808080u, 0x00100010u, 0x00000000u, 0x00080020u};
  put_packet(0xA000, {rect[0], rect[1], rect[2], rect[3]});
  put_packet(0xA100, {0x66808080u, rect[1], rect[2], rect[3]});  // 0x66: repeats only
  put_packet(0xA200, {0x60808080u, rect[1], rect[3]});           // untextured, 3 words
  put_packet(0xA300, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});   // 13 words
  enum { kSide, kStrip, kRepeat };
  // A side tag takes the 3-word untextured rectangle but not 13 words. A strip needs the 4-word
  // 0x64 packet, and a repeat takes 0x64 or 0x66 with a period from 1 to 4096. As before, 0 means
  // recorded, 1 the wrong mode and 2 an unsuitable packet or argument.
  struct {
    int tagger, mode;
    uint32_t phys;
    int32_t arg;
    int answer;
  } cases[] = {
      {kSide, 1, 0xA200, -5, 0},    {kSide, 2, 0xA000, 3, 0},       {kSide, 2, 0xA300, 1, 2},
      {kSide, 0, 0xA000, 1, 1},     {kStrip, 2, 0xA000, 0, 0},      {kStrip, 2, 0xA100, 0, 2},
      {kStrip, 2, 0xA200, 0, 2},    {kRepeat, 2, 0xA100, 4096, 0},  {kRepeat, 2, 0xA000, 1, 0},
      {kRepeat, 2, 0xA000, 0, 2},   {kRepeat, 2, 0xA000, 4097, 2},  {kRepeat, 2, 0xA200, 16, 2},
      {kRepeat, 0, 0xA000, 16, 1},
  };
  uint32_t step = 0;
  for (auto& c : cases) {
    // Steps of ten frames exceed the life of a tag, so a case that reuses 0xA000 cannot be
    // answered by an earlier one.
    host_frame_count = 9000 + 10 * step++;
    widescreen_set_aspect(16, 9, kAnchor, 0, c.mode);
    int answer = c.tagger == kSide    ? widescreen_tag_side(0x80000000u | c.phys, c.arg)
                 : c.tagger == kStrip ? widescreen_tag_strip(0x80000000u | c.phys)
                                      : widescreen_tag_strip_repeat(0x80000000u | c.phys, c.arg);
    EXPECT_EQ(answer, c.answer) << "tagger " << c.tagger << std::hex << " at " << c.phys;
    // The header is little-endian, so its top byte, the word count, lies at offset 3.
    const uint32_t words = g_mem.ram[c.phys + 3];
    uint32_t w[16];
    memcpy(w, &g_mem.ram[c.phys + 4], 4 * words);
    // The repeat lookup is handed a hash, while gpu_sprite_tag_lookup has no such parameter; the
    // command buffer therefore has to hold the packet as well.
    for (uint32_t i = 0; i < words; i++) g_gpu.regs.gp0_cmd_buf[i] = w[i];
    const uint32_t now = (uint32_t)host_frame_count;
    int value = 0;
    int32_t period = 0;
    int found = c.tagger == kRepeat
                    ? widescreen_strip_repeat_lookup(c.phys + 4, words, gpu_packet_hash(w, words), now, &period)
                    : gpu_sprite_tag_lookup(gpu_packet_tag_table(c.tagger == kSide ? kGpuSideTagTable
                                                                                   : kGpuStripTagTable),
                                            c.phys + 4, words, now, &value) == 1;
    EXPECT_EQ(found, c.answer == 0) << "tagger " << c.tagger << std::hex << " at " << c.phys;
    if (c.answer == 0 && c.tagger == kSide) {
      // Only the sign of the side is kept: 3 is stored as 1 and -5 as -1.
      EXPECT_EQ(value, c.arg > 0 ? 1 : -1);
    }
    if (c.answer == 0 && c.tagger == kRepeat) {
      // The period is kept in full, up to the limit of 4096.
      EXPECT_EQ(period, c.arg);
    }
  }
  // A repeat tag lives for its frame and two more and dies with a changed word.
  host_frame_count = 9500;
  widescreen_set_aspect(16, 9, kAnchor, 0, 2);
  ASSERT_EQ(widescreen_tag_strip_repeat(0x8000A000u, 24), 0);
  const uint64_t h = gpu_packet_hash(rect, 4);
  EXPECT_EQ(widescreen_strip_repeat_lookup(0xA004, 4, h, 9502, nullptr), 1);
  EXPECT_EQ(widescreen_strip_repeat_lookup(0xA004, 4, h, 9503, nullptr), 0);
  EXPECT_EQ(widescreen_strip_repeat_lookup(0xA004, 4, h ^ 1, 9500, nullptr), 0);
}

TEST_F(WidescreenTags, SpriteBoundsCarryTheTileData) {
  const uint32_t rect[4] = {0x64808080u, 0x00100010u, 0x00000000u, 0x00080020u};
  put_packet(0xB000, {rect[0], rect[1], rect[2], rect[3]});
  const int32_t bounds[4] = {10, 90, 0, 320};
  widescreen_set_aspect(16, 9, kAnchor, 0, 0);
  // Mode 0 alone refuses the tag, although the aspect is 16:9 and an anchor is set.
  EXPECT_EQ(widescreen_tag_sprite_bounds(0x8000B000u, 160, 32, 8, bounds), 1) << "widescreen off";
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  EXPECT_EQ(widescreen_tag_sprite_bounds(0x8000B000u, 0, 32, 8, bounds), 2) << "anchor 0 reads as no tag";
  ASSERT_EQ(widescreen_tag_sprite_bounds(0x8000B000u, 160, 32, 8, bounds), 0);
  // Bounds tags are recorded in squash mode, unlike those of widescreen_tag_sprite, and are found
  // through the command word 4 bytes behind the header.
  executing(0xB004, {rect[0], rect[1], rect[2], rect[3]});
  WidescreenSpriteTagInfo info{};
  ASSERT_EQ(widescreen_sprite_tag_mode1(&info), 1);
  EXPECT_EQ(info.anchor, 160);
  EXPECT_EQ(info.tile_step, 32);
  EXPECT_EQ(info.tile_width, 8);
  EXPECT_EQ(info.bounds[1], 90);
  EXPECT_EQ(info.bounds[3], 320);
}

namespace {

// Entries reported by the dispatcher and translated code tag only at the
// title's sprite-tag functions (any segment alias of them).
TEST_F(WidescreenTags, EntriesTagOnlyAtTheTitlesSpriteFunctions) {
  widescreen_set_aspect(16, 9, kAnchor, 0, 1);
  // The list is out of order and names 0x80012000 twice; the lookups below must work all the same.
  const uint32_t funcs[] = {0x80012000u, 0x80011000u, 0x80012000u};
  widescreen_set_sprite_tag_funcs(funcs, 3);
  EXPECT_EQ(ws_sprite_tag_live, 1);
  struct Case {
    uint32_t pc;
    int tags;
  } cases[] = {{0x80011000u, 1}, {0x00012000u, 1}, {0xA0011000u, 1}, {0x80011004u, 0}, {0x80013000u, 0}};
  for (const Case& c : cases) {
    // The frame is cleared before each case, or the 5000 left by one entry would make the next
    // look tagged.
    widescreen_note_tag_frame(0);
    cpu.gpr[4] = 0x80004000u;
    widescreen_sprite_tag_entry(&cpu, c.pc);
    WidescreenStatus st;
    widescreen_get_status(&st);
    EXPECT_EQ(st.last_tag_frame == 5000, c.tags == 1) << std::hex << c.pc;
  }
  // TearDown does not clear this list, so the test does it itself. An empty list also turns the
  // live flag off.
  widescreen_set_sprite_tag_funcs(nullptr, 0);
  EXPECT_EQ(ws_sprite_tag_live, 0);
  EXPECT_EQ(widescreen_is_sprite_tag_func(0x80011000u), 0);
}

}  // namespace
