// The compiled-in BIOS module: our open BIOS, translated at build time. The
// tables and identity values come from the generated unit (prefix
// "openbios"); this file wraps them in the module records the registry and
// the dispatcher use.
#include "runtime/core/bios_module.h"
#include "runtime/core/bios_registry.h"

extern const BiosDispatchEntry openbios_dispatch[];
extern const uint32_t openbios_dispatch_count;
extern const BiosKernelFn openbios_kernel_fns[];
extern const uint32_t openbios_kernel_fn_count;
extern const uint32_t openbios_image_size;
extern const uint32_t openbios_image_crc32;
extern const uint32_t openbios_image_wordsum;
extern const char openbios_image_sha256[];
extern const char openbios_image_id[];
extern const uint32_t openbios_kbless_ram_lo;
extern const uint32_t openbios_kbless_ram_hi;
extern const uint32_t openbios_kbless_rom_off;
extern const uint32_t openbios_shell_entry_phys;
extern const uint32_t openbios_deliver_event_ret;
extern const uint32_t openbios_shell_ram_lo;
extern const uint32_t openbios_shell_ram_hi;
extern const uint32_t openbios_shell_rom_off;

static BiosImageInfo s_info;
static BiosModuleDescriptor s_desc;
static BiosDispatchTables s_tables;

// The compiled-in dispatcher serves only this module, so its tables are
// installed together with the descriptor.
static const BiosModuleDescriptor* bios_builtin_descriptor() {
  if (!s_desc.image) {
    s_info.kbless_ram_lo = openbios_kbless_ram_lo;
    s_info.kbless_ram_hi = openbios_kbless_ram_hi;
    s_info.kbless_rom_off = openbios_kbless_rom_off;
    s_info.shell_entry_phys = openbios_shell_entry_phys;
    s_info.deliver_event_ret = openbios_deliver_event_ret;
    s_info.size = openbios_image_size;
    s_info.crc32 = openbios_image_crc32;
    s_info.image_wordsum = openbios_image_wordsum;
    s_info.sha256 = openbios_image_sha256;
    s_info.image_id = openbios_image_id;
    s_info.bundled = 1;
    s_tables.entries = openbios_dispatch;
    s_tables.count = openbios_dispatch_count;
    s_tables.shell_ram_lo = openbios_shell_ram_lo;
    s_tables.shell_ram_hi = openbios_shell_ram_hi;
    s_tables.shell_rom_off = openbios_shell_rom_off;
    bios_dispatch_tables_set(&s_tables);
    s_desc.image = &s_info;
    s_desc.dispatch = dispatch_bios;
    s_desc.dispatch_until = dispatch_bios_until;
    s_desc.kernel_fns = openbios_kernel_fns;
    s_desc.kernel_fn_count = openbios_kernel_fn_count;
  }
  return &s_desc;
}

// Registered before main runs, as the unit's objects are linked whole.
[[maybe_unused]] static const int s_provided = (bios_module_provide_builtin(&bios_builtin_descriptor), 1);
