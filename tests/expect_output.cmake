# Runs a program (everything after `--`) and fails unless it exits 0 and its
# standard output matches EXPECT: a program that never really ran (a
# Windows program under a Wine that cannot start it exits 0 and prints
# nothing) must not pass.
#
#   cmake -DEXPECT=<regex> -P expect_output.cmake -- <program> [args...]
set(command)
set(seen_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command OR NOT DEFINED EXPECT)
  message(FATAL_ERROR "usage: cmake -DEXPECT=<regex> -P expect_output.cmake -- <program> [args...]")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit status ${rc}")
endif()
if(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not show \"${EXPECT}\": the program did not run its work")
endif()
