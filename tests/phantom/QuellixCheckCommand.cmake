# quellix_check_command(<test name> <program> STATUS zero|nonzero|<status> OUTPUT <regex> ARGS <arguments>...)
# adds a test that runs the program and checks both its exit status and its output
# (standard output and error together), through CheckCommand.cmake.
set(QUELLIX_CHECK_COMMAND_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckCommand.cmake)
function(quellix_check_command name program)
  cmake_parse_arguments(CHECK "" "STATUS;OUTPUT" "ARGS" ${ARGN})
  string(REPLACE ";" "|" arguments "${CHECK_ARGS}")
  add_test(NAME "${name}" COMMAND ${CMAKE_COMMAND}
    "-DPROGRAM=${program}" "-DARGS=${arguments}" "-DSTATUS=${CHECK_STATUS}" "-DOUTPUT=${CHECK_OUTPUT}"
    -P ${QUELLIX_CHECK_COMMAND_SCRIPT})
endfunction()
