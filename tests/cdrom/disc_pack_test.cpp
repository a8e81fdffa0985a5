// Disc-file packs over the test volume: the file format and its acceptance
// rules, preparation through the cache (prepared, verified, rebuilt after any
// damage), pruning, the read accessors and the two status texts.
#include "cdrom/disc_pack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "mods/mod_runtime.h"
#include "mods/plugin_host_api.h"
#include "platform/file_io.h"
#include "runtime/config/hash.h"
#include "tests/cdrom/fixtures/disc_fixture.h"
#include "tests/cdrom/fixtures/test_mod_plan.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

// Looks a counter up by name in a snapshot of at most 128 entries. A name that is not in the
// snapshot reads as 0, so tests can compare counters that were never raised.
uint64_t counter(const char* name) {
  const char* names[128];
  uint64_t totals[128], frames[128], overflow = 0;
  int n = mod_counters_snapshot(names, totals, frames, 128, &overflow);
  for (int i = 0; i < n; i++)
    if (std::string(names[i]) == name) return totals[i];
  return 0;
}

std::string status_json() {
  std::vector<char> buf(1 << 16);
  EXPECT_EQ(resident_status_json(buf.data(), buf.size()), 1);
  return buf.data();
}

// Finds the status of one title and format. Without a match it returns a blank static entry, so a
// missing status shows up as a failed comparison instead of an invalid reference.
const DiscFilePackStatus& entry(const char* title, const char* format) {
  for (const DiscFilePackStatus& s : disc_pack_statuses())
    if (s.title == title && s.format == format) return s;
  static DiscFilePackStatus none;
  return none;
}

std::string sha_hex(const uint8_t* p, size_t n) {
  uint8_t d[32];
  sha256(p, n, d);
  char t[65];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands in t[64], which is why the buffer has 65 bytes for 64 digits.
  for (int i = 0; i < 32; i++) snprintf(t + 2 * i, 3, "%02x", d[i]);
  return t;
}

// Supplies a small disc, a pack specification for one file on it, and a private cache folder.
// Preparation reads state shared by the whole process (the plan, its fingerprint, the environment,
// the statuses and the counters), so SetUp puts all of it in a known condition. spec.files points
// at the member big, which therefore has to live as long as the spec is used.
struct DiscPack : ::testing::Test {
  TempDir dir;
  TestVolume vol{40};
  std::string iso;
  DiscFileSpec big{"DATA/BIG.BIN", 0, nullptr};
  DiscFilePackSpec spec{};
  void SetUp() override {
    plan = TestModPlan{};
    iso = dir / "disc.iso";
    write_file(iso, vol.iso());
    plan.stock_path = iso;
    VeldrunV4::mod_runtime().plan.fingerprint = "plan-a";
    // Points the cache into the temporary folder, so a test neither reads nor fills the user's own
    // cache.
    setenv("PSX_RESIDENT_CACHE", (dir / "cache").c_str(), 1);
    spec.struct_size = sizeof spec;
    spec.title = "TITLE";
    spec.format = "fmt";
    spec.files = &big;
    spec.file_count = 1;
    disc_pack_statuses_clear();
    mod_counters_reset_for_tests();
  }
  void TearDown() override {
    plan = TestModPlan{};
    VeldrunV4::mod_runtime().plan.fingerprint.clear();
    unsetenv("PSX_RESIDENT_CACHE");
    disc_pack_statuses_clear();
    // Removes any hook on file replacement, so it cannot fire in a later test.
    platform_replace_file_set_test_hook(nullptr);
  }
  // Takes the path from the latest status entry; it is empty when the pack was not cached.
  std::string pack_path() { return entry(spec.title, spec.format).path; }
};

TEST_F(DiscPack, OneFilePackHasTheDocumentedLayoutAndReadsBackLikeTheDisc) {
  const DiscFilePack* p = disc_pack_prepare(&spec);
  ASSERT_NE(p, nullptr) << entry("TITLE", "fmt").error;
  EXPECT_EQ(entry("TITLE", "fmt").state, "prepared");
  std::string path = pack_path();
  ASSERT_FALSE(path.empty());
  // "<format>-" + 32 lowercase hex + ".pack" inside <cache>/<title>.
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir / "cache") / "TITLE");
  std::string name = fs::path(path).filename().string();
  // The name has 4 characters for "fmt-", 32 hex digits and 5 for ".pack", 41 in all.
  EXPECT_EQ(name.size(), 4u + 32 + 5) << name;
  EXPECT_EQ(name.substr(0, 4), "fmt-");
  // 64 + 20 + 48 + 32 + 4096: one 3000-byte file in two sectors.
  EXPECT_EQ(fs::file_size(path), 4260u);
  Bytes file = read_file(path);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "PSXRES01");

  uint32_t size = 0, stored = 0;
  const uint8_t* bytes = disc_pack_file_data(p, 0, &size, &stored);
  ASSERT_NE(bytes, nullptr);
  // The size is that of the file in the directory, while the stored length is rounded up to whole
  // sectors: 3000 bytes take 2 * 2048 = 4096.
  EXPECT_EQ(size, 3000u);
  EXPECT_EQ(stored, 4096u);
  EXPECT_EQ(disc_pack_file_lba(p, 0), 26u);
  // The expected bytes are both full sectors, so the part of the second one after the end of the
  // file must be kept as it is on the disc.
  Bytes disc(vol.user[26]);
  append(disc, vol.user[27]);
  EXPECT_EQ(Bytes(bytes, bytes + stored), disc);
  EXPECT_EQ(disc_pack_modified_count(p), 1u);  // no expected hash: counted as modified

  // The second preparation reads the same bytes back from the cache.
  const DiscFilePack* again = disc_pack_prepare(&spec);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "verified");
  EXPECT_EQ(counter("resident.verified"), 1u);
  // The data pointer is fetched again from the new result, since the earlier one belonged to the
  // first pack.
  bytes = disc_pack_file_data(again, 0, &size, &stored);
  EXPECT_EQ(Bytes(bytes, bytes + stored), disc);
}

// Every round damages a copy of the good file, expects the direct read to refuse it, and then lets
// the preparation repair it. The repair must restore the same bytes, so each round starts from an
// intact pack and the order of the cases does not matter.
TEST_F(DiscPack, DamagedCachedPacksAreRejectedAndRebuilt) {
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  const std::string path = pack_path();
  const Bytes good = read_file(path);
  struct Damage {
    const char* what;
    void (*apply)(Bytes&);
  } cases[] = {
      {"flipped data byte", [](Bytes& b) { b[b.size() - 100] ^= 1; }},
      {"flipped table byte", [](Bytes& b) { b[64 + 4] ^= 1; }},  // the file record's size
      {"appended byte", [](Bytes& b) { b.push_back(0); }},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"header only", [](Bytes& b) { b.resize(64); }},
      {"other identity", [](Bytes& b) { b[30] ^= 0x80; }},
  };
  uint64_t rejected = counter("resident.cache_rejected");
  for (const Damage& d : cases) {
    Bytes bad = good;
    d.apply(bad);
    write_file(path, bad);
    std::string reason;
    uint8_t identity[32];
    // Uses the same plan name as the fixture, so the identity is the one the good pack carries and
    // a refusal comes from the damage alone.
    disc_pack_identity(spec, "plan-a", identity);
    DiscFilePack loaded;
    EXPECT_EQ(disc_pack_read_file(path.c_str(), 1, identity, &loaded, &reason), 0) << d.what;
    ASSERT_NE(disc_pack_prepare(&spec), nullptr) << d.what;
    EXPECT_EQ(entry("TITLE", "fmt").state, "prepared") << d.what;
    // The direct read and the preparation together raise the counter by one per round, not by two.
    EXPECT_EQ(counter("resident.cache_rejected"), ++rejected) << d.what;
    EXPECT_EQ(read_file(path), good) << d.what << ": the rebuild replaces the damaged file";
  }
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "verified");
}

TEST_F(DiscPack, APackWhoseFileMovedOnTheDiscIsRebuiltUnderTheSameName) {
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  const std::string path = pack_path();
  // Rewrites the DATA directory so that BIG.BIN starts at LBA 27 with 2000 bytes instead of at 26
  // with 3000. The spec and the plan name are unchanged, and so is the pack's file name; the stale
  // pack has to be noticed by comparing it with the disc.
  write_dir(vol.user, 20, 1, 18, 4096, {{"BIG.BIN;1", 27, 2000, false}, {"SMALL.TXT;1", 28, 100, false}});
  write_file(iso, vol.iso());
  const DiscFilePack* p = disc_pack_prepare(&spec);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "prepared");
  EXPECT_EQ(pack_path(), path);
  EXPECT_EQ(counter("resident.cache_rejected"), 1u);
  EXPECT_EQ(disc_pack_file_lba(p, 0), 27u);
}

TEST_F(DiscPack, StatesWithoutPlanNameOrCacheFolderAndStrictMismatch) {
  // No plan name: built, not cached, no path whatever the environment says.
  VeldrunV4::mod_runtime().plan.fingerprint.clear();
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "prepared (uncached: no mod plan)");
  EXPECT_EQ(pack_path(), "");
  EXPECT_FALSE(fs::exists(dir / "cache"));

  // A plan name but no folder to cache in.
  VeldrunV4::mod_runtime().plan.fingerprint = "plan-a";
  unsetenv("PSX_RESIDENT_CACHE");
  // HOME and XDG_CACHE_HOME belong to the whole process, so they are saved here and put back
  // before the first ASSERT that could leave the test. A variable that was unset is saved as an
  // empty string and stays unset.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  std::string xdg = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
  unsetenv("HOME");
  unsetenv("XDG_CACHE_HOME");
  const DiscFilePack* p = disc_pack_prepare(&spec);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (!xdg.empty()) setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "prepared (memory only: no cache directory)");
  EXPECT_EQ(counter("resident.cache_write_failed"), 1u);
  // Both packs built so far count as prepared, though neither reached a disk. Only one failed
  // cache write is counted for the two.
  EXPECT_EQ(counter("resident.prepared"), 2u);

  // The user's cache folder when PSX_RESIDENT_CACHE is not set.
  setenv("XDG_CACHE_HOME", (dir / "xdg").c_str(), 1);
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  // The default location adds a "seamless" folder under the title, which a folder given by
  // PSX_RESIDENT_CACHE does not have.
  EXPECT_EQ(fs::path(pack_path()).parent_path(), fs::path(dir / "xdg") / "TITLE" / "seamless");
  if (!xdg.empty())
    setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
  setenv("PSX_RESIDENT_CACHE", (dir / "cache").c_str(), 1);

  // Strict: a wrong expected hash fails; the right one marks the file unchanged.
  Bytes disc(vol.user[26]);
  append(disc, vol.user[27]);
  // The hash covers both stored sectors, 4096 bytes, and not just the 3000 bytes of the file.
  std::string right = sha_hex(disc.data(), disc.size());
  // The wrong hash has the full 64 digits, so the specification is accepted and the failure comes
  // from comparing contents. A hash of another length would be refused as an invalid
  // specification.
  std::string wrong(64, '0');
  DiscFileSpec f{"DATA/BIG.BIN", 0, wrong.c_str()};
  spec.files = &f;
  spec.strict = 1;
  EXPECT_EQ(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "failed");
  EXPECT_EQ(entry("TITLE", "fmt").error, "DATA/BIG.BIN: differs from the original disc");
  // The spec holds pointers to f and to these strings, so changing f is enough to change the next
  // preparation, and all of them must stay alive until it returns. An expected size of 0 puts no
  // demand on the size.
  f.expected_sha256 = right.c_str();
  const DiscFilePack* ok = disc_pack_prepare(&spec);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(disc_pack_file_unchanged(ok, 0), 1u);
  EXPECT_EQ(disc_pack_modified_count(ok), 0u);
  // The right hash under another expected size counts as modified, unhashed.
  f.expected_size = 2999;
  EXPECT_EQ(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").error, "DATA/BIG.BIN: differs from the original disc");
  // The two failures are the wrong hash and the wrong size; the successful preparation between
  // them adds nothing.
  EXPECT_EQ(counter("resident.prepare_failed"), 2u);
}

// Each case spoils one field of a valid specification. A refusal returns null and raises
// resident.invalid_spec, but leaves no status entry, so the list is still empty at the end.
TEST_F(DiscPack, RefusedSpecificationsOnlyCount) {
  // The two bad file records are passed to every edit function as arguments, because lambdas
  // stored as plain function pointers cannot capture them.
  DiscFileSpec empty_path{"", 0, nullptr};
  DiscFileSpec short_hash{"DATA/BIG.BIN", 0, "abc"};
  struct Case {
    const char* what;
    void (*edit)(DiscFilePackSpec&, DiscFileSpec*, DiscFileSpec*);
  } cases[] = {
      {"struct too small", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.struct_size = 71; }},
      {"title with a dot", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.title = "a.b"; }},
      {"title with a slash", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.title = "../x"; }},
      {"empty title", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.title = ""; }},
      {"format with a space", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.format = "a b"; }},
      {"format with a slash", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.format = "a/b"; }},
      {"no files", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.file_count = 0; }},
      {"strict 2", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec*) { s.strict = 2; }},
      {"empty path", [](DiscFilePackSpec& s, DiscFileSpec* e, DiscFileSpec*) { s.files = e; }},
      {"short hash", [](DiscFilePackSpec& s, DiscFileSpec*, DiscFileSpec* h) { s.files = h; }},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    // Edits a copy, so a fault from one case does not remain in the next.
    DiscFilePackSpec s = spec;
    c.edit(s, &empty_path, &short_hash);
    EXPECT_EQ(disc_pack_prepare(&s), nullptr) << c.what;
    EXPECT_EQ(counter("resident.invalid_spec"), ++n) << c.what;
  }
  EXPECT_EQ(disc_pack_prepare(nullptr), nullptr);
  EXPECT_TRUE(disc_pack_statuses().empty());
  EXPECT_EQ(status_json(), "[]");
}

TEST_F(DiscPack, IdentityCoversTheLimitAsGivenButNotKeepPacks) {
  uint8_t a[32], b[32], c[32], d[32];
  disc_pack_identity(spec, "plan-a", a);
  DiscFilePackSpec s = spec;
  // How many packs to keep has no effect on what a pack contains, so changing it must give the
  // same identity and keep cached packs usable.
  s.keep_packs = 7;
  disc_pack_identity(s, "plan-a", b);
  EXPECT_EQ(memcmp(a, b, 32), 0);
  // The fixture leaves the limit at 0. Spelling out the default value means the same limit in
  // effect, yet it gives another identity, because the field is hashed as written.
  s.size_limit = kDiscPackDefaultSizeLimit;
  disc_pack_identity(s, "plan-a", c);
  EXPECT_NE(memcmp(a, c, 32), 0);
  disc_pack_identity(spec, "plan-b", d);
  EXPECT_NE(memcmp(a, d, 32), 0);
}

// Adds three blobs for each file: 4100 bytes with a key, the file's own bytes without one, and its
// first 16 bytes. The last two calls must be refused, one for a file index past the end and one
// for null data with a length. If any step goes the wrong way the result is 0, which tells the
// preparation that deriving failed.
int derive_twice(DiscFilePackBuilder* b, uint32_t i, const uint8_t* bytes, size_t len, uint32_t, void* user) {
  std::vector<uint8_t> blob(4100, 0x5A);
  const uint8_t key[16] = {1, 2, 3};
  // A blob equal to the file's bytes is stored once.
  return disc_pack_add_derived(b, i, -7, key, blob.data(), blob.size()) &&
         disc_pack_add_derived(b, i, 9, nullptr, bytes, len) && disc_pack_add_derived(b, i, 1, nullptr, bytes, 16) &&
         !disc_pack_add_derived(b, b->file_count, 0, nullptr, bytes, 16) && !disc_pack_add_derived(b, i, 0, nullptr, nullptr, 4);
}

TEST_F(DiscPack, SharedAndDerivedBlobsAreAlignedAndDeduplicated) {
  // Two names share one extent, so the files and their six derived entries need just three
  // distinct blobs.
  DiscFileSpec files[] = {{"PAD00.DAT", 0, nullptr}, {"PAD01.DAT", 0, nullptr}};  // the same extent
  spec.files = files;
  spec.file_count = 2;
  spec.derive = derive_twice;
  const DiscFilePack* p = disc_pack_prepare(&spec);
  ASSERT_NE(p, nullptr) << entry("TITLE", "fmt").error;
  // Blob 0 the shared file sector, blob 1 the 4100-byte blob at 2048, blob 2
  // the 16-byte one after it at the next multiple of 16.
  ASSERT_EQ(p->blobs.size(), 3u);
  EXPECT_EQ(p->files[0].blob, 0u);
  EXPECT_EQ(p->files[1].blob, 0u);
  EXPECT_EQ(p->blobs[1].offset, 2048u);
  // The 4100-byte blob ends at 2048 + 4100 = 6148, and the next multiple of 16 is 6160, which is
  // 2048 + 4112. With the last 16 bytes the data area comes to 6176, the figure the status text
  // reports below.
  EXPECT_EQ(p->blobs[2].offset, 2048u + 4112u);
  EXPECT_EQ(p->data.size(), 2048u + 4112u + 16u);
  // The 12 bytes between the two blobs must be zero, so that equal input always gives an equal
  // pack.
  for (size_t i = 2048 + 4100; i < 2048 + 4112; i++) EXPECT_EQ(p->data[i], 0) << i;
  ASSERT_EQ(disc_pack_derived_count(p), 6u);
  uint32_t file = 9, size = 0;
  int32_t tag = 0;
  uint8_t key[16];
  const uint8_t* d = disc_pack_derived_data(p, 0, &file, &tag, key, &size);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(tag, -7);
  EXPECT_EQ(key[2], 3);
  EXPECT_EQ(size, 4100u);
  EXPECT_EQ(d[4099], 0x5A);
  // Entries are grouped by file, three to each, so index 4 is the second entry of file 1. It was
  // added without a key, and key[0] still holds 1 from the call above, so reading 0 shows that the
  // buffer is cleared.
  disc_pack_derived_data(p, 4, &file, &tag, key, &size);
  EXPECT_EQ(file, 1u);
  EXPECT_EQ(tag, 9);
  EXPECT_EQ(key[0], 0);
  // Index 6 is one past the last entry and gives null.
  EXPECT_EQ(disc_pack_derived_data(p, 6, nullptr, nullptr, nullptr, nullptr), nullptr);
  // The cached copy reads back with the same tables.
  const std::vector<uint8_t> built = p->data;
  const DiscFilePack* again = disc_pack_prepare(&spec);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "verified");
  // The comparison uses a copy of the first pack's data, so it does not rely on that pack
  // surviving the second preparation.
  EXPECT_EQ(again->data, built);
  EXPECT_EQ(disc_pack_derived_count(again), 6u);
  EXPECT_NE(status_json().find("\"files\":2,\"modified\":2,\"derived\":6,\"blobs\":3,\"bytes\":6176,"),
            std::string::npos)
      << status_json();
}

// Passes the refusal on as its own result, which makes the preparation fail. The length is a false
// claim about a small buffer, so the size has to be checked before the bytes are touched.
int derive_too_big(DiscFilePackBuilder* b, uint32_t i, const uint8_t* bytes, size_t, uint32_t, void*) {
  // Past the 2 GiB data area: refused before a byte of it is read.
  return disc_pack_add_derived(b, i, 0, nullptr, bytes, (size_t)kDiscPackMaxData + 1);
}

TEST_F(DiscPack, ADataAreaPastTwoGibFailsThePreparation) {
  spec.derive = derive_too_big;
  EXPECT_EQ(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "failed");
  EXPECT_EQ(entry("TITLE", "fmt").error, "pack size limit");
  EXPECT_EQ(counter("resident.prepare_failed"), 1u);
  // A failed preparation still leaves a status entry with its reason, but all its counts are zero,
  // even though a file had been read before the blob was refused.
  EXPECT_NE(status_json().find("\"state\":\"failed\",\"error\":\"pack size limit\",\"path\":"), std::string::npos);
  EXPECT_NE(status_json().find("\"files\":0,\"modified\":0,\"derived\":0,\"blobs\":0,\"bytes\":0,"),
            std::string::npos);
}

TEST_F(DiscPack, PruningKeepsTheNewestOfThisFormatOnly) {
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  const fs::path folder = fs::path(pack_path()).parent_path();
  const std::string hex(32, 'a');
  // Creates a file in the pack folder and sets its time back by some hours, so the age order does
  // not depend on how fast the test runs.
  auto make = [&](const std::string& name, int age) {
    fs::path p = folder / name;
    write_text(p.string(), "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
    return p;
  };
  fs::path old[4];
  // Gives four names of the right form, 31 letters and a digit, aged 1 to 4 hours with old[0] the
  // newest.
  for (int i = 0; i < 4; i++) old[i] = make("fmt-" + std::string(31, 'a') + char('0' + i) + ".pack", i + 1);
  // Another format whose name starts with "fmt-", and files of other shapes.
  fs::path other = make("fmt-old-" + hex + ".pack", 10);
  // These other files are 10 hours old, older than every pack that gets deleted, so only their
  // names can save them. Here the hex digits are upper case.
  fs::path upper = make("fmt-" + std::string(32, 'A') + ".pack", 10);
  fs::path tmp = make("fmt-" + hex + ".pack.123.tmp", 10);
  fs::path text = make("fmt-notes.txt", 10);
  // A count of 1 keeps one pack besides the current one: the current pack and old[0] stay, and
  // old[1] to old[3] go.
  disc_pack_prune(pack_path(), "fmt", 1);
  EXPECT_TRUE(fs::exists(pack_path()));
  EXPECT_TRUE(fs::exists(old[0]));
  for (int i = 1; i < 4; i++) EXPECT_FALSE(fs::exists(old[i])) << i;
  for (const fs::path& p : {other, upper, tmp, text}) EXPECT_TRUE(fs::exists(p)) << p;
}

// SIGKILL cannot be caught, so no destructor or cleanup runs and the temporary file stays behind,
// as after a real crash.
void die_before_rename(const char*) { raise(SIGKILL); }

TEST_F(DiscPack, AKillDuringPublicationLeavesTheOldPackOrNone) {
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  const std::string path = pack_path();
  Bytes old = read_file(path);
  old.back() ^= 1;  // damaged, so the next preparation rebuilds and publishes
  write_file(path, old);
  // The first round starts with a damaged pack in place and the second with none. In both, the
  // path must look the same after the kill as it did before.
  for (bool keep_old : {true, false}) {
    if (!keep_old) fs::remove(path);
    // The work is done in a child process, so the hook and the kill do not touch the test program
    // itself.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform_replace_file_set_test_hook(die_before_rename);
      disc_pack_prepare(&spec);
      // Reached only if the hook never fired. The parent then sees a normal exit and the check for
      // SIGKILL fails. Using _exit keeps the child from running the test program's own exit
      // handlers.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << keep_old;
    if (keep_old)
      EXPECT_EQ(read_file(path), old);
    else
      EXPECT_FALSE(fs::exists(path));
  }
  // The stale temporary file does not stop the next preparation.
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "prepared");
  ASSERT_NE(disc_pack_prepare(&spec), nullptr);
  EXPECT_EQ(entry("TITLE", "fmt").state, "verified");
}

// Builds a pack by hand with two files: file 0 at LBA 300 with one sector, and file 1 at LBA 100
// with two. They are listed out of order on purpose, so the index must sort them by LBA as {1, 0}.
TEST(DiscPackReads, LbaLookupServesOnlyFromOneFilesSectors) {
  DiscFilePack p;
  p.data.assign(4096 + 2048, 0);
  for (size_t i = 0; i < p.data.size(); i++) p.data[i] = (uint8_t)(i / 2048 + 1);
  p.blobs.push_back({0, 4096, {}});
  p.blobs.push_back({4096, 2048, {}});
  p.files.push_back({300, 2000, 2048, 1, 1});
  p.files.push_back({100, 4000, 4096, 0, 0});
  disc_pack_build_index(&p);
  EXPECT_EQ(p.lba_index, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(p.modified_count, 1u);
  struct Case {
    uint32_t lba, bytes;
    int file;  // -1: not served
    uint8_t first;
  } cases[] = {
      {100, 4096, 1, 1}, {101, 2048, 1, 2}, {101, 2049, -1, 0}, {102, 2048, -1, 0},
      {102, 0, 1, 3},    {99, 1, -1, 0},    {300, 2048, 0, 3},  {301, 1, -1, 0},
  };
  // A range is served only if it ends within the file's stored sectors. From LBA 101, 2048 bytes
  // end exactly at 4096 and are served, while 2049 would end at 4097 and are not. A length of 0 at
  // LBA 102, right at the end, still gives a pointer.
  for (const Case& c : cases) {
    uint32_t file = 77;
    const uint8_t* at = disc_pack_find_lba(&p, c.lba, c.bytes, &file);
    if (c.file < 0) {
      EXPECT_EQ(at, nullptr) << c.lba << "/" << c.bytes;
      continue;
    }
    ASSERT_NE(at, nullptr) << c.lba << "/" << c.bytes;
    EXPECT_EQ(file, (uint32_t)c.file) << c.lba;
    // The expected offset follows from the blob: file 1 begins at 0, so LBA 101 is at (101 - 100)
    // * 2048 = 2048, and file 0 begins at 4096.
    EXPECT_EQ(at - p.data.data(), (ptrdiff_t)(c.file == 1 ? (c.lba - 100) * 2048 : 4096)) << c.lba;
  }
  EXPECT_EQ(disc_pack_find_lba(nullptr, 100, 1, nullptr), nullptr);
  EXPECT_EQ(disc_pack_file_data(&p, 2, nullptr, nullptr), nullptr);
  EXPECT_EQ(disc_pack_file_lba(&p, 2), 0u);
}

// The exact totals hold only if no other event was recorded earlier in the same process, since the
// test does not clear the ring first.
TEST(DiscPackReads, EventRingAndStringForms) {
  char small[8];
  memcpy(small, "keep", 5);
  // The ring holds 8192; the total counts every event.
  for (uint32_t i = 0; i < 10000; i++) disc_pack_record_event("read", (int32_t)i, i, 2048, i & 1);
  // The call hands back the served value it was given, here 0. This is event 10001, so the oldest
  // one still held has number 10001 - 8192 = 1809.
  EXPECT_EQ(disc_pack_record_event("line\nbreak", -1, 5, 0, 0), 0);
  // Eight bytes cannot hold the text. The call must return 0 and leave the buffer alone instead of
  // cutting the JSON short.
  EXPECT_EQ(resident_events_json(small, sizeof small, 0, UINT64_MAX, 10), 0);
  EXPECT_STREQ(small, "keep");
  std::vector<char> buf(1 << 22);
  ASSERT_EQ(resident_events_json(buf.data(), buf.size(), 0, UINT64_MAX, 100000), 1);
  std::string all = buf.data();
  EXPECT_EQ(all.rfind("{\"total\":10001,\"capacity\":8192,\"entries\":[{\"seq\":1809,", 0), 0u) << all.substr(0, 80);
  EXPECT_NE(all.find("\"op\":\"line\\u000abreak\",\"file\":-1,\"lba\":5,\"bytes\":0,\"served\":0}]}"),
            std::string::npos);
  ASSERT_EQ(resident_events_json(buf.data(), buf.size(), 5, 4, 10), 1);
  EXPECT_STREQ(buf.data(), "{\"total\":10001,\"capacity\":8192,\"entries\":[]}");
  // The limit keeps the newest entries: of numbers 0 to 10000, a limit of 2 leaves 9999 and 10000,
  // oldest first.
  ASSERT_EQ(resident_events_json(buf.data(), buf.size(), 0, UINT64_MAX, 2), 1);
  EXPECT_NE(std::string(buf.data()).find("[{\"seq\":9999,"), std::string::npos);

  struct Case {
    const char* in;
    const char* out;
  } strings[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x01", "\"\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // valid UTF-8 kept
      {"x\xe9y", "\"x\\u00e9y\""},                     // a Latin-1 byte is named
      {"\xc3", "\"\\u00c3\""},                         // cut sequence
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate is not UTF-8
  };
  for (const Case& c : strings) {
    std::string s;
    json_append_quoted(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

#ifdef VELDRUN_FL_DISC_DIR
// The bundled title's files, packed from its raw disc image and read back
// byte for byte against the files the disc was built from.
TEST(DiscPackTitle, TheTitlesFilesPackAndReadBackLikeTheDisc) {
  // Without the fixture, this test sets up and clears the plan, the cache folder and the statuses
  // itself.
  const std::string disc = std::string(VELDRUN_FL_DISC_DIR) + "/firstlight_scripted.cue";
  const std::string files_dir = std::string(VELDRUN_FL_DISC_DIR) + "/firstlight_scripted.files";
  if (!fs::exists(disc)) GTEST_SKIP() << "title disc not built";
  TempDir dir;
  plan = TestModPlan{};
  plan.stock_path = disc;
  VeldrunV4::mod_runtime().plan.fingerprint = "title-plan";
  setenv("PSX_RESIDENT_CACHE", (dir / "cache").c_str(), 1);
  disc_pack_statuses_clear();
  DiscFileSpec files[] = {{"VLDR_000.01", 0, nullptr}, {"MOVIE.BIN", 0, nullptr}, {"SCRIPT.DAT", 0, nullptr}};
  DiscFilePackSpec spec{};
  spec.struct_size = sizeof spec;
  spec.title = "FIRSTLIGHT";
  spec.format = "title";
  spec.files = files;
  spec.file_count = 3;
  // The first pass builds the pack in an empty cache and the second loads it from there. Both go
  // through the same checks, so a loaded pack has to match a freshly built one.
  for (const char* want : {"prepared", "verified"}) {
    const DiscFilePack* p = disc_pack_prepare(&spec);
    ASSERT_NE(p, nullptr) << entry("FIRSTLIGHT", "title").error;
    EXPECT_EQ(entry("FIRSTLIGHT", "title").state, want);
    for (uint32_t i = 0; i < 3; i++) {
      Bytes original = read_file(files_dir + "/" + files[i].path);
      uint32_t size = 0, stored = 0;
      const uint8_t* bytes = disc_pack_file_data(p, i, &size, &stored);
      ASSERT_NE(bytes, nullptr);
      ASSERT_EQ(size, original.size()) << files[i].path;
      // Compares only the file's real size; the sector padding after it is not in the original
      // file.
      EXPECT_EQ(Bytes(bytes, bytes + size), original) << files[i].path;
      // Each sector of the file is also found by its LBA.
      uint32_t file = 9;
      EXPECT_EQ(disc_pack_find_lba(p, disc_pack_file_lba(p, i) + stored / 2048 - 1, 2048, &file),
                bytes + stored - 2048);
      // Looks up the last sector of each file. With 4096 bytes stored, that is the file's LBA + 1,
      // at 2048 bytes into its data.
      EXPECT_EQ(file, i);
    }
  }
  VeldrunV4::mod_runtime().plan.fingerprint.clear();
  unsetenv("PSX_RESIDENT_CACHE");
  disc_pack_statuses_clear();
  plan = TestModPlan{};
}
#endif

}  // namespace
