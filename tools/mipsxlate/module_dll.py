"""Module mode: a translated BIOS as a loadable module.

The bodies and tables are those of a compiled-in unit; only the interface
differs. Bodies include runtime/core/xlat_module_abi.h, which routes every
runtime call through the services table and the hooks record the module
copies in psx_bios_module_init, so the module needs no symbol of the
executable. The dispatch loop comes from runtime/core/bios_module_dispatch.h.
"""
from . import emit, module

MODULE_ABI = 0x20002
CODEGEN_HASH = 0x0BEA7895
PREFIX = "xm"

# Services slots every body may call; a table without them is refused.
_REQUIRED_SLOTS = (1, 2, 3, 5, 6, 8, 17, 18, 19, 21, 22, 23, 24, 33, 43, 46)

_HOOKS = ("exc_overflow", "exc_break", "exc_address_error", "exc_return_check", "dispatch_host",
          "bus_must_interpret", "bus_kbless_check", "dispatch_game_in_text", "boot_state_captured",
          "cpu_fn_entry_hook", "dbg_func_enter_hook", "dispatch_segment_miss_note", "hle_dispatch_hook",
          "dispatch_depth", "static_hits", "current_func", "bail_flattened", "ram_mask", "frame_counter",
          "plugin_pc_hooks_active", "plugin_dispatch_pc_hooks")


def bios_module(program, info):
    # Modules have no inline RAM path, so their bodies get no known-state
    # copies.
    # Nor do they keep registers in locals: their runtime calls are plain
    # calls that store nothing first.
    emit.KNOWN_COPIES = False
    emit.GPR_LOCALS = False
    try:
        text = module.bios_unit(program, PREFIX, info)
    finally:
        emit.KNOWN_COPIES = True
        emit.GPR_LOCALS = True
    old = '#include "runtime/core/xlat_abi.h"'
    if old not in text:
        raise ValueError("unexpected unit prologue")
    # Loaded modules charge cycles through the services table.
    text = text.replace(old, '#include "runtime/core/xlat_module_abi.h"\n#define XL_CHARGE(n) xm_charge(n)', 1)
    out = [text, "\n/* ---- Module records and exports ---- */\n\n"]
    out.append("static BiosImageInfo xm_image;\n")
    out.append('#include "runtime/core/bios_module_dispatch.h"\n\n')
    out.append("static BiosModuleDescriptor xm_desc;\n\n")
    out.append("XM_EXPORT uint32_t psx_bios_module_abi(void) { return 0x%05Xu; }\n" % MODULE_ABI)
    out.append("XM_EXPORT uint32_t psx_bios_module_codegen_hash(void) { return 0x%08Xu; }\n\n" % CODEGEN_HASH)
    out.append("XM_EXPORT int psx_bios_module_init(void* const* services, const BiosModuleHooks* hooks) {\n")
    out.append("  if (!services || !hooks || hooks->size != sizeof(BiosModuleHooks)) return 0;\n")
    out.append("  if (%s) return 0;\n" % " || ".join("!services[%d]" % i for i in _REQUIRED_SLOTS))
    out.append("  if (%s) return 0;\n" % " || ".join("!hooks->%s" % h for h in _HOOKS))
    out.append("  xm_svc = services;\n  xm_hooks = *hooks;  /* the record lives only for this call */\n")
    for f in ("kbless_ram_lo", "kbless_ram_hi", "kbless_rom_off", "shell_entry_phys", "deliver_event_ret"):
        out.append("  xm_image.%s = xm_%s;\n" % (f, f))
    out.append("  xm_image.size = xm_image_size;\n  xm_image.crc32 = xm_image_crc32;\n")
    out.append("  xm_image.image_wordsum = xm_image_wordsum;\n  xm_image.sha256 = xm_image_sha256;\n")
    out.append("  xm_image.image_id = xm_image_id;\n  xm_image.bundled = 0;\n")
    out.append("  xm_desc.image = &xm_image;\n  xm_desc.dispatch = xm_dispatch_fn;\n")
    out.append("  xm_desc.dispatch_until = xm_dispatch_until_fn;\n")
    out.append("  xm_desc.kernel_fns = xm_kernel_fns;\n  xm_desc.kernel_fn_count = xm_kernel_fn_count;\n")
    out.append("  return 1;\n}\n\n")
    out.append("XM_EXPORT const BiosModuleDescriptor* psx_bios_module_backend(void) { return &xm_desc; }\n")
    return "".join(out)
