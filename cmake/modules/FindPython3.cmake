# Many folders ask for the Python interpreter; CMake's own search starts the
# interpreter several times on every ask (through a version-manager shim that
# is seconds each on a busy machine). The first ask, at the top level, does
# the search; a later ask for the interpreter alone takes its answer, which
# every folder inherits.
if(Python3_FIND_COMPONENTS STREQUAL "Interpreter" AND Python3_Interpreter_FOUND AND Python3_EXECUTABLE)
  set(Python3_FOUND TRUE)
  return()
endif()
include(${CMAKE_ROOT}/Modules/FindPython3.cmake)
