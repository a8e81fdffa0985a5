# The overlay toolchain beside the program (build/app/overlay_toolchain):
# the BIOS module build script, the overlay compile script, the translator package it runs, the C
# headers generated module code includes, and a folder for build layouts.
# The program finds it through bios_module_find_toolchain; tcc or gcc come
# from the system.
set(overlay_toolchain_dir ${PROJECT_BINARY_DIR}/app/overlay_toolchain)
file(GLOB overlay_toolchain_xlate CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/mipsxlate/*.py)
set(overlay_toolchain_headers
  ${PROJECT_SOURCE_DIR}/runtime/core/cpu_context.h
  ${PROJECT_SOURCE_DIR}/runtime/core/xlat_module_abi.h
  ${PROJECT_SOURCE_DIR}/runtime/core/bios_module_dispatch.h)
set(overlay_toolchain_stamp ${overlay_toolchain_dir}/.stamp)
add_custom_command(
  OUTPUT ${overlay_toolchain_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${overlay_toolchain_dir}/mipsxlate
          ${overlay_toolchain_dir}/include/runtime/core ${overlay_toolchain_dir}/layouts
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tools/bios_module_build.py
          ${PROJECT_SOURCE_DIR}/tools/compile_overlays.py ${overlay_toolchain_dir}/
  COMMAND ${CMAKE_COMMAND} -E copy ${overlay_toolchain_xlate} ${overlay_toolchain_dir}/mipsxlate/
  COMMAND ${CMAKE_COMMAND} -E copy ${overlay_toolchain_headers} ${overlay_toolchain_dir}/include/runtime/core/
  COMMAND ${CMAKE_COMMAND} -E touch ${overlay_toolchain_stamp}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/bios_module_build.py ${PROJECT_SOURCE_DIR}/tools/compile_overlays.py
          ${overlay_toolchain_xlate} ${overlay_toolchain_headers}
  COMMENT "Overlay toolchain beside the program"
  VERBATIM)
add_custom_target(overlay_toolchain ALL DEPENDS ${overlay_toolchain_stamp})
