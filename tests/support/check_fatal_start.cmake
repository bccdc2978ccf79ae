# Runs the program with a portal origin it must refuse and checks the fatal start-up path:
# exit status 101, the report on standard error, and no display needed (no window made).
#   cmake -DPROGRAM=<path> -P check_fatal_start.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
          DOSSARIM_PORTAL_ORIGIN=ftp://bad ${PROGRAM}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 60)
if(NOT status EQUAL 101)
  message(FATAL_ERROR "expected exit status 101, got '${status}'\nstderr: ${err}")
endif()
set(expected_start "failed to initialize CITIUS client: CitiusError { code: UnexpectedResponse, message: \"DOSSARIM_PORTAL_ORIGIN must be an https origin")
string(FIND "${err}" "${expected_start}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "unexpected report on standard error:\n${err}")
endif()
# One report, nothing else (no window was made, so no toolkit chatter).
string(REGEX MATCHALL "\n" lines "${err}")
list(LENGTH lines line_count)
if(NOT line_count EQUAL 1)
  message(FATAL_ERROR "expected a one-line report, got:\n${err}")
endif()
