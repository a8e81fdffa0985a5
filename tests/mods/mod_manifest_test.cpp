// The manifest format through the catalog scan: every refusal is one
// "<path>: <message>" line and keeps the package out of the catalog; each
// format version unlocks its tables.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mods/mod_catalog.h"
#include "mods/mod_version.h"
#include "tests/mods/mod_test_util.h"

using namespace VeldrunV4;

namespace {

// The snippets are joined into manifest text, and in TOML a key belongs to the table header last
// seen. Order therefore matters: keys appended after a snippet extend its table.
const char* const kFeature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
// This option names no feature, which suits legacy packages. Its range of 0 to 255 fills a u8
// exactly, so an addend of 1 could reach 256 and is refused as not fitting.
const char* const kIntOption = "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 0\n";
const char* const kFeatureIntOption =
    "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 255\ndefault = 0\n";
// The patch is left open: a row appends expected and one of replace, replace_from or fields, and
// giving two of them is an error of its own.
const char* const kExePatch = "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\n";

// One manifest and its expected outcome. The name also becomes the folder of the row's mods root,
// so it has to be usable as a folder name and should differ from the others in the same test.
struct Row {
  const char* name;
  // Two values are special to scan_one: a negative one is written as 4294967297, and 0 together
  // with the name "no target" gives a manifest without a target table. Other values are written as
  // they are.
  int format_version;
  // The body may start with top-level keys such as channel or resolver, so it has to come before
  // any table in the finished text.
  std::string body;
  // The text is compared exactly, without the path in front and without the place in parentheses
  // behind it.
  const char* message;  // "" when the manifest is accepted
};

std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const std::string& p : parts) s += p;
  return s;
}

// Most gates come as a pair: the same table is refused one format version below the one that
// unlocks it and accepted at that version. The legacy rows for overlays, plugins and requirements
// use version 9 instead, so the missing feature is the reason for the refusal and not the version.
std::vector<Row> rows() {
  // A package without a [[feature]] table is a legacy package whose constraints name the feature
  // "legacy". Putting this snippet first makes it feature-style, and its tables then have to name
  // their feature.
  const std::string f = kFeature;
  // @SHA@ is replaced in scan_one by the hash of the payload.bin that it writes beside the
  // manifest.
  const std::string overlay =
      "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"payload.bin\"\nsha256 = \"@SHA@\"\n";
  // Overlay rows add this target with its disc hash. Without it the overlay is refused even at
  // format 4, because every target has to name an exact disc.
  const std::string disc_target = "[[target]]\ngame_id = \"VLDR-00001\"\ndisc_sha256 = \"" + std::string(64, 'a') + "\"\n";
  // Some rows rest on arithmetic. 4294967297 would become 1 if cut to 32 bits, so it must be
  // refused before narrowing. With min 0 and step 3 the values are 0, 3, 6 and 9, so a default of
  // 10 is not reachable. Address 4294967292 plus four bytes ends exactly at 4 GiB and passes, five
  // bytes do not. A disc patch at 2350 with three bytes ends at 2353, past the 2352-byte sector.
  // Two u16le fields at 0 and 1 share byte 1.
  return {
      // The header and its read order.
      {"format 1", 1, "", ""},
      {"format 0", 0, "", "unsupported format_version"},
      {"format 10", 10, "", "unsupported format_version"},
      {"format 2^32+1", -1, "", "unsupported format_version"},
      {"author link before format", 10,
       "[[author_link]]\nname = \"Site\"\nurl = \"ftp://x\"\n", "author link URL must use http or https"},
      {"duplicate author link", 1,
       "[[author_link]]\nname = \"A\"\nurl = \"http://\"\n[[author_link]]\nname = \"A\"\nurl = \"https://b\"\n",
       "empty or duplicate author link name"},
      {"source url scheme", 1, "source_url = \"HTTPS://x\"\n", "source URL must use http or https"},
      {"channel", 1, "channel = \"Stable\"\n", "channel must be stable, experimental or developer"},
      {"resolver case", 1, "resolver = \"Declarative\"\n", "resolver must be declarative or builtin:<id>"},
      {"builtin resolver", 1, "resolver = \"builtin:\"\n", ""},
      {"save compatibility", 1, "save_compatibility = \"private\"\n", "save_compatibility must be shared or isolated"},
      {"no target", 0, "", "package has no [[target]] entries"},
      {"conflict id", 1, "conflicts = [\"ok\", \"Bad\"]\n", "invalid conflict id"},
      // Gates, each next to the version that unlocks it.
      {"replace_from at 1", 1, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\" }\n"}),
       "replace_from requires format_version 2"},
      {"replace_from at 2", 2, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\" }\n"}), ""},
      {"constraint at 2", 2, cat({kIntOption, "[[constraint]]\nfeature = \"legacy\"\nkind = \"x\"\n"}),
       "constraints require format_version 3"},
      {"mips at 2", 2,
       cat({kIntOption, kExePatch, "expected = \"00 80 08 3C 34 12 08 35\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"}),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"mips at 3", 3,
       cat({kIntOption, kExePatch, "expected = \"00 80 08 3C 34 12 08 35\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"}), ""},
      {"mips guard into another register", 3,
       cat({kIntOption, kExePatch, "expected = \"00 80 08 3C 34 12 09 35\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n"}),
       "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
      {"requires_feature at 3", 3,
       cat({f, "[[feature]]\nid = \"g\"\nname = \"G\"\n[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n"}),
       "requires_feature constraints require format_version 4"},
      {"requires_feature at 4", 4,
       cat({f, "[[feature]]\nid = \"g\"\nname = \"G\"\n[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n"}), ""},
      {"sparse at 3", 3, cat({kIntOption, kExePatch, "expected = \"00 00\"\nfields = [{ offset = 0, replace = \"01\" }]\n"}),
       "sparse patch fields require format_version 4"},
      {"sparse at 4", 4,
       cat({kIntOption, kExePatch, "expected = \"00 00 00\"\nfields = [{ offset = 0, replace = \"01\" }, { offset = 1, option = \"n\", encoding = \"u16le\" }]\n"}), ""},
      {"sparse overlap", 4,
       cat({kIntOption, kExePatch, "expected = \"00 00 00\"\nfields = [{ offset = 0, option = \"n\", encoding = \"u16le\" }, { offset = 1, option = \"n\", encoding = \"u16le\" }]\n"}),
       "sparse patch fields overlap"},
      {"sparse encoding without option", 4, cat({kIntOption, kExePatch, "expected = \"00 00\"\nfields = [{ encoding = \"u8\" }]\n"}),
       "sparse dynamic field requires option and encoding"},
      {"when_integer at 3", 3, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"n\", op = \"eq\", value = 1 }\n"}),
       "when_integer requires format_version 4"},
      {"when_integer at 4", 4, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace = \"01\"\nwhen_integer = { option = \"n\", op = \"ge\", value = 1 }\n"}), ""},
      {"overlay when_feature at 3", 3,
       cat({f, overlay, "when_feature = { package = \"p\", feature = \"f\", enabled = true }\n", disc_target}),
       "overlay when_feature requires format_version 4"},
      {"overlay without disc hash", 4, cat({f, overlay}),
       "feature disc overlays require an exact disc_sha256 on every [[target]]"},
      {"overlay at 4", 4, cat({f, overlay, "when_feature = { package = \"q\", feature = \"g\", enabled = false }\n", disc_target}), ""},
      {"overlay in legacy package", 9, overlay, "disc overlays require explicit [[feature]] ownership"},
      {"resource at 4", 4, "[[resource]]\n", "resources require format_version 5"},
      {"resource at 5", 5, "[[resource]]\nid = \"art\"\nlabel = \"Art\"\nformat = \"folder\"\ndefault = \"art\"\n", ""},
      {"resource default escapes", 5, "[[resource]]\nid = \"art\"\nlabel = \"Art\"\nformat = \"folder\"\ndefault = \"../art\"\n",
       "resource default must be a safe package-relative file or folder"},
      {"resource format case", 5, "[[resource]]\nid = \"art\"\nlabel = \"Art\"\nformat = \"Folder\"\n", "unsupported resource format"},
      {"plugin in legacy package", 9, "[[plugin]]\n", "plugins require explicit [[feature]] ownership"},
      {"plugin at 4", 4, cat({f, "[[plugin]]\nfeature = \"f\"\nid = \"x\"\n"}), "plugins require format_version 5"},
      {"plugin at 5", 5, cat({f, "[[plugin]]\nfeature = \"f\"\nid = \"x\"\nnetplay = \"local_view\"\n"}), ""},
      {"plugin netplay case", 5, cat({f, "[[plugin]]\nfeature = \"f\"\nid = \"x\"\nnetplay = \"Input\"\n"}),
       "plugin netplay must be \"local_view\", \"input\" or \"host_output\""},
      {"feature channel at 5", 5, "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"experimental\"\n",
       "per-feature channel requires format_version 6"},
      {"feature channel at 6", 6, "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"experimental\"\n", ""},
      {"requirement in legacy package", 9, "[[requirement]]\n", "requirements require explicit [[feature]] ownership"},
      {"requirement at 6", 6, cat({f, "[[requirement]]\nfeature = \"f\"\npackage = \"q\"\nrequires_feature = \"g\"\n"}),
       "requirements require format_version 7"},
      {"requirement at 7", 7, cat({f, "[[requirement]]\nfeature = \"f\"\npackage = \"q\"\nrequires_feature = \"g\"\n"}), ""},
      {"requirement misspelt key", 7, cat({f, "[[requirement]]\nfeature = \"f\"\npackage = \"q\"\nrequires_feature = \"g\"\nversoin = \"1\"\n"}),
       "requirement has unknown field: versoin"},
      {"verified media at 7", 7, "[[resource]]\nid = \"rom\"\nlabel = \"ROM\"\nformat = \"n64-rom\"\n",
       "verified media requires format_version 8"},
      {"verified media at 8", 8, "[[resource]]\nid = \"rom\"\nlabel = \"ROM\"\nformat = \"n64-rom\"\nsize = 64\nsha256 = \"" + std::string(64, '0') + "\"\n", ""},
      {"verified media too large", 8, "[[resource]]\nid = \"rom\"\nlabel = \"ROM\"\nsize = 536870913\nsha256 = \"" + std::string(64, '0') + "\"\n",
       "invalid verified media identity or format"},
      {"source binding at 8", 8, "[[resource]]\nid = \"src\"\nlabel = \"Source\"\nhidden = true\n",
       "source bindings require format_version 9"},
      {"prepare at 8", 8, "prepare = \"builder\"\n", "media preparation requires format_version 9 and a valid provider id"},
      {"input without preparer", 9, "[[resource]]\nid = \"src\"\nlabel = \"Source\"\ninput_only = true\n",
       "source inputs require a trusted preparer"},
      {"source binding at 9", 9,
       "prepare = \"builder\"\n[[resource]]\nid = \"src\"\nlabel = \"Source\"\ninput_only = true\nshared_source = \"disc\"\n", ""},
      {"derived disc in feature package", 1, cat({f, "[[derived_disc]]\n"}),
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
      {"derived disc missing delta", 1,
       "[[derived_disc]]\npatch = \"delta.vcdiff\"\npatch_sha256 = \"" + std::string(64, '1') + "\"\noutput_size = 1\noutput_sha256 = \"" +
           std::string(64, '2') + "\"\n",
       "derived_disc patch asset is missing: delta.vcdiff"},
      {"derived disc present", 1,
       "[[derived_disc]]\npatch = \"present.vcdiff\"\npatch_sha256 = \"" + std::string(64, '1') + "\"\noutput_size = 1\noutput_sha256 = \"" +
           std::string(64, '2') + "\"\n",
       ""},
      // Value rules.
      {"integer bounds", 1, "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10\n",
       "invalid integer bounds/default"},
      {"choice default case", 1, "[[option]]\nid = \"c\"\nlabel = \"C\"\ntype = \"choice\"\ndefault = \"A\"\nchoice = [{ value = \"a\", label = \"A\" }]\n",
       "choice default is not declared"},
      {"boolean default capitals", 1, "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = \"TRUE\"\n",
       "boolean default must be true or false"},
      {"empty feature list", 1, "feature = []\n", "package has no [[feature]] entries"},
      {"condition half", 1, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace = \"01\"\nwhen_option = \"n\"\n"}),
       "patch condition requires both when_option and when_value"},
      {"condition conflict", 1, cat({kIntOption, kExePatch, "expected = \"00\"\nreplace = \"01\"\nwhen_option = \"n\"\nwhen_value = \"1\"\nwhen = { n = \"2\" }\n"}),
       "patch has conflicting conditions for n"},
      {"main_exe top word", 1, "[[patch]]\ntarget = \"main_exe\"\naddress = 4294967292\nexpected = \"00000000\"\nreplace = \"01010101\"\n", ""},
      {"main_exe past 4 GiB", 1, "[[patch]]\ntarget = \"main_exe\"\naddress = 4294967292\nexpected = \"0000000000\"\nreplace = \"0101010101\"\n",
       "main_exe patch exceeds 32-bit guest address space"},
      {"disc patch across sectors", 1, "[[patch]]\ntarget = \"disc\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010101\"\n",
       "disc patch may not cross a sector boundary"},
      {"replace length", 1, cat({kExePatch, "expected = \"0000\"\nreplace = \"01\"\n"}),
       "patch expected/replace must be equal-length non-empty hex"},
      {"two patch kinds", 4, cat({kExePatch, "expected = \"00\"\nreplace = \"01\"\nfields = []\n"}),
       "patch requires exactly one of replace, replace_from, or fields"},
      {"replace_from does not fit", 2,
       cat({kIntOption, kExePatch, "expected = \"00\"\nreplace_from = { option = \"n\", encoding = \"u8\", addend = 1 }\n"}),
       "replace_from option range/addend does not fit encoding"},
      {"ordered defaults", 3,
       cat({"[[option]]\nid = \"a\"\nlabel = \"Low\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 5\n"
            "[[option]]\nid = \"b\"\nlabel = \"High\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 2\n"
            "[[constraint]]\nfeature = \"legacy\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"a\", \"b\"]\n"}),
       "constraint defaults are invalid: Low must be less than or equal to High"},
  };
}

// What one scan leaves behind, with the refusal text split so that a test can check the message
// and the place separately.
struct Scanned {
  std::string message;  // text after "<path>: ", or "" when accepted
  std::string place;    // what the parentheses after the message name: package, entry, line
  bool in_catalog = false;
  // This is a copy, because the manager that owns the catalog goes away when scan_one returns. It
  // stays default-built for a refused manifest.
  ModPackage package;
};

// Writes the row's manifest as an installed package, scans it and reports the result. The layout
// must match what the scan expects, installed/p/1.0.0, with the id and version of the manifest
// text.
Scanned scan_one(const modtest::TempDir& dir, const Row& row) {
  std::string text;
  // The helper's manifests include a target, so the row that needs none is written by hand.
  if (row.format_version == 0 && std::string(row.name) == "no target")
    text = "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"Test\"\n";
  else
    text = modtest::manifest("p", "1.0.0", row.format_version < 0 ? 0 : row.format_version, row.body);
  // The helper was given 0 for this row, and the first "= 0" in the text is the version line,
  // ahead of the body. Writing the number as text gets 2^32 + 1 past the int that could not hold
  // it.
  if (row.format_version < 0) text.replace(text.find("= 0"), 3, "= 4294967297");
  const std::string sha = mod_sha256_hex("XYZ");
  // Five is the length of the placeholder. The hash contains no @, so the loop ends once all
  // placeholders are gone.
  for (size_t at; (at = text.find("@SHA@")) != std::string::npos;) text.replace(at, 5, sha);

  ModPackageManager manager;
  // A root per row keeps one row's package out of another row's scan.
  mod_manager_init(manager, dir.path / row.name);
  const auto folder = mod_installed_root(manager) / "p" / "1.0.0";
  modtest::write_file(folder / "manifest.toml", text);
  // Both files exist for every row. payload.bin backs the overlay rows. present.vcdiff makes one
  // derived disc row pass, and since its content does not hash to the 64 ones that row declares,
  // the scan is seen to need the file and not to compare its hash. delta.vcdiff is never written,
  // which gives the missing asset row its message.
  modtest::write_file(folder / "payload.bin", "XYZ");
  modtest::write_file(folder / "present.vcdiff", "delta");
  std::string error;
  // The scan succeeds even when a manifest is refused. Refusals are collected in scan_messages, so
  // one bad package does not stop the others.
  EXPECT_TRUE(mod_catalog_scan(manager, &error)) << error;
  Scanned out;
  const std::string prefix = (folder / "manifest.toml").string() + ": ";
  if (!manager.scan_messages.empty()) {
    // One refused package gives one line, however many things are wrong with it.
    EXPECT_EQ(manager.scan_messages.size(), 1u);
    EXPECT_EQ(manager.scan_messages[0].compare(0, prefix.size(), prefix), 0) << manager.scan_messages[0];
    out.message = manager.scan_messages[0].substr(prefix.size());
    // The place is the last " (package " group, looked up from the end since the message may hold
    // parentheses too. For "unsupported format_version (package p 1.0.0)" it starts at 26 of 44
    // characters, so 44 - 26 - 3 = 15 characters are kept, "package p 1.0.0".
    const size_t at = out.message.rfind(" (package ");
    if (at != std::string::npos && out.message.back() == ')') {
      out.place = out.message.substr(at + 2, out.message.size() - at - 3);
      // The message is cut after the place is taken from it. Without such a suffix the message
      // stays whole and the place empty.
      out.message.resize(at);
    }
  }
  const ModPackage* pkg = mod_catalog_find(manager.catalog, "p", {});
  out.in_catalog = pkg != nullptr;
  if (pkg) out.package = *pkg;
  return out;
}

}  // namespace

TEST(ModManifest, TableOfManifests) {
  modtest::TempDir dir;
  for (const Row& row : rows()) {
    Scanned s = scan_one(dir, row);
    EXPECT_EQ(s.message, row.message) << row.name;
    // Acceptance and an empty message have to agree: a refused package must not be listed, and a
    // listed one must not have complained.
    EXPECT_EQ(s.in_catalog, row.message[0] == '\0') << row.name;
  }
}

// A refusal names the package and, inside a table entry, the entry's kind
// and number, its feature and its line in manifest.toml.
TEST(ModManifest, RefusalsNameTheirPlace) {
  modtest::TempDir dir;
  const std::string f = kFeature;
  // This patch is valid, so the faulty one after it is number 2, which shows that the count covers
  // earlier good entries.
  const std::string good_patch = std::string(kExePatch) + "feature = \"f\"\nexpected = \"00\"\nreplace = \"01\"\n";
  struct Case {
    const char* name;
    int format_version;
    std::string body;
    const char* message;
    const char* place_tail;  // after "package p 1.0.0"
  };
  const Case cases[] = {
      {"header", 0, "", "unsupported format_version", ""},
      {"second patch", 1,
       f + good_patch + "[[patch]]\nfeature = \"nope\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n",
       "patch references unknown feature", ", patch 2, feature \"nope\", line 14"},
      {"replace length", 1, f + std::string(kExePatch) + "feature = \"f\"\nexpected = \"0000\"\nreplace = \"01\"\n",
       "patch expected/replace must be equal-length non-empty hex", ", patch 1, feature \"f\", line 8"},
      {"option type", 1, f + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"float\"\n",
       "unknown option type", ", option 1, feature \"f\", line 8"},
      {"duplicate feature", 1, f + f, "invalid or duplicate feature id", ", feature 2, feature \"f\", line 8"},
  };
  for (const Case& c : cases) {
    // scan_one does not read the row's message, so it is left empty and compared here instead.
    Scanned s = scan_one(dir, {c.name, c.format_version, c.body, ""});
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.place, std::string("package p 1.0.0") + c.place_tail) << c.name;
  }
}

TEST(ModManifest, LibraryErrorsCarryThePath) {
  modtest::TempDir dir;
  // A feature-style option must name its feature: the TOML library's missing-key text.
  Scanned s = scan_one(dir, {"missing key", 1, std::string(kFeature) + kIntOption, ""});
  EXPECT_FALSE(s.in_catalog);
  EXPECT_NE(s.message.find("feature"), std::string::npos) << s.message;
  s = scan_one(dir, {"syntax", 1, "this is = = not toml\n", ""});
  EXPECT_FALSE(s.in_catalog);
  EXPECT_FALSE(s.message.empty());
  // The syntax is fine here, but author is a number instead of a string, which must be refused
  // with a message as well and not end the scan.
  s = scan_one(dir, {"wrong type", 1, "author = 5\n", ""});
  EXPECT_FALSE(s.in_catalog);
  EXPECT_FALSE(s.message.empty());
}

TEST(ModManifest, RecordsFilledFromTheManifest) {
  modtest::TempDir dir;
  // The manifest leaves out or misstates optional values on purpose, so that the checks below show
  // the defaults. It declares no feature table, and the option that names "other" must still be
  // accepted.
  Scanned s = scan_one(
      dir, {"records", 3,
            "source_url = \"https://example.org\"\n"
            "[[dependency]]\nid = \"base\"\n"
            "[[option]]\nid = \"hud\"\nlabel = \"HUD\"\ntype = \"boolean\"\ndefault = true\n"
            "[[option]]\nfeature = \"other\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = -4\nmax = 4\ndefault = -2\nstep = \"x\"\n"
            "[[patch]]\ntarget = \"disc\"\noffset = 2350\nexpected = \"DE AD\"\nreplace = \"be_ef\"\nwhen = { hud = \"true\" }\n",
            ""});
  ASSERT_TRUE(s.in_catalog) << s.message;
  const ModPackage& p = s.package;
  // A source URL without a name gets this label.
  EXPECT_EQ(p.source_name, "Project page");
  ASSERT_EQ(p.dependencies.size(), 1u);
  // A dependency that states no version accepts any.
  EXPECT_EQ(p.dependencies[0].version, "*");
  ASSERT_EQ(p.features.size(), 1u);
  // The reader adds the "legacy" feature itself and marks it as implicit, so later code can treat
  // both package styles alike.
  EXPECT_TRUE(p.features[0].implicit);
  EXPECT_EQ(p.features[0].id, "legacy");
  ASSERT_EQ(p.options.size(), 2u);
  EXPECT_EQ(p.options[0].default_value, "true");  // a TOML boolean default is that boolean
  EXPECT_EQ(p.options[1].feature, "legacy");      // a legacy package's options all belong to "legacy"
  EXPECT_EQ(p.options[1].default_value, "-2");
  EXPECT_EQ(p.options[1].step, 1);                // a non-integer step counts as 1
  ASSERT_EQ(p.patches.size(), 1u);
  // "disc" addresses raw sectors. The two bytes at 2350 end exactly at 2352, so they stay inside
  // the first sector.
  EXPECT_EQ(p.patches[0].target, kModTargetDiscRaw);
  // The hex text may be in either case and may hold underscores or spaces between the digits.
  EXPECT_EQ(p.patches[0].replace, (std::vector<uint8_t>{0xbe, 0xef}));
  // A one-entry when table ends up in the same two fields that when_option and when_value fill.
  EXPECT_EQ(p.patches[0].when_option, "hud");
  EXPECT_EQ(p.patches[0].when_value, "true");
  // The source follows from the folder the package was found in, not from a key in the manifest.
  EXPECT_EQ(p.source, kModSourceInstalled);
}

TEST(ModManifest, DamagedManifestsGiveOneMessage) {
  // Cut and bit-flipped copies of the title's feature-style manifest: each is
  // read or refused with one "<path>: " message; the reader writes nothing.
  modtest::TempDir dir;
  // The bundled manifest is found through the environment, or relative to the working directory
  // when the variable is unset, so the test must then run from the source root.
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  const std::string good = modtest::read_text(std::filesystem::path(src ? src : ".") /
                                              "guest/titles/firstlight/mods/bundled/firstlight-extras/1.2.0/manifest.toml");
  // An empty text would produce no damaged copies, and the test would pass without checking
  // anything.
  ASSERT_FALSE(good.empty());
  std::vector<std::string> damaged;
  for (size_t n = 0; n < good.size(); n += 23) damaged.push_back(good.substr(0, n));
  // The step of 13 varies the flipped bit along with the byte: byte 0 has bit 0 flipped, byte 13
  // bit 5, byte 26 bit 2.
  for (size_t i = 0; i < good.size(); i += 13) {
    std::string s = good;
    s[i] ^= static_cast<char>(1 << (i % 8));
    damaged.push_back(s);
  }
  const auto path = dir.path / "manifest.toml";
  for (const std::string& text : damaged) {
    modtest::write_file(path, text);
    ModPackage pkg;
    std::string error;
    // The reader is called directly, without a scan, so its return value and error text are
    // checked on their own. Damage in a comment or a name may still read as a good manifest, so
    // success is allowed.
    if (!ModPackageManager::read_manifest(path, pkg, &error)) {
      // rfind with position 0 tests for a prefix. The next check then demands at least one
      // character after the path, the colon and the space.
      EXPECT_EQ(error.rfind(path.string() + ": ", 0), 0u) << error;
      EXPECT_GT(error.size(), path.string().size() + 2);
    }
  }
  // The directory holds manifest.toml and nothing else after all the reads, which is how the test
  // sees that the reader created no files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}
