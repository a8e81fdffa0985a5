/* Our open BIOS: a 512 KiB ROM at 0xBFC00000.
 *
 * ROM code runs in place (uncached). The kernel is copied by the reset code to
 * RAM 0x500 and the shell to RAM 0x80030000; both run there. Kernel variables
 * live in RAM above the kernel's code, never inside it, because the runtime
 * checks that the kernel's code in RAM still equals its ROM copy before it
 * runs translated kernel code. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

MEMORY
{
  ROM (rx)      : ORIGIN = 0xBFC00000, LENGTH = 512K
  KTEXT (rwx)   : ORIGIN = 0x80000500, LENGTH = 0x8B00
  KDATA (rw)    : ORIGIN = 0x80009000, LENGTH = 0x5000
  SHELL (rwx)   : ORIGIN = 0x80030000, LENGTH = 0x10000
}

SECTIONS
{
  /* Only the reset entry comes before the identity string: it has to fit in
   the first 256 bytes. */
  .text : {
    KEEP(*(.text.start))
  } > ROM

  /* A fixed place for the image's identity string, found by tools. */
  .rom_id 0xBFC00100 : { KEEP(*(.rom_id)) } > ROM

  /* Objects are named after their source path (guest/bios/rom/x.S becomes
     ..._bios_rom_x_S.o), so the part of the BIOS is matched on that name. */
  .romtext : {
    *_crt_rom_crt0_S.o(.text .text.* .rodata .rodata.*)
    *_bios_rom_*.o(.text .text.* .rodata .rodata.*)
    . = ALIGN(16);
  } > ROM

  .ktext : {
    __ktext_start = .;
    *_bios_kernel_*.o(.text .text.*)
    . = ALIGN(16);
    __ktext_end = .;
  } > KTEXT AT > ROM
  __ktext_load = LOADADDR(.ktext);

  .krodata : {
    *_bios_kernel_*.o(.rodata .rodata.* .data .data.* .sdata .sdata.*)
    . = ALIGN(16);
  } > KDATA AT > ROM
  __kdata_start = ADDR(.krodata);
  __kdata_end = ADDR(.krodata) + SIZEOF(.krodata);
  __kdata_load = LOADADDR(.krodata);

  .kbss (NOLOAD) : {
    __kbss_start = .;
    *_bios_kernel_*.o(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    __kbss_end = .;
  } > KDATA

  .shell : {
    __shell_start = .;
    *_bios_shell_*.o(.text .text.*)
    . = ALIGN(16);
    __shell_text_end = .;
    *_bios_shell_*.o(.rodata .rodata.* .data .data.* .sdata .sdata.*)
    . = ALIGN(16);
    __shell_end = .;
  } > SHELL AT > ROM
  __shell_load = LOADADDR(.shell);

  .shbss (NOLOAD) : {
    __shbss_start = .;
    *_bios_shell_*.o(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    __shbss_end = .;
  } > SHELL

  __rom_end = LOADADDR(.shell) + SIZEOF(.shell);

  /* The shared ROM start-up code copies .data and clears .bss; the BIOS does
     its own copying after the memory controller is set up, so those ranges
     are empty here. */
  __data_load = 0; __data_start = 0; __data_end = 0;
  __bss_start = 0; __bss_end = 0;
  _gp = 0;
  __stack_top = 0x8000FFF0;
  /* The A0 call table the console keeps at 0x200 (0xC0 entries up to the
     kernel's code at 0x500): programs patch its entries there. */
  a0_live_table = 0x80000200;

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.mdebug*)
    *(.comment) *(.note*) *(.gnu.attributes) *(.eh_frame*)
  }
}
