// Guest programs written against the console and its kernel, booted from a
// disc by the compiled-in BIOS on the real machine (the programs themselves
// are interpreted): each checks what the console does and reports every
// failed check on the TTY.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/runtime/biosmod/guest_runtime.h"
#include "tools/mdec_encode/mdec_encode.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/veldrun_console_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

GuestRunResult run_program(const char* exe, const char* done_text, const std::vector<GuestDiscFile>& files = {}) {
  TempDir dir;
  std::string why;
  std::string disc = guest_make_disc(dir.path.string(), exe, files, &why);
  EXPECT_FALSE(disc.empty()) << why;
  GuestRunOptions opt;
  opt.disc = disc.c_str();
  opt.done_text = done_text;
  opt.timeout_ms = 30000;
  return guest_run_disc(opt);
}

// Coprocessor-unusable and reserved-instruction exceptions reach the
// program's handler in the A0 table's unresolved-exception slot; an undefined
// COP0 operation goes on; with the kernel's own entry the exception is
// reported and the machine halts (never a silent end).
TEST(ConsolePrograms, CpuExceptionsReachTheKernelAndTheProgramsHook) {
  GuestRunResult r = run_program(CPU_EXCEPTIONS_EXE, "System halted");
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("cpu: done, 0 failures"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("Unresolved exception: code 11"), std::string::npos) << r.tty;
  EXPECT_EQ(r.tty.find("the kernel went on"), std::string::npos) << r.tty;
}

// Faults a program takes and goes on from: misaligned loads, stores and
// jump targets (address errors with BadVaddr), LWC0/SWC0 in kernel mode, GTE
// instructions with SR.CU2 clear (coprocessor unusable, CE 2, an unknown GTE
// function included) and a fetch from the scratchpad (instruction bus error).
TEST(ConsolePrograms, FaultsReachTheProgramsHandler) {
  GuestRunResult r = run_program(CPU_FAULTS_EXE, "faults: done");
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("faults: done, 0 failures"), std::string::npos) << r.tty;
  EXPECT_EQ(r.tty.find("FATAL"), std::string::npos) << r.tty;
}

// The kernel's printf as the console's prints it, and ioctl on the TTY.
TEST(ConsolePrograms, KernelPrintfAndTtyIoctl) {
  GuestRunResult r = run_program(BIOS_PRINTF_EXE, "printf: done");
  ASSERT_TRUE(r.done) << r.tty;
  const char* lines[] = {
      "fmt: [    0x1234] [0xbeef] [0XBEEF] [010] [0]\n",
      "fmt: [7 ] [-42  ] [-0042] [   42] [ab   |]\n",
      "fmt: [+5] [ 5] [-5] [-2147483648] [4294967295]\n",
      "fmt: [007] [    -007] [00a     |] [] [     042]\n",
      "fmt: [text] [te] [    ab] [ab    |] [Q] [  Z]\n",
      "fmt: [-32768] [2345] [65535] [-3] [cafe]\n",
      "fmt: [10] [ABCDEF] [80010000] [   9] [9   |] [%]\n",
      "fmt: [%y] [%5]\n",
      "ioctl: scan 0, other 1, bad fd -1\n",
  };
  for (const char* line : lines) EXPECT_NE(r.tty.find(line), std::string::npos) << line << "in:\n" << r.tty;
  EXPECT_EQ(r.tty.find("not implemented"), std::string::npos) << r.tty;
}

// The ordering-table clearer's CHCR and start rule, and GPU linked lists
// that end at their first node.
TEST(ConsolePrograms, DmaChannelsAsTheConsole) {
  GuestRunResult r = run_program(DMA_CHANNELS_EXE, "dma: done");
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("dma: done, 0 failures"), std::string::npos) << r.tty;
}

// Primitives sent one by one through block-mode GPU DMA all reach VRAM, and
// textured rectangles follow the draw mode's mirror bits.
TEST(ConsolePrograms, GpuDrawingAsTheConsole) {
  GuestRunResult r = run_program(GPU_DRAW_EXE, "gpu: done");
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("gpu: done, 0 failures"), std::string::npos) << r.tty;
}

// A program's own interrupt dispatcher in the kernel chain, an SPU upload by
// DMA and a long GPU-idle wait: every DMA completion reaches the handler and
// the program runs to its end.
TEST(ConsolePrograms, SpuDmaUnderTheProgramsInterruptDispatcher) {
  GuestRunResult r = run_program(SPU_DMA_IRQ_EXE, "spuirq: done");
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("spuirq: done, 0 failures"), std::string::npos) << r.tty;
}

// The MDEC's output read by the CPU from the data register equals the same
// stream's output read by DMA, macroblock by macroblock.
TEST(ConsolePrograms, MdecOutputReadByTheCpu) {
  const int w = 32, h = 16;
  std::vector<uint8_t> rgb(w * h * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 37 + (i / 96) * 11);
  std::vector<uint16_t> stream = mdec_encode::encode_frame(rgb, w, h, 2);
  if (stream.size() & 1) stream.push_back(0xFE00);
  size_t first_end = 0;
  for (int codes = 0; codes < 6; first_end++)
    if (stream[first_end] == 0xFE00) codes++;
  std::vector<uint32_t> tables = {0x40000001u};
  std::vector<uint8_t> q = mdec_encode::quant_table();
  for (int i = 0; i < 128; i += 4) {
    const uint8_t* src = &q[i % 64];
    tables.push_back((uint32_t)src[0] | src[1] << 8 | src[2] << 16 | (uint32_t)src[3] << 24);
  }
  tables.push_back(0x60000000u);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  for (int i = 0; i < 64; i += 2) tables.push_back((uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
  std::vector<uint32_t> blob = {(uint32_t)tables.size(), (uint32_t)stream.size() / 2, (uint32_t)(first_end + 1) / 2};
  blob.insert(blob.end(), tables.begin(), tables.end());
  for (size_t i = 0; i < stream.size(); i += 2) blob.push_back(stream[i] | (uint32_t)stream[i + 1] << 16);
  GuestDiscFile file{"MDEC/FRAME.BIN", std::vector<uint8_t>(blob.size() * 4)};
  memcpy(file.data.data(), blob.data(), file.data.size());
  GuestRunResult r = run_program(MDEC_CPU_READ_EXE, "mdec: done", {file});
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("mdec: done, 0 failures"), std::string::npos) << r.tty;
}

// A whole 15-bit picture, two columns of fifteen macroblocks with detail in
// every one, read by the CPU through the data register (fed through the data
// port as the status register allows, or by DMA) equals the picture read by
// DMA; a macroblock of zeros comes out mid grey (0 when signed).
TEST(ConsolePrograms, MdecPictureThroughTheDataPort) {
  const int w = 32, h = 240;
  std::vector<uint8_t> rgb(w * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++)
        rgb[(y * w + x) * 3 + c] = (uint8_t)(((x * 9 + y * 5) * (c + 3) + ((x ^ y) & 7) * 23) & 255);
  std::vector<uint16_t> stream = mdec_encode::encode_frame(rgb, w, h, 2);
  std::vector<uint32_t> tables = {0x40000001u};
  std::vector<uint8_t> q = mdec_encode::quant_table();
  for (int i = 0; i < 128; i += 4) {
    const uint8_t* src = &q[i % 64];
    tables.push_back((uint32_t)src[0] | src[1] << 8 | src[2] << 16 | (uint32_t)src[3] << 24);
  }
  tables.push_back(0x60000000u);
  std::vector<int16_t> scale = mdec_encode::scale_table();
  for (int i = 0; i < 64; i += 2) tables.push_back((uint16_t)scale[i] | (uint32_t)(uint16_t)scale[i + 1] << 16);
  // Six blocks of DC 0 (quantiser scale 2) and no other coefficient.
  std::vector<uint16_t> zero;
  for (int b = 0; b < 6; b++) zero.insert(zero.end(), {(uint16_t)(2 << 10), 0xFE00});
  std::vector<uint32_t> blob = {(uint32_t)tables.size(), (uint32_t)stream.size() / 2, (uint32_t)(w / 16 * h / 16),
                                (uint32_t)zero.size() / 2};
  blob.insert(blob.end(), tables.begin(), tables.end());
  for (size_t i = 0; i < stream.size(); i += 2) blob.push_back(stream[i] | (uint32_t)stream[i + 1] << 16);
  for (size_t i = 0; i < zero.size(); i += 2) blob.push_back(zero[i] | (uint32_t)zero[i + 1] << 16);
  ASSERT_LT(blob.size(), 16384u);
  GuestDiscFile file{"MDEC/PICTURE.BIN", std::vector<uint8_t>(blob.size() * 4)};
  memcpy(file.data.data(), blob.data(), file.data.size());
  GuestRunResult r = run_program(MDEC_PORT_FRAME_EXE, "mdecpic: done", {file});
  EXPECT_TRUE(r.done) << r.tty;
  EXPECT_NE(r.tty.find("mdecpic: done, 0 failures"), std::string::npos) << r.tty;
}

}  // namespace
