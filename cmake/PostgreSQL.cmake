# Locate the PostgreSQL server development files through pg_config.
# Override with -DPG_CONFIG=/path/to/pg_config.
set(PG_CONFIG "pg_config" CACHE FILEPATH "pg_config of the target server")
find_program(PG_CONFIG_EXE NAMES ${PG_CONFIG} REQUIRED)

function(_zeb_pg_config out flag)
  execute_process(COMMAND ${PG_CONFIG_EXE} ${flag} OUTPUT_VARIABLE v
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${v}" PARENT_SCOPE)
endfunction()

_zeb_pg_config(PG_INCLUDEDIR_SERVER --includedir-server)
_zeb_pg_config(PG_PKGLIBDIR --pkglibdir)
_zeb_pg_config(PG_SHAREDIR --sharedir)
_zeb_pg_config(PG_BINDIR --bindir)
_zeb_pg_config(PG_VERSION_STRING --version)
string(REGEX MATCH "[0-9]+" PG_MAJOR "${PG_VERSION_STRING}")
set(PG_EXTENSION_DIR "${PG_SHAREDIR}/extension")
set(PG_REGRESS "${PG_PKGLIBDIR}/pgxs/src/test/regress/pg_regress")
message(STATUS "PostgreSQL ${PG_MAJOR}: headers ${PG_INCLUDEDIR_SERVER}, libdir ${PG_PKGLIBDIR}")

# Interface target carrying the server headers as system includes.
add_library(pg_server INTERFACE)
target_include_directories(pg_server SYSTEM INTERFACE ${PG_INCLUDEDIR_SERVER})

# zeb_add_extension(<name> SOURCES ... SQL ... CONTROL ... [LIBS ...] [TESTONLY])
# Builds lib<name>.so as a server module with the framework compiled in and
# installs it with its control file and SQL scripts where pg_config says.
# TESTONLY extensions go to the "testing" install component, which a plain
# `cmake --install` leaves out.
function(zeb_add_extension name)
  cmake_parse_arguments(X "TESTONLY" "CONTROL" "SOURCES;SQL;LIBS" ${ARGN})
  set(target lib${name})
  add_library(${target} MODULE ${X_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME lib${name})
  target_link_libraries(${target} PRIVATE zeb_framework ${X_LIBS})
  zeb_warnings(${target})
  if(X_TESTONLY)
    install(TARGETS ${target} LIBRARY DESTINATION ${PG_PKGLIBDIR}
            COMPONENT testing EXCLUDE_FROM_ALL)
    install(FILES ${X_CONTROL} ${X_SQL} DESTINATION ${PG_EXTENSION_DIR}
            COMPONENT testing EXCLUDE_FROM_ALL)
  else()
    install(TARGETS ${target} LIBRARY DESTINATION ${PG_PKGLIBDIR})
    install(FILES ${X_CONTROL} ${X_SQL} DESTINATION ${PG_EXTENSION_DIR})
  endif()
endfunction()
