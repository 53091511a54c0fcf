# Installs the build tree afresh into STAGE, as `cmake --install` would for
# a user: the host tests build and run against that copy only.
file(REMOVE_RECURSE "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
