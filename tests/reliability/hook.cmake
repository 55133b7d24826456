# Lets a build tree include the reliability suites on its own, for a tree
# whose tests/CMakeLists.txt does not add this directory yet:
#   cmake -DCMAKE_PROJECT_INCLUDE=<repo>/tests/reliability/hook.cmake ...
# Its list file is included once, at the end of the top-level configuration
# (deferred code may not add directories), and only when nothing else added
# the directory.
function(vnx_reliability_hook)
  if(VNX_TESTS AND TARGET vnx3 AND NOT TARGET tests_reliability_forged_bundle_test)
    include(${CMAKE_SOURCE_DIR}/tests/reliability/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vnx_reliability_hook)
