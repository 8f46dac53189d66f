# Warnings for our own code. Server headers are SYSTEM includes, so they do
# not trip -Werror. Warnings become errors only where ZEB_WERROR is on (CI and
# scripts/check.sh turn it on): a user's build with another compiler or build
# type must not fail on a new warning.
option(ZEB_WERROR "Treat warnings of our own code as errors" OFF)
function(zeb_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZEB_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# zeb_add_unit_tests(<prefix> LIBS <lib>...)
# One GoogleTest program per tests/*_test.cpp of the calling folder, named
# <prefix>_<file>, labelled "unit" (they run without a server).
function(zeb_add_unit_tests prefix)
  cmake_parse_arguments(U "" "" "LIBS" ${ARGN})
  if(NOT ZEB_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    add_executable(${prefix}_${n} ${t})
    target_link_libraries(${prefix}_${n} PRIVATE ${U_LIBS} GTest::gtest_main)
    zeb_warnings(${prefix}_${n})
    gtest_discover_tests(${prefix}_${n} PROPERTIES LABELS unit)
  endforeach()
endfunction()
