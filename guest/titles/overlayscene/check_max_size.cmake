# cmake -DFILE=<path> -DMAX=<bytes> -P check_max_size.cmake: fails when the
# file is empty or larger than MAX bytes.
file(SIZE ${FILE} actual)
if(actual EQUAL 0 OR actual GREATER MAX)
  file(REMOVE ${FILE})
  message(FATAL_ERROR "${FILE} is ${actual} bytes, expected 1..${MAX}")
endif()
