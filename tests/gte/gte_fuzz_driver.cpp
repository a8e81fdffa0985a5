// Line-oriented driver that lets the reference model (gte_reference.py) run
// the GTE on register files and command words of its choosing.
//
// Commands on stdin (hexadecimal operands), one per line:
//   L d0..d31 c0..c31   load the raw register file and normalise it
//   X cmd               execute one command word, then dump
//   WD reg value        MTC2       WC reg value   CTC2
//   RD reg              MFC2       RC reg         CFC2   (print the value)
//   D                   dump: 64 stored words, then 64 read-back words
//   Q h sz3             perspective division alone: prints q and FLAG
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gte/gte.h"
#include "gte/gte_internal.h"

static CpuContext s_cpu;

static void dump() {
  GteRegisters* r = gte_regs(&s_cpu);
  for (int i = 0; i < 32; ++i) printf("%08x ", r->data[i]);
  for (int i = 0; i < 32; ++i) printf("%08x ", r->ctrl[i]);
  for (uint32_t i = 0; i < 32; ++i) printf("%08x ", gte_read_data(&s_cpu, i));
  for (uint32_t i = 0; i < 32; ++i) printf("%08x%c", gte_read_control(&s_cpu, i), i == 31 ? '\n' : ' ');
  fflush(stdout);
}

int main() {
  static char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    char* p = line;
    char op[4] = {0};
    int n = 0;
    if (sscanf(p, "%3s%n", op, &n) != 1) continue;
    p += n;
    auto next = [&p]() -> uint32_t { return (uint32_t)strtoul(p, &p, 16); };
    if (!strcmp(op, "L")) {
      GteRegisters* r = gte_regs(&s_cpu);
      for (int i = 0; i < 32; ++i) r->data[i] = next();
      for (int i = 0; i < 32; ++i) r->ctrl[i] = next();
      gte_normalize_registers(&s_cpu);
    } else if (!strcmp(op, "X")) {
      gte_execute(&s_cpu, next());
      dump();
    } else if (!strcmp(op, "WD")) {
      uint32_t reg = next();
      gte_write_data(&s_cpu, reg, next());
    } else if (!strcmp(op, "WC")) {
      uint32_t reg = next();
      gte_write_control(&s_cpu, reg, next());
    } else if (!strcmp(op, "RD")) {
      printf("%08x\n", gte_read_data(&s_cpu, next()));
      fflush(stdout);
    } else if (!strcmp(op, "RC")) {
      printf("%08x\n", gte_read_control(&s_cpu, next()));
      fflush(stdout);
    } else if (!strcmp(op, "Q")) {
      GteWork w{};
      const uint32_t h = next();
      const uint32_t q = gte_divide(w, h, next());
      printf("%05x %08x\n", q, w.flag);
      fflush(stdout);
    } else if (!strcmp(op, "D")) {
      dump();
    } else {
      fprintf(stderr, "gte_fuzz_driver: unknown line: %s", line);
      return 2;
    }
  }
  return 0;
}
