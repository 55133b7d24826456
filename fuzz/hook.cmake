# Adds the fuzz targets to a build tree configured by fuzz/run.sh
# (-DCMAKE_PROJECT_INCLUDE=<repo>/fuzz/hook.cmake). The list file is
# included at the end of the top-level configuration, once every library
# target exists.
function(vnx_fuzz_hook)
  include(${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vnx_fuzz_hook)
