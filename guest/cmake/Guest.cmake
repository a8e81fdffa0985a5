# Guest programs: MIPS R3000 code built with the mipsel cross compiler.
#
# veldrun_guest_exe(<name> SOURCES <files...> [NO_JUMP_TABLES] [OPT <flag>]
#                   [STACK <address>] [COMPILE_OPTIONS <flags...>] [LINKER_SCRIPT <file>])
#   Builds <name>.elf, <name>.bin (the raw image from 0x80010000) and
#   <name>.exe (PS-X EXE) in the current binary folder, as target guest_<name>.
#   STACK sets the initial stack top both in crt0 and in the EXE header;
#   without it the program runs on the caller's stack.
#
# veldrun_guest_rom(<name> SOURCES <files...> [NO_JUMP_TABLES] [OPT <flag>]
#                   [COMPILE_OPTIONS <flags...>] [LINKER_SCRIPT <file>])
#   Builds <name>.elf and <name>.rom, a raw boot ROM image at 0xBFC00000
#   padded to exactly 512 KiB, as target guest_<name>.
#
# The targets carry the output paths in the properties GUEST_ELF, GUEST_BIN,
# GUEST_EXE and GUEST_ROM.

find_program(VELDRUN_GUEST_CC mipsel-linux-gnu-gcc)
find_program(VELDRUN_GUEST_OBJCOPY mipsel-linux-gnu-objcopy)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(NOT VELDRUN_GUEST_CC OR NOT VELDRUN_GUEST_OBJCOPY)
  message(FATAL_ERROR "mipsel-linux-gnu-gcc/objcopy not found: install gcc-mipsel-linux-gnu "
                      "(scripts/install-deps.sh) or configure with -DVELDRUN_GUEST=OFF")
endif()

set(VELDRUN_GUEST_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(VELDRUN_GUEST_ARCH_FLAGS
  -march=r3000 -mno-abicalls -fno-pic -G0 -msoft-float -nostdlib -ffreestanding)
set(VELDRUN_GUEST_C_FLAGS -std=gnu11 -Wall -Wextra -fno-stack-protector -g)
set(VELDRUN_MKPSXEXE ${PROJECT_SOURCE_DIR}/tools/mkpsxexe.py)

# Compiles each source into an object under <binary dir>/<name>.obj/ and
# returns the object list in <out_var>.
function(_veldrun_guest_compile name out_var)
  cmake_parse_arguments(GC "NO_JUMP_TABLES" "OPT" "SOURCES;COMPILE_OPTIONS" ${ARGN})
  if(NOT GC_OPT)
    set(GC_OPT -O2)
  endif()
  set(flags ${VELDRUN_GUEST_ARCH_FLAGS} ${GC_OPT} ${VELDRUN_GUEST_C_FLAGS}
      -I${PROJECT_SOURCE_DIR} ${GC_COMPILE_OPTIONS})
  if(GC_NO_JUMP_TABLES)
    list(APPEND flags -fno-jump-tables)
  endif()
  set(objs)
  foreach(src IN LISTS GC_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "[/.]" "_" stem ${rel})
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.obj/${stem}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}.obj
      COMMAND ${VELDRUN_GUEST_CC} ${flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Guest compile ${rel}"
      VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(${out_var} ${objs} PARENT_SCOPE)
endfunction()

function(veldrun_guest_exe name)
  cmake_parse_arguments(GE "NO_JUMP_TABLES" "OPT;STACK;LINKER_SCRIPT" "SOURCES;COMPILE_OPTIONS" ${ARGN})
  if(NOT GE_LINKER_SCRIPT)
    set(GE_LINKER_SCRIPT ${VELDRUN_GUEST_DIR}/cmake/exe.ld)
  endif()
  set(pass)
  if(GE_NO_JUMP_TABLES)
    list(APPEND pass NO_JUMP_TABLES)
  endif()
  if(GE_OPT)
    list(APPEND pass OPT ${GE_OPT})
  endif()
  _veldrun_guest_compile(${name} objs ${pass}
    SOURCES ${VELDRUN_GUEST_DIR}/crt/crt0.S ${GE_SOURCES}
    COMPILE_OPTIONS ${GE_COMPILE_OPTIONS})

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(link_extra)
  set(exe_extra)
  if(GE_STACK)
    list(APPEND link_extra -Wl,--defsym=__stack_top=${GE_STACK})
    list(APPEND exe_extra --stack ${GE_STACK})
  endif()
  add_custom_command(
    OUTPUT ${out}.elf ${out}.bin ${out}.exe
    COMMAND ${VELDRUN_GUEST_CC} ${VELDRUN_GUEST_ARCH_FLAGS} -T ${GE_LINKER_SCRIPT}
            -Wl,-Map=${out}.map -no-pie -Wl,--build-id=none -Wl,--no-warn-rwx-segments ${link_extra} -o ${out}.elf ${objs}
    COMMAND ${VELDRUN_GUEST_OBJCOPY} -O binary ${out}.elf ${out}.bin
    COMMAND ${Python3_EXECUTABLE} ${VELDRUN_MKPSXEXE} --elf ${out}.elf --bin ${out}.bin
            ${exe_extra} -o ${out}.exe
    DEPENDS ${objs} ${GE_LINKER_SCRIPT} ${VELDRUN_MKPSXEXE}
    COMMENT "Guest link ${name}.exe"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${out}.elf ${out}.bin ${out}.exe)
  set_target_properties(guest_${name} PROPERTIES
    GUEST_ELF ${out}.elf GUEST_BIN ${out}.bin GUEST_EXE ${out}.exe)
endfunction()

function(veldrun_guest_rom name)
  cmake_parse_arguments(GR "NO_JUMP_TABLES" "OPT;LINKER_SCRIPT" "SOURCES;COMPILE_OPTIONS" ${ARGN})
  if(NOT GR_LINKER_SCRIPT)
    set(GR_LINKER_SCRIPT ${VELDRUN_GUEST_DIR}/cmake/rom.ld)
  endif()
  set(pass)
  if(GR_NO_JUMP_TABLES)
    list(APPEND pass NO_JUMP_TABLES)
  endif()
  if(GR_OPT)
    list(APPEND pass OPT ${GR_OPT})
  endif()
  _veldrun_guest_compile(${name} objs ${pass}
    SOURCES ${VELDRUN_GUEST_DIR}/crt/rom_crt0.S ${GR_SOURCES}
    COMPILE_OPTIONS ${GR_COMPILE_OPTIONS})

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${out}.elf ${out}.rom
    COMMAND ${VELDRUN_GUEST_CC} ${VELDRUN_GUEST_ARCH_FLAGS} -T ${GR_LINKER_SCRIPT}
            -Wl,-Map=${out}.map -no-pie -Wl,--build-id=none -Wl,--no-warn-rwx-segments -o ${out}.elf ${objs}
    # The image is addressed by load address, so .data's ROM copy comes along;
    # the ROM region in the linker script already refuses anything over 512 KiB.
    # objcopy sign-extends 32-bit MIPS addresses, hence the 64-bit end address.
    COMMAND ${VELDRUN_GUEST_OBJCOPY} -O binary --pad-to=0xFFFFFFFFBFC80000 ${out}.elf ${out}.rom
    COMMAND ${CMAKE_COMMAND} -DFILE=${out}.rom -DSIZE=524288
            -P ${VELDRUN_GUEST_DIR}/cmake/check_size.cmake
    DEPENDS ${objs} ${GR_LINKER_SCRIPT}
    COMMENT "Guest ROM ${name}.rom"
    VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS ${out}.elf ${out}.rom)
  set_target_properties(guest_${name} PROPERTIES GUEST_ELF ${out}.elf GUEST_ROM ${out}.rom)
endfunction()
