/*
 * Writes small TOML profiles to a scratch directory, loads them with bios_profile_load and checks
 * the resulting settings or the exact refusal text. The shared text pieces form a minimal valid
 * profile, which the tests extend or break in one place. Relative paths in a profile are expected
 * to come back joined to the profile's own directory.
 */
#include "runtime/config/bios_profile.h"

#include <gtest/gtest.h>

#include "tests/runtime/config/config1_test_support.h"

using config_test::TempDir;
using config_test::write_file;

namespace {

// Numbers given as strings are hexadecimal with or without 0x: text_size "80000" is expected as
// 0x80000.
const char kProgram[] =
    "[program]\nname = \"Open BIOS\"\nrom = \"scph1001.bin\"\nload_address = \"0xBFC00000\"\n"
    "text_size = \"80000\"\n";
// Ends inside the [recompiler] table, so plain keys appended after it, such as out_dir, belong to
// that table.
const char kRecompiler[] = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Gives the refusal text, or a fixed marker when the load succeeds, so both outcomes can be
// compared as strings. The profile file is overwritten on each call.
std::string load_error(const TempDir& t, const std::string& text) {
  write_file(t / "profile.toml", text);
  try {
    bios_profile_load((t / "profile.toml").string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(BiosProfile, LoadsWithDefaults) {
  TempDir t;
  // The name on disk is upper case while the profile says scph1001.bin; the loader has to find it
  // anyway and return the spelling on disk.
  write_file(t / "SCPH1001.BIN", "image");
  write_file(t / "profile.toml",
             std::string(kProgram) + "[program.image]\nsha256 = \"ab\"\nredistributable = true\n" +
                 kRecompiler +
                 "[[recompiler.bios_vectors]]\nram_addr = \"0xA0\"\nindex_reg = 9\n"
                 "table_rom_addr = \"BFC10000\"\ntable_count = 192\n"
                 "[[recompiler.bios_aliases]]\nram_addr = \"0x80000080\"\ntarget_key = \"0xC80\"\n"
                 "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFF\"\n"
                 "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"1FC1E4D4\"\n"
                 "rom_hi = \"1FC22B73\"\nram_lo = \"500\"\nruntime_base = \"0\"\n"
                 "dispatch_key = \"ram\"\nkernel_bless = true\n"
                 "[[recompiler.install_slots]]\nram_addr = \"0x200\"\n"
                 "[[recompiler.install_slots]]\nram_addr = \"0x300\"\nlen = \"0x20\"\n"
                 "resume = \"fallthrough\"\n"
                 "[recompiler.runtime_exports]\nshell_entry_phys = \"0x30000\"\n");
  BiosProfileConfig c = bios_profile_load((t / "profile.toml").string());
  EXPECT_EQ(c.name, "Open BIOS");
  EXPECT_EQ(c.id, "");
  EXPECT_EQ(c.image_path, t / "SCPH1001.BIN");
  EXPECT_EQ(c.root_dir, t.path);
  EXPECT_EQ(c.load_address, 0xBFC00000u);
  // Without an entry_pc the load address is used.
  EXPECT_EQ(c.entry_pc, 0xBFC00000u);
  EXPECT_EQ(c.text_size, 0x80000u);
  EXPECT_EQ(c.image_sha256, "ab");
  EXPECT_TRUE(c.redistributable);
  EXPECT_EQ(c.seeds_path, t / "seeds.txt");
  EXPECT_EQ(c.out_dir, t / "generated");
  EXPECT_TRUE(c.strict);
  // The stem follows the name as written in the profile, not the upper-case name found on disk.
  EXPECT_EQ(c.out_stem, "scph1001");
  ASSERT_EQ(c.bios_vectors.size(), 1u);
  EXPECT_EQ(c.bios_vectors[0].index_reg, 9u);
  EXPECT_EQ(c.bios_vectors[0].table_count, 192u);
  EXPECT_EQ(c.bios_vectors[0].table_ram_addr, 0u);
  ASSERT_EQ(c.bios_aliases.size(), 1u);
  EXPECT_EQ(c.bios_aliases[0].target_key, 0xC80u);
  ASSERT_EQ(c.address_copies.size(), 1u);
  EXPECT_TRUE(c.address_copies[0].dispatch_ram);
  EXPECT_TRUE(c.address_copies[0].kernel_bless);
  ASSERT_EQ(c.install_slots.size(), 2u);
  // The first slot gives just its address and shows the defaults, 16 bytes and jalr; the second
  // sets both itself.
  EXPECT_EQ(c.install_slots[0].len, 16u);
  EXPECT_EQ(c.install_slots[0].resume, (uint32_t)kSlotResumeJalr);
  EXPECT_EQ(c.install_slots[1].len, 0x20u);
  EXPECT_EQ(c.install_slots[1].resume, (uint32_t)kSlotResumeFallthrough);
  EXPECT_EQ(c.shell_entry_phys, 0x30000u);
  EXPECT_EQ(c.deliver_event_ret, 0u);
}

// [game] and exe stand in for [program] and rom. No image file is created here, so the path comes
// back as written.
TEST(BiosProfile, GameBlockAndExeAreAccepted) {
  TempDir t;
  write_file(t / "p.toml",
             "[game]\nname = \"B\"\nid = \"x\"\nexe = \"sub/BIOS.EXE\"\nload_address = \"0\"\n"
             "entry_pc = \"10\"\ntext_size = \"4\"\n" +
                 std::string(kRecompiler) + "out_dir = \"out\"\nstrict = false\n");
  BiosProfileConfig c = bios_profile_load((t / "p.toml").string());
  EXPECT_EQ(c.id, "x");
  EXPECT_EQ(c.entry_pc, 0x10u);
  EXPECT_EQ(c.image_path, t / "sub/BIOS.EXE");
  EXPECT_EQ(c.out_stem, "BIOS");
  EXPECT_EQ(c.out_dir, t / "out");
  EXPECT_FALSE(c.strict);
}

TEST(BiosProfile, RefusalMessages) {
  TempDir t;
  const std::string p = (t / "profile.toml").string();
  const std::string base = std::string(kProgram) + kRecompiler;
  // The texts also fix the order of the checks. A lone [runtime] block is refused for itself
  // before the missing [program] is noticed, and a missing rom is reported before a missing
  // [recompiler]. The last two cases show that the keywords are case-sensitive.
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"[runtime]\nx = 1\n",
       p + ": a BIOS profile has no [runtime] block \xE2\x80\x94 it describes an image, not a "
           "preference. Runtime options belong in game.toml / settings.toml. (The "
           "BIOS-dependent HLE gating is expressed by [recompiler.runtime_exports]: "
           "shell_entry_phys enables the boot-skip, deliver_event_ret enables the kernel-call "
           "HLE tier.)"},
      {kRecompiler, p + ": missing [program] (or [game]) block"},
      {"[program]\nname = \"x\"\n", p + ": [program] missing 'rom' or 'exe' field"},
      {kProgram, p + ": missing [recompiler] block"},
      {std::string(kProgram) + "[recompiler]\nout_dir = \"o\"\n",
       p + ": [recompiler] missing 'seeds' field"},
      {base + "[recompiler.address_model]\nnormalize_mask = \"0x1FFFFFFC\"\n",
       p + ": address_model.normalize_mask must be 0x1FFFFFFF"},
      {base + "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\nrom_hi = \"0\"\n"
              "ram_lo = \"0\"\nruntime_base = \"0\"\ndispatch_key = \"RAM\"\n",
       p + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
      {base + "[[recompiler.install_slots]]\nram_addr = \"0x80001234\"\nresume = \"Jalr\"\n",
       p + ": install_slots 0x80001234: resume must be \"jalr\", \"fallthrough\" or \"none\", "
           "got 'Jalr'"},
  };
  for (auto& c : cases) EXPECT_EQ(load_error(t, c.text), c.want) << c.text;
  // Just the start is compared, since the rest of the message is the parser's own wording.
  EXPECT_EQ(load_error(t, "[program\n").rfind("TOML syntax error in " + p + ": ", 0), 0u);
  // An address_model without normalize_mask is accepted; the mask is checked when given. The load
  // also succeeds though neither the image nor the seeds file exists.
  EXPECT_EQ(load_error(t, base + "[recompiler.address_model]\n"), "<no error>");
  // load_error would create the file first, so the missing-file case calls the loader directly.
  try {
    bios_profile_load((t / "none.toml").string());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "config file not found: " + (t / "none.toml").string());
  }
}

}  // namespace
