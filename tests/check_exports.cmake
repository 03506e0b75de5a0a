cmake_minimum_required(VERSION 3.25)
# Fails unless the shared library exports exactly the names of the
# public header: nothing of the handler may leak into a driver's namespace.
# Reads a Linux library with nm (NM, LIB), a DLL's export table with
# objdump (OBJDUMP, LIB), where every name must be plain, undecorated.
set(names)
if(DEFINED OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${LIB}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)" table "${out}")
  # One "[ n] Name" line per export; the brackets go first, since CMake's
  # lists do not split inside them.
  string(REGEX REPLACE "[ \t]*\\[[ 0-9]+\\] ([^\n]+)\n" "\\1;" names "${CMAKE_MATCH_1}")
  list(FILTER names EXCLUDE REGEX "^$")
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" lines "${out}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
endif()
list(SORT names)
set(expected AnalyzePage DeleteMemory FinishAnalyzedPage FinishPage InitializeDll ProcessImage QueryBlockSizes SetPageOptions SetParameter SetTraceSink TerminateDll)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}\nexpected: ${expected}")
endif()
