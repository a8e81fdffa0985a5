// The BIOS module registry, the strict loader of built modules and the
// external build step (run from an argument array, with a time limit).
#include "runtime/core/bios_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// mkdtemp writes the final name into its argument, so the template must be a writable array. The
// returned pointer refers to that local array and is copied into the string before the function
// ends.
std::string temp_dir() {
  char tmpl[] = "/tmp/bios-registry-XXXXXX";
  return mkdtemp(tmpl);
}

// ASSERT_NE needs a function returning void, and on failure it leaves only this helper, not the
// calling test.
void write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

// The registry hands back the same descriptor pointers it was given, so these live at file scope
// and outlast every registration made in the test.
BiosImageInfo g_infos[10];
BiosModuleDescriptor g_descs[10];

// Offers ten descriptors to a registry with fewer places. Modules may already be present after a
// reset, so the expected number is the capacity less that base count.
TEST(BiosRegistry, HoldsEightModulesAndRegistersEachOnce) {
  bios_module_registry_reset();
  int base = bios_module_count();
  for (int i = 0; i < 10; i++) {
    g_infos[i] = BiosImageInfo{};
    // The other nine share one id, which shows that an entry is told apart by its descriptor
    // address and not by its id.
    g_infos[i].image_id = i == 3 ? "THIRD" : "X";
    g_descs[i] = BiosModuleDescriptor{};
    g_descs[i].image = &g_infos[i];
  }
  BiosModuleDescriptor no_image{};
  EXPECT_EQ(bios_module_register(nullptr), 0);
  EXPECT_EQ(bios_module_register(&no_image), 0);
  int accepted = 0;
  for (int i = 0; i < 10; i++) accepted += bios_module_register(&g_descs[i]);
  EXPECT_EQ(accepted, kBiosModuleMax - base);
  EXPECT_EQ(bios_module_count(), kBiosModuleMax);
  // The registry is full here, so the search for an existing entry has to come before the check
  // for space. A repeat reports success without raising the count.
  EXPECT_EQ(bios_module_register(&g_descs[0]), 1) << "already registered";
  EXPECT_EQ(bios_module_count(), kBiosModuleMax);
  EXPECT_EQ(bios_module_find("THIRD"), &g_descs[3]);
  EXPECT_EQ(bios_module_find("none"), nullptr);
  EXPECT_EQ(bios_module_has_loaded(), 1);
  bios_module_registry_reset();
}

// Size and CRC must both match an entry. One byte more, 0x80001 instead of 0x80000, is enough to
// get no name.
TEST(BiosRegistry, ModelNamesNeedTheExactSizeAndCrc) {
  EXPECT_STREQ(bios_model_name(0x37157331u, 0x80000), "SCPH-1001");
  EXPECT_EQ(bios_model_name(0x37157331u, 0x80001), nullptr);
  EXPECT_EQ(bios_model_name(0x12345678u, 0x80000), nullptr);
}

TEST(BiosRegistry, ProgressLinesMapToFractions) {
  struct Seen {
    // The start value -2 differs from the known fractions and from the -1 for an unknown line, so
    // an untouched field can be told from a reported one.
    float fraction = -2;
    std::string text;
  } seen;
  bios_module_set_progress_callback(
      [](void* user, float f, const char* text) {
        auto* s = (Seen*)user;
        s->fraction = f;
        s->text = text;
      },
      &seen);
  // A recognised line returns its fraction and also sends it to the callback, with either a fixed
  // friendly text or the line itself, as the dump line shows.
  EXPECT_FLOAT_EQ(bios_module_progress_line("  compile: 12 files"), 0.30f);
  EXPECT_EQ(seen.text, "Compiling the BIOS backend (this is the long step)\u2026");
  EXPECT_FLOAT_EQ(bios_module_progress_line("dump: reading"), 0.05f);
  EXPECT_EQ(seen.text, "dump: reading");
  EXPECT_FLOAT_EQ(bios_module_progress_line("PSX_BIOS_MODULE_PUBLISHED x"), 1.0f);
  EXPECT_EQ(seen.text, "BIOS backend ready.");
  seen.fraction = -2;
  EXPECT_FLOAT_EQ(bios_module_progress_line("weird opcode 0x2F here"), -1.0f);
  EXPECT_FLOAT_EQ(seen.fraction, -2) << "ignored lines reach no receiver";
  // The callback holds the address of a local variable, so it must be removed before this test
  // returns.
  bios_module_set_progress_callback(nullptr, nullptr);
}

// Builds a shared library exporting the four module entry points.
std::string build_module(const std::string& dir, const char* name, uint32_t abi, uint32_t hash, int init_ok,
                         int full_descriptor, bool all_exports = true) {
  // Writes a small C source, compiles it with the system's cc and returns the library's path. The
  // arguments let a caller spoil one property at a time: the ABI tag, the hash, the init result,
  // the descriptor or the exports.
  std::string src = dir + "/" + name + ".c";
  // This default puts a mere C comment in the source, so the library then lacks the hash function.
  char hash_fn[128] = "/* no hash export */\n";
  if (all_exports)
    snprintf(hash_fn, sizeof hash_fn, "uint32_t psx_bios_module_codegen_hash(void) { return 0x%x; }\n", hash);
  char text[2048];
  // The two typedefs must keep the field order and sizes of the host's image info and descriptor,
  // because the loader reads the module's data through the host's types. The values after the
  // format follow its placeholders: the second dispatch pointer, the ABI tag, the hash function's
  // text and the init result. Init also returns 0 unless the second table begins with the 64-bit
  // value 192.
  snprintf(text, sizeof text,
           "#include <stdint.h>\n"
           "typedef struct { uint32_t w[5]; uint32_t size, crc32, sum; const char* sha; const char* id;"
           " uint32_t bundled, r; } Info;\n"
           "typedef struct { const Info* image; void* dispatch; void* until; void* k; uint32_t kc, r0;"
           " void* p; uint32_t pc, r1; } Desc;\n"
           "static void d(void* c, uint32_t pc) { (void)c; (void)pc; }\n"
           "static void u(void* c, uint32_t pc, uint32_t r) { (void)c; (void)pc; (void)r; }\n"
           "static Info info = {{0}, 0x80000, 0xABCD1234, 0, \"\", \"MODTEST\", 0, 0};\n"
           "static Desc desc = {&info, (void*)d, %s, 0, 0, 0, 0, 0, 0};\n"
           "uint32_t psx_bios_module_abi(void) { return 0x%x; }\n"
           "%s"
           "int psx_bios_module_init(const void* s, const void* h) { (void)s; return h && *(const uint64_t*)h == 192 && %d; }\n"
           "const Desc* psx_bios_module_backend(void) { return &desc; }\n",
           full_descriptor ? "(void*)u" : "0", abi, hash_fn, init_ok);
  std::string body = text;
  write_text(src, body);
  std::string so = dir + "/" + name + ".so";
  // The array borrows its pointers from so and src, which live until the function returns, and it
  // must end with a null pointer.
  const char* argv[] = {"cc", "-shared", "-fPIC", "-o", so.c_str(), src.c_str(), nullptr};
  ProcessOptions opt{};
  opt.argv = argv;
  ProcessResult res{};
  char err[256];
  // A result of 1 means the process was run. Whether the compiler succeeded is told by the exit
  // code, so both are checked.
  EXPECT_EQ(platform_run_process(&opt, &res, err, sizeof err), 1) << err;
  EXPECT_EQ(res.exit_code, 0);
  return so;
}

// Each row breaks one property and keeps the others good, so the message names a single cause. The
// last module is sound and must load, which shows that the refusals come from the changed property
// and not from the generated source.
TEST(BiosRegistry, LoaderRefusesEachBrokenModuleWithItsReason) {
  bios_module_registry_reset();
  std::string dir = temp_dir();
  struct Case {
    const char* name;
    uint32_t abi, hash;
    int init_ok, full;
    bool exports;
    const char* error;
  } cases[] = {
      {"noexport", 0x20002, 0, 1, 1, false, "not a BIOS module (exports missing)"},
      {"badabi", 0x20001, 0x0BEA7895, 1, 1, true, "ABI tag 00020001 != host 00020002"},
      {"badhash", 0x20002, 0x12345678, 1, 1, true, "codegen hash 12345678 != host 0bea7895"},
      {"refuses", 0x20002, 0x0BEA7895, 0, 1, true, "module init refused the callback tables"},
      {"partial", 0x20002, 0x0BEA7895, 1, 0, true, "module descriptor incomplete"},
  };
  char err[256];
  EXPECT_EQ(bios_module_load_dll((dir + "/missing.so").c_str(), err, sizeof err), nullptr);
  EXPECT_STREQ(err, "module file missing");
  for (const Case& c : cases) {
    std::string so = build_module(dir, c.name, c.abi, c.hash, c.init_ok, c.full, c.exports);
    // Clearing the buffer keeps a message from the previous row from satisfying this one.
    err[0] = 0;
    EXPECT_EQ(bios_module_load_dll(so.c_str(), err, sizeof err), nullptr) << c.name;
    EXPECT_STREQ(err, c.error) << c.name;
  }
  std::string good = build_module(dir, "good", 0x20002, 0x0BEA7895, 1, 1);
  const BiosModuleDescriptor* d = bios_module_load_dll(good.c_str(), err, sizeof err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_STREQ(d->image->image_id, "MODTEST");
  // Loading also registers the module: the lookup by id returns the very pointer the loader gave.
  EXPECT_EQ(bios_module_find("MODTEST"), d);
  bios_module_registry_reset();
}

// The shell stands in for the Python interpreter, so each row's small script plays the builder and
// decides its exit code, its running time and whether an output file appears.
TEST(BiosRegistry, BuilderResultsAndTimeLimit) {
  std::string dir = temp_dir();
  BiosToolchain tc{};
  snprintf(tc.python, sizeof tc.python, "/bin/sh");
  snprintf(tc.root, sizeof tc.root, "%s", dir.c_str());
  tc.use_gcc = 1;
  std::string out = dir + "/out.so";
  char err[256];
  struct Case {
    const char* script;
    uint32_t timeout_ms;
    int ok;
    const char* error;
  } cases[] = {
      {"echo '  compile: x'; exit 0", 60000, 0, "builder reported success but wrote no module"},
      {"exit 3", 60000, 0, "bios_module_build.py exited 3 (see log above)"},
      {"sleep 30", 1000, 0, "bios_module_build.py did not finish within 1 seconds and was stopped"},
      {"touch \"$out_path\"; exit 0", 60000, 1, ""},
  };
  // Success needs both exit code 0 and a file at the output path. The limit is set in milliseconds
  // and reported in seconds, so 1000 appears as 1 in the message.
  for (const Case& c : cases) {
    bios_module_set_build_timeout_ms(c.timeout_ms);
    std::string script = dir + "/build.sh";
    // The script finds the output path after "--out" in its arguments.
    write_text(script, std::string("while [ $# -gt 0 ]; do [ \"$1\" = --out ] && out_path=$2; shift; done\n") +
                           c.script + "\n");
    snprintf(tc.script, sizeof tc.script, "%s", script.c_str());
    // An output file left by an earlier run would hide the case in which the builder writes
    // nothing.
    unlink(out.c_str());
    err[0] = 0;
    // The image path holds quotes and spaces because it travels as one element of an argument
    // array and needs no quoting.
    EXPECT_EQ(bios_module_build(&tc, "/path/with \"quotes\" and spaces.bin", "SCPH1001", out.c_str(), err,
                                sizeof err),
              c.ok)
        << c.script;
    EXPECT_STREQ(err, c.error) << c.script;
  }
  // The limit is kept between calls, so the value of the last row must not stay behind.
  bios_module_set_build_timeout_ms(0);
}

// The reasons come in a fixed order: first whether a bundled module exists, then whether the file
// can be read, then whether its size and CRC match a profile.
TEST(BiosRegistry, ObtainExplainsWhyNoModuleComes) {
  bios_module_registry_reset();
  std::string dir = temp_dir();
  char err[256];
  std::string small = dir + "/small.bin";
  write_text(small, "not a bios");
  // When the program has no bundled module, the first refusal can be seen. A fake one is then
  // registered so the later checks are reached; it is static because the registry keeps its
  // address.
  if (!bios_module_bundled()) {
    EXPECT_EQ(bios_module_obtain(small.c_str(), dir.c_str(), 1, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no bundled backend (setup host)");
    static BiosImageInfo info{};
    info.bundled = 1;
    info.image_id = "FAKEBUILTIN";
    static BiosModuleDescriptor desc{};
    desc.image = &info;
    ASSERT_EQ(bios_module_register(&desc), 1);
  }
  EXPECT_EQ(bios_module_obtain((dir + "/none.bin").c_str(), dir.c_str(), 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "cannot read the BIOS file");
  EXPECT_EQ(bios_module_obtain(small.c_str(), dir.c_str(), 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "no shipped profile matches this image (size/CRC)");
  bios_module_registry_reset();
}

}  // namespace
