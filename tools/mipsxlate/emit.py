"""C emission of translated bodies.

Every body is `void func_XXXXXXXX(CpuContext* cpu)`. It reads and clears
cpu->pc on entry and continues at the matching resume point, else at its first
instruction. Control that leaves the body stores the next guest PC in cpu->pc
and returns through the exit sequence. All runtime calls go through the macros
of runtime/core/xlat_abi.h so the same text serves linked and loaded modules.
"""
import re

from . import isa

R = "cpu->gpr"

# Whether blocks get known-state copies after plain RAM loads (tests build
# units without them to compare the two).
KNOWN_COPIES = True
# Whether bodies keep guest registers in locals (units linked into the
# program; modules loaded at run time keep them in the context, as their
# runtime calls store nothing first).
GPR_LOCALS = True
# Whether ALU results go straight into the context while the precision hooks
# are off (modules loaded at run time; tests build units with it to compare).
LEAN_ALU = False

_STEP_LOCAL = re.compile(r"\bxl_[sc]\b")
_GPR = re.compile(r"cpu->gpr\[(\d+)\]")
_GPR_SET = re.compile(r"cpu->gpr\[(\d+)\] = (?!=)")

# Runtime calls that may read or charge the cycle counter (or run other guest
# code): a body counts the cycles of its own instructions in a local and
# hands them over before each of these.
# (The fetch hook is not among them: it may only add a cache-miss charge,
# which sums the same before or after the body's own count.)
_CALLS = ("XL_READ", "XL_WRITE", "XL_SWL", "XL_SWR", "XL_FLUSH", "XL_IRQ_CHECK", "XL_EDGE", "XL_EXIT",
          "XL_SYSCALL", "XL_BREAK", "XL_OVERFLOW", "XL_ADDRESS_ERROR", "XL_COP_UNUSABLE", "XL_RFE_NOTE", "XL_HANDLER_EXIT",
          "XL_PRECISE_SLICE", "XL_GAME_HAS_NATIVE", "XL_MULDIV_START", "XL_HILO_STALL", "XL_GTE", "func_",
          "XL_CALL_NATIVE")
# Calls that drop the body's gate themselves, and only when they ran runtime
# code; after every other call the body drops it.
_GATE_KEPT = ("XL_PRECISE_SLICE", "XL_IRQ_CHECK", "XL_EDGE", "XL_EXIT")
# Macros besides the runtime calls that may add to the clock's batch.
_BATCH_TOUCH = ("XL_CYC_SYNC", "XL_CHARGE", "XL_STORE", "XL_FETCH(", "XL_FETCH_LIVE(", "XL_LOAD_SETTLE",
                "XL_SETTLE", "XL_STEP(")
# The load-delay fields a loop-head copy may know the context to hold (no
# runtime code but a load's own path writes them), their stores in a line,
# the macros that write them, and the runtime calls that leave them alone
# (stores through the write slot, the clock's catch-up).
_CTX_FIELDS = ("cpu->pending_load_latency", "cpu->pending_load_reg", "cpu->last_load_reg", "cpu->load_delay[32]")
_CTX_STORE = re.compile(r"(cpu->(?:pending_load_latency|pending_load_reg|last_load_reg|load_delay\[32\])) = ([^;]+);")
_CTX_WRITERS = ("XL_COMMIT_LOAD", "XL_COMMIT_IDLE", "XL_LOAD_COMMIT", "XL_LOAD_SETTLE", "XL_STEP(", "XL_READ",
                "XL_FETCH(", "XL_FETCH_LIVE(")
_CTX_CALLS_KEPT = ("XL_STORE", "XL_WRITE", "XL_SETTLE_CATCH_UP")
_LEAVES = re.compile(r"^(if \(|else \{).*goto G_[0-9A-F]{8}; \}$")
# Calls after which no load can be pending that was not pending before.
_PENDING_KEPT = ("XL_WRITE", "XL_MULDIV_START", "XL_HILO_STALL")
# Calls that never raise a load countdown (they may only zero or lower the
# stalled one): a countdown known to be 0 before them is 0 after them.
_COUNTDOWNS_KEPT = ("XL_FETCH", "XL_WRITE", "XL_FLUSH", "XL_SYNC_FLUSH", "XL_MULDIV_START", "XL_HILO_STALL")

# The instruction step's pieces, as local macros of the unit (identical
# redefinitions are allowed, so every body may carry them). Between runtime
# calls a body keeps the stall register and its countdown in locals (xl_s,
# xl_c) so that consecutive steps do not wait on each other's stores; they go
# back to the context before anything else can look at them.
STEP_MACROS = """#if defined(__GNUC__) && !defined(__clang__) && !defined(__TINYC__)
/* Packing the register locals into vectors for their stores costs more
 * on the hot paths than the stores it saves on the slow ones. */
#pragma GCC optimize("no-tree-slp-vectorize")
#endif
#ifndef XL_SPILL
#define XL_SPILL() ((void)0)
#define XL_FILL() ((void)0)
#endif
#ifndef XL_CHARGE
#define XL_CHARGE(n) (XL_SPILL(), cpu_add_cycles(n), XL_FILL())
#endif
#ifndef XL_FETCH_HIT
#define XL_FETCH_HIT(pc) 0
#endif
#ifndef XL_GATE_DECL
#define XL_GATE_DECL
#define XL_GATE_DROP() ((void)0)
#endif
#ifndef XL_CHARGE_GATED
#define XL_CHARGE_GATED(n) do { XL_CHARGE(n); XL_GATE_DROP(); } while (0)
#endif
#ifndef XL_IO_BEGIN
#define XL_IO_BEGIN() ((void)0)
#define XL_GATE_DROP_IO() XL_GATE_DROP()
#define XL_GATE_DROP_STORE(w) XL_GATE_DROP()
#endif
#ifndef XL_CYC_SYNC
#define XL_CYC_SYNC() do { if (xl_cyc) { XL_CHARGE_GATED(xl_cyc); xl_cyc = 0; } } while (0)
#define XL_STEP_LOAD() do { xl_s = cpu->stall_reg; xl_c = cpu->load_delay[xl_s]; } while (0)
#define XL_STEP_SAVE() do { cpu->load_delay[xl_s] = (uint8_t)xl_c; cpu->stall_reg = (uint8_t)xl_s; } while (0)
#define XL_DRAIN() do { if (xl_c) xl_c--; else xl_cyc++; } while (0)
#define XL_CLEAR(r) do { cpu->load_delay[r] = 0; if (xl_s == (r)) xl_c = 0; } while (0)
#define XL_COMMIT_LOAD() do { uint8_t p_ = cpu->pending_load_reg; cpu->load_delay[xl_s] = (uint8_t)xl_c; \\
    cpu->load_delay[p_] = (uint8_t)cpu->pending_load_latency; cpu->last_load_reg = p_; xl_s |= (uint32_t)(p_ & 31); \\
    cpu->pending_load_reg = 32; xl_c = cpu->load_delay[xl_s]; } while (0)
#define XL_COMMIT_IDLE() do { cpu->load_delay[32] = (uint8_t)cpu->pending_load_latency; cpu->last_load_reg = 32; } while (0)
#define XL_FETCH_LIVE(pc) do { if (!XL_FETCH_HIT(pc)) { XL_STEP_SAVE(); XL_FETCH(pc); XL_STEP_LOAD(); } } while (0)
#endif
#ifndef XL_SYNC_FLUSH
#define XL_SYNC_FLUSH() do { XL_CYC_SYNC(); XL_FLUSH(); } while (0)
#endif
#ifndef XL_EDGE
#define XL_EDGE(pc) do { XL_SYNC_FLUSH(); XL_IRQ_CHECK(pc); } while (0)
#endif
#ifndef XL_EDGE_Q
#define XL_EDGE_Q(pc) do { XL_EDGE(pc); xl_q = 0; } while (0)
#endif
#ifndef XL_EDGE_S
#define XL_EDGE_S(pc) XL_EDGE_Q(pc)
#define XL_STEADY_IN() 1
#endif
#ifndef XL_PG_REFRESH
#define XL_PG_DECL
#define XL_PG_REFRESH() ((void)0)
#endif
#ifndef XL_PG_OFF
#define XL_PG_OFF() 0
#endif
#ifndef XL_SWITCHES_OFF
#define XL_SWITCHES_OFF() 0
#endif
#ifndef XL_SLICE_OFF
#define XL_SLICE_OFF() 0
#endif
#ifndef XL_STORE_FAST
#define XL_STORE_FAST(w, addr, v) 0
#endif
#ifndef XL_LOAD_FAST
#define XL_LOAD_FAST(w, addr) 0
#define XL_RAM32(addr) 0u
#define XL_RAM16(addr) 0u
#define XL_RAM8(addr) 0u
#define XL_LOAD_SETTLE(rt) do { xl_cyc = 0; cpu->pending_load_reg = (uint8_t)(rt); } while (0)
#endif
#ifndef XL_SETTLE_DUE
#define XL_SETTLE_DUE(charge) 0
#define XL_SETTLE_CATCH_UP() ((void)0)
#endif
#ifndef XL_SETTLE_DUE_CLEAN
#define XL_SETTLE_DUE_CLEAN(charge) XL_SETTLE_DUE(charge)
#define XL_LOAD_FAST_CLEAN(w, addr) XL_LOAD_FAST(w, addr)
#endif
#ifndef XL_LOAD_COMMIT
#define XL_LOAD_COMMIT(rt) do { uint8_t r_ = cpu->pending_load_reg; if (r_ == (rt)) r_ = 0; \\
    cpu->load_delay[xl_s] = (uint8_t)xl_c; cpu->load_delay[r_] = (uint8_t)cpu->pending_load_latency; \\
    cpu->last_load_reg = r_; cpu->load_delay[(r_ & 31) | xl_s] = 0; xl_s = 0; cpu->stall_reg = 0; \\
    cpu->pending_load_latency = 5; xl_c = cpu->load_delay[0]; } while (0)
#endif
#ifndef XL_LOCKSTEP_ENTRY
#define XL_LOCKSTEP_ENTRY(pc) ((void)0)
#endif
#ifndef XL_STORE
#define XL_STORE(w, addr, v) do { if (!XL_STORE_FAST(w, addr, v)) { XL_CYC_SYNC(); XL_STEP_SAVE(); \\
    XL_IO_BEGIN(); XL_SPILL(); cpu->write##w((addr), (v)); XL_FILL(); XL_STEP_LOAD(); XL_GATE_DROP_STORE(w); } } while (0)
#endif
#ifndef XL_STORE_FAST_LOOP
#define XL_STORE_FAST_LOOP(w, addr, v) XL_STORE_FAST(w, addr, v)
#endif
#ifndef XL_STORE_LOOP
#define XL_STORE_LOOP(w, addr, v) do { if (!XL_STORE_FAST_LOOP(w, addr, v)) { XL_CYC_SYNC(); XL_STEP_SAVE(); \\
    XL_IO_BEGIN(); XL_SPILL(); cpu->write##w((addr), (v)); XL_FILL(); XL_STEP_LOAD(); XL_GATE_DROP_STORE(w); } } while (0)
#endif
#ifndef XL_STORE_SLOW
#define XL_STORE_SLOW(w, addr, v) do { XL_CYC_SYNC(); XL_STEP_SAVE(); \\
    XL_SPILL(); cpu->write##w((addr), (v)); XL_FILL(); XL_STEP_LOAD(); XL_GATE_DROP(); } while (0)
#endif
"""


def h(v):
    return "0x%08Xu" % (v & 0xFFFFFFFF)


_PGXP = re.compile(r"XL_PGXP_[A-Z]+\(([^()]*)\);")
# What may read or write the step state in the context, or let runtime code
# look at it: a known-state copy's held-back stores go out before it.
_STEP_LOOK = re.compile(r"\bXL_(?!PGXP|LAST_STORE|FETCH_HIT|RAM|LOAD_FAST|STORE_FAST|PG_|SLICE_OFF|GATE_DROP|DRAIN"
                        r"|COP2_OFF|MULT_LATENCY|MULTU_LATENCY|SITE)\w*\(|\bfunc_|\bgoto\b|\breturn\b|load_delay"
                        r"|stall_reg|last_load_reg|pending_load")


def _no_hook(m):
    """A precision hook left out; the locals it took stay used."""
    return " ".join("(void)%s;" % a for a in (x.strip() for x in m.group(1).split(",")) if a.isidentifier())


class BodyEmitter:
    def __init__(self, program, func, bios, copies=None, code_hooks=False, native_calls=False, gpr_locals=None,
                 block_slice=False, lean_alu=None):
        self.copies_on = KNOWN_COPIES if copies is None else copies
        # ALU results written straight into the context while the precision
        # hooks are off: a compiler that keeps every temporary in memory (tcc)
        # then does one load, the operation and one store.
        self.lean_alu = LEAN_ALU if lean_alu is None else lean_alu
        self.locals_on = GPR_LOCALS if gpr_locals is None else gpr_locals
        # Calls go on in the body when the runtime ran the callee natively in
        # place and it came back (modules loaded at run time only).
        self.native_calls = native_calls
        # Modules test the slice switch first (XL_BLOCK_SLICE): with slices
        # off a block entry hands nothing over and calls nothing.
        self.block_slice = block_slice
        # Plugin code hooks see every fetched word before it executes, as in
        # the interpreter (modules loaded at run time only).
        self.code_hooks = code_hooks
        self.p = program
        self.img = program.image
        self.f = func
        self.bios = bios
        self.out = []
        # Steps emitted since anything could have issued a load. The first
        # commits the pending load, the second records that none is pending
        # (last_load_reg = 32); from the third on the commit changes nothing
        # and is left out.
        self.idle_steps = 0
        # True while the local count is known to hold at least one cycle
        # (a drain counted one since the last hand-over).
        self.counted = False
        # True while the clock's batch is known empty (pending cycles and
        # their limit 0): from a loop-head copy's entry, after a quiet edge
        # that handed over a count, until anything may charge or call.
        self.batch_clean = False
        # Per loop-head copy: whether every edge into it handed over a count.
        self.k_clean = {}
        # In a known-state copy, the load-delay fields (_CTX_FIELDS) the
        # context is known to hold: field -> value; None elsewhere. Per
        # loop-head copy, what every edge into it leaves there.
        self.ctx = None
        self.k_ctx = {}
        # True while the local cycle count is known to be 0 (nothing counted
        # since the last hand-over on every path to this point).
        self.synced = True
        # True while the step state lives in xl_s/xl_c and the context's
        # copy may be stale.
        self.step_live = False
        # Registers whose load countdown is known to be 0 here (the context's
        # entry, or xl_c while the register is the stalled one): clearing
        # them again changes nothing, so the step leaves it out.
        self.zero = set()
        # The values pending_load_reg may hold here, None when unknown.
        self.pend = None
        # Exact step state, known only in a block's known-state copy (see
        # fast_copy): xl_s, xl_c and pending_load_latency, None when unknown.
        # While xl_s or xl_c is known the local holds that value.
        self.ks = self.kc = self.kl = None
        # True while emitting a known-state copy.
        self.fast = False
        # A copy's stores of constants into the step state, held back until
        # something can look (see put): field -> value, in store order.
        self.defer = {}
        # True while the precision switch is known to be off (in a copy,
        # until the first runtime call): the hooks are left out.
        self.pg_off = False
        # Instruction starts of the plain copy a known-state copy may jump to:
        # pc -> (step_live, synced) there.
        self.gpos = {}
        self.gused = set()
        # Known-state copies, placed after the body's plain code.
        self.copies = []
        # Loop-head copies: (head, state) -> label, and those still to emit.
        self.loop_copy_names = {}
        self.loop_copy_work = []
        # The loop-head copy the edge being emitted may go on in, and a
        # position whose fetch is known to hit.
        self.k_plan = None
        self.no_fetch = None
        # The body's loops, as (first, last) positions of a backward transfer
        # into the body: their stores take the form that remembers a span.
        self.loops = [(i.target, i.pc) for i in func.insns.values()
                      if i.kind in (isa.BRANCH, isa.JUMP) and i.target <= i.pc and i.target in func.insns]

    def forget_countdowns(self):
        self.zero = set()
        self.pend = None
        self.forget_exact()

    def forget_exact(self):
        self.ks = self.kc = self.kl = None

    # In a known-state copy the step's stores of constants into the context
    # (countdowns, last_load_reg, stall_reg, pending_load_reg and its
    # latency) wait until something can look at them: a runtime call, an
    # exit, a way into the plain code, the slow path of an access. A store
    # overwritten before then is never made, and the byte stores (which may
    # alias anything) stop making the compiler reload what it holds.
    def put(self, field, value):
        """The text of `field = value` (value an int or C text); nothing in a
        copy, where a constant is held back."""
        self.defer.pop(field, None)
        if self.fast and isinstance(value, int):
            self.defer[field] = value
            return ""
        return " %s = %s;" % (field, value)

    def known_field(self, field):
        """A held-back field's value, else None."""
        return self.defer.get(field)

    def defer_text(self):
        """The held-back stores (they stay held: the text goes into a
        branch that leaves or rejoins with them still to make)."""
        return "".join(" %s = %d;" % kv for kv in self.defer.items())

    def take_defer(self):
        """The held-back stores, which are made here."""
        text = self.defer_text()
        self.defer = {}
        return text

    def defer_before(self, line, depth):
        if self.defer and not line.lstrip().startswith("/*") and _STEP_LOOK.search(line):
            self.flush_defer(depth)

    def commit_known(self):
        """The step's commit of the pending load: it raises that register's
        countdown, then nothing is pending."""
        if self.pend is None:
            self.zero = set()
        else:
            self.zero -= self.pend
        self.pend = {32}

    def w(self, line, depth=1, aware=False):
        if self.pg_off:
            line = _PGXP.sub(_no_hook, line)
            if not line.strip():
                return
        body = line.lstrip()
        if not body.startswith(("/*", "void ", "case ")) and any(t in line for t in _CALLS):
            if not aware:
                self.save_defer(depth)
            # The cycles counted so far go to the runtime before it can look.
            if not self.synced:
                if body.startswith(("XL_EDGE(", "XL_EDGE_Q(")):
                    pass  # the edge takes the body's count itself
                elif body == "XL_FLUSH();":
                    line = line.replace("XL_FLUSH();", "XL_SYNC_FLUSH();")
                else:
                    self.out.append("  " * depth + "XL_CYC_SYNC();")
                self.synced = True
                self.counted = False
            self.save_step(depth)
            if not self.exits_only(body):
                self.forget_exact()
            if not any(t in line for t in _PENDING_KEPT):
                self.idle_steps = 0
            refresh = False
            if not self.exits_only(body) and not all(
                    any(t.startswith(k) for k in _COUNTDOWNS_KEPT) for t in self.called(body)):
                self.forget_countdowns()
                refresh = body != "XL_EXIT();"
            self.note_charges(line)
            self.out.append("  " * depth + line)
            if not self.exits_only(body) and any(t not in _GATE_KEPT for t in self.called(body)):
                self.out.append("  " * depth + "XL_GATE_DROP();")
            if refresh and body.startswith("XL_EDGE_Q(") and self.k_plan is not None:
                # A quiet edge ran no runtime code: the head's copy goes first.
                self.loop_copy_entry(self.k_plan[0], depth)
            if refresh:
                # The tracking switch may have changed while the runtime ran.
                self.out.append("  " * depth + "XL_PG_REFRESH();")
                self.pg_off = False
            return
        if not aware:
            self.defer_before(line, depth)
        self.note_charges(line)
        self.out.append("  " * depth + line)

    def note_charges(self, line):
        """Anything that may add to the clock's batch ends its known
        emptiness; anything that may hand the local count over (on some
        path) ends the knowledge that it holds a cycle."""
        if line.lstrip().startswith("/*"):
            return
        if any(t in line for t in _CALLS) or any(t in line for t in _BATCH_TOUCH):
            self.batch_clean = False
            self.counted = False
        if self.ctx:
            self.note_ctx(line.strip())

    def note_ctx(self, body):
        """What a line may store into the fields the copy knows the context
        to hold: a store of another value, or a writer, forgets them. A branch
        that leaves for the plain copy does not come back."""
        if _LEAVES.match(body):
            return
        if any(t in body for t in _CTX_WRITERS) or (
                any(t in body for t in _CALLS) and not any(k in body for k in _CTX_CALLS_KEPT)):
            self.ctx = {}
            return
        for field, value in _CTX_STORE.findall(body):
            if self.ctx.get(field) != (int(value) if value.strip().isdigit() else None):
                self.ctx.pop(field, None)

    @staticmethod
    def called(body):
        return [t for t in _CALLS if t in body]

    @staticmethod
    def exits_only(body):
        """A fault test whose runtime calls all sit in a branch that leaves
        the body: the path that goes on has called nothing."""
        return body.startswith("if (") and body.endswith("XL_EXIT(); }") and body.count("{") == 1 and \
            not any(t in body[:body.index("{")] for t in _CALLS)

    def save_defer(self, depth):
        """The held-back stores, before the step state is saved."""
        if self.defer and self.step_live and self.ks is not None:
            # XL_STEP_SAVE stores these two itself.
            self.defer.pop("cpu->load_delay[%d]" % self.ks, None)
            self.defer.pop("cpu->stall_reg", None)
        self.flush_defer(depth)

    def flush_defer(self, depth):
        """The held-back stores made here, but those of values the context
        is known to hold already."""
        if self.ctx:
            for field, value in list(self.defer.items()):
                if self.ctx.get(field) == value:
                    del self.defer[field]
        if self.defer:
            if self.ctx is not None:
                for field, value in self.defer.items():
                    if field in _CTX_FIELDS:
                        self.ctx[field] = value
            self.out.append("  " * depth + self.take_defer().strip())

    def save_step(self, depth):
        self.save_defer(depth)
        if self.step_live:
            self.out.append("  " * depth + "XL_STEP_SAVE();")
            self.step_live = False

    # --- address helpers -------------------------------------------------
    def in_body(self, pc):
        return pc in self.f.insns and pc not in self.f.untranslatable

    def needs_fetch(self, pc):
        seg = self.img.segment_of(pc)
        return (not seg.cached) or (pc % 16 == 0)

    def fetch(self, pc, depth=1):
        if self.fast and depth == 1 and pc in self.gpos:
            # A cache hit changes nothing; a miss goes on in the plain copy,
            # which runs the fetch hook at the same place.
            self.w("if (!XL_FETCH_HIT(%s)) { %s }" % (h(self.img.fetch_pc(pc)), self.to_plain(pc)), depth, aware=True)
            return
        form = "XL_FETCH_LIVE" if self.step_live else "XL_FETCH"
        self.w("%s(%s);" % (form, h(self.img.fetch_pc(pc))), depth)
        # A miss may drain the stalled countdown.
        self.forget_exact()

    def to_plain(self, pc):
        """The jump from the known-state copy to the plain copy's start of
        `pc`, with the step state in the form the plain copy expects there."""
        live, synced = self.gpos[pc]
        if synced and not self.synced:
            raise AssertionError("known-state copy out of step with the plain copy at %08X" % pc)
        self.gused.add(pc)
        pre = self.defer_text().lstrip()
        if pre:
            pre += " "
        if self.step_live and not live:
            pre = "XL_STEP_SAVE(); "
        elif live and not self.step_live:
            pre = "XL_STEP_LOAD(); "
        return "%sgoto G_%08X;" % (pre, pc)

    def goto_or_exit(self, target, depth):
        """A block transition to `target` (the edge already done by the caller)."""
        if self.in_body(target) and target in self.f.labels:
            self.loop_copy_entry(target, depth)
            if not self.needs_fetch(target):
                self.fetch(target, depth)
            self.save_step(depth)
            self.w("goto L_%08X;" % target, depth)
        else:
            self.w("cpu->pc = %s;" % h(target), depth)
            self.w("XL_EXIT();", depth)

    # A loop's way back from a known-state copy goes on in a copy of the loop
    # head made for the state it arrives with (its own way back arrives with
    # the same state again), so that the head's steps and its load's commit
    # run as constants. The state is the one before the edge, so the copy is
    # entered only when the edge was quiet (xl_q: no runtime code ran), and
    # only where the block entry it skips does nothing: no precise slice, no
    # precision hooks (the quiet edge's gate says both) and the head's fetch
    # a cache hit.
    LOOP_COPIES_PER_HEAD = 2

    def plan_loop_copy(self, pc, target):
        """Before a loop's edge in a known-state copy: the copy of the head
        for the state here (made later), or None."""
        if not (self.fast and self.ks is not None and self.in_body(target) and target in self.f.labels
                and target <= pc):
            return None
        # The edge hands the count over and the step state goes to the
        # context before it.
        key = (self.idle_steps, True, False, frozenset(self.zero),
               None if self.pend is None else frozenset(self.pend), self.ks, self.kc, self.kl)
        name = self.loop_copy_names.get((target, key))
        if name is None:
            n = sum(1 for t, _ in self.loop_copy_names if t == target)
            if n >= self.LOOP_COPIES_PER_HEAD:
                return None
            name = "K%d_%08X" % (n, target)
            self.loop_copy_names[(target, key)] = name
            self.loop_copy_work.append((target, key, name))
        # The quiet edge empties the batch when it hands over a count.
        self.k_clean[name] = self.k_clean.get(name, True) and self.counted
        # What the context holds past the edge's stores.
        left = dict(self.ctx or {})
        left.update((f, v) for f, v in self.defer.items() if f in _CTX_FIELDS)
        prev = self.k_ctx.get(name)
        self.k_ctx[name] = left if prev is None else {f: v for f, v in prev.items() if left.get(f) == v}
        return (target, name)

    def loop_copy_entry(self, target, depth):
        if self.k_plan is None or self.k_plan[0] != target:
            return
        self.raw("if (xl_q && XL_SWITCHES_OFF() && XL_FETCH_HIT(%s)) goto %s;"
                 % (h(self.img.fetch_pc(target)), self.k_plan[1]), depth)
        self.k_plan = None

    def loop_copy(self, target, key, name, at=None):
        saved = (self.out, self.idle_steps, self.synced, self.step_live, set(self.zero), self.pend,
                 self.counted, self.batch_clean, self.ctx)
        self.out = []
        self.counted = False
        (self.idle_steps, self.synced, self.step_live, zero, pend, self.ks, self.kc, self.kl) = key
        self.zero = set(zero)
        self.pend = None if pend is None else set(pend)
        self.fast = True
        self.pg_off = True
        self.defer = {}
        # The head's fetch was a hit (tested on the way in).
        self.no_fetch = target
        self.raw("%s:;" % name, 0)
        self.batch_clean = self.k_clean.get(name, False)
        self.ctx = dict(self.k_ctx.get(name, {}))
        skip = set()
        pc = target
        f = self.f
        try:
            while True:
                if pc in f.labels and pc != target:
                    self.save_step(1)
                    self.w("goto L_%08X;" % pc)
                    break
                if pc in skip:
                    pc += 4
                    continue
                if self.ks is None and pc in self.gpos:
                    self.raw(self.to_plain(pc), 1, aware=True)
                    break
                if not self.position(pc, skip):
                    break
                pc += 4
            out = self.out
        except AssertionError:
            # The copy cannot meet the plain code: its entry goes to the head.
            out = ["%s:;" % name, ("  XL_STEP_SAVE(); " if key[2] else "  ") + "goto L_%08X;" % target]
        self.no_fetch = None
        self.fast = False
        self.pg_off = False
        self.defer = {}
        self.forget_exact()
        (self.out, self.idle_steps, self.synced, self.step_live, self.zero, self.pend,
         self.counted, self.batch_clean, self.ctx) = saved
        if at is None:
            self.copies.append(out)
        else:
            self.copies[at] = out

    # A small loop's head copy goes on, after a whole pass in which no
    # runtime code ran and every fetch test hit, in a steady copy without
    # the fetch tests: the cache's tags change only through a miss's refill,
    # a store with the cache isolated (never a plain store: the gate's store
    # answer excludes it), a cache-control write (a device store, the slow
    # path) or other runtime code, and none of them runs on the copy's way
    # round. The quiet edge's gate (its switches bit) and the head's fetch
    # are then what the last pass saw too. Runtime code in a steady pass
    # (the load's catch-up, a store's slow path) goes on in the head copy at
    # the next instruction, which tests again; so does the head copy's own
    # pass (xl_rt) before it may lead into the steady one.
    # Nor in a large body: there the copy and its flag cost the register
    # allocation of the whole body more than they save (a poll loop of a
    # 1,100-instruction body took 38 host instructions more per pass).
    STEADY_MAX_INSNS = 16
    STEADY_MAX_BODY = 256
    _STEADY_HIT = re.compile(r"^  if \(!XL_FETCH_HIT\(0x[0-9A-F]{8}u\)\) \{.*goto G_[0-9A-F]{8}; \}$")
    _STEADY_SLOW = ("XL_SETTLE_CATCH_UP();", "XL_STORE_SLOW(")
    _STEADY_INSN = re.compile(r"^  /\* [0-9A-F]{8}: ")
    _STEADY_TOUCH = _CALLS + ("XL_CHARGE", "XL_CYC_SYNC", "XL_FETCH(", "XL_FETCH_LIVE(", "XL_STORE(",
                              "XL_STORE_LOOP(", "XL_LOAD_SETTLE", "XL_STEP(", "XL_SETTLE_CATCH_UP", "XL_STORE_SLOW")

    def steady_copy(self, copy):
        """The steady copy of loop-head copy `copy` (its lines, changed in
        place for the way into it), or None where it does not pay or the
        copy's runtime calls are not all of the forms it handles."""
        m = re.match(r"^(K\d_([0-9A-F]{8})):;$", copy[0]) if copy else None
        if not m or not self.copies_on or len(self.f.insns) > self.STEADY_MAX_BODY:
            return None
        name, head = m.group(1), m.group(2)
        sname = "S" + name[1:]
        again = "if (xl_q && XL_SWITCHES_OFF() && XL_FETCH_HIT(0x%su)) goto %s;" % (head, name)
        if sum(1 for l in copy if self._STEADY_INSN.match(l)) > self.STEADY_MAX_INSNS or \
                not any(l.strip() == again for l in copy):
            return None
        steady, kept = [sname + ":;"], [copy[0] + " xl_rt = 0;"]
        after_slow = False  # an instruction with a runtime call in it ends at the next start
        leaving = False     # past an edge: every way leaves the copy or goes round
        marks = 0
        depth = 0
        for l in copy[1:]:
            body = l.strip()
            if re.match(r"^\s*/\* [0-9A-F]{8}: ", l):
                depth = (len(l) - len(l.lstrip())) // 2
                if leaving and depth == 1:
                    return None  # the copy goes on past its edge
            if self._STEADY_INSN.match(l) and after_slow:
                label = "KR%d_%s" % (marks, name[1:])
                marks += 1
                kept.append(label + ":;")
                steady.append("  if (xl_rt) goto %s;" % label)
                after_slow = False
            if body.startswith(("XL_EDGE(", "XL_EDGE_Q(")):
                if after_slow:
                    return None  # a runtime call in the branch's own step
                leaving = True
            if self._STEADY_HIT.match(l):
                kept.append(l)
                continue
            if body == again:
                kept.append(l.replace("goto %s;" % name, "{ if (!xl_rt && XL_STEADY_IN()) goto %s; goto %s; }"
                                      % (sname, name)))
                steady.append(l.replace(body, "if (xl_q) goto %s;" % sname))
                # The edge before it: the steady form, which knows the gate and the empty batch.
                if not steady[-2].strip().startswith("XL_EDGE_Q("):
                    return None
                steady[-2] = steady[-2].replace("XL_EDGE_Q(", "XL_EDGE_S(")
                continue
            slow = [t for t in self._STEADY_SLOW if t in l]
            if slow and not leaving:
                if depth != 1:
                    return None  # only an instruction of the copy's own level ends where a label may go
                for t in slow:
                    call = re.search(re.escape(t) + r"[^;]*;", l).group(0) if t.endswith("(") else t
                    l = l.replace(call, call + " xl_rt = 1;")
                kept.append(l)
                steady.append(l)
                after_slow = True
                continue
            if not leaving and not _LEAVES.match(body) and any(t in l for t in self._STEADY_TOUCH) \
                    and not body.startswith("/*"):
                return None
            if not leaving and "XL_FETCH_HIT(" in l:
                return None  # a fetch test this copy does not drop the standard way
            kept.append(l)
            steady.append(l)
        if after_slow:
            return None
        copy[:] = kept
        return steady

    # --- body --------------------------------------------------------------
    def emit(self):
        f = self.f
        name = "func_%08X" % f.entry
        self.w("void %s(CpuContext* cpu) {" % name, 0)
        self.w("uint32_t xl_cyc = 0;")
        self.w("XL_PG_DECL")
        self.w("XL_GATE_DECL")
        if self.bios or self.img.kind == "game":
            self.w("XL_ENTER();")
        if not self.bios:
            # The lockstep comparison's entry snapshot, when a window is set.
            self.w("XL_LOCKSTEP_ENTRY(%s);" % h(f.entry))
        if self.img.kind == "game" and (f.entry & 0x1FFFFFFF) in getattr(self.p, "sprite_tag_funcs", ()):
            # A routine the title names as queuing a HUD sprite (packet in a0).
            self.w("XL_SPRITE_TAG(%s);" % h(f.entry))
        if self.bios:
            self.w("XL_SET_BODY(%s);" % h(self.img.dispatch_key(f.entry)))
        resumes = sorted(l for l in f.labels if l != f.entry)
        if resumes:
            self.w("uint32_t resume = cpu->pc;")
        self.w("cpu->pc = 0;")
        if resumes:
            self.w("switch (resume) {")
            for l in resumes:
                self.w("case %s:" % h(self.img.resume_pc(l)), 1)
                if not self.needs_fetch(l):
                    self.fetch(l, 2)
                self.w("goto L_%08X;" % l, 2)
            self.w("default: break;")
            self.w("}")
        if not self.bios:
            self.w("XL_SET_BODY(%s);" % h(self.img.dispatch_key(f.entry)))
        if not self.needs_fetch(f.entry):
            self.fetch(f.entry)
        pcs = sorted(f.insns)
        skip = set()
        self.fast_starts = []
        for idx, pc in enumerate(pcs):
            if pc in skip and pc not in f.labels:
                continue
            if pc in f.labels:
                self.end_block()
                self.save_step(1)
                self.idle_steps = 0
                self.synced = False
                self.counted = False
                self.forget_countdowns()
                self.w("L_%08X:;" % pc, 0)
                self.w("XL_PG_REFRESH();")
                if self.img.kind == "game" and self.block_slice:
                    self.raw("XL_BLOCK_SLICE(%s, %d);" % (h(pc), self.block_len(pc)), 1)
                elif self.img.kind == "game":
                    self.w("XL_PRECISE_SLICE(%s, %d);" % (h(pc), self.block_len(pc)))
            elif pc not in f.untranslatable:
                # A start the known-state copy may go on from.
                self.gpos[pc] = (self.step_live, self.synced)
                self.raw("G_%08X:;" % pc, 0)
            self.position(pc, skip)
        self.end_block()
        # A copy emitted on an empty batch, or on context values, is emitted
        # again when an edge planned later does not leave them.
        made = {}

        def entry(n):
            return (self.k_clean.get(n, False), dict(self.k_ctx.get(n, {})))
        while True:
            while self.loop_copy_work:
                target, key, name = self.loop_copy_work.pop(0)
                made[name] = (target, key, len(self.copies), entry(name))
                self.loop_copy(target, key, name)
            redo = [n for n, m in made.items() if m[3] != entry(n)]
            if not redo:
                break
            for n in redo:
                target, key, at, _ = made[n]
                made[n] = (target, key, at, entry(n))
                self.loop_copy(target, key, n, at)
        for copy in self.copies:
            steady = self.steady_copy(copy)
            self.out.extend(copy)
            if steady:
                self.out.extend(steady)
        self.w("}", 0)
        # Starts no copy jumps to are left out.
        self.out = [l for l in self.out
                    if not (l.startswith("G_") and int(l[2:10], 16) not in self.gused)]
        if any("XL_STEP_LOAD" in l or _STEP_LOCAL.search(l) for l in self.out):
            self.out.insert(2, "  uint32_t xl_s = 0, xl_c = 0;")
        if any("xl_rt = 1;" in l for l in self.out):
            # Whether runtime code ran in this pass of a loop-head copy.
            self.out.insert(2, "  int xl_rt = 0;")
        if any("XL_EDGE_Q(" in l for l in self.out):
            # Whether the last such edge was quiet.
            self.out.insert(2, "  int xl_q = 0;")
        if self.locals_on:
            return self.registers_in_locals()
        return "\n".join(self.out) + "\n"

    def registers_in_locals(self):
        """The body with its guest registers in locals xgN: taken from the
        context after the entry's runtime calls, stored back (XL_SPILL) before
        every runtime call and exit, taken back (XL_FILL) after every call.
        The macros of runtime/core/xlat_abi.h and the step macros run both
        around their out-of-line paths only."""
        text = "\n".join(self.out) + "\n"
        # Only the registers named in the body's loops that can go round
        # without leaving it (no call, register jump, trap or untranslated
        # word): the others are touched a few times per entry, where taking
        # every one in and storing it back costs more than it saves.
        # Nor a loop that polls a device register (an access based on a
        # register the body points at the I/O area with LUI): every pass
        # takes the slow path, which stores them back and takes them in.
        leaves = (isa.CALL, isa.CALL_REG, isa.JUMP_REG, isa.SYSCALL, isa.BREAK, isa.INVALID)
        io_bases = {i.rt for i in self.f.insns.values() if i.op == "lui" and (i.imm & 0x1FFF) == 0x1F80}
        looped = set()
        for a, b in self.loops:
            span = [self.f.insns.get(pc) for pc in range(a, b + 8, 4)]
            if any(i is None or i.kind in leaves or i.pc in self.f.untranslatable for i in span):
                continue
            if any(i.kind in (isa.LOAD, isa.STORE) and i.rs in io_bases for i in span):
                continue
            for i in span:
                m = i.reg_mask()
                looped |= {r for r in range(32) if m >> r & 1}
        used = sorted(set(int(n) for n in _GPR.findall(text)) & looped)
        if not used:
            return text
        written = sorted(set(int(n) for n in _GPR_SET.findall(text)) & looped)
        text = _GPR.sub(lambda m: "xg" + m.group(1) if int(m.group(1)) in looped else m.group(0), text)
        lines = text.split("\n")
        # Before the resume switch (no jump may cross an initialised local).
        at = next(n for n, l in enumerate(lines) if l in ("  uint32_t resume = cpu->pc;", "  cpu->pc = 0;"))
        lines.insert(at, "  uint32_t %s;" % ", ".join("xg%d = cpu->gpr[%d]" % (r, r) for r in used))
        spill = ", ".join("(void)(cpu->gpr[%d] = xg%d)" % (r, r) for r in written) or "(void)0"
        fill = ", ".join("(void)(xg%d = cpu->gpr[%d])" % (r, r) for r in used)
        # The body's own forms, inside it (its callers write what precedes
        # the first line), and the empty ones again after it.
        lines[1:1] = ["#undef XL_SPILL", "#undef XL_FILL", "#define XL_SPILL() (%s)" % spill,
                      "#define XL_FILL() (%s)" % fill]
        return ("\n".join(lines)
                + "#undef XL_SPILL\n#undef XL_FILL\n#define XL_SPILL() ((void)0)\n#define XL_FILL() ((void)0)\n")

    def position(self, pc, skip):
        """Emits the instruction at `pc` (and its delay slot); returns whether
        control may go on to the next position."""
        f = self.f
        if pc in f.untranslatable:
            self.w("/* %08X: %s -- not translatable, left to the dispatcher */" % (pc, f.insns[pc]))
            self.w("cpu->pc = %s;" % h(pc))
            self.w("XL_EXIT();")
            return False
        i = f.insns[pc]
        consumed = self.insn(i)
        if consumed:
            skip.add(pc + 4)
        # Falling off the body's translated positions leaves through the dispatcher.
        nxt = pc + (8 if consumed else 4)
        falls = not (i.kind in (isa.JUMP, isa.JUMP_REG, isa.CALL, isa.CALL_REG, isa.BRANCH, isa.BREAK))
        if consumed and i.kind == isa.BRANCH:
            falls = False
        if falls and nxt not in f.insns:
            self.fallthrough_exit(nxt)
            return False
        return falls

    # --- the known-state copy ------------------------------------------------
    #
    # After a plain RAM load the whole step state is known: nothing stalls
    # (xl_s = 0), the loaded register is the one pending and its latency is
    # 5. From there on a copy of the rest of the block runs the steps on
    # that knowledge: drains that are known to count or to take from the
    # countdown, clears without the stall test, commits of a known register.
    # The copy goes on in the plain code (at the same instruction start, with
    # the same state) wherever the state stops being known: a fetch that
    # misses, a load that does not take the plain path, a runtime call.
    def fast_eligible(self, i, depth):
        nxt = i.pc + 4
        return (self.copies_on and not self.fast and depth == 1 and i.rt != 0
                and i.op in ("lw", "lh", "lhu", "lb", "lbu")
                and nxt in self.f.insns and nxt not in self.f.labels and nxt not in self.f.untranslatable)

    def end_block(self):
        """At the end of a block's plain code: its known-state copies. A load
        that could lead into one gets it unless an earlier copy already runs
        past it (then it is reached only from that copy's ways back)."""
        starts, self.fast_starts = self.fast_starts, []
        covered = -1
        for start, state in starts:
            mark = "@@F_%08X@@" % start
            line = next(n for n, l in enumerate(self.out) if mark in l)
            if start < covered:
                self.out[line] = self.out[line].replace(mark, "")
                continue
            covered = self.fast_copy(start, state)
            self.out[line] = self.out[line].replace(mark, " if (XL_PG_OFF()) { %s[%d] = v; goto F_%08X; }"
                                                    % (R, state[5], start))

    def fast_copy(self, start, state):
        """Emits the known-state copy from `start`; returns the position
        where it stops."""
        saved = (self.out, self.idle_steps, self.synced, self.step_live, set(self.zero), self.pend)
        self.out = []
        self.idle_steps, self.synced, self.step_live, self.zero, self.pend = state[:5]
        saved_counts = (self.counted, self.batch_clean, self.ctx)
        self.counted = self.batch_clean = False
        # The plain load's commit stored the next load's latency.
        self.ctx = {"cpu->pending_load_latency": 5}
        self.fast = True
        self.pg_off = True
        self.defer = {}
        self.ks, self.kc, self.kl = 0, None, 5
        self.raw("F_%08X:;" % start, 0)
        skip = set()
        pc = start
        f = self.f
        end = 1 << 33
        while True:
            if pc in f.labels:
                # Falls into the next block.
                self.save_step(1)
                self.w("goto L_%08X;" % pc)
                break
            if pc in skip:
                pc += 4
                continue
            if self.ks is None and pc in self.gpos:
                self.raw(self.to_plain(pc), 1, aware=True)
                end = pc
                break
            if not self.position(pc, skip):
                break
            pc += 4
        self.copies.append(self.out)
        self.fast = False
        self.pg_off = False
        self.defer = {}
        self.forget_exact()
        self.out, self.idle_steps, self.synced, self.step_live, self.zero, self.pend = saved
        self.counted, self.batch_clean, self.ctx = saved_counts
        return end

    def block_len(self, pc):
        n = 0
        while pc in self.f.insns:
            i = self.f.insns[pc]
            n += 1
            if i.is_transfer:
                return n + 1
            if i.kind in (isa.SYSCALL, isa.BREAK, isa.INVALID):
                return n
            pc += 4
            if pc in self.f.labels:
                return n
        return n

    def fallthrough_exit(self, nxt):
        if self.img.kind == "game" and nxt in self.p.functions:
            # The callee's registers are the context's: they are taken back
            # before the exit stores the body's.
            call = "XL_SPILL(); func_%08X(cpu); XL_FILL();" % nxt if self.locals_on else "func_%08X(cpu);" % nxt
            self.w("if (XL_GAME_HAS_NATIVE(%s)) { cpu->pc = 0; %s XL_EXIT(); }" % (h(nxt), call))
        self.w("cpu->pc = %s;" % h(nxt))
        self.w("XL_EXIT();")

    # --- the title's site tables ------------------------------------------
    # At an instruction of the title's widescreen, culling and draw-distance
    # tables the body asks the site-patch slot for the result, as the
    # interpreter does there (the slot gives the plain result while the
    # feature is off).
    _SITE_KINDS = {"addi": "ADDI", "addiu": "ADDI", "ori": "ORI", "lui": "LUI", "slti": "SLTI", "sltiu": "SLTIU",
                   "slt": "SLT", "sltu": "SLTU", "sub": "NEGATE", "subu": "NEGATE", "lw": "LOAD_WORD",
                   "lh": "LOAD_HALF", "lhu": "LOAD_HALF", "sh": "STORE_HALF", "beq": "BRANCH", "bne": "BRANCH",
                   "blez": "BRANCH", "bgtz": "BRANCH", "bltz": "BLTZ", "bltzal": "BLTZ", "bgez": "BGEZ",
                   "bgezal": "BGEZ"}

    def site_kind(self, i):
        """The slot's kind for `i` when it is one of the title's sites, else None."""
        if (i.pc & 0x1FFFFFFF) not in getattr(self.p, "site_patch", ()):
            return None
        if i.op in ("sub", "subu") and i.rs != 0:
            return None  # only a negation is patched
        kind = self._SITE_KINDS.get(i.op)
        return "SITE_PATCH_" + kind if kind else None

    def site_call(self, i, a, b, plain, kind=None):
        return "XL_SITE(%s, %s, %s, %s, %s, %s)" % (kind or self.site_kind(i), h(i.pc), h(i.word), a, b, plain)

    def site_result(self, i, a, b, var="r"):
        """` r = XL_SITE(...);` at a site, else nothing."""
        if not self.site_kind(i):
            return ""
        return " %s = %s;" % (var, self.site_call(i, a, b, var))

    # --- instructions --------------------------------------------------------
    def header(self, i, depth=1):
        self.w("/* %08X: %s */" % (i.pc, i), depth)
        if i.pc == self.no_fetch:
            self.no_fetch = None
        elif self.needs_fetch(i.pc):
            self.fetch(i.pc, depth)
        if self.code_hooks:
            self.w("XL_CODE_HOOK(%s, %s);" % (h(i.pc), h(i.word)), depth)

    def insn(self, i, depth=1, in_delay=False):
        """Emits one instruction; returns True when it consumed the next
        position as its delay slot."""
        self.header(i, depth)
        k = i.kind
        if (i.pc & 0x1FFFFFFF) in getattr(self.p, "site_clamp", ()):
            # The clamp changes the register the instruction reads, before it runs.
            self.w("(void)XL_SITE(SITE_PATCH_DRAW_DISTANCE, %s, %s, 0u, 0u, 0u);" % (h(i.pc), h(i.word)), depth)
        if k == isa.ALU and (i.pc & 0x1FFFFFFF) in getattr(self.p, "site_backdrop", ()):
            # A backdrop bound the program widens replaces the instruction.
            self.step(i, depth)
            self.w("if (!XL_SITE(SITE_PATCH_BACKDROP, %s, %s, 0u, 0u, 0u)) {" % (h(i.pc), h(i.word)), depth)
            self.alu(i, depth + 1)
            self.w("}", depth)
        elif k == isa.ALU:
            self.step(i, depth)
            self.alu(i, depth)
        elif k == isa.LOAD:
            self.load(i, depth)
        elif k == isa.STORE:
            self.step(i, depth)
            self.store(i, depth)
        elif k == isa.MULDIV:
            self.step(i, depth)
            self.muldiv(i, depth)
        elif k == isa.HILO_MOVE:
            self.step(i, depth)
            src = "hi" if i.op == "mfhi" else "lo"
            self.w("{ uint32_t v = cpu->%s;%s XL_HILO_STALL(); XL_PGXP_ALU(%s, v, v, 0); }"
                   % (src, (" %s[%d] = v;" % (R, i.rd)) if i.rd else "", h(i.word)), depth)
        elif k == isa.HILO_WRITE:
            self.step(i, depth)
            dst = "hi" if i.op == "mthi" else "lo"
            self.w("{ uint32_t v = %s[%d]; cpu->%s = v; XL_PGXP_ALU(%s, v, v, 0); }" % (R, i.rs, dst, h(i.word)), depth)
        elif k == isa.COP0:
            self.step(i, depth)
            if i.op == "cop0op":
                self.w("/* cop0 operation without effect on this CPU */", depth)
            elif i.op == "mfc0":
                if i.rt:
                    self.w("%s[%d] = cpu->cop0[%d];" % (R, i.rt, i.rd), depth)
                # A coprocessor read is a load without latency for the timing model.
                self.w("cpu->pending_load_latency = 0; cpu->pending_load_reg = %d;" % i.rt, depth)
                self.idle_steps = 0
                self.pend = {i.rt}
                self.kl = 0
            elif i.rd == 13:
                # Only the two software interrupt bits of Cause are writable.
                self.w("cpu->cop0[13] = (cpu->cop0[13] & ~0x300u) | (%s[%d] & 0x300u);" % (R, i.rt), depth)
            else:
                # Status decides (cache isolation) where stores go.
                self.w("cpu->cop0[%d] = %s[%d]; XL_GATE_DROP();" % (i.rd, R, i.rt), depth)
        elif k == isa.RFE:
            self.step(i, depth)
            self.w("cpu->cop0[12] = (cpu->cop0[12] & ~0x3Fu) | ((cpu->cop0[12] >> 2) & 0xFu);", depth)
            self.w("XL_RFE_NOTE();", depth)
        elif k in (isa.COP2_MOVE, isa.COP2_CMD, isa.COP2_LOAD, isa.COP2_STORE):
            self.cop2(i, depth, in_delay)
        elif k == isa.SYSCALL:
            self.step(i, depth)
            self.w("cpu->pc = %s;" % h(i.pc), depth)
            self.w("if (XL_SYSCALL(%s[2])) XL_EXIT();" % R, depth)
        elif k == isa.BREAK:
            self.step(i, depth, mask=0)
            self.w("XL_BREAK(%s, %s);" % (h((i.word >> 6) & 0xFFFFF), h(i.pc)), depth)
            self.w("XL_EXIT();", depth)
        elif i.is_transfer:
            self.transfer(i, depth)
            return True
        else:
            raise AssertionError("unhandled kind %d" % k)
        return False

    def step_load_text(self):
        """XL_STEP_LOAD, as constants where the step state is known (the
        context holds the same values then)."""
        if self.ks is not None and self.kc is not None:
            return "xl_s = %d; xl_c = %d;" % (self.ks, self.kc)
        return (self.take_defer() + " XL_STEP_LOAD();").lstrip()

    def drain_text(self):
        """XL_DRAIN, as a known count or take where the countdown is known."""
        if self.kc is None:
            return "XL_DRAIN();"
        if self.kc:
            self.kc -= 1
            return "xl_c = %d;" % self.kc
        self.counted = True
        return "xl_cyc++;"

    def clear_text(self, r):
        """XL_CLEAR(r), without the stall test where the stalled register is
        known."""
        if self.ks is None:
            self.defer.pop("cpu->load_delay[%d]" % r, None)
            return " XL_CLEAR(%d);" % r
        text = self.put("cpu->load_delay[%d]" % r, 0)
        if self.ks == r:
            self.kc = 0
            return text + " xl_c = 0;"
        return text

    def commit_text(self):
        """XL_COMMIT_LOAD: the pending load's countdown starts and its
        register joins the stalled set."""
        p = next(iter(self.pend)) if self.pend is not None and len(self.pend) == 1 else None
        if self.ks is None or p is None or self.kl is None:
            self.forget_exact()
            return self.take_defer() + " XL_COMMIT_LOAD();"
        ks, kc, kl = self.ks, self.kc, self.kl
        ns = ks | (p & 31)
        text = self.put("cpu->load_delay[%d]" % ks, "(uint8_t)xl_c" if kc is None else kc)
        text += self.put("cpu->load_delay[%d]" % p, kl) + self.put("cpu->last_load_reg", p)
        text += " xl_s = %d;" % ns + self.put("cpu->pending_load_reg", 32)
        if ns == p:
            nc = kl
        elif ns == ks:
            nc = kc
        else:
            nc = self.known_field("cpu->load_delay[%d]" % ns)
        text += (" xl_c = cpu->load_delay[%d];" % ns) if nc is None else (" xl_c = %d;" % nc)
        self.ks, self.kc = ns, nc
        return text

    def load_commit_text(self, rt):
        """XL_LOAD_COMMIT(rt) on the plain path of a load: the pending load
        commits (into slot 0 when it is rt), nothing stalls any more, and the
        next load's latency is 5. With the state known, its registers are
        constants."""
        p = next(iter(self.pend)) if self.pend is not None and len(self.pend) == 1 else None
        ks, kc, kl = self.ks, self.kc, self.kl
        if ks is None or p is None or kl is None:
            return (self.take_defer() + " XL_LOAD_COMMIT(%d);" % rt).lstrip()
        r = 0 if p == rt else p
        idx = (r & 31) | ks
        if idx > 32:
            return (self.take_defer() + " XL_LOAD_COMMIT(%d);" % rt).lstrip()
        text = self.put("cpu->load_delay[%d]" % ks, "(uint8_t)xl_c" if kc is None else kc)
        text += self.put("cpu->load_delay[%d]" % r, kl) + self.put("cpu->last_load_reg", r)
        text += self.put("cpu->load_delay[%d]" % idx, 0) + " xl_s = 0;"
        text += self.put("cpu->stall_reg", 0) + self.put("cpu->pending_load_latency", 5)
        # Slot 0 after those stores: zeroed last, the one xl_c was stored
        # to, or read back.
        if idx == 0:
            text += " xl_c = 0;"
        elif ks != 0 or r == 0:
            c0 = self.known_field("cpu->load_delay[0]")
            text += " xl_c = cpu->load_delay[0];" if c0 is None else " xl_c = %d;" % c0
        return text.lstrip()

    def step(self, i, depth, mask=None):
        """The instruction step: drain the stalled register's countdown or
        count a cycle, clear the countdowns of the named registers, commit
        the load the previous instruction issued."""
        m = (i.reg_mask() if mask is None else mask) & ~1
        if not self.step_live:
            line = self.step_load_text() + " "
            self.step_live = True
        else:
            line = ""
        line += self.drain_text()
        for r in range(1, 32):
            if m >> r & 1 and r not in self.zero:
                line += self.clear_text(r)
                self.zero.add(r)
        if self.idle_steps < 2:
            # With nothing pending the commit only records that.
            if self.pend == {32} and self.fast and self.kl is not None:
                line += self.put("cpu->load_delay[32]", self.kl) + self.put("cpu->last_load_reg", 32)
            elif self.pend == {32}:
                line += self.take_defer() + " XL_COMMIT_IDLE();"
            else:
                line += self.commit_text()
            self.commit_known()
        else:
            self.pend = {32}
        self.w(line, depth, aware=True)
        self.idle_steps = min(self.idle_steps + 1, 2)
        self.synced = False

    def wr(self, reg, expr, depth):
        if reg:
            self.w("%s[%d] = %s;" % (R, reg, expr), depth)

    def alu(self, i, depth):
        if self.lean_alu and not self.pg_off and not self.site_kind(i):
            lean = self.lean_alu_text(i)
            if lean:
                self.w("if (XL_PG_OFF()) %s" % lean, depth)
                self.w("else", depth)
                self.alu_full(i, depth + 1)
                return
        self.alu_full(i, depth)

    # The result alone for the ALU forms that cannot trap, None for the rest.
    _LEAN_THREE = {
        "addu": "A + B", "subu": "A - B", "and": "A & B", "or": "A | B", "xor": "A ^ B",
        "nor": "~(A | B)", "slt": "(uint32_t)((int32_t)A < (int32_t)B)", "sltu": "(uint32_t)(A < B)",
        "sllv": "B << (A & 31)", "srlv": "B >> (A & 31)", "srav": "(uint32_t)((int32_t)B >> (A & 31))",
    }
    _LEAN_IMM = {"addiu": "A + B", "slti": "(uint32_t)((int32_t)A < (int32_t)B)", "sltiu": "(uint32_t)(A < B)",
                 "andi": "A & B", "ori": "A | B", "xori": "A ^ B"}

    def lean_alu_text(self, i):
        op = i.op
        a, b = "%s[%d]" % (R, i.rs), "%s[%d]" % (R, i.rt)
        if op in self._LEAN_THREE:
            dst, e = i.rd, self._LEAN_THREE[op].replace("A", a).replace("B", b)
        elif op in ("sll", "srl", "sra") and i.word != 0:
            dst = i.rd
            e = {"sll": "B << %d", "srl": "B >> %d", "sra": "(uint32_t)((int32_t)B >> %d)"}[op] % i.sa
            e = e.replace("B", b)
        elif op == "lui":
            dst, e = i.rt, h((i.imm & 0xFFFFFFFF) << 16)
        elif op in self._LEAN_IMM:
            dst, e = i.rt, self._LEAN_IMM[op].replace("A", a).replace("B", h(i.imm & 0xFFFFFFFF))
        else:
            return None
        if not dst:
            return None
        return "%s[%d] = %s;" % (R, dst, e)

    def alu_full(self, i, depth):
        op, rs, rt, rd = i.op, i.rs, i.rt, i.rd
        W = h(i.word)
        a, b = "%s[%d]" % (R, rs), "%s[%d]" % (R, rt)
        three = {
            "addu": "a + b", "subu": "a - b", "and": "a & b", "or": "a | b", "xor": "a ^ b",
            "nor": "~(a | b)", "slt": "(uint32_t)((int32_t)a < (int32_t)b)", "sltu": "(uint32_t)(a < b)",
            "sllv": "b << (a & 31)", "srlv": "b >> (a & 31)", "srav": "(uint32_t)((int32_t)b >> (a & 31))",
        }
        if op in three:
            self.w("{ uint32_t a = %s, b = %s, r = %s;%s%s XL_PGXP_ALU(%s, r, a, b); }"
                   % (a, b, three[op], self.site_result(i, "a", "b"), (" %s[%d] = r;" % (R, rd)) if rd else "", W),
                   depth)
            return
        if op in ("sll", "srl", "sra"):
            if i.word == 0:
                self.w("XL_PGXP_ALU(0x00000000u, 0, 0, 0);", depth)
                return
            e = {"sll": "b << %d", "srl": "b >> %d", "sra": "(uint32_t)((int32_t)b >> %d)"}[op] % i.sa
            self.w("{ uint32_t a = %s, b = %s, r = %s;%s XL_PGXP_ALU(%s, r, a, b); }"
                   % (a, b, e, (" %s[%d] = r;" % (R, rd)) if rd else "", W), depth)
            return
        if op in ("add", "sub"):
            sign = "+" if op == "add" else "-"
            self.w("{ uint32_t a = %s, b = %s; int64_t r64 = (int64_t)(int32_t)a %s (int64_t)(int32_t)b;" % (a, b, sign), depth)
            self.w("  if (r64 != (int64_t)(int32_t)r64) { cpu->pc = %s; XL_OVERFLOW(); XL_EXIT(); }" % h(i.pc), depth)
            self.w("  { uint32_t r = (uint32_t)r64;%s%s XL_PGXP_ALU(%s, r, a, b); } }"
                   % (self.site_result(i, "a", "b"), (" %s[%d] = r;" % (R, rd)) if rd else "", W), depth)
            return
        imm = i.imm & 0xFFFFFFFF
        if op == "lui":
            self.w("{ uint32_t r = %s;%s%s XL_PGXP_ALU(%s, r, 0, 0); }"
                   % (h(imm << 16), self.site_result(i, "0u", "0u"), (" %s[%d] = r;" % (R, rt)) if rt else "", W),
                   depth)
            return
        if op == "addi":
            self.w("{ uint32_t a = %s, b = %s; int64_t r64 = (int64_t)(int32_t)a + (int64_t)(int32_t)b;" % (a, h(imm)), depth)
            self.w("  if (r64 != (int64_t)(int32_t)r64) { cpu->pc = %s; XL_OVERFLOW(); XL_EXIT(); }" % h(i.pc), depth)
            self.w("  { uint32_t r = (uint32_t)r64;%s%s XL_PGXP_ALU(%s, r, a, b); } }"
                   % (self.site_result(i, "a", "b"), (" %s[%d] = r;" % (R, rt)) if rt else "", W), depth)
            return
        ie = {"addiu": "a + b", "slti": "(uint32_t)((int32_t)a < (int32_t)b)", "sltiu": "(uint32_t)(a < b)",
              "andi": "a & b", "ori": "a | b", "xori": "a ^ b"}[op]
        self.w("{ uint32_t a = %s, b = %s, r = %s;%s%s XL_PGXP_ALU(%s, r, a, b); }"
               % (a, h(imm), ie, self.site_result(i, "a", "b"), (" %s[%d] = r;" % (R, rt)) if rt else "", W), depth)

    def addr(self, i):
        return "%s[%d] + %s" % (R, i.rs, h(i.imm & 0xFFFFFFFF))

    def align_check(self, i, size, depth):
        if self.bios and size > 1:
            self.w("if (addr & %du) { XL_ADDRESS_ERROR(addr, %s); XL_EXIT(); }" % (size - 1, h(i.pc)), depth)

    def raw(self, line, depth, aware=False):
        if not aware:
            self.defer_before(line, depth)
        self.note_charges(line)
        self.out.append("  " * depth + line)

    def ram_load(self, i, size, cast, depth):
        """A load whose plain RAM case runs the step on the locals and reads
        RAM inline; every other case goes to the runtime's timed load with
        the step state and cycles handed over."""
        rt = i.rt
        if not self.step_live:
            self.raw(self.step_load_text(), depth)
            self.step_live = True
        m = i.reg_mask() & ~1
        tail = "%sXL_PGXP_LOAD(%s, addr, v);" % (("%s[%d] = v; " % (R, rt)) if rt else "", h(i.word))
        nxt = i.pc + 4
        # Only a load whose next instruction may go on in a known-state
        # copy (the plain copy has its start) leaves for one.
        # (`depth` is the load's block inside the instruction's.)
        known = (self.fast and depth == 2 and rt != 0 and nxt in self.gpos) or self.fast_eligible(i, depth - 1)
        fast_goto = slow_goto = ""
        if known and self.fast:
            # The slow path goes on in the plain copy.
            slow_goto = " %s %s" % (tail, self.to_plain_after_slow(nxt))
        elif known:
            # The copy leaves the precision hooks out: it is entered only
            # while the switch is off (else the plain path goes on here).
            # Whether this load leads into a copy is settled at the block's
            # end (end_block).
            fast_goto = "@@F_%08X@@" % nxt
        # The slow path takes the held-back stores as they stand before the step.
        slow_pre = self.defer_text()
        drain = self.drain_text()
        clears = "".join(self.clear_text(r) for r in range(1, 32) if m >> r & 1 and r not in self.zero)
        commit = self.load_commit_text(rt)
        if self.fast and self.known_field("cpu->last_load_reg") is not None:
            # The load's charge is a constant (7 after no pending load, else
            # 5); the catch-up, when due, sees the step state stored.
            charge = 7 if self.known_field("cpu->last_load_reg") == 32 else 5
            settle = "if (XL_SETTLE_DUE%s(%du)) {%s XL_SETTLE_CATCH_UP(); } xl_cyc = 0;%s" \
                     % ("_CLEAN" if self.batch_clean else "", charge, self.defer_text(),
                        self.put("cpu->pending_load_reg", rt))
        else:
            settle = (self.take_defer() + " XL_LOAD_SETTLE(%d);" % rt).lstrip()
        site = self.site_result(i, "0u", "0u", "v")
        if self.fast and not known:
            # The two paths meet again: this one makes its stores itself.
            settle += self.take_defer()
        clean = "_CLEAN" if self.batch_clean and "_CLEAN(" in settle else ""
        self.raw("uint32_t v;", depth)
        self.raw("if (XL_LOAD_FAST%s(%d, addr)) { %s%s %s %s v = %sXL_RAM%d(addr);%s%s }"
                 % (clean, size, drain, clears, commit, settle, cast, size, site, fast_goto), depth, aware=True)
        self.raw("else {%s XL_CYC_SYNC(); XL_STEP_SAVE(); XL_IO_BEGIN(); v = %sXL_READ%d(addr, %d, %s); XL_STEP_LOAD(); XL_GATE_DROP_IO();%s%s }"
                 % (slow_pre, cast, size, rt, h(i.reg_mask()), site, slow_goto), depth, aware=True)
        self.synced = True
        self.counted = False
        self.batch_clean = False
        self.idle_steps = 0
        # Every path commits the pending load (into slot 0 when it is rt) and
        # makes rt pending, except with the load-delay model off, when
        # nothing changes.
        prev = self.pend
        self.commit_known()
        self.pend = None if prev is None else prev | {rt}
        self.forget_exact()
        if known:
            # Past the plain path the state is known: the load committed
            # what was pending and is the one pending now.
            state = (self.idle_steps, self.synced, self.step_live, set(self.zero), {rt})
            if self.fast:
                self.idle_steps, self.synced, self.step_live, self.zero, self.pend = state
                self.ks, self.kc, self.kl = 0, None, 5
            else:
                self.fast_starts.append((nxt, state + (rt,)))
        return known

    def to_plain_after_slow(self, pc):
        """The slow path of a load in a known-state copy, to the plain copy's
        start of the next instruction (state as after the load there)."""
        live, synced = self.gpos[pc]
        # After a load the step state is live and the cycles handed over.
        assert live and synced, "plain copy after a load at %08X" % pc
        self.gused.add(pc)
        return "goto G_%08X;" % pc

    def load(self, i, depth):
        op, rt = i.op, i.rt
        mask = h(i.reg_mask())
        self.w("{ uint32_t addr = %s;" % self.addr(i), depth)
        d = depth + 1
        if op in ("lw", "lh", "lhu", "lb", "lbu"):
            size = {"lw": 32, "lh": 16, "lhu": 16, "lb": 8, "lbu": 8}[op]
            self.align_check(i, size // 8, d)
            cast = {"lw": "", "lh": "(uint32_t)(int32_t)(int16_t)", "lhu": "(uint32_t)(uint16_t)",
                    "lb": "(uint32_t)(int32_t)(int8_t)", "lbu": "(uint32_t)(uint8_t)"}[op]
            self.ram_load(i, size, cast, d)
        elif op == "lw":
            self.align_check(i, 4, d)
            self.w("uint32_t v = XL_READ32(addr, %d, %s);" % (rt, mask), d)
        elif op in ("lh", "lhu"):
            self.align_check(i, 2, d)
            cast = "(uint32_t)(int32_t)(int16_t)" if op == "lh" else "(uint32_t)(uint16_t)"
            self.w("uint32_t v = %sXL_READ16(addr, %d, %s);" % (cast, rt, mask), d)
        elif op in ("lb", "lbu"):
            cast = "(uint32_t)(int32_t)(int8_t)" if op == "lb" else "(uint32_t)(uint8_t)"
            self.w("uint32_t v = %sXL_READ8(addr, %d, %s);" % (cast, rt, mask), d)
        elif op == "lwl":
            self.w("uint32_t m = XL_READ32(addr & ~3u, %d, %s); uint32_t sh = 8u * (3u - (addr & 3u));" % (rt, mask), d)
            self.w("uint32_t v = (%s[%d] & (0x00FFFFFFu >> (24u - sh))) | (m << sh);" % (R, rt), d)
        elif op == "lwr":
            self.w("uint32_t m = XL_READ32(addr & ~3u, %d, %s); uint32_t sh = 8u * (addr & 3u);" % (rt, mask), d)
            self.w("uint32_t v = sh ? ((%s[%d] & ~(0xFFFFFFFFu >> sh)) | (m >> sh)) : m;" % (R, rt), d)
        if rt:
            self.w("%s[%d] = v;" % (R, rt), d)
        self.w("XL_PGXP_LOAD(%s, addr, v); }" % h(i.word), d)

    def in_loop(self, pc):
        return any(a <= pc <= b + 4 for a, b in self.loops)

    def store(self, i, depth):
        op = i.op
        st = "XL_STORE_LOOP" if self.in_loop(i.pc) else "XL_STORE"
        v = "%s[%d]" % (R, i.rt)
        self.w("{ uint32_t addr = %s; uint32_t v = %s;" % (self.addr(i), v), depth)
        d = depth + 1
        size = {"sw": 32, "sh": 16, "sb": 8}.get(op)
        if self.defer and size and not (self.bios and size > 8):
            # Only the slow path, which runtime code takes, makes the held-back stores.
            fast = st.replace("XL_STORE", "XL_STORE_FAST")
            if op == "sh" and self.site_kind(i):
                self.w("XL_LAST_STORE(%s); { uint32_t sv = %s & 0xFFFFu; if (!%s(16, addr, sv)) {%s XL_STORE_SLOW(16, addr, sv); } }"
                       % (h(i.pc), self.site_call(i, "0u", "0u", "v & 0xFFFFu"), fast, self.defer_text()), d, aware=True)
            else:
                self.w("XL_LAST_STORE(%s); if (!%s(%d, addr, v)) {%s XL_STORE_SLOW(%d, addr, v); }"
                       % (h(i.pc), fast, size, self.defer_text(), size), d, aware=True)
        elif op == "sw":
            self.align_check(i, 4, d)
            self.w("XL_LAST_STORE(%s); %s(32, addr, v);" % (h(i.pc), st), d)
        elif op == "sh" and self.site_kind(i):
            self.align_check(i, 2, d)
            self.w("XL_LAST_STORE(%s); { uint32_t sv = %s & 0xFFFFu; %s(16, addr, sv); }"
                   % (h(i.pc), self.site_call(i, "0u", "0u", "v & 0xFFFFu"), st), d)
        elif op == "sh":
            self.align_check(i, 2, d)
            self.w("XL_LAST_STORE(%s); %s(16, addr, v);" % (h(i.pc), st), d)
        elif op == "sb":
            self.w("XL_LAST_STORE(%s); %s(8, addr, v);" % (h(i.pc), st), d)
        elif op == "swl":
            self.w("XL_LAST_STORE(%s); XL_SWL(addr, v);" % h(i.pc), d)
        elif op == "swr":
            self.w("XL_LAST_STORE(%s); XL_SWR(addr, v);" % h(i.pc), d)
        self.w("XL_PGXP_STORE(%s, addr, v); }" % h(i.word), d)

    def muldiv(self, i, depth):
        a, b = "%s[%d]" % (R, i.rs), "%s[%d]" % (R, i.rt)
        W = h(i.word)
        self.w("{ uint32_t a = %s, b = %s;" % (a, b), depth)
        d = depth + 1
        if i.op == "mult":
            self.w("int64_t p = (int64_t)(int32_t)a * (int64_t)(int32_t)b;", d)
            self.w("cpu->hi = (uint32_t)((uint64_t)p >> 32); cpu->lo = (uint32_t)p;", d)
            self.w("XL_MULDIV_START(XL_MULT_LATENCY(a));", d)
        elif i.op == "multu":
            self.w("uint64_t p = (uint64_t)a * (uint64_t)b;", d)
            self.w("cpu->hi = (uint32_t)(p >> 32); cpu->lo = (uint32_t)p;", d)
            self.w("XL_MULDIV_START(XL_MULTU_LATENCY(a));", d)
        elif i.op == "div":
            self.w("if (b == 0) { cpu->lo = ((int32_t)a < 0) ? 1u : 0xFFFFFFFFu; cpu->hi = a; }", d)
            self.w("else if (a == 0x80000000u && b == 0xFFFFFFFFu) { cpu->lo = 0x80000000u; cpu->hi = 0; }", d)
            self.w("else { cpu->lo = (uint32_t)((int32_t)a / (int32_t)b); cpu->hi = (uint32_t)((int32_t)a % (int32_t)b); }", d)
            self.w("XL_MULDIV_START(37);", d)
        else:
            self.w("if (b == 0) { cpu->lo = 0xFFFFFFFFu; cpu->hi = a; }", d)
            self.w("else { cpu->lo = a / b; cpu->hi = a % b; }", d)
            self.w("XL_MULDIV_START(37);", d)
        self.w("XL_PGXP_MULDIV(%s, cpu->hi, cpu->lo, a, b); }" % W, d)

    def cop2(self, i, depth, in_delay=False):
        W = h(i.word)
        self.step(i, depth)
        # With SR.CU2 clear the instruction raises coprocessor unusable: the
        # kernel's handler takes over (in a delay slot the exception names
        # the branch, which is not taken over).
        self.w("if (XL_COP2_OFF()) { XL_COP_UNUSABLE(2, %s, %s, %s); XL_EXIT(); }"
               % (h(i.pc), h(i.pc - 4) if in_delay else "0", W), depth)
        if i.kind == isa.COP2_CMD:
            self.w("XL_GTE_COMMAND(%s);" % W, depth)
        elif i.kind == isa.COP2_MOVE:
            self.w("XL_GTE_MOVE(%s);" % W, depth)
        elif i.kind == isa.COP2_LOAD:
            self.w("XL_GTE_LWC2(%s, %s);" % (W, self.addr(i)), depth)
        else:
            self.w("XL_LAST_STORE(%s); XL_GTE_SWC2(%s, %s);" % (h(i.pc), W, self.addr(i)), depth)

    def direct_callee(self, target):
        """The body of the compiled function at `target` when a call to it
        may run it in place: a function of this unit linked into the program
        (game code), called from a body with a resume point at the return."""
        if self.bios or self.native_calls or self.img.kind != "game" or target is None:
            return None
        f = self.p.functions.get(target)
        return "func_%08X" % f.entry if f is not None and f.entry == target else None

    def call_leave(self, target, ret, depth, target_pc=None):
        """The end of a call whose delay slot has run: leave the body at the
        target, or, with native calls, go on at the return address when the
        callee ran in place and came back. A call to a compiled function of
        the unit (target_pc) calls its body directly when the rounds a leave
        would run are known to do nothing else (XL_CALL_DIRECT)."""
        if self.native_calls and self.in_body(ret) and ret in self.f.labels:
            self.w("if (!XL_CALL_NATIVE(%s, %s)) XL_EXIT();" % (target, h(ret)), depth)
            self.goto_or_exit(ret, depth)
            return
        callee = self.direct_callee(target_pc)
        if callee and ret != self.f.entry and self.in_body(ret) and ret in self.f.labels:
            self.w("XL_CALL_DIRECT(%s, %s, %s, func_%08X);" % (callee, target, h(ret), self.f.entry), depth)
            self.goto_or_exit(ret, depth)
            return
        self.w("cpu->pc = %s;" % target, depth)
        self.w("XL_EXIT();", depth)

    def transfer(self, i, depth):
        slot = self.f.insns[i.pc + 4]
        op = i.op
        self.step(i, depth)
        ret = i.pc + 8
        d = depth + 1
        self.w("{", depth)
        if i.kind == isa.BRANCH:
            a = "%s[%d]" % (R, i.rs)
            b = "%s[%d]" % (R, i.rt)
            cond = {"beq": "%s == %s" % (a, b), "bne": "%s != %s" % (a, b),
                    "blez": "(int32_t)%s <= 0" % a, "bgtz": "(int32_t)%s > 0" % a,
                    "bltz": "(int32_t)%s < 0" % a, "bgez": "(int32_t)%s >= 0" % a,
                    "bltzal": "(int32_t)%s < 0" % a, "bgezal": "(int32_t)%s >= 0" % a}[op]
            if op in ("beq", "bne") and i.rs == i.rt:
                # A register against itself (the compiler would warn).
                cond = "1" if op == "beq" else "0"
            self.w("int take = %s;" % cond, d)
            if self.site_kind(i):
                if op in ("bltz", "bgez", "bltzal", "bgezal"):
                    self.w("take = (int)%s;" % self.site_call(i, a, "0u", "(uint32_t)take"), d)
                self.w("take = (int)%s;" % self.site_call(i, a, "0u", "(uint32_t)take", "SITE_PATCH_BRANCH"), d)
            if op.endswith("al"):
                self.w("%s[31] = %s;" % (R, h(ret)), d)
            self.insn(slot, d, in_delay=True)
            self.k_plan = None if op.endswith("al") else self.plan_loop_copy(i.pc, i.target)
            if self.k_plan:
                # A loop's way back: each way has its own edge, so the one
                # taken on every pass has a constant target and tests the
                # loop-head copy's entry before anything else.
                self.save_step(d)
                self.w("if (take) {", d)
                self.w("XL_EDGE_Q(%s);" % h(i.target), d + 1)
                self.goto_or_exit(i.target, d + 1)
                self.w("}", d)
                self.w("XL_EDGE(%s);" % h(ret), d)
                self.goto_or_exit(ret, d)
                self.w("}", depth)
                return
            self.w("XL_EDGE(take ? %s : %s);" % (h(i.target), h(ret)), d)
            self.w("if (take) {", d)
            if op.endswith("al"):
                self.w("cpu->pc = %s;" % h(i.target), d + 1)
                self.w("XL_EXIT();", d + 1)
            else:
                self.goto_or_exit(i.target, d + 1)
            self.w("}", d)
            self.goto_or_exit(ret, d)
        elif i.kind == isa.JUMP:
            self.insn(slot, d, in_delay=True)
            self.k_plan = self.plan_loop_copy(i.pc, i.target)
            self.w("%s(%s);" % ("XL_EDGE_Q" if self.k_plan else "XL_EDGE", h(i.target)), d)
            self.goto_or_exit(i.target, d)
        elif i.kind == isa.CALL:
            self.w("%s[31] = %s;" % (R, h(ret)), d)
            self.insn(slot, d, in_delay=True)
            self.w("%s[31] = %s;" % (R, h(ret)), d)
            self.w("XL_EDGE(%s);" % h(i.target), d)
            self.call_leave(h(i.target), ret, d, i.target)
        else:  # JR / JALR
            self.w("uint32_t target = %s[%d];" % (R, i.rs), d)
            link = i.kind == isa.CALL_REG and i.rd
            if link:
                self.w("%s[%d] = %s;" % (R, i.rd, h(ret)), d)
            self.insn(slot, d, in_delay=True)
            if link:
                self.w("%s[%d] = %s;" % (R, i.rd, h(ret)), d)
            self.w("XL_EDGE(target);", d)
            if link == 31:
                self.call_leave("target", ret, d)
                self.w("}", depth)
                return
            self.w("cpu->pc = target;", d)
            # A handler's `jr k0; rfe` return is recognised by the dispatcher's
            # return check once this body has left (the RFE noted it), which
            # resumes the interrupted code exactly once; the handler-exit jump
            # is kept for return paths that cannot leave through the dispatcher.
            self.w("XL_EXIT();", d)
        self.w("}", depth)
