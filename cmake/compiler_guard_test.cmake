# Configures the project with g++ in a scratch folder. Before GCC 13 the configure step must
# stop with one line that names clang++ and gives a command; that command must then work.
#   cmake -DGXX=/usr/bin/g++ -DSOURCE_DIR=... -DSCRATCH_DIR=... -P compiler_guard_test.cmake
execute_process(COMMAND ${GXX} -dumpfullversion OUTPUT_VARIABLE version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${SCRATCH_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G Ninja
                        -DCMAKE_CXX_COMPILER=${GXX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)

if(version VERSION_GREATER_EQUAL 13)
  if(err MATCHES "miscompiles")
    message(FATAL_ERROR "g++ ${version} was refused:\n${err}")
  endif()
  message(STATUS "g++ ${version} passes the guard")
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  return()
endif()

if(status EQUAL 0 OR out MATCHES "Generating done")
  message(FATAL_ERROR "g++ ${version} was accepted:\n${out}\n${err}")
endif()
# The error block: a header line, the message on one line, then an empty line.
string(REGEX MATCH "CMake Error at [^\n]*\n +([^\n]*)\n\n" block "${err}")
set(line "${CMAKE_MATCH_1}")
set(expected_start "g++ ${version} miscompiles tollwick's coroutine code; use clang++ 14 or later: ")
string(FIND "${line}" "${expected_start}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "not the one-line message:\n${err}")
endif()
string(REGEX MATCH "later: (cmake [^(]*[^ (]) \\(or scripts/build.sh release\\)$" _ "${line}")
set(command "${CMAKE_MATCH_1}")
if(NOT command MATCHES "^cmake --fresh -S .* -B .* -DCMAKE_CXX_COMPILER=clang\\+\\+$")
  message(FATAL_ERROR "no command in the message: ${line}")
endif()

# The command it gives configures the same folder with clang++.
separate_arguments(argv UNIX_COMMAND "${command}")
list(POP_FRONT argv)
execute_process(COMMAND ${CMAKE_COMMAND} ${argv} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the suggested command failed: ${command}\n${out}\n${err}")
endif()
file(STRINGS "${SCRATCH_DIR}/CMakeCache.txt" compiler REGEX "^CMAKE_CXX_COMPILER:")
if(NOT compiler MATCHES "clang\\+\\+$")
  message(FATAL_ERROR "the suggested command did not switch to clang++: ${compiler}")
endif()
file(REMOVE_RECURSE "${SCRATCH_DIR}")
