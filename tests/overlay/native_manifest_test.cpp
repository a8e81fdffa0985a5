// The manifest grammar, the module file-name form and the shape checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "overlay/manifest.h"

namespace {

// Checks the manifest text parser, the module file-name parser and two checks on a candidate's
// ranges and instructions. In a manifest an F record opens a function and the R records after it
// add ranges to that function, so the order of lines matters. The tests feed tables of small
// inputs through these calls, with a label or the input itself shown on failure. A successful
// parse fills a manifest that the test must free; a refused one leaves nothing to free.
int parse(const std::string& text, OverlayManifest* m) {
  return overlay_manifest_parse_text(text.data(), text.size(), m);
}

// The numbers are hexadecimal. Cases put P and comment lines in front of this text and further
// functions behind it, because S has to come before the first F.
const char kGood[] = "S 80000000\nF 80100000 1234\nR 80100000 8\n";

TEST(OverlayManifest, GoodManifestGivesItsFunctions) {
  OverlayManifest m;
  ASSERT_EQ(parse(std::string("# veldrun overlay provenance hosted-v1\nP abcd\n") + kGood +
                      "F 80100010 5\nR 80100010 4\nR 80100020 4\n",
                  &m),
            1);
  EXPECT_EQ(m.count, 2);
  EXPECT_EQ(m.segment, 0x80000000u);
  EXPECT_EQ(m.provenance, 1);
  EXPECT_EQ(m.has_pair, 1);
  EXPECT_EQ(m.pair_id, 0xABCDu);
  // Both R lines after the second F belong to it, while the first function keeps its single range.
  EXPECT_EQ(m.funcs[1].nranges, 2);
  EXPECT_EQ(m.funcs[1].range_start[1], 0x80100020u);
  overlay_manifest_free(&m);
}

TEST(OverlayManifest, InvalidManifestsGiveNothing) {
  std::string seventeen = "F 80100000 1\n";
  for (int i = 0; i < 17; i++) {
    char line[40];
    // Ranges of 4 bytes placed 8 apart never overlap, and the entry lies in the first, so the
    // number of ranges is the only fault.
    snprintf(line, sizeof line, "R %08X 4\n", 0x80100000 + i * 8);
    seventeen += line;
  }
  // In the 8 MiB case the length 20 is hex: 807FFFF0 + 20 ends at 80800010, 16 bytes past the end
  // at 80800000.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"two P records", std::string("P 1\nP 2\n") + kGood},
      {"17-digit pair id", std::string("P 12345678901234567\n") + kGood},
      {"R of length 0", "F 80100000 1\nR 80100000 0\n"},
      {"17 R records", seventeen},
      {"R before any F", "R 80100000 8\nF 80100000 1\nR 80100000 8\n"},
      {"line of 160 characters", std::string(kGood) + "#" + std::string(159, 'x') + "\n"},
      {"byte 0x80", std::string(kGood) + "# \x80\n"},
      {"entry segment differs", "S 0\nF 80100000 1\nR 80100000 8\n"},
      {"S after F", "F 80100000 1\nR 80100000 8\nS 80000000\n"},
      {"segment not a segment", "S 90000000\nF 90100000 1\nR 80100000 8\n"},
      {"function without range", "F 80100000 1\nF 80100010 1\nR 80100010 4\n"},
      {"entry outside its ranges", "F 80100000 1\nR 80100010 8\n"},
      {"duplicate entry", std::string(kGood) + "F 80100000 1\nR 80100000 8\n"},
      {"trailing junk", "F 80100000 1 x\nR 80100000 8\n"},
      {"range past 8 MiB", "F 807FFFF0 1\nR 807FFFF0 20\n"},
      {"empty", "# nothing\n"},
  };
  for (const auto& c : cases) {
    OverlayManifest m;
    EXPECT_EQ(parse(c.text, &m), 0) << c.what;
    // Holds even where a good function came before the fault, so a caller never sees half a
    // manifest.
    EXPECT_EQ(m.funcs, nullptr) << c.what;
    EXPECT_EQ(m.count, 0) << c.what;
  }
}

TEST(OverlayManifest, ProvenanceKinds) {
  const struct {
    std::string head;
    int kind;
  } cases[] = {
      {"", 0},
      {"# veldrun overlay provenance hosted-v1\n", 1},
      {"# veldrun overlay provenance orphan-v1\r\n", 2},
      {"# veldrun overlay provenance other-v1\n", -1},
      {"# veldrun overlay provenance hosted-v1 x\n", -1},
      {"# veldrun overlay provenance hosted-v1\n# veldrun overlay provenance hosted-v1\n", -1},
  };
  for (const auto& c : cases) {
    OverlayManifest m;
    // An unknown, malformed or repeated provenance line does not refuse the manifest; it parses
    // and only the kind becomes -1.
    ASSERT_EQ(parse(c.head + kGood, &m), 1) << c.head;
    EXPECT_EQ(m.provenance, c.kind) << c.head;
    overlay_manifest_free(&m);
  }
}

// Region and key are exactly eight hex digits each, in either case. A third group is accepted only
// with eight digits as well, and is not handed back.
TEST(OverlayManifest, ModuleNameForm) {
  const struct {
    const char* name;
    int ok;
    uint32_t region, key;
  } cases[] = {
      {"80100000_0000abcd.so", 1, 0x80100000u, 0xABCDu},
      {"00010000_DEADBEEF_00000001.so", 1, 0x10000u, 0xDEADBEEFu},
      {"80100000_0000abcd.dll", 0, 0, 0},
      {"80100000-0000abcd.so", 0, 0, 0},
      {"8010000_00000abcd.so", 0, 0, 0},
      {"80100000_0000abcg.so", 0, 0, 0},
      {"80100000_0000abcd_1.so", 0, 0, 0},
      {"80100000_0000abcd.ranges", 0, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t r = 0, k = 0;
    EXPECT_EQ(overlay_module_name_parse(c.name, &r, &k), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r, c.region) << c.name;
      EXPECT_EQ(k, c.key) << c.name;
    }
  }
}

TEST(OverlayManifest, CandidateShape) {
  ManifestCandidate good{};
  good.pc = 0x80100000u;
  good.has_function = 1;
  good.nranges = 1;
  good.range_start[0] = 0x80100000u;
  good.range_len[0] = 8;
  EXPECT_EQ(overlay_candidate_shape_ok(&good), 1);
  ManifestCandidate c = good;
  c.pc = 0xC0100000u;  // kseg2
  EXPECT_EQ(overlay_candidate_shape_ok(&c), 0);
  c = good;
  c.range_start[0] = 0x00100000u;  // ranges are kseg0 addresses
  EXPECT_EQ(overlay_candidate_shape_ok(&c), 0);
  c = good;
  c.nranges = 2;
  c.range_start[1] = 0x80100004u;  // overlaps the first
  c.range_len[1] = 4;
  EXPECT_EQ(overlay_candidate_shape_ok(&c), 0);
  c = good;
  // The range end is exclusive: 0x80100000 + 8 is the first address outside.
  c.pc = 0x80100008u;  // just past the range
  EXPECT_EQ(overlay_candidate_shape_ok(&c), 0);
  c = good;
  // Entries are compared by physical address: 0xA0100004 and 0x80100004 are both 0x00100004,
  // inside the 8 bytes.
  c.pc = 0xA0100004u;  // kseg1 entry inside a kseg0 range
  EXPECT_EQ(overlay_candidate_shape_ok(&c), 1);
}

TEST(OverlayManifest, StructuralGuard) {
  static uint8_t ram[0x1000];
  auto put = [](uint32_t a, uint32_t w) { memcpy(ram + a, &w, 4); };
  const uint32_t kJrRa = 0x03E00008u, kNop = 0, kBeql = 0x50000001u, kBc2f = 0x49000001u, kBeq = 0x10000001u;
  const struct {
    const char* what;
    uint32_t w0, w1;
    uint32_t len;
    int ok;
  } cases[] = {
      {"jr ra; nop", kJrRa, kNop, 8, 1},
      {"branch-likely", kBeql, kNop, 8, 0},
      {"COP2 branch", kBc2f, kNop, 8, 0},
      {"REGIMM with odd rt", 0x04060001u, kNop, 8, 0},
      {"delay slot outside the range", kNop, kJrRa, 8, 0},
      {"branch in a delay slot", kBeq, kJrRa, 8, 0},
      {"length not a multiple of 4", kNop, kNop, 6, 0},
  };
  for (const auto& c : cases) {
    memset(ram, 0, sizeof ram);
    put(0x100, c.w0);
    put(0x104, c.w1);
    // kseg0 address of ram + 0x100. With a length of 8 the range ends at 0x108, so a jump in the
    // second word has its delay slot outside.
    uint32_t start = 0x80000100u, len = c.len;
    EXPECT_EQ(overlay_structural_guard(&start, &len, 1, ram, sizeof ram), c.ok) << c.what;
  }
  // A delay slot in a second range that directly follows the first.
  memset(ram, 0, sizeof ram);
  // The same jump at 0x104 that was refused above; now the second range covers its delay slot at
  // 0x108, a nop from the cleared RAM.
  put(0x104, kJrRa);
  uint32_t starts[2] = {0x80000100u, 0x80000108u}, lens[2] = {8, 4};
  EXPECT_EQ(overlay_structural_guard(starts, lens, 2, ram, sizeof ram), 1);
}

}  // namespace
