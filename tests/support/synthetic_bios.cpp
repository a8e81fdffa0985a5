/*
 * Builds a stand-alone BIOS module out of test-supplied bodies and makes it the active one. The
 * calls go in order: begin clears the entries and refills the image record, add collects bodies,
 * and activate sorts them, derives the kernel function list and installs the result. All of it
 * lives in file-level statics, so there is one synthetic module at a time.
 */
#include "tests/support/synthetic_bios.h"

#include <algorithm>
#include <vector>

#include "runtime/bus/page_tracking.h"

static BiosImageInfo s_image;
static BiosModuleDescriptor s_desc;
static BiosDispatchTables s_tables;
static std::vector<BiosDispatchEntry> s_entries;
static std::vector<BiosKernelFn> s_kernel_fns;
static const BiosPatchRange s_patches[] = {{0x27B4, 0x27E4}, {0x281C, 0x282C}, {0x357C, 0x358C}};

void synthetic_bios_begin() {
  s_entries.clear();
  s_image = BiosImageInfo{};
  s_image.kbless_ram_lo = 0x500;
  s_image.kbless_ram_hi = 0x4BA0;
  s_image.kbless_rom_off = 0x1E4D4;
  s_image.shell_entry_phys = 0x30000;
  s_image.size = 0x80000;
  s_image.sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
  s_image.image_id = "SYNTHETIC";
  s_image.bundled = 1;
}

// Duplicates are not merged, and the sort in activate gives equal keys no fixed order, so use each
// key once.
void synthetic_bios_add(uint32_t phys_key, BiosBodyFn fn) { s_entries.push_back({phys_key, 0, fn}); }

// The record is writable; change it after begin, which overwrites it, and before activate, which
// reads the kernel window from it.
BiosImageInfo* synthetic_bios_image() { return &s_image; }

const BiosModuleDescriptor* synthetic_bios_activate() {
  std::sort(s_entries.begin(), s_entries.end(),
            [](const BiosDispatchEntry& a, const BiosDispatchEntry& b) { return a.phys_key < b.phys_key; });
  // Points into the vector's own storage. An add or begin after this needs another activate,
  // because growth can move the entries and the count would be out of date.
  s_tables.entries = s_entries.data();
  s_tables.count = (uint32_t)s_entries.size();
  s_tables.shell_ram_lo = 0x30000;
  s_tables.shell_ram_hi = 0x43D44;
  s_tables.shell_rom_off = 0xA500;
  bios_dispatch_tables_set(&s_tables);
  s_desc = BiosModuleDescriptor{};
  s_desc.image = &s_image;
  s_desc.dispatch = dispatch_bios;
  s_desc.dispatch_until = dispatch_bios_until;
  s_desc.patch_ranges = s_patches;
  s_desc.patch_range_count = 3;
  // Every kernel-window body is its own one-word function, so the kernel
  // bless finds it pristine while RAM and ROM agree there.
  s_kernel_fns.clear();
  // The window is half-open: a key of 0x500 is listed as 0x500..0x504, while 0x4BA0 is left out.
  for (const BiosDispatchEntry& e : s_entries)
    if (e.phys_key >= s_image.kbless_ram_lo && e.phys_key < s_image.kbless_ram_hi)
      s_kernel_fns.push_back({e.phys_key, e.phys_key, e.phys_key + 4});
  s_desc.kernel_fns = s_kernel_fns.data();
  s_desc.kernel_fn_count = (uint32_t)s_kernel_fns.size();
  bus_kbless_reset();
  bios_module_activate(&s_desc);
  return &s_desc;
}
