"""Overlay mode: code the game loaded at run time as a loadable module.

Bodies are the continuation form of compiled-in game code (a body leaves by
writing the next guest PC and returning; resume points are entered with the
PC already set). A call to another guest function asks the runtime to run
the callee in place (services slot 52: a registered native function whose
source bytes are intact, in this module or another loaded one) and goes on
at the return address when it came back; otherwise the body leaves at the
call as before. Runtime calls go through the services table that
overlay_init receives (runtime/core/xlat_module_abi.h), so the module needs no
symbol of the executable. A guest exception inside a body gives the call up
through the bail-out slot, so the interpreter raises it at the same PC.

Exports: overlay_abi, overlay_init, overlay_flush_cycles, one func_%08X per
function, and overlay_pair_id when a pair identifier is given. The manifest
(".ranges") lists every function with the CRC-32 of its source bytes.
"""
import re
import zlib

from . import emit

OVERLAY_ABI = 0x2001E
SVC_NATIVE_BAIL = 16
SVC_CALL_NATIVE = 52
SVC_CODE_HOOK_COUNT = 53
SVC_PGXP_TRACKING = 54
SVC_ICACHE_TAGS = 55
SVC_PRECISE_SLICE_ON = 56


# The plugin code hooks and the precision-geometry hooks are called only
# while they can do something: the module tests the hook count and the
# tracking switch (whose words the table lends) in place. A body keeps its
# copy of the switch and takes it again where the generator refreshes it.
_QUIET_HOOKS = """static const uint32_t* xm_code_hook_count;
static const int* xm_pgxp_tracking;
#undef XL_CODE_HOOK
#define XL_CODE_HOOK(pc, word) do { if (*xm_code_hook_count) \\
    XM_SVC(51, void (*)(CpuContext*, uint32_t, uint32_t))(cpu, (pc), (word)); } while (0)
#define XL_PG_DECL int xl_pg = 0;
#define XL_PG_REFRESH() (xl_pg = *xm_pgxp_tracking)
#define XL_PG_OFF() (!xl_pg)
#undef XL_PGXP_LOAD
#undef XL_PGXP_STORE
#undef XL_PGXP_ALU
#undef XL_PGXP_MULDIV
#define XL_PGXP_LOAD(w, addr, v) do { if (xl_pg) \\
    ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t))xm_pgxp(0))(cpu, (w), (addr), (v)); } while (0)
#define XL_PGXP_STORE(w, addr, v) do { if (xl_pg) \\
    ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t))xm_pgxp(1))(cpu, (w), (addr), (v)); } while (0)
#define XL_PGXP_ALU(w, r, a, b) do { if (xl_pg) \\
    ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t))xm_pgxp(2))(cpu, (w), (r), (a), (b)); } while (0)
#define XL_PGXP_MULDIV(w, hi, lo, a, b) do { if (xl_pg) \\
    ((void (*)(CpuContext*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t))xm_pgxp(3))(cpu, (w), (hi), (lo), \\
    (a), (b)); } while (0)


/* A fetch that hits the instruction cache changes nothing, and a slice test
 * with precise slices off answers no: both are answered in place from the
 * tag table and the switch word the table lends. A block's own cycles then
 * wait in the body's count for the next runtime call (the fetch hook only
 * adds a miss's charge, which sums the same before or after them). */
static const uint32_t* xm_icache_tags;
static const int* xm_slices_on;
#define XL_FETCH_HIT(pc) (xm_icache_tags[((pc) & 0xFFCu) >> 2] == (pc))
#undef XL_FETCH
#define XL_FETCH(pc) do { if (!XL_FETCH_HIT(pc)) xm_fetch_hook(cpu, (pc)); } while (0)
#define XL_SLICE_OFF() (!*xm_slices_on)
/* A store into plain RAM is done by one call; any other store leaves the
 * call having done nothing and goes through the context's write slot with
 * the cycles handed over first. */
#define XL_STORE_FAST(w, addr, v) xm_store_fast##w((addr), (v))
#define xm_store_fast32(addr, v) XM_SVC(57, int (*)(CpuContext*, uint32_t, uint32_t))(cpu, (addr), (v))
#define xm_store_fast16(addr, v) XM_SVC(58, int (*)(CpuContext*, uint32_t, uint32_t))(cpu, (addr), (v))
#define xm_store_fast8(addr, v) XM_SVC(59, int (*)(CpuContext*, uint32_t, uint32_t))(cpu, (addr), (v))
/* A block edge hands the body's count over and checks for an interrupt in
 * one call. */
#define XL_EDGE(pc) do { XM_SVC(60, void (*)(CpuContext*, uint32_t, uint32_t))(cpu, xl_cyc, (pc)); xl_cyc = 0; } while (0)
#define XL_BLOCK_SLICE(pc, n) do { if (*xm_slices_on) { XL_CYC_SYNC(); XL_PRECISE_SLICE(pc, n); \
    XL_PG_REFRESH(); } } while (0)

"""


# With no load pending (the usual case at a block's first step) the commit
# only records that: the stalled register's count stays in the body's local,
# which goes to the context before anything can look at it. The other step
# pieces are written for a compiler that does no optimising (tcc): a
# countdown slot as one constant offset from the context, a pre-decrement,
# and the clears of one instruction's two registers behind one stall test.
_MODULE_STEP = """#define XL_LD(r) (*((uint8_t*)cpu + (offsetof(CpuContext, load_delay) + (r))))
#undef XL_DRAIN
#define XL_DRAIN() do { if (xl_c) --xl_c; else ++xl_cyc; } while (0)
#undef XL_CLEAR
#define XL_CLEAR(r) do { XL_LD(r) = 0; if (xl_s == (r)) xl_c = 0; } while (0)
#define XL_CLEAR2(r, q) do { XL_LD(r) = 0; XL_LD(q) = 0; if (xl_s == (r) || xl_s == (q)) xl_c = 0; } while (0)
#undef XL_COMMIT_IDLE
#define XL_COMMIT_IDLE() do { XL_LD(32) = (uint8_t)cpu->pending_load_latency; cpu->last_load_reg = 32; } while (0)
#undef XL_COMMIT_LOAD
#define XL_COMMIT_LOAD() do { uint8_t p_ = cpu->pending_load_reg; if (p_ == 32) { XL_COMMIT_IDLE(); break; } \\
    cpu->load_delay[xl_s] = (uint8_t)xl_c; cpu->load_delay[p_] = (uint8_t)cpu->pending_load_latency; \\
    cpu->last_load_reg = p_; xl_s |= (uint32_t)(p_ & 31); cpu->pending_load_reg = 32; xl_c = cpu->load_delay[xl_s]; \\
    } while (0)
"""


_CLEAR_PAIR = re.compile(r"XL_CLEAR\((\d+)\); XL_CLEAR\((\d+)\);")


def _h(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


def function_bytes(program, entry):
    f = program.functions[entry]
    seg = program.image.segment_of(entry)
    return program.image.data[seg.offset_of(entry):seg.offset_of(f.end)]


def overlay_module(program, pair_id=None):
    out = ["/* overlay module -- generated by the MIPS-to-C translator; do not edit. */\n",
           '#include "runtime/core/xlat_module_abi.h"\n',
           "#define XL_CHARGE(n) xm_charge(n)\n",
           "#define XL_CALL_NATIVE(target, ret) XM_SVC(%d, uint32_t (*)(CpuContext*, uint32_t, uint32_t))"
           "(cpu, (target), (ret))\n\n" % SVC_CALL_NATIVE,
           _QUIET_HOOKS]
    # Exceptions give the call up to the interpreter, which raises them itself.
    out.append("static void ovl_bail(CpuContext* cpu, uint32_t pc, uint32_t detail) {\n"
               "  cpu->pc = pc;\n"
               "  XM_SVC(%d, void (*)(CpuContext*, uint32_t, uint32_t))(cpu, pc, detail);\n}\n" % SVC_NATIVE_BAIL)
    out.append("static void ovl_exc_overflow(CpuContext* cpu) { ovl_bail(cpu, cpu->pc, 1u); }\n")
    out.append("static void ovl_exc_break(CpuContext* cpu, uint32_t code, uint32_t pc) { ovl_bail(cpu, pc, 2u); }\n")
    out.append("static void ovl_exc_address_error(CpuContext* cpu, uint32_t addr, uint32_t pc) "
               "{ ovl_bail(cpu, pc, 3u); }\n\n")
    for entry in sorted(program.functions):
        out.append("XM_EXPORT void func_%08X(CpuContext* cpu);\n" % entry)
    out.append("\n")
    out.append(emit.STEP_MACROS)
    out.append(_MODULE_STEP)
    out.append("\n")
    for entry in sorted(program.functions):
        out.append("XM_EXPORT ")
        # Modules have no inline RAM path, so no known-state copies.
        body = emit.BodyEmitter(program, program.functions[entry], False, copies=False, code_hooks=True,
                                native_calls=True, gpr_locals=False, block_slice=True, lean_alu=True).emit()
        out.append(_CLEAR_PAIR.sub(r"XL_CLEAR2(\1, \2);", body))
        out.append("\n")
    out.append("XM_EXPORT uint32_t overlay_abi(void) { return 0x%05Xu; }\n" % OVERLAY_ABI)
    out.append("XM_EXPORT void overlay_init(void* const* services) {\n"
               "  xm_svc = services;\n"
               "  xm_code_hook_count = (const uint32_t*)services[%d];\n"
               "  xm_pgxp_tracking = (const int*)services[%d];\n"
               "  xm_icache_tags = (const uint32_t*)services[%d];\n"
               "  xm_slices_on = (const int*)services[%d];\n"
               "  xm_hooks.size = sizeof xm_hooks;\n"
               "  xm_hooks.exc_overflow = ovl_exc_overflow;\n"
               "  xm_hooks.exc_break = ovl_exc_break;\n"
               "  xm_hooks.exc_address_error = ovl_exc_address_error;\n}\n"
               % (SVC_CODE_HOOK_COUNT, SVC_PGXP_TRACKING, SVC_ICACHE_TAGS, SVC_PRECISE_SLICE_ON))
    # Cycles are charged as they happen; nothing is batched.
    out.append("XM_EXPORT void overlay_flush_cycles(void) {}\n")
    if pair_id is not None:
        out.append("XM_EXPORT uint64_t overlay_pair_id(void) { return 0x%016Xull; }\n" % pair_id)
    return "".join(out)


def ranges_manifest(program, pair_id=None, provenance="hosted-v1"):
    """The manifest: F <entry> <crc> and R <start> <length> per function."""
    lines = ["# veldrun overlay provenance %s" % provenance, "S 80000000"]
    if pair_id is not None:
        lines.append("P %X" % pair_id)
    for entry in sorted(program.functions):
        f = program.functions[entry]
        body = function_bytes(program, entry)
        lines.append("F %08X %08X" % (entry, zlib.crc32(body) & 0xFFFFFFFF))
        lines.append("R %08X %X" % (entry, f.end - entry))
    return "\n".join(lines) + "\n"
