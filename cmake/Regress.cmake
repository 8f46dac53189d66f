# SQL tests against the running throwaway cluster (started by scripts/check.sh,
# which exports PGHOST, PGPORT and PGUSER for CTest).
#
# zeb_add_regress(<name> INPUTDIR <dir> TESTS <t>... [OPTS <pg_regress options>...])
#   <dir>/sql/<t>.sql is run by psql and compared with <dir>/expected/<t>.out.
# zeb_add_isolation(<name> INPUTDIR <dir> TESTS <t>...)
#   <dir>/isolation/<t>.steps (sessions, steps and permutations in
#   isolationtester's format) is run by scripts/run-isolation.sh and compared
#   with <dir>/expected/<t>.out (concurrent sessions).
function(zeb_add_regress name)
  cmake_parse_arguments(R "" "INPUTDIR" "TESTS;OPTS" ${ARGN})
  add_test(NAME sql_${name}
    COMMAND ${PG_REGRESS} --bindir=${PG_BINDIR}
            --inputdir=${R_INPUTDIR}
            --outputdir=${CMAKE_CURRENT_BINARY_DIR}/regress_${name}
            --dbname=regress_${name} ${R_OPTS} ${R_TESTS})
  set_tests_properties(sql_${name} PROPERTIES LABELS sql RUN_SERIAL TRUE)
endfunction()

function(zeb_add_isolation name)
  cmake_parse_arguments(R "" "INPUTDIR" "TESTS" ${ARGN})
  foreach(t ${R_TESTS})
    add_test(NAME isolation_${name}_${t}
      COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/run-isolation.sh ${t}
              ${R_INPUTDIR}/isolation/${t}.steps ${R_INPUTDIR}/expected/${t}.out
              ${CMAKE_CURRENT_BINARY_DIR}/isolation_${name})
    set_tests_properties(isolation_${name}_${t} PROPERTIES LABELS sql RUN_SERIAL TRUE
                         ENVIRONMENT "PG_CONFIG=${PG_CONFIG_EXE}")
  endforeach()
endfunction()
