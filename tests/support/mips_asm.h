// A few MIPS R3000 instruction encoders for tests that place guest code in
// RAM word by word.
#pragma once
#include <cstdint>
#include <vector>

namespace mips {
// Unscoped, so that register names convert to the uint32_t parameters of the encoders without a
// cast.
enum Reg : uint32_t {
  zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7, t0 = 8, t1 = 9, t2 = 10, t3 = 11,
  s0 = 16, s1 = 17, t9 = 25, k0 = 26, sp = 29, ra = 31,
};
// The fields are not masked, so a register number above 31 would spill into its neighbour.
// Example: addu(t0, t1, t2) is 9 << 21 | 10 << 16 | 8 << 11 | 0x21 = 0x012A4021.
constexpr uint32_t r_type(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t fn) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
}
// The immediate is cut to 16 bits, so a wider value can't reach the register fields. Example:
// addiu(t0, zero, 9) gives 0x24080009.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
// The all-zero word is also what sll(zero, zero, 0) encodes, a shift whose result is discarded.
constexpr uint32_t nop() { return 0; }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0, rt, rd, sa, 0x00); }
// jr(ra) gives 0x03E00008. Like the other jumps and branches here, it emits one word, so the
// caller must place the delay-slot instruction after it.
constexpr uint32_t jr(uint32_t rs) { return r_type(rs, 0, 0, 0, 0x08); }
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(rs, 0, rd, 0, 0x09); }
constexpr uint32_t syscall_(uint32_t code = 0) { return code << 6 | 0x0C; }
constexpr uint32_t break_(uint32_t code) { return (code & 0xFFFFF) << 6 | 0x0D; }
constexpr uint32_t mfhi(uint32_t rd) { return r_type(0, 0, rd, 0, 0x10); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0, 0, rd, 0, 0x12); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x18); }
constexpr uint32_t multu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x19); }
constexpr uint32_t div(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x1A); }
constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return r_type(rs, rt, 0, 0, 0x1B); }
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x20); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x21); }
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x22); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x23); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(rs, rt, rd, 0, 0x2A); }
// These three share opcode 1, and the rt field picks the condition: 0, 1 or 0x11. Branch offsets
// count words from the delay slot, so -1 targets the branch itself.
constexpr uint32_t bltz(uint32_t rs, int16_t off) { return i_type(1, rs, 0, (uint16_t)off); }
constexpr uint32_t bgez(uint32_t rs, int16_t off) { return i_type(1, rs, 1, (uint16_t)off); }
constexpr uint32_t bgezal(uint32_t rs, int16_t off) { return i_type(1, rs, 0x11, (uint16_t)off); }
// Keeps bits 2 to 27 of the target; the CPU takes the top four from the delay slot's address, so a
// jump can't leave its 256 MiB region. Example: j(0x80010000) gives 0x08004000.
constexpr uint32_t j(uint32_t target) { return 2u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return 3u << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int16_t off) { return i_type(4, rs, rt, (uint16_t)off); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int16_t off) { return i_type(5, rs, rt, (uint16_t)off); }
constexpr uint32_t blez(uint32_t rs, int16_t off) { return i_type(6, rs, 0, (uint16_t)off); }
// Arguments follow assembler order, destination first, while i_type takes the source first. The
// immediate is signed, and -1 is stored as 0xFFFF.
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(8, rs, rt, (uint16_t)imm); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(9, rs, rt, (uint16_t)imm); }
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int16_t imm) { return i_type(10, rs, rt, (uint16_t)imm); }
// Takes an unsigned immediate because the CPU zero-extends it, which lets lui and ori build a
// 32-bit constant from two plain halves.
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(13, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(15, 0, rt, imm); }
// Here rt is the CPU register and rd the coprocessor 0 register, in both directions. The value 4
// in the rs field makes it a move to the coprocessor; mfc0 leaves that field 0.
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return 0x10u << 26 | 4u << 21 | rt << 16 | rd << 11; }
constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return 0x10u << 26 | rt << 16 | rd << 11; }
constexpr uint32_t rfe() { return 0x42000010u; }
// Loads and stores read like assembler, register, offset, base, and the base goes into the rs
// field. Example: lw(t0, 4, sp) gives 0x8FA80004.
constexpr uint32_t lb(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x20, base, rt, (uint16_t)off); }
constexpr uint32_t lh(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x21, base, rt, (uint16_t)off); }
constexpr uint32_t lwl(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x22, base, rt, (uint16_t)off); }
constexpr uint32_t lw(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x23, base, rt, (uint16_t)off); }
constexpr uint32_t lwr(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x26, base, rt, (uint16_t)off); }
constexpr uint32_t sb(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x28, base, rt, (uint16_t)off); }
constexpr uint32_t sh(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x29, base, rt, (uint16_t)off); }
constexpr uint32_t swl(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x2A, base, rt, (uint16_t)off); }
constexpr uint32_t sw(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x2B, base, rt, (uint16_t)off); }
constexpr uint32_t swr(uint32_t rt, int16_t off, uint32_t base) { return i_type(0x2E, base, rt, (uint16_t)off); }
}  // namespace mips
