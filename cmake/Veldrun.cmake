# Shared build rules for host code.

set(VELDRUN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# One section per function and datum in the program's own objects (not the
# translated units), so that the check link_unreached can relink the program
# with unused-section removal and name each function nothing references.
# Sanitizer, fuzz and unoptimised trees leave it out: their instrumentation
# and missing inlining change what is referenced, and they run no such check.
set(VELDRUN_SECTION_OPTIONS)
set(VELDRUN_REACH_CHECK OFF)
if(NOT VELDRUN_SANITIZE AND NOT VELDRUN_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(VELDRUN_SECTION_OPTIONS -ffunction-sections -fdata-sections)
  set(VELDRUN_REACH_CHECK ON)
endif()

# Options of translated MIPS code (set as the generated unit's COMPILE_OPTIONS).
# Its full debug information (the locals and types of thousands of generated
# bodies) is read by no one and costs a quarter of its compile time and six
# times the object's size; line tables (-g1) still place a crash in it.
# The global CSE's load motion spends up to a third of the optimiser's time
# on a unit of many small bodies and buys their hot paths nothing measurable
# (the whole global CSE off, or jump threading off with it, slows the
# translated code).
set(VELDRUN_GENERATED_OPTIONS "-Wno-unused-label;-Wno-unused-function;$<$<CONFIG:Debug,RelWithDebInfo>:-g1>;-fno-gcse-lm")

# A large translated unit (the BIOS, a title's code) is written as this many
# files of bodies beside the file of its tables, so that its compile spreads
# over the build's jobs instead of bounding the whole build; 1 writes one file.
set(VELDRUN_GENERATED_PARTS 12 CACHE STRING "Files the bodies of a large translated unit are written to (1-99)")
if(NOT VELDRUN_GENERATED_PARTS MATCHES "^[1-9][0-9]?$")
  message(FATAL_ERROR "VELDRUN_GENERATED_PARTS must be 1 to 99 (got '${VELDRUN_GENERATED_PARTS}')")
endif()

# veldrun_generated_files(<var> <unit.cpp>)
# Sets <var> to the files the translator writes when given
# `--parts ${VELDRUN_GENERATED_PARTS} -o <unit.cpp>`: the tables file, and
# with more than one part the shared header and the files of bodies. The part
# count is on the translator's command line, so changing it translates again
# (the translator removes the files of a larger split), and only the files
# named here are compiled.
function(veldrun_generated_files var unit)
  set(files ${unit})
  if(VELDRUN_GENERATED_PARTS GREATER 1)
    get_filename_component(dir ${unit} DIRECTORY)
    get_filename_component(stem ${unit} NAME_WLE)
    list(APPEND files ${dir}/${stem}.h)
    math(EXPR last "${VELDRUN_GENERATED_PARTS} - 1")
    foreach(k RANGE ${last})
      string(LENGTH "${k}" len)
      set(pad "")
      if(len LESS 2)
        set(pad "0")
      endif()
      list(APPEND files ${dir}/${stem}_p${pad}${k}.cpp)
    endforeach()
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

if(VELDRUN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer builds (clang only, made by scripts/fuzz.sh): every host object is
# instrumented for coverage and checked by the sanitizers; only the fuzz
# targets link libFuzzer's main.
if(VELDRUN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELDRUN_FUZZ needs clang (scripts/fuzz.sh chooses it)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Feature folders compile their sources in batches: one object of several
# source files shares the headers' parsing and the template code (the TOML
# reader above all) that each file would otherwise compile again. The machine's
# folders keep one object per file, so the code of their hot paths is what the
# compiler makes of each file alone. VELDRUN_UNITY=OFF builds every folder
# file by file (the way to see that each file includes what it uses).
option(VELDRUN_UNITY "Compile the feature folders' sources in batches of several files" ON)
set(VELDRUN_UNITY_BATCH 10 CACHE STRING "Source files per batch object of a feature folder")
set(VELDRUN_UNITY_FOLDERS runtime/config gpu/gl present input savestate overlay mods textures enhance
    debug app)

# veldrun_unity_sources(<target> <sources...> [ALONE <files...>])
# Replaces the C++ sources of <target> with batch files written under
# <build>/unity/<folder>/ that include them by their path from the source root
# (so the batch file's text is the same in every checkout, and a compiler cache
# shared between checkouts still finds it). Files named after ALONE keep an
# object of their own: their file-local names collide with another file's.
function(veldrun_unity_sources target)
  cmake_parse_arguments(VU "" "" "ALONE" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT VELDRUN_UNITY OR NOT folder IN_LIST VELDRUN_UNITY_FOLDERS)
    return()
  endif()
  set(batched)
  foreach(src IN LISTS VU_UNPARSED_ARGUMENTS)
    get_filename_component(name ${src} NAME)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(src MATCHES "\\.cpp$" AND NOT name IN_LIST VU_ALONE)
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(SORT batched)
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(n 0)
  set(index 0)
  set(text "")
  foreach(src IN LISTS batched)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR n "${n} + 1")
    if(n EQUAL VELDRUN_UNITY_BATCH)
      list(APPEND batch_texts "${text}")
      set(text "")
      set(n 0)
    endif()
  endforeach()
  if(NOT text STREQUAL "")
    list(APPEND batch_texts "${text}")
  endif()
  set(outputs)
  foreach(text IN LISTS batch_texts)
    set(out ${PROJECT_BINARY_DIR}/unity/${folder}/${target}_${index}.cpp)
    # Written only when the text changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${out} CONTENT "// Sources of ${folder} compiled as one object.\n${text}" @ONLY)
    list(APPEND outputs ${out})
    math(EXPR index "${index} + 1")
  endforeach()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${outputs})
endfunction()

# veldrun_host_objects(<target> SOURCES <files...> [LIBS <libs...>] [UNITY_ALONE <files...>])
# Compiles one folder's sources as part of the host library (libveldrun_host,
# made in the top-level CMakeLists.txt). <target> names that folder's code for
# the programs and tests that use it; every such name links the one shared
# host library, so no program carries a second copy of any of it. LIBS names
# the outside libraries the folder needs (linked into the host library); the
# host folders are one library, so naming one of them here is an error.
function(veldrun_host_objects target)
  cmake_parse_arguments(VH "" "" "SOURCES;LIBS;UNITY_ALONE" ${ARGN})
  set(inside ${VH_LIBS})
  list(FILTER inside INCLUDE REGEX "^veldrun_")
  if(inside)
    message(FATAL_ERROR "${target}: LIBS names host folders (${inside}); the host folders are one library")
  endif()
  add_library(${target}_objects OBJECT ${VH_SOURCES})
  veldrun_unity_sources(${target}_objects ${VH_SOURCES} ALONE ${VH_UNITY_ALONE})
  target_include_directories(${target}_objects PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${target}_objects PRIVATE ${VELDRUN_WARNINGS} ${VELDRUN_SECTION_OPTIONS})
  target_link_libraries(${target}_objects PUBLIC ${VH_LIBS})
  set_property(GLOBAL APPEND PROPERTY VELDRUN_HOST_OBJECTS ${target}_objects)
  add_library(${target} INTERFACE)
  target_link_libraries(${target} INTERFACE veldrun_host)
endfunction()

# veldrun_library(<target> [LIBS <libs...>] [UNITY_ALONE <files...>])
# Builds every .cpp/.c directly in the calling folder into the host library.
# The include root is the source root, so headers are named "runtime/core/cpu.h".
function(veldrun_library target)
  cmake_parse_arguments(VL "" "" "LIBS;UNITY_ALONE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    message(FATAL_ERROR "${target}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  veldrun_host_objects(${target} SOURCES ${srcs} LIBS ${VL_LIBS} UNITY_ALONE ${VL_UNITY_ALONE})
endfunction()

# VELDRUN_TEST_LABELS: a regular expression over ctest labels; a build tree
# that runs only some labels (the sanitizer tree of test.sh runs
# 'unit|fuzz-replay') defines only the tests that carry one of them, so it
# compiles nothing the others alone need. Empty: every test.
set(VELDRUN_TEST_LABELS "" CACHE STRING "Define only tests with a label matching this regular expression")

# veldrun_test_wanted(<out> <labels...>): whether a test with these labels is
# defined in this tree.
function(veldrun_test_wanted out)
  set(${out} TRUE PARENT_SCOPE)
  if(NOT VELDRUN_TEST_LABELS STREQUAL "")
    foreach(label IN LISTS ARGN)
      if(label MATCHES "^(${VELDRUN_TEST_LABELS})$")
        return()
      endif()
    endforeach()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# veldrun_test(<name> LABELS <labels...> SOURCES <files...> LIBS <libs...>)
# One GoogleTest executable registered as one ctest entry.
function(veldrun_test name)
  cmake_parse_arguments(VT "" "" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  if(NOT VT_LABELS)
    set(VT_LABELS unit)
  endif()
  veldrun_test_wanted(wanted ${VT_LABELS})
  if(NOT wanted)
    return()
  endif()
  add_executable(${name} ${VT_SOURCES})
  target_compile_options(${name} PRIVATE ${VELDRUN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${VT_LIBS} veldrun_machine GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${VT_LABELS}"
    ENVIRONMENT "VELDRUN_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELDRUN_BINARY_DIR=${PROJECT_BINARY_DIR};${VT_ENV}")
endfunction()

# veldrun_tests_per_file(<prefix> LABELS <labels> LIBS <libs...>)
# One test executable per *_test.cpp in the calling folder, so several people
# can add test files to one folder without touching its CMakeLists.txt.
function(veldrun_tests_per_file prefix)
  cmake_parse_arguments(VTF "" "" "LABELS;LIBS;EXTRA_SOURCES" ${ARGN})
  if(NOT VTF_LABELS)
    set(VTF_LABELS unit)
  endif()
  veldrun_test_wanted(wanted ${VTF_LABELS})
  if(NOT wanted)
    return()
  endif()
  # Sources every test of the folder shares are compiled once, not once per test.
  set(libs ${VTF_LIBS})
  if(VTF_EXTRA_SOURCES)
    add_library(${prefix}_test_shared OBJECT ${VTF_EXTRA_SOURCES})
    target_compile_options(${prefix}_test_shared PRIVATE ${VELDRUN_WARNINGS})
    target_include_directories(${prefix}_test_shared PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${prefix}_test_shared PUBLIC ${VTF_LIBS} veldrun_machine GTest::gtest)
    list(APPEND libs ${prefix}_test_shared)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    veldrun_test(${prefix}_${n} LABELS ${VTF_LABELS} SOURCES ${t} LIBS ${libs})
  endforeach()
endfunction()
