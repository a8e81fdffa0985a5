"""Function and block discovery."""
from dataclasses import dataclass, field

from . import isa


@dataclass
class Function:
    entry: int
    end: int                      # exclusive; the body covers [entry, end)
    insns: dict = field(default_factory=dict)   # pc -> Insn for every translated position
    labels: set = field(default_factory=set)    # block starts (resume points)
    untranslatable: set = field(default_factory=set)  # positions that bail to the dispatcher


class Program:
    def __init__(self, image, seeds, mode="whole-image", sizes=None):
        if mode not in ("whole-image", "reachable"):
            raise ValueError("discovery must be \"whole-image\" or \"reachable\"")
        self.image = image
        self.mode = mode
        self.seeds = sorted(set(s for s in seeds if self._code(s)))
        # Known function sizes (from symbols) bound a body so that data placed
        # after a function is never taken for its code.
        self.sizes = dict(sizes or {})
        self.functions = {}

    def _code(self, pc):
        return pc % 4 == 0 and self.image.segment_of(pc) is not None

    def decode(self, pc):
        return isa.decode(self.image.word(pc), pc)

    def discover(self):
        entries = set(self.seeds)
        # Call targets found while scanning become entries too, until nothing new appears.
        work = list(entries)
        scanned = set()
        while work:
            e = work.pop()
            if e in scanned:
                continue
            scanned.add(e)
            for t in self._call_targets_from(e, entries):
                if t not in entries:
                    entries.add(t)
                    work.append(t)
        ordered = sorted(entries)
        for idx, e in enumerate(ordered):
            seg = self.image.segment_of(e)
            seg_end = seg.exec_base + seg.size
            nxt = seg_end
            for later in ordered[idx + 1:]:
                if seg.contains(later):
                    nxt = later
                    break
            if self.sizes.get(e):
                nxt = min(nxt, e + self.sizes[e])
            self.functions[e] = self._build(e, nxt)
        return self.functions

    def _call_targets_from(self, entry, entries):
        """Scans a function's span for JAL targets (the span ends at the next
        known entry or the segment end; close enough for finding callees)."""
        seg = self.image.segment_of(entry)
        end = seg.exec_base + seg.size
        found = []
        visited = set()
        stack = [entry]
        while stack:
            pc = stack.pop()
            while seg.contains(pc) and pc not in visited:
                if pc != entry and pc in entries:
                    break
                visited.add(pc)
                i = self.decode(pc)
                if i.kind == isa.CALL and self._code(i.target):
                    found.append(i.target)
                if self.mode == "whole-image":
                    pc += 4
                    continue
                if i.kind == isa.BRANCH:
                    stack.append(i.target)
                    pc += 8
                    continue
                if i.kind == isa.JUMP:
                    stack.append(i.target)
                    break
                if i.kind in (isa.JUMP_REG,):
                    break
                if i.kind in (isa.CALL, isa.CALL_REG, isa.SYSCALL, isa.BREAK):
                    pc += 8 if i.kind in (isa.CALL, isa.CALL_REG) else 4
                    continue
                if i.kind == isa.INVALID:
                    break
                pc += 4
            if pc >= end:
                continue
        return found

    def _build(self, entry, end):
        f = Function(entry=entry, end=end)
        if self.mode == "whole-image":
            positions = range(entry, end, 4)
            reach = set(positions)
        else:
            reach = self._reachable(entry, end)
        for pc in sorted(reach):
            f.insns[pc] = self.decode(pc)
        f.labels.add(entry)
        for pc in sorted(reach):
            i = f.insns[pc]
            if i.kind == isa.BRANCH:
                if entry <= i.target < end:
                    f.labels.add(i.target)
                f.labels.add(pc + 8)
            elif i.kind == isa.JUMP:
                if entry <= i.target < end:
                    f.labels.add(i.target)
            elif i.kind in (isa.CALL, isa.CALL_REG):
                f.labels.add(pc + 8)   # the return address resumes here
            elif i.kind in (isa.SYSCALL, isa.BREAK):
                f.labels.add(pc + 4)   # a handler that returns continues here
        f.labels = {l for l in f.labels if l in f.insns}
        # A transfer in a delay slot, or an unknown word, cannot be translated.
        for pc in sorted(reach):
            i = f.insns[pc]
            if i.kind == isa.INVALID:
                f.untranslatable.add(pc)
            elif i.is_transfer:
                slot = f.insns.get(pc + 4)
                if slot is None or slot.is_transfer or slot.kind in (isa.SYSCALL, isa.BREAK, isa.INVALID):
                    f.untranslatable.add(pc)
        f.labels -= f.untranslatable
        return f

    def _reachable(self, entry, end):
        seen = set()
        stack = [entry]
        while stack:
            pc = stack.pop()
            while entry <= pc < end and pc not in seen:
                seen.add(pc)
                i = self.decode(pc)
                if i.kind == isa.BRANCH:
                    if entry <= pc + 4 < end:
                        seen.add(pc + 4)
                    if entry <= i.target < end:
                        stack.append(i.target)
                    pc += 8
                    continue
                if i.kind == isa.JUMP:
                    if entry <= pc + 4 < end:
                        seen.add(pc + 4)
                    if entry <= i.target < end:
                        stack.append(i.target)
                    break
                if i.kind == isa.JUMP_REG:
                    if entry <= pc + 4 < end:
                        seen.add(pc + 4)
                    break
                if i.kind in (isa.CALL, isa.CALL_REG):
                    if entry <= pc + 4 < end:
                        seen.add(pc + 4)
                    pc += 8
                    continue
                if i.kind == isa.INVALID:
                    break
                pc += 4
        return seen
