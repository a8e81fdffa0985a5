/* 512 KiB boot ROM at the reset vector. Code and constants run from ROM;
   .data is copied to and .bss cleared in the kernel's RAM area by the ROM's
   start-up code. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

MEMORY
{
  ROM (rx)  : ORIGIN = 0xBFC00000, LENGTH = 512K
  RAM (rwx) : ORIGIN = 0x80000500, LENGTH = 0xFB00
}

SECTIONS
{
  .text : {
    KEEP(*(.text.start))
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
  } > ROM
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > ROM

  .data : {
    __data_start = .;
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > ROM
  __data_load = LOADADDR(.data);
  __rom_end = __data_load + SIZEOF(.data);

  _gp = ALIGN(16) + 0x7FF0;

  .bss (NOLOAD) : {
    . = ALIGN(4);
    __bss_start = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  PROVIDE(__stack_top = 0x801FFF00);

  /DISCARD/ : {
    *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options) *(.pdr) *(.mdebug*)
    *(.comment) *(.note*) *(.gnu.attributes) *(.eh_frame*)
  }
}
