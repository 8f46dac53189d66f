# Fuzz targets: built with clang and libFuzzer when ZEB_FUZZ is on (the whole
# build is then instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer). Each target is also a test labelled "fuzz"
# that runs it for ZEB_FUZZ_SECONDS on its seed corpus; new inputs found on
# the way go to a corpus in the build tree, never into the sources.
set(ZEB_FUZZ_SECONDS 30 CACHE STRING "How long the fuzz tests run each target")

# zeb_add_fuzzer(<name> SOURCES <file>... LIBS <lib>...)
# The seed corpus is fuzz/corpus/<name>/ beside the component.
function(zeb_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ZEB_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  zeb_warnings(${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  set(found ${CMAKE_CURRENT_BINARY_DIR}/${name}_found)
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${found}' && exec '$<TARGET_FILE:${name}>' '${found}' '${seeds}' -max_total_time=${ZEB_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1")
  set_tests_properties(${name} PROPERTIES LABELS fuzz RUN_SERIAL TRUE
    TIMEOUT 600)
endfunction()
