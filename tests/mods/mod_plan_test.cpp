// Resolution, patch encoding, plan checks and the fingerprint, on packages
// built in memory.
#include <gtest/gtest.h>

#include "mods/mod_plan.h"
#include "mods/mod_version.h"
#include "mods/plugin_registry.h"

using namespace VeldrunV4;

namespace {

// 64 characters, the length of a SHA-256 digest in hex.
const std::string kDisc(64, 'd');

// The enabled argument sets just the manifest default of feature f. Most tests here store no
// selection, so this default decides whether the package takes part in the plan.
ModPackage package(const std::string& id, bool enabled = true) {
  ModPackage p;
  p.format_version = 5;
  p.id = id;
  p.version = "1.0.0";
  p.targets.push_back({"VLDR-00001", "", ""});
  ModFeature f;
  f.id = "f";
  f.default_enabled = enabled;
  p.features.push_back(f);
  return p;
}

// The patch belongs to feature f, the one that package() creates. Lower order values are written
// first, and patches with the same order keep the sequence in which they were added.
ModPatch patch(int64_t address, std::vector<uint8_t> expected, std::vector<uint8_t> replace, int64_t order = 0) {
  ModPatch p;
  p.feature = "f";
  p.address = address;
  p.expected = std::move(expected);
  p.replace = std::move(replace);
  p.order = order;
  return p;
}

// The catalog gets a copy, so a package must be complete before it is added. Later changes to the
// local variable don't reach the manager, which also lets one package be added to several
// managers.
void add(ModPackageManager& m, const ModPackage& p) { m.catalog[p.id][p.version] = p; }

ResolvedModPlan resolve(const ModPackageManager& m) { return m.resolve("VLDR-00001", "", kDisc, false); }

// The value is stored as the manifest default, so it takes effect without a selection. A stored
// selection value overrides it.
ModOption int_option(const std::string& id, const std::string& value) {
  ModOption o;
  o.feature = "f";
  o.id = id;
  o.type = kModOptionInteger;
  o.default_value = value;
  o.min = -10;
  o.max = 0x7FFFFFFF;
  return o;
}

}  // namespace

// The package is in the catalog but switched off, so it leaves no trace in the hashed text. What
// remains is the source_disc line, and its newline is part of the hash.
TEST(ModPlan, NothingEnabledGivesTheSourceDiscFingerprint) {
  ModPackageManager m;
  add(m, package("a", false));
  ResolvedModPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok);
  EXPECT_TRUE(plan.packages.empty());
  EXPECT_EQ(plan.fingerprint, mod_sha256_hex("source_disc=" + kDisc + "\n"));
}

TEST(ModPlan, ReplaceFromEncodings) {
  struct Case {
    int32_t encoding;
    std::string value;
    int64_t addend;
    std::vector<uint8_t> expected;  // empty: refused
  };
  // Two little-endian MIPS instructions with zero immediates: lui (0x3C000000) and ori
  // (0x34000000). The immediates are bytes 0-1 and 4-5, and an encoder must leave the opcode bytes
  // as they are.
  const std::vector<uint8_t> guard = {0, 0, 0, 0x3C, 0, 0, 0, 0x34};
  // 0x80012345 is split into 0x8001 (bytes 01 80) for lui and 0x2345 (bytes 45 23) for ori. The
  // addend is applied before the range check: 255 + 1 = 256 no longer fits in a byte, while -1 + 1
  // = 0 does. 4660 is 0x1234, stored as 34 12.
  const Case cases[] = {
      {kModEncodingMipsLuiOriU32, "2147558213", 0, {0x01, 0x80, 0, 0x3C, 0x45, 0x23, 0, 0x34}},  // 0x80012345
      {kModEncodingU8, "255", 1, {}},
      {kModEncodingU8, "-1", 1, {}},  // encodes to the guard itself: no write
      {kModEncodingU16le, "4660", 0, {0x34, 0x12, 0, 0x3C, 0, 0, 0, 0x34}},
      {kModEncodingU32le, "01", 0, {}},  // not canonical
  };
  for (const Case& c : cases) {
    ModPackageManager m;
    ModPackage p = package("a");
    p.options.push_back(int_option("o", c.value));
    p.options.back().min = -100;
    ModPatch pt = patch(0x80010000, guard, {});
    // The replacement was left empty above. It is built from the guard bytes with the encoded
    // option value laid over the start, so its length equals the guard's.
    pt.replace_option = "o";
    pt.replace_encoding = c.encoding;
    pt.replace_addend = c.addend;
    p.patches.push_back(pt);
    add(m, p);
    ResolvedModPlan plan = resolve(m);
    SCOPED_TRACE(c.value);
    // This case needs its own branch, because an empty expected list otherwise stands for a
    // refusal. Here the plan succeeds and simply has nothing to write.
    if (c.value == "-1") {
      EXPECT_TRUE(plan.ok);
      EXPECT_TRUE(plan.writes.empty());
    } else if (c.expected.empty()) {
      ASSERT_FALSE(plan.ok);
      EXPECT_EQ(plan.messages.back(), "a/f: could not encode replace_from option o");
    } else {
      ASSERT_TRUE(plan.ok) << plan.messages.front();
      ASSERT_EQ(plan.writes.size(), 1u);
      EXPECT_EQ(plan.writes[0].replace, c.expected);
    }
  }
}

TEST(ModPlan, SparseFieldsKeepOnlyChangedPiecesAndPatchOrderIsStable) {
  ModPackageManager m;
  ModPackage p = package("a");
  p.options.push_back(int_option("o", "2147558213"));  // 0x80012345
  // The guard's lui already holds 0x8001, the upper half of the option value, so the ori immediate
  // is the one part that changes.
  ModPatch sparse = patch(0x80010000, {0x01, 0x80, 0, 0x3C, 0, 0, 0, 0x34}, {}, 5);
  ModPatchField field;
  field.option = "o";
  field.encoding = kModEncodingMipsLuiOriU32;
  sparse.fields.push_back(field);
  p.patches.push_back(sparse);
  p.patches.push_back(patch(0x80020000, {1}, {2}, 5));
  p.patches.push_back(patch(0x80030000, {1}, {3}, -1));
  add(m, p);
  ResolvedModPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok);
  ASSERT_EQ(plan.writes.size(), 3u);
  // The patch with order -1 comes first although it was added last. The two with order 5 follow in
  // the order they were added.
  EXPECT_EQ(plan.writes[0].address, 0x80030000);
  ASSERT_EQ(plan.writes[1].pieces.size(), 1u);  // the high half already matched
  // Piece offsets count from the patch address, so offset 4 is guest address 0x80010004.
  EXPECT_EQ(plan.writes[1].pieces[0].offset, 4);
  EXPECT_EQ(plan.writes[1].pieces[0].bytes, (std::vector<uint8_t>{0x45, 0x23}));
  EXPECT_EQ(plan.writes[2].address, 0x80020000);
}

TEST(ModPlan, GoldenPlanText) {
  ModPackageManager m;
  ModPackage p = package("a");
  p.options.push_back(int_option("o", "7"));
  p.patches.push_back(patch(0x80010000, {0xAA, 0xBB}, {0x01, 0x02}));
  ModPatch sparse = patch(0x80020010, {0, 0, 0, 0}, {});
  // With no option named, the field writes its literal byte 0x7F at offset 2. The text shows it as
  // "owned=2=7f," after the whole guard.
  sparse.fields.push_back({2, {0x7F}, "", kModEncodingU8, 0});
  p.patches.push_back(sparse);
  // The stored 9 wins over the default 7, so the text has f:o=9.
  m.selections["a"].features["f"].values["o"] = "9";
  add(m, p);
  ResolvedModPlan plan = resolve(m);
  ASSERT_TRUE(plan.ok);
  const std::string text = mod_plan_text(plan, plan.selections, kDisc);
  EXPECT_EQ(text, "source_disc=" + kDisc +
                      "\na@1.0.0\nfeature:f=enabled\nfeature:f:o=9\n"
                      "main_exe@80010000:aabb>0102:a:f\n"
                      "sparse_main_exe@80020010:guard=00000000:owned=2=7f,:a:f\n");
  // The fingerprint is the hash of exactly this text, so a change to the format changes the
  // fingerprint of any plan it touches.
  EXPECT_EQ(plan.fingerprint, mod_sha256_hex(text));
  // No patch reads option o, yet its value is part of the text and so changes the fingerprint.
  m.selections["a"].features["f"].values["o"] = "8";
  EXPECT_NE(resolve(m).fingerprint, plan.fingerprint);
}

// Package c agrees with a on the first, second and fourth bytes and differs on the third, 9
// against 7. The reported range is therefore the single byte at 0x80010002, with an exclusive end.
// The message names a and not b, because b's identical write was dropped before c was compared.
TEST(ModPlan, DuplicatesDropAndCollisionsNameTheFirstByte) {
  ModPackageManager m;
  ModPackage a = package("a"), b = package("b"), c = package("c");
  a.patches.push_back(patch(0x80010000, {1, 2, 3, 4}, {5, 6, 7, 8}));
  b.patches.push_back(patch(0x80010000, {1, 2, 3, 4}, {5, 6, 7, 8}));  // identical: dropped
  c.patches.push_back(patch(0x80010000, {1, 2, 3, 4}, {5, 6, 9, 8}));
  add(m, a);
  add(m, b);
  add(m, c);
  ResolvedModPlan plan = resolve(m);
  ASSERT_FALSE(plan.ok);
  ASSERT_EQ(plan.messages.size(), 1u);
  EXPECT_EQ(plan.messages[0], "c/f collides at main_exe:0x80010002-0x80010003 with a/f");
  ASSERT_EQ(plan.issues.size(), 1u);
  EXPECT_EQ(plan.issues[0].location, "main_exe:0x80010002-0x80010003");
  EXPECT_TRUE(plan.writes.empty());

  // Without c, the same two packages resolve, and their identical patches give a single write.
  ModPackageManager n;
  add(n, a);
  add(n, b);
  ResolvedModPlan ok = resolve(n);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.writes.size(), 1u);

  ModPackageManager g;  // guards that disagree
  ModPackage d = package("d");
  // d would change nothing, since it replaces 9 with 9, but its guard is still compared. It
  // expects 9 at 0x80010001, where a expects 2, and both can't hold for the same byte.
  d.patches.push_back(patch(0x80010001, {9}, {9}));
  add(g, a);
  add(g, d);
  EXPECT_EQ(resolve(g).messages.at(0), "d/f has an incompatible guard at main_exe:0x80010001-0x80010002 with a/f");
}

TEST(ModPlan, SelectionRefusals) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*setup)(ModPackageManager&);
    const char* message;
  };
  const Case cases[] = {
      {"conflict",
       [](ModPackageManager& m) {
         ModPackage x = package("x");
         x.conflicts.push_back("y");
         add(m, x);
         add(m, package("y"));
       },
       "x conflicts with y"},
      {"cycle",
       [](ModPackageManager& m) {
         // Each package is valid alone; the refusal comes from following dependencies from a to b
         // and back to a.
         ModPackage a = package("a"), b = package("b");
         a.dependencies.push_back({"b", "*"});
         b.dependencies.push_back({"a", "*"});
         add(m, a);
         add(m, b);
       },
       "dependency cycle includes a"},
      {"target",
       [](ModPackageManager& m) {
         ModPackage x = package("x");
         x.targets[0].game_id = "OTHER";
         add(m, x);
       },
       "package does not target this game/image: x"},
      {"plugin",
       [](ModPackageManager& m) {
         ModPackage x = package("x");
         ModPlugin pl;
         pl.feature = "f";
         pl.id = "not-compiled-in";
         x.plugins.push_back(pl);
         add(m, x);
       },
       "x/f: trusted plugin is unavailable: not-compiled-in"},
      {"resolver",
       [](ModPackageManager& m) {
         ModPackage x = package("x");
         // The "builtin:" prefix selects the kind of resolver. The message shows just the name
         // after it.
         x.resolver = "builtin:r";
         add(m, x);
       },
       "x: built-in resolver is unavailable: r"},
      {"outside ram",
       [](ModPackageManager& m) {
         ModPackage x = package("x");
         x.patches.push_back(patch(0x1F801810, {0}, {1}));
         add(m, x);
       },
       "x/f: main_exe write outside guest RAM at 0x1f801810"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModPackageManager m;
    c.setup(m);
    ResolvedModPlan plan = resolve(m);
    EXPECT_FALSE(plan.ok);
    // A refused plan is left empty, so a caller that overlooks ok finds no partial writes to apply
    // and no fingerprint to compare.
    EXPECT_TRUE(plan.packages.empty() && plan.writes.empty() && plan.fingerprint.empty());
    ASSERT_FALSE(plan.messages.empty());
    EXPECT_EQ(plan.messages[0], c.message);
  }
}

// The callbacks do nothing; the test looks at the registry's return values, 1 for accepted and 0
// for refused.
static void noop() {}
static int pc_hook(CpuContext*, uint32_t) { return 0; }

// The calls take no registry object, so registrations are shared by the whole process and their
// order matters here. The ids used must stay distinct from those of other tests. The longest
// accepted id has 96 characters, and an id may not start with a dot.
TEST(PluginRegistry, IdsAndHookRanges) {
  EXPECT_EQ(plugin_register_activate(std::string(96, 'a').c_str(), noop), 1);
  EXPECT_EQ(plugin_register_activate(std::string(97, 'a').c_str(), noop), 0);
  EXPECT_EQ(plugin_register_activate(".x", noop), 0);
  EXPECT_EQ(plugin_register_activate("t.reg", noop), 1);
  EXPECT_EQ(plugin_register_activate("t.reg", noop), 0);
  EXPECT_EQ(plugin_register_pc_hook("t.pc", 0x8F000000, pc_hook), 1);
  // 0x8F000000 and 0xAF000000 differ in one of the top three bits. Their low 29 bits are both
  // 0x0F000000, so they name one hook address and the second is refused, even under a new id.
  EXPECT_EQ(plugin_register_pc_hook("t.pc2", 0xAF000000, pc_hook), 0);  // same masked address
  EXPECT_EQ(plugin_register_pc_hook("t.pc", 0x80010000, pc_hook), 0);   // RAM
  EXPECT_EQ(plugin_register_pc_hook("t.pc", 0x8F000002, pc_hook), 0);   // unaligned
  EXPECT_EQ(plugin_register_restore("t.restore", noop), 1);
  EXPECT_TRUE(plugin_is_registered("t.restore"));
  const auto ids = plugin_registered_ids();
  // An id that has just a restore callback counts as registered but is left out of the list of
  // ids. A hook id is listed once.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "t.restore"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "t.pc"), 1);
}
