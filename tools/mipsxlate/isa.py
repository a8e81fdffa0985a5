"""Instruction decoding for the R3000A (MIPS I) with COP0 and COP2 (GTE)."""
from dataclasses import dataclass

REG_NAMES = ["zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
             "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
             "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
             "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"]

# Instruction kinds the emitter cares about.
ALU, LOAD, STORE, BRANCH, JUMP, JUMP_REG, CALL, CALL_REG, MULDIV, HILO_MOVE, \
    HILO_WRITE, SYSCALL, BREAK, COP0, RFE, COP2_MOVE, COP2_CMD, COP2_LOAD, \
    COP2_STORE, INVALID = range(20)


@dataclass
class Insn:
    pc: int
    word: int
    op: str          # mnemonic
    kind: int
    rs: int = 0
    rt: int = 0
    rd: int = 0
    sa: int = 0
    imm: int = 0     # sign-extended 16-bit immediate (or zero-extended where the op says)
    target: int = 0  # branch/jump target address

    @property
    def is_transfer(self):
        return self.kind in (BRANCH, JUMP, JUMP_REG, CALL, CALL_REG)

    def reg_mask(self):
        """Registers named as operands (source or destination), for the
        load-delay model. Bit 0 may be set; the runtime ignores it."""
        m = 0
        for r in self.operand_regs():
            m |= 1 << r
        return m

    def operand_regs(self):
        k, op = self.kind, self.op
        if k == ALU:
            if op in ("lui",):
                return [self.rt]
            if op in ("sll", "srl", "sra"):
                return [self.rd, self.rt]
            if self.word >> 26 == 0:  # SPECIAL three-register forms
                return [self.rd, self.rs, self.rt]
            return [self.rt, self.rs]
        if k == LOAD:
            return [self.rs]   # the timed load clears the base register's countdown only
        if k == STORE:
            return [self.rs, self.rt]
        if k == BRANCH:
            if op in ("beq", "bne"):
                return [self.rs, self.rt]
            if op in ("bltzal", "bgezal"):
                return [self.rs, 31]
            return [self.rs]
        if k == CALL:
            return [31]
        if k == JUMP_REG:
            return [self.rs]
        if k == CALL_REG:
            return [self.rs, self.rd]
        if k == MULDIV:
            return [self.rs, self.rt]
        if k == HILO_MOVE:
            return [self.rd]
        if k == HILO_WRITE:
            return [self.rs]
        # Coprocessor moves and transfers name no register for the load-delay
        # bookkeeping, as in the interpreter's register-use tables.
        return []

    def __str__(self):
        return disasm(self)


def sext16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


_SPECIAL = {
    0x00: "sll", 0x02: "srl", 0x03: "sra", 0x04: "sllv", 0x06: "srlv", 0x07: "srav",
    0x08: "jr", 0x09: "jalr", 0x0C: "syscall", 0x0D: "break",
    0x10: "mfhi", 0x11: "mthi", 0x12: "mflo", 0x13: "mtlo",
    0x18: "mult", 0x19: "multu", 0x1A: "div", 0x1B: "divu",
    0x20: "add", 0x21: "addu", 0x22: "sub", 0x23: "subu",
    0x24: "and", 0x25: "or", 0x26: "xor", 0x27: "nor", 0x2A: "slt", 0x2B: "sltu",
}
_IMM = {
    0x08: "addi", 0x09: "addiu", 0x0A: "slti", 0x0B: "sltiu",
    0x0C: "andi", 0x0D: "ori", 0x0E: "xori", 0x0F: "lui",
}
_LOADS = {0x20: "lb", 0x21: "lh", 0x22: "lwl", 0x23: "lw", 0x24: "lbu", 0x25: "lhu", 0x26: "lwr"}
_STORES = {0x28: "sb", 0x29: "sh", 0x2A: "swl", 0x2B: "sw", 0x2E: "swr"}
_BRANCH = {0x04: "beq", 0x05: "bne", 0x06: "blez", 0x07: "bgtz"}


def decode(word, pc):
    """Decodes one instruction word at pc. Unknown encodings decode as INVALID."""
    op = word >> 26
    rs = (word >> 21) & 31
    rt = (word >> 16) & 31
    rd = (word >> 11) & 31
    sa = (word >> 6) & 31
    funct = word & 63
    imm = sext16(word)
    i = Insn(pc=pc, word=word, op="invalid", kind=INVALID, rs=rs, rt=rt, rd=rd, sa=sa, imm=imm)

    if op == 0:
        name = _SPECIAL.get(funct)
        if name is None:
            return i
        i.op = name
        if name == "jr":
            i.kind = JUMP_REG
        elif name == "jalr":
            i.kind = CALL_REG
        elif name == "syscall":
            i.kind = SYSCALL
        elif name == "break":
            i.kind = BREAK
        elif name in ("mfhi", "mflo"):
            i.kind = HILO_MOVE
        elif name in ("mthi", "mtlo"):
            i.kind = HILO_WRITE
        elif name in ("mult", "multu", "div", "divu"):
            i.kind = MULDIV
        else:
            i.kind = ALU
        return i
    if op == 1:  # REGIMM: bit 16 = >=0, bits 17..20 == 0x10 => link
        link = (rt & 0x1E) == 0x10
        ge = rt & 1
        i.op = ("bgez" if ge else "bltz") + ("al" if link else "")
        i.kind = BRANCH
        i.target = (pc + 4 + (imm << 2)) & 0xFFFFFFFF
        return i
    if op in (2, 3):
        i.op = "j" if op == 2 else "jal"
        i.kind = JUMP if op == 2 else CALL
        i.target = ((pc + 4) & 0xF0000000) | ((word & 0x3FFFFFF) << 2)
        return i
    if op in _BRANCH:
        i.op = _BRANCH[op]
        i.kind = BRANCH
        i.target = (pc + 4 + (imm << 2)) & 0xFFFFFFFF
        return i
    if op in _IMM:
        i.op = _IMM[op]
        i.kind = ALU
        if i.op in ("andi", "ori", "xori", "lui"):
            i.imm = word & 0xFFFF
        return i
    if op == 0x10:  # COP0
        if rs == 0x00:
            i.op, i.kind = "mfc0", COP0
        elif rs == 0x04:
            i.op, i.kind = "mtc0", COP0
        elif rs == 0x10 and funct == 0x10:
            i.op, i.kind = "rfe", RFE
        elif rs & 0x10:
            # The other coprocessor-0 operations (TLB) do nothing on this CPU.
            i.op, i.kind = "cop0op", COP0
        return i
    if op == 0x12:  # COP2
        if rs & 0x10:
            i.op, i.kind = "cop2", COP2_CMD
        elif rs in (0x00, 0x02, 0x04, 0x06):
            i.op = {0: "mfc2", 2: "cfc2", 4: "mtc2", 6: "ctc2"}[rs]
            i.kind = COP2_MOVE
        return i
    if op in _LOADS:
        i.op, i.kind = _LOADS[op], LOAD
        return i
    if op in _STORES:
        i.op, i.kind = _STORES[op], STORE
        return i
    if op == 0x32:
        i.op, i.kind = "lwc2", COP2_LOAD
        return i
    if op == 0x3A:
        i.op, i.kind = "swc2", COP2_STORE
        return i
    return i


def disasm(i):
    r = REG_NAMES
    k, op = i.kind, i.op
    if k == INVALID:
        return ".word 0x%08x" % i.word
    if op in ("sll", "srl", "sra"):
        if i.word == 0:
            return "nop"
        return "%s %s, %s, %d" % (op, r[i.rd], r[i.rt], i.sa)
    if op in ("sllv", "srlv", "srav"):
        return "%s %s, %s, %s" % (op, r[i.rd], r[i.rt], r[i.rs])
    if k == ALU and (i.word >> 26) == 0:
        return "%s %s, %s, %s" % (op, r[i.rd], r[i.rs], r[i.rt])
    if op == "lui":
        return "lui %s, 0x%x" % (r[i.rt], i.imm)
    if k == ALU:
        return "%s %s, %s, %d" % (op, r[i.rt], r[i.rs], i.imm) if op not in ("andi", "ori", "xori") \
            else "%s %s, %s, 0x%x" % (op, r[i.rt], r[i.rs], i.imm)
    if k in (LOAD, STORE):
        return "%s %s, %d(%s)" % (op, r[i.rt], i.imm, r[i.rs])
    if k in (COP2_LOAD, COP2_STORE):
        return "%s $%d, %d(%s)" % (op, i.rt, i.imm, r[i.rs])
    if k == BRANCH:
        if op in ("beq", "bne"):
            return "%s %s, %s, 0x%08x" % (op, r[i.rs], r[i.rt], i.target)
        return "%s %s, 0x%08x" % (op, r[i.rs], i.target)
    if k in (JUMP, CALL):
        return "%s 0x%08x" % (op, i.target)
    if k == JUMP_REG:
        return "jr %s" % r[i.rs]
    if k == CALL_REG:
        return "jalr %s, %s" % (r[i.rd], r[i.rs])
    if k == MULDIV:
        return "%s %s, %s" % (op, r[i.rs], r[i.rt])
    if k == HILO_MOVE:
        return "%s %s" % (op, r[i.rd])
    if k == HILO_WRITE:
        return "%s %s" % (op, r[i.rs])
    if k in (SYSCALL, BREAK):
        return "%s 0x%x" % (op, (i.word >> 6) & 0xFFFFF)
    if k == COP0:
        return "%s %s, $%d" % (op, r[i.rt], i.rd)
    if k == COP2_MOVE:
        return "%s %s, $%d" % (op, r[i.rt], i.rd)
    if k == COP2_CMD:
        return "cop2 0x%07x" % (i.word & 0x1FFFFFF)
    return op
