// Guest addresses that belong to one BIOS image or one title rather than to
// the console: PCs of stores known to corrupt kernel state, code the host must
// not interrupt, words and areas kept for diagnosis. The same address means
// other code under another image or title, so each row is keyed by the
// identity it was found in and generic code asks here for the rows in use.
//
// Header only: the bus, the GPU, the execution core and the app all read it,
// and none of them should need another library's objects for a table.
#pragma once
#include <cstdint>
#include <iterator>

constexpr int kGuestSitesMaxPcs = 8;
constexpr int kGuestSitesWriteRanges = 22;
constexpr int kGuestSitesReadRanges = 2;
constexpr int kGuestSitesProbePresets = 5;
constexpr int kGuestSitesProbePresetPcs = 9;

// A guest address range [lo, hi) in physical addresses.
struct GuestRange {
  uint32_t lo, hi;
};

// One PC-probe preset: physical PCs, 0 ends a shorter list.
struct GuestProbePreset {
  uint32_t pcs[kGuestSitesProbePresetPcs];
};

// A short fixed list of guest PCs.
struct GuestPcList {
  uint32_t count;
  uint32_t pcs[kGuestSitesMaxPcs];
};

constexpr bool guest_pc_listed(const GuestPcList& list, uint32_t pc) {
  for (uint32_t i = 0; i < list.count; i++)
    if (list.pcs[i] == pc) return true;
  return false;
}

// The CRC-32 of the accepted SCPH-1001 image.
enum : uint32_t { BIOS_CRC_SCPH1001 = 0x37157331u };

struct BiosGuestSites {
  const char* image_id;  // the catalogue id
  uint32_t crc32;        // the key: the active image's CRC-32
  // Where the image copies its code into RAM, to tell whether the code at a
  // RAM PC is still the ROM's: below kernel_copy_end kernel code sits
  // kernel_rom_distance below its ROM copy, above it shell code sits
  // shell_rom_distance above.
  uint32_t kernel_copy_end;
  uint32_t kernel_rom_distance;
  uint32_t shell_rom_distance;
  // Stores of a word to RAM offset 0 from these PCs clobber kernel state.
  GuestPcList zero_store_pcs;
  // The same from copied code, dropped only while that copy is intact.
  GuestPcList copied_zero_store_pcs;
  // A copied kernel store that clobbers the words at RAM offsets 0-15.
  uint32_t low_words_store_pc;
  // The kernel's store marking an active memory-card event block 0x2000.
  uint32_t card_event_status_store_pc;
  // The shell's GPU copy loop: its GP0 store, and the ROM word the RAM code
  // there must still equal for the loop to be the shell's.
  uint32_t gpu_copy_store_pc;
  uint32_t gpu_copy_rom_pc;
};

struct TitleGuestSites {
  const char* game_id;  // game.toml [game] id; nullptr: see kTitleGuestSites
  // Critical sections the deferred host frame hook waits to see left.
  GuestPcList frame_hook_hold_pcs;
  // A title variable: stores to it are ringed and each interrupt delivery
  // record carries its value. 0: none.
  uint32_t watched_word;
  // The start of the title's overlay area, peeked into run reports. 0: none.
  uint32_t overlay_peek;
  uint32_t overlay_peek_len;
  // The title's callback table and the mask word after it, printed when an
  // address error stops the run. 0: none.
  uint32_t callback_table;
  uint32_t callback_count;
  uint32_t callback_mask;
  // Re-entry statistics: the function whose calls from interpreted code into
  // compiled code are counted per frame, and the two dispatch functions whose
  // dispatcher entries are. 0: not counted.
  uint32_t reentry_call_target;
  uint32_t reentry_dispatch_a;
  uint32_t reentry_dispatch_b;
  // Ranges the debug write trace and read trace start with, and the PC-probe
  // presets 1..5 (row 0 is preset 1, which also stands for any other number).
  GuestRange write_trace_ranges[kGuestSitesWriteRanges];
  GuestRange read_trace_ranges[kGuestSitesReadRanges];
  GuestProbePreset pc_probe_presets[kGuestSitesProbePresets];
};

inline constexpr BiosGuestSites kBiosGuestSites[] = {
    {
        .image_id = "SCPH1001",
        .crc32 = BIOS_CRC_SCPH1001,
        .kernel_copy_end = 0x30000u,
        .kernel_rom_distance = 0xFB00u,
        .shell_rom_distance = 0x18000u,
        .zero_store_pcs = {6, {0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u, 0xBFC0D634u}},
        .copied_zero_store_pcs = {4, {0x80056EB4u, 0x800585E4u, 0x80058788u, 0x80059C50u}},
        .low_words_store_pc = 0x00000F00u,
        .card_event_status_store_pc = 0x00001CE4u,
        .gpu_copy_store_pc = 0x80050B1Cu,
        .gpu_copy_rom_pc = 0xBFC38B1Cu,
    },
};

// The title these addresses were found in has no game.toml id recorded here,
// so its row carries none and stands for every title without a row of its
// own; once its id is written in, other titles get none of them. A title
// given a row by id gets that row instead.
inline constexpr TitleGuestSites kTitleGuestSites[] = {
    {
        .game_id = nullptr,
        .frame_hook_hold_pcs = {2, {0x8006CD54u, 0x800768C8u}},
        .watched_word = 0x80079D44u,
        .overlay_peek = 0x80165000u,
        .overlay_peek_len = 64,
        .callback_table = 0x800DFEE0u,
        .callback_count = 11,
        .callback_mask = 0x800DFF0Cu,
        .reentry_call_target = 0x8001A954u,
        .reentry_dispatch_a = 0x8001A954u,
        .reentry_dispatch_b = 0x80046264u,
        .write_trace_ranges = {{0x79EB0u, 0x79EC0u},   {0x79DF0u, 0x79E04u},   {0xE044u, 0xE054u},
                               {0x66940u, 0x66954u},   {0x1B6810u, 0x1B6830u}, {0x7514u, 0x7518u},
                               {0x7528u, 0x7530u},     {0x755Au, 0x755Cu},     {0x7520u, 0x7524u},
                               {0x74A4u, 0x74A8u},     {0x75C0u, 0x75C8u},     {0x74B8u, 0x74C0u},
                               {0x72F0u, 0x72F4u},     {0xB9D0u, 0xB9F0u},     {0x66BC0u, 0x66BD0u},
                               {0x97420u, 0x97430u},   {0xB4E2Cu, 0xB4E40u},   {0xB4E50u, 0xB4E68u},
                               {0xB4ECCu, 0xB4ED4u},   {0xE3880u, 0xE3888u},   {0x13AF50u, 0x13AF60u},
                               {0x7260u, 0x7270u}},
        // The CD-ROM index/status port and the interrupt controller.
        .read_trace_ranges = {{0x1F801800u, 0x1F801804u}, {0x1F801070u, 0x1F801078u}},
        .pc_probe_presets = {{{0x44580u, 0x44C80u, 0x44CB0u, 0x44CDCu, 0x44D10u, 0x44D18u, 0x44DA4u, 0x44E58u,
                               0x44EC8u}},
                             {{0x44580u, 0x440A0u, 0x44120u, 0x44154u, 0x441A8u, 0x441C0u, 0x44268u, 0x44DA4u}},
                             {{0x6A52Cu, 0x6A564u, 0x6A57Cu, 0x6A590u, 0x6A5B4u, 0x6A610u, 0x6A69Cu, 0x6A6B8u}},
                             {{0x6A608u, 0x23094u, 0x53E10u, 0x440A0u, 0x44580u, 0x441A8u, 0x52F98u, 0x444ECu,
                               0x44DA4u}},
                             {{0x6AAF0u, 0x6AB58u, 0x6ACE0u, 0x6A52Cu, 0x6A608u, 0x6AE90u, 0x6AD20u, 0x44580u}}},
    },
};

// A PC list holds at most its capacity (the compiler refuses more) and its
// count covers only real PCs: a count past the written ones would list PC 0.
constexpr bool guest_pc_list_ok(const GuestPcList& list) {
  if (list.count > (uint32_t)kGuestSitesMaxPcs) return false;
  for (uint32_t i = 0; i < list.count; i++)
    if (list.pcs[i] == 0) return false;
  return true;
}

constexpr bool guest_sites_rows_ok() {
  for (const BiosGuestSites& r : kBiosGuestSites)
    if (!guest_pc_list_ok(r.zero_store_pcs) || !guest_pc_list_ok(r.copied_zero_store_pcs)) return false;
  for (const TitleGuestSites& r : kTitleGuestSites)
    if (!guest_pc_list_ok(r.frame_hook_hold_pcs)) return false;
  return true;
}
static_assert(guest_sites_rows_ok(), "a guest-site PC list's count exceeds its capacity or its written PCs");

// A title with no row and no id-less row: no sites at all.
inline constexpr TitleGuestSites kNoTitleGuestSites = {};

constexpr const BiosGuestSites* guest_sites_find_bios(const BiosGuestSites* rows, int count, uint32_t crc32) {
  for (int i = 0; i < count; i++)
    if (rows[i].crc32 == crc32) return &rows[i];
  return nullptr;
}

constexpr bool guest_sites_same_id(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// The row with this id; else the row without an id; else kNoTitleGuestSites.
// (Found by index: a pointer test is not a constant expression in sanitized builds.)
constexpr const TitleGuestSites* guest_sites_find_title(const TitleGuestSites* rows, int count, const char* game_id) {
  int unkeyed = -1;
  for (int i = 0; i < count; i++) {
    if (!rows[i].game_id) {
      if (unkeyed < 0) unkeyed = i;
    } else if (game_id && game_id[0] && guest_sites_same_id(rows[i].game_id, game_id)) {
      return &rows[i];
    }
  }
  return unkeyed >= 0 ? &rows[unkeyed] : &kNoTitleGuestSites;
}

// The sites of the image with this CRC-32, or nullptr: none apply.
constexpr const BiosGuestSites* guest_sites_bios(uint32_t crc32) {
  return guest_sites_find_bios(kBiosGuestSites, (int)std::size(kBiosGuestSites), crc32);
}

// The active title's row, never null. Until start-up names the title it is
// the row every unnamed title gets. Written only by guest_sites_select_title.
inline constinit const TitleGuestSites* g_guest_title_sites =
    guest_sites_find_title(kTitleGuestSites, (int)std::size(kTitleGuestSites), nullptr);

inline const TitleGuestSites* guest_sites_title() { return g_guest_title_sites; }

// Start-up names the title being run by its game.toml id ("" or nullptr: none).
inline void guest_sites_select_title(const char* game_id) {
  g_guest_title_sites =
      guest_sites_find_title(kTitleGuestSites, (int)std::size(kTitleGuestSites), game_id);
}
