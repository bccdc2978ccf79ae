# Configures the sources without a preset or any setting, as a plain
# "cmake -S . -B build" would, and checks that the result has the release settings:
# no development build (no development origin, overrides or inspector), no tests, an
# optimised build type, and every compiled file told so.
#   cmake -DSOURCE_DIR=<sources> -DWORK_DIR=<scratch folder> -P check_default_build.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=CMAKE_BUILD_TYPE
          ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 240)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "a plain configure failed (${status}):\n${out}\n${err}")
endif()

file(STRINGS "${WORK_DIR}/CMakeCache.txt" cache)
foreach(expected "DOSSARIM_DEV_BUILD:BOOL=OFF" "DOSSARIM_BUILD_TESTS:BOOL=OFF"
                 "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo")
  list(FIND cache "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "a plain configure should give ${expected}")
  endif()
endforeach()

file(READ "${WORK_DIR}/compile_commands.json" commands)
string(FIND "${commands}" "DOSSARIM_DEV_BUILD=1" dev_at)
string(FIND "${commands}" "DOSSARIM_DEV_BUILD=0" release_at)
if(NOT dev_at EQUAL -1 OR release_at EQUAL -1)
  message(FATAL_ERROR "a plain configure compiles development code")
endif()

# Asking for the tests without a development build is refused with a clear message.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -DDOSSARIM_BUILD_TESTS=ON
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 240)
string(FIND "${err}" "The tests need a development build" refused_at)
if(status EQUAL 0 OR refused_at EQUAL -1)
  message(FATAL_ERROR "tests in a release build should be refused:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
