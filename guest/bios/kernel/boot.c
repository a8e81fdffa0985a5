/* Booting the disc: SYSTEM.CNF, then the boot program. Runs in the kernel
   because the program may load over the shell. */
#include "guest/bios/kernel/kernel.h"

static char cnf_text[2048];
static char boot_path[128];

/* Value after "KEY" and "=" on one of the lines, copied up to the line's end
   or a blank; returns 0 when the key is absent. */
static int cnf_value(const char* key, char* out, u32 cap) {
  u32 klen = strlen(key);
  for (const char* line = cnf_text; *line;) {
    while (*line == ' ' || *line == '\t') line++;
    if (!strncmp(line, key, klen)) {
      const char* p = line + klen;
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '=') {
        p++;
        while (*p == ' ' || *p == '\t') p++;
        u32 n = 0;
        while (p[n] && p[n] != '\r' && p[n] != '\n' && p[n] != ' ' && p[n] != '\t' && n + 1 < cap) {
          out[n] = p[n];
          n++;
        }
        out[n] = 0;
        return 1;
      }
    }
    while (*line && *line != '\n') line++;
    if (*line) line++;
  }
  return 0;
}

/* SYSTEM.CNF numbers are hexadecimal. */
static u32 cnf_hex(const char* key, u32 fallback) {
  char text[16];
  if (!cnf_value(key, text, sizeof(text))) return fallback;
  char* end;
  u32 v = strtoul(text, &end, 16);
  return end == text ? fallback : v;
}

void boot_disc(void) {
  if (!cd_init()) halt_forever("No disc: the CD-ROM drive did not respond.");
  if (!iso_ready()) halt_forever("No disc, or the disc cannot be read (no ISO 9660 volume).");

  u32 tcbs = 4, events = 16, stack = 0x801FFF00u;
  strcpy(boot_path, "cdrom:PSX.EXE;1");
  s32 fd = FileOpen("cdrom:\\SYSTEM.CNF;1", 1);
  if (fd >= 0) {
    s32 n = FileRead(fd, cnf_text, sizeof(cnf_text) - 1);
    FileClose(fd);
    cnf_text[n > 0 ? n : 0] = 0;
    if (!cnf_value("BOOT", boot_path, sizeof(boot_path)))
      halt_forever("SYSTEM.CNF has no BOOT line.");
    tcbs = cnf_hex("TCB", tcbs);
    events = cnf_hex("EVENT", events);
    stack = cnf_hex("STACK", stack);
  } else {
    kprintf("No SYSTEM.CNF; trying %s\n", boot_path);
  }

  kprintf("BOOT %s\n", boot_path);
  kernel_tables_init(tcbs, events);
  I_MASK = 0;
  I_STAT = 0;
  if (!LoadExec(boot_path, stack, 0)) halt_forever("Cannot boot: the program could not be loaded.");
  /* A program that returns has finished with the machine: switch it off, so
     the host program ends normally. */
  kprintf("The boot program returned.\n");
  kprintf("Power off.\n");
  I_MASK = 0;
  power_off();
}
