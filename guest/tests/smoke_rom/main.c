// Smallest ROM program: proves the ROM build (reset vector, .data copied from
// ROM, .bss cleared) by combining one of each into a value in RAM.
typedef unsigned int u32;

u32 smoke_rom_data = 0x12345678u;
u32 smoke_rom_bss;
volatile u32 smoke_rom_result;

int main(void) {
  smoke_rom_result = smoke_rom_data + smoke_rom_bss;
  return 0;
}
