/* The resident program: the usual executable layout, but its variables start
   on a page of their own, so the pages that hold its code keep the same bytes
   for the whole run and its captured code compiles once. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
  . = 0x80010000;
  __text_start = .;

  .text : {
    KEEP(*(.text.start))
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(4);
  }
  __data_end = .;

  /* Small data would be gp-relative; -G0 keeps it empty, gp is still set. */
  _gp = ALIGN(16) + 0x7FF0;

  . = ALIGN(4096);
  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }
  __end = .;

  /* 0 means "keep the stack the caller gave us"; a build may define it. */
  PROVIDE(__stack_top = 0);

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.mdebug*)
    *(.comment) *(.note*) *(.gnu.attributes) *(.eh_frame*)
  }
}
