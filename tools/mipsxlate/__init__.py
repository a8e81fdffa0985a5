"""MIPS R3000A to C translator: turns guest machine code into C bodies that
keep the runtime's translated-code contract."""
