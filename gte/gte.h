// Geometry coprocessor (GTE, coprocessor 2): register transfers and the
// command executor.
//
// The 64 GTE registers live inside the CPU context (cop2_data followed by
// cop2_ctrl). They are kept in "read form": every 16-bit register is stored
// already sign- or zero-extended, so MFC2/CFC2 are plain loads except for the
// computed registers (SXYP, IRGB/ORGB, LZCR).
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_context.h"

// The register file as the GTE sees it: a view of cop2_data/cop2_ctrl.
struct GteRegisters {
  uint32_t data[32];
  uint32_t ctrl[32];
};
static_assert(offsetof(CpuContext, cop2_ctrl) == offsetof(CpuContext, cop2_data) + 128);
static_assert(sizeof(GteRegisters) == 256);

inline GteRegisters* gte_regs(CpuContext* cpu) {
  return reinterpret_cast<GteRegisters*>(cpu->cop2_data);
}

// Data register indices.
enum : uint32_t {
  GTE_VXY0 = 0, GTE_VZ0 = 1, GTE_VXY1 = 2, GTE_VZ1 = 3, GTE_VXY2 = 4, GTE_VZ2 = 5,
  GTE_RGBC = 6, GTE_OTZ = 7, GTE_IR0 = 8, GTE_IR1 = 9, GTE_IR2 = 10, GTE_IR3 = 11,
  GTE_SXY0 = 12, GTE_SXY1 = 13, GTE_SXY2 = 14, GTE_SXYP = 15,
  GTE_SZ0 = 16, GTE_SZ1 = 17, GTE_SZ2 = 18, GTE_SZ3 = 19,
  GTE_RGB0 = 20, GTE_RGB1 = 21, GTE_RGB2 = 22, GTE_RES1 = 23,
  GTE_MAC0 = 24, GTE_MAC1 = 25, GTE_MAC2 = 26, GTE_MAC3 = 27,
  GTE_IRGB = 28, GTE_ORGB = 29, GTE_LZCS = 30, GTE_LZCR = 31,
};
// Control register indices.
enum : uint32_t {
  GTE_RT11_12 = 0, GTE_RT13_21 = 1, GTE_RT22_23 = 2, GTE_RT31_32 = 3, GTE_RT33 = 4,
  GTE_TRX = 5, GTE_TRY = 6, GTE_TRZ = 7,
  GTE_L11_12 = 8, GTE_L13_21 = 9, GTE_L22_23 = 10, GTE_L31_32 = 11, GTE_L33 = 12,
  GTE_RBK = 13, GTE_GBK = 14, GTE_BBK = 15,
  GTE_LR1_2 = 16, GTE_LR3_G1 = 17, GTE_LG2_3 = 18, GTE_LB1_2 = 19, GTE_LB3 = 20,
  GTE_RFC = 21, GTE_GFC = 22, GTE_BFC = 23,
  GTE_OFX = 24, GTE_OFY = 25, GTE_H = 26, GTE_DQA = 27, GTE_DQB = 28,
  GTE_ZSF3 = 29, GTE_ZSF4 = 30, GTE_FLAG = 31,
};
// Control registers that hold a sign-extended 16-bit value (bit per index).
constexpr uint32_t GTE_CTRL_SEXT16_MASK = 0x6C101010u;
// FLAG bits that make up the summary bit 31.
constexpr uint32_t GTE_FLAG_ERROR_MASK = 0x7F87E000u;

// Command numbers (bits 0-5 of the command word).
enum : uint32_t {
  GTE_CMD_RTPS = 0x01, GTE_CMD_NCLIP = 0x06, GTE_CMD_OP = 0x0C, GTE_CMD_DPCS = 0x10,
  GTE_CMD_INTPL = 0x11, GTE_CMD_MVMVA = 0x12, GTE_CMD_NCDS = 0x13, GTE_CMD_CDP = 0x14,
  GTE_CMD_NCDT = 0x16, GTE_CMD_NCCS = 0x1B, GTE_CMD_CC = 0x1C, GTE_CMD_NCS = 0x1E,
  GTE_CMD_NCT = 0x20, GTE_CMD_SQR = 0x28, GTE_CMD_DCPL = 0x29, GTE_CMD_DPCT = 0x2A,
  GTE_CMD_AVSZ3 = 0x2D, GTE_CMD_AVSZ4 = 0x2E, GTE_CMD_RTPT = 0x30, GTE_CMD_GPF = 0x3D,
  GTE_CMD_GPL = 0x3E, GTE_CMD_NCCT = 0x3F,
};
// Command word fields.
constexpr uint32_t GTE_CMD_LM = 1u << 10;
constexpr uint32_t GTE_CMD_SF = 1u << 19;
inline uint32_t gte_cmd_number(uint32_t cmd) { return cmd & 0x3F; }
inline uint32_t gte_cmd_cv(uint32_t cmd) { return (cmd >> 13) & 3; }
inline uint32_t gte_cmd_v(uint32_t cmd) { return (cmd >> 15) & 3; }
inline uint32_t gte_cmd_mx(uint32_t cmd) { return (cmd >> 17) & 3; }

// ---- Transfers (MFC2/CFC2/MTC2/CTC2; LWC2 and SWC2 go through the same) ----

// MFC2/SWC2 value of data register `reg` (low 8 bits used; 32..255 read 0).
uint32_t gte_read_data(CpuContext* cpu, uint32_t reg);
// CFC2 value of control register `reg` (above 31 reads 0).
uint32_t gte_read_control(CpuContext* cpu, uint32_t reg);
// MTC2/LWC2 with the register's side effects (SXY FIFO, IRGB, LZCS/LZCR).
void gte_write_data(CpuContext* cpu, uint32_t reg, uint32_t value);
// CTC2 (16-bit registers sign-extended, FLAG masked with its summary bit).
void gte_write_control(CpuContext* cpu, uint32_t reg, uint32_t value);
// Brings a register file written directly (native module, state load) back
// into read form.
void gte_normalize_registers(CpuContext* cpu);
// After a save state was applied: read form again, precision records stale.
void gte_after_state_load(CpuContext* cpu);

// The computed registers, from their sources.
uint32_t gte_irgb_from_ir(uint32_t ir1, uint32_t ir2, uint32_t ir3);
// LZCR from LZCS: gte_leading_count in runtime/core/cpu_state.h (the CPU
// context's save chunk needs it too).

// ---- Commands ----

// One COP2 command word (instruction AND 0x1FFFFFF): executes it and starts
// the GTE timing (waits for the previous command, records gte_ready).
void gte_command(CpuContext* cpu, uint32_t cmd);
// The executor alone, without timing. An unknown command number is a fatal
// stop that names the command word.
void gte_execute(CpuContext* cpu, uint32_t cmd);
// 1 for the 22 command numbers the GTE implements.
int gte_command_known(uint32_t number);

// Transform capture: called before RTPS/RTPT with (cpu, command word); may
// replace RT and TR (control registers 0-7) and returns non-zero when it did,
// in which case the guest's own words are put back after the command.
typedef int (*GteCaptureHookFn)(CpuContext* cpu, uint32_t cmd);
void gte_set_capture_hook(GteCaptureHookFn hook);

// ---- Diagnostic queries of the debug server (nothing is kept) ----
uint64_t gte_ring_total();
uint64_t gte_latch_total();
uint64_t gte_intpl_total();
int gte_ring_dump_json(char* buf, size_t cap);
int gte_latch_dump_json(char* buf, size_t cap);
int gte_intpl_dump_json(char* buf, size_t cap);
int gte_frame_stats_json(char* buf, size_t cap);
