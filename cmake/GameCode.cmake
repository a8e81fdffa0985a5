# A title's game code table, translated at build time.
#
# veldrun_game_code(<name> TOML <game.toml> [EXE <file>] [STEM <stem> SEEDS <file>]
#                   [DEPENDS <targets/files...>] [PROGRAM])
#   Runs the translator on the title's executable as the [recompiler] section
#   of its game.toml says (seeds, discovery, [[recompiler.patch]], hot_funcs)
#   and builds the generated unit (bodies, table and the record that announces
#   the table at start-up) into the object library veldrun_game_code_<name>.
#   The bodies are written as VELDRUN_GENERATED_PARTS files that compile in
#   parallel (cmake/Veldrun.cmake).
#   EXE names the executable when this build makes it (game.toml names it as
#   it sits in the title's package). The unit is written to
#   <out_dir>/<out_stem>_game_code.cpp, a relative out_dir being taken under
#   the build tree so that the source tree stays clean.
#   STEM and SEEDS stand for what configure would read from game.toml when
#   the build makes that file (its addresses come from the linker map): the
#   unit is then <build>/generated/<stem>_game_code.cpp; EXE is needed too.
#   PROGRAM links the library into the program (one title per program).

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(veldrun_game_code name)
  cmake_parse_arguments(GC "PROGRAM" "TOML;EXE;STEM;SEEDS" "DEPENDS" ${ARGN})
  get_filename_component(toml ${GC_TOML} ABSOLUTE)
  set(env ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools)
  if(GC_STEM)
    if(NOT GC_SEEDS OR NOT GC_EXE)
      message(FATAL_ERROR "game code ${name}: STEM needs SEEDS and EXE")
    endif()
    set(desc generated ${GC_STEM} ${GC_SEEDS} ${GC_EXE})
  else()
    execute_process(
      COMMAND ${env} ${Python3_EXECUTABLE} -m mipsxlate title ${toml} --describe
      OUTPUT_VARIABLE desc ERROR_VARIABLE err RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "game code ${name}: ${err}")
    endif()
    string(REPLACE "\n" ";" desc "${desc}")
  endif()
  list(GET desc 0 out_dir)
  list(GET desc 1 out_stem)
  list(GET desc 2 seeds)
  list(GET desc 3 exe)
  if(NOT IS_ABSOLUTE ${out_dir})
    set(out_dir ${PROJECT_BINARY_DIR}/${out_dir})
  endif()
  set(exe_args)
  if(GC_EXE)
    set(exe ${GC_EXE})
    set(exe_args --exe ${GC_EXE})
  endif()
  file(GLOB xlat_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/mipsxlate/*.py)
  set(unit ${out_dir}/${out_stem}_game_code.cpp)
  veldrun_generated_files(unit_files ${unit})
  add_custom_command(OUTPUT ${unit_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${env} ${Python3_EXECUTABLE} -m mipsxlate title ${toml} ${exe_args}
            --parts ${VELDRUN_GENERATED_PARTS} -o ${unit}
    DEPENDS ${toml} ${seeds} ${exe} ${xlat_sources} ${GC_DEPENDS}
    COMMENT "Translate the game code of ${name}"
    VERBATIM)
  add_library(veldrun_game_code_${name} OBJECT ${unit_files})
  target_include_directories(veldrun_game_code_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  set_source_files_properties(${unit_files} PROPERTIES COMPILE_OPTIONS "${VELDRUN_GENERATED_OPTIONS}")
  if(GC_PROGRAM)
    get_property(linked GLOBAL PROPERTY VELDRUN_PROGRAM_GAME_CODE)
    if(linked)
      message(FATAL_ERROR "game code ${name}: the program already links ${linked}'s game code")
    endif()
    set_property(GLOBAL PROPERTY VELDRUN_PROGRAM_GAME_CODE ${name})
  endif()
endfunction()

# After every folder has been read: the bundled title's code, and the glue
# that installs a linked title's table at start-up.
function(_veldrun_game_code_finish)
  if(TARGET guest_firstlight AND EXISTS ${PROJECT_SOURCE_DIR}/guest/titles/firstlight/game.toml)
    get_target_property(fl_exe guest_firstlight GUEST_EXE)
    veldrun_game_code(firstlight TOML ${PROJECT_SOURCE_DIR}/guest/titles/firstlight/game.toml
                      EXE ${fl_exe} DEPENDS guest_firstlight PROGRAM)
  endif()
  if(TARGET veldrun_app_objects)
    target_sources(veldrun_app_objects PRIVATE ${PROJECT_SOURCE_DIR}/app/title_code.cpp)
  endif()
  get_property(linked GLOBAL PROPERTY VELDRUN_PROGRAM_GAME_CODE)
  if(linked AND TARGET veldrun)
    target_link_libraries(veldrun PRIVATE veldrun_game_code_${linked})
  endif()
endfunction()
cmake_language(DEFER CALL _veldrun_game_code_finish)
