# Writes OUT: one C++ string constant per GLSL file in SRC_DIR, named
# kGlsl_<stem>_<extension> (fullscreen.vert -> kGlsl_fullscreen_vert).
file(GLOB files ${SRC_DIR}/*.vert ${SRC_DIR}/*.frag)
list(SORT files)
set(text "// Generated from shaders/ at build time; edit the GLSL files instead.\n#include \"gpu/gl/gl_shaders.h\"\n")
foreach(f IN LISTS files)
  get_filename_component(stem ${f} NAME_WE)
  get_filename_component(ext ${f} LAST_EXT)
  string(SUBSTRING ${ext} 1 -1 ext)
  file(READ ${f} body)
  string(APPEND text "const char* const kGlsl_${stem}_${ext} = R\"glsl(${body})glsl\";\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
