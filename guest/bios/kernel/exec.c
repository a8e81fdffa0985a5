/* Loading and running PS-X EXE programs (A0:42 Load, A0:43 Exec, A0:51
   LoadExec). The header's values come from the disc, so the text range is
   checked against RAM before anything is written. */
#include "guest/bios/kernel/kernel.h"

/* Exec header offsets in words (the header proper starts at file offset 0x10). */
enum { EX_PC0, EX_GP0, EX_TADDR, EX_TSIZE, EX_DADDR, EX_DSIZE, EX_BADDR, EX_BSIZE, EX_SADDR, EX_SSIZE,
       EX_WORDS = 15 };

static u8 exe_header[2048];

static int in_user_ram(u32 addr, u32 size) {
  u32 phys = addr & 0x1FFFFFFF;
  return phys >= 0x10000 && phys <= 0x200000 && size <= 0x200000 - phys;
}

u32 Load(const char* name, u32* hdr) {
  s32 fd = FileOpen(name, 1);
  if (fd < 0) {
    kprintf("Load: %s not found\n", name);
    return 0;
  }
  u32 ok = 0;
  if (FileRead(fd, exe_header, sizeof(exe_header)) != (s32)sizeof(exe_header) ||
      memcmp(exe_header, "PS-X EXE", 8) != 0) {
    kprintf("Load: %s is not a PS-X EXE\n", name);
  } else {
    memcpy(hdr, exe_header + 0x10, EX_WORDS * 4);
    if (!in_user_ram(hdr[EX_TADDR], hdr[EX_TSIZE])) {
      kprintf("Load: %s text %08x+%x is outside RAM\n", name, hdr[EX_TADDR], hdr[EX_TSIZE]);
    } else if (FileRead(fd, (void*)hdr[EX_TADDR], (s32)hdr[EX_TSIZE]) != (s32)hdr[EX_TSIZE]) {
      kprintf("Load: %s is shorter than its header says\n", name);
    } else {
      ok = 1;
    }
  }
  FileClose(fd);
  return ok;
}

s32 Exec(u32* hdr, s32 argc, u32 argv) {
  if (hdr[EX_BSIZE] && in_user_ram(hdr[EX_BADDR], hdr[EX_BSIZE]))
    memset((void*)hdr[EX_BADDR], 0, hdr[EX_BSIZE]);
  return exec_enter(hdr, argc, argv);
}

static u32 loadexec_header[EX_WORDS];

u32 LoadExec(const char* name, u32 stack_base, u32 stack_size) {
  if (!Load(name, loadexec_header)) return 0;
  loadexec_header[EX_SADDR] = stack_base;
  loadexec_header[EX_SSIZE] = stack_size;
  Exec(loadexec_header, 1, 0);
  return 1;
}
