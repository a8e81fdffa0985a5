// The plugin audit: declared ids from every manifest.toml under the folders
// against the registered ids, the six built-ins among them.
#include <gtest/gtest.h>

#include "mods/plugin_audit.h"
#include "../mod_test_util.h"

using namespace VeldrunV4;

namespace {

// Checks the mod plugin audit through both of its entry points: mod_plugin_audit, which hands back
// a report, and mod_plugin_audit_run, which prints and sets a status. A test writes manifests
// built by declaring() into a temporary folder, audits that folder and compares the report or the
// text captured by run(). The ids in this table are expected as undeclared lines when no folder is
// given, and as declared once manifests name them.
const char* const kBuiltins[] = {"psx.8mb-ram", "psx.bezel", "psx.cd-speed",
                                 "psx.fast-loading", "psx.hd-textures", "psx.pgxp"};

// All plugin rows hang on the single feature f, so a test varies nothing but the package id and
// the plugin ids.
std::string declaring(const std::string& id, std::vector<std::string> plugins) {
  std::string body = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
  for (const std::string& p : plugins) body += "[[plugin]]\nfeature = \"f\"\nid = \"" + p + "\"\n";
  return modtest::manifest(id, "1.0.0", 5, body);
}

// The captured text is the return value, so the audit's status leaves through the pointer.
std::string run(const std::vector<std::filesystem::path>& folders, int* status) {
  testing::internal::CaptureStdout();
  *status = mod_plugin_audit_run(folders);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(PluginAudit, NoFolderListsEveryBuiltinAndFails) {
  int status = 0;
  const std::string out = run({}, &status);
  EXPECT_EQ(status, 1);
  // A match at position 0 makes this a prefix test; the rest of the summary line is left open.
  EXPECT_EQ(out.rfind("mod plugin audit: 0 manifest(s), 0 declared id(s), ", 0), 0u) << out;
  for (const char* id : kBuiltins)
    EXPECT_NE(out.find(std::string("  UNDECLARED (can never run): ") + id + "\n"), std::string::npos) << id;
  EXPECT_NE(out.find("mod plugin audit: FAIL\n"), std::string::npos);
}

TEST(PluginAudit, MissingFolderFails) {
  modtest::TempDir dir;
  const PluginAuditReport r = mod_plugin_audit({dir.path / "absent"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], (dir.path / "absent").string() + ": not a directory");
}

TEST(PluginAudit, DeclaringEveryBuiltinPassesAndIdsCountOnce) {
  modtest::TempDir dir;
  modtest::write_file(dir.path / "bundled/a/1.0.0/manifest.toml",
                      declaring("a", {"psx.8mb-ram", "psx.bezel", "psx.cd-speed"}));
  modtest::write_file(dir.path / "bundled/b/1.0.0/manifest.toml",
                      declaring("b", {"psx.fast-loading", "psx.hd-textures", "psx.pgxp", "psx.bezel", "other.id"}));
  modtest::write_file(dir.path / "bundled/c/1.0.0/Manifest.toml", "not read = [");  // other names are ignored
  const PluginAuditReport r = mod_plugin_audit({dir.path});
  // The message operand is evaluated on failure alone, so errors[0] is not touched while the list
  // is empty.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(r.manifest_count, 2u);
  // Three ids from a and five from b make eight rows; the repeated psx.bezel leaves seven.
  EXPECT_EQ(r.declared.size(), 7u);  // psx.bezel once; other.id counts but fails nothing
  int status = 1;
  const std::string out = run({dir.path}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("mod plugin audit: PASS\n"), std::string::npos);
}

TEST(PluginAudit, BrokenManifestIsAnErrorAndDeclaresNothing) {
  modtest::TempDir dir;
  modtest::write_file(dir.path / "x/manifest.toml", "format_version = [\n");
  int status = 0;
  const std::string out = run({dir.path}, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("  manifest error: " + (dir.path / "x/manifest.toml").string() + ": "), std::string::npos)
      << out;
  EXPECT_NE(out.find("  UNDECLARED (can never run): psx.pgxp\n"), std::string::npos);
}

TEST(PluginAudit, TheTitleModsFolderDeclaresEveryBuiltin) {
  // Without the variable the path is relative, so the test must then run from the source root.
  const char* src = getenv("VELDRUN_SOURCE_DIR");
  const std::filesystem::path mods = std::filesystem::path(src ? src : ".") / "guest/titles/firstlight/mods";
  int status = 1;
  const std::string out = run({mods}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("UNDECLARED"), std::string::npos) << out;
  EXPECT_NE(out.find("mod plugin audit: PASS\n"), std::string::npos) << out;
}
