# Runs a program and checks how it ends, for the command-line tests.
#   PROGRAM  the executable
#   ARGS     its arguments, separated by "|"
#   STATUS   "zero", "nonzero" or the exact status
#   OUTPUT   a regular expression the combined standard output and error must match
string(REPLACE "|" ";" arguments "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${arguments}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(STATUS STREQUAL "zero" AND NOT status EQUAL 0)
  message(FATAL_ERROR "expected success, got status ${status}\n${out}${err}")
endif()
if(STATUS STREQUAL "nonzero" AND status EQUAL 0)
  message(FATAL_ERROR "expected a failure, got status 0\n${out}${err}")
endif()
if(STATUS MATCHES "^[0-9]+$" AND NOT status EQUAL STATUS)
  message(FATAL_ERROR "expected status ${STATUS}, got ${status}\n${out}${err}")
endif()
if(DEFINED OUTPUT AND NOT "${out}${err}" MATCHES "${OUTPUT}")
  message(FATAL_ERROR "output does not match \"${OUTPUT}\":\n${out}${err}")
endif()
