/* An overlay: one contiguous image at the overlay address, entry first. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)

SECTIONS
{
  . = 0x80100000;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.* .sdata .sdata.*) }
  .bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
  /* An overlay holds code and constants only: its pages stay clean. */
  ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "overlay with writable data")
}
