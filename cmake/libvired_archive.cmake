# Remakes libvired.a so that it defines, of all the engine's names, only the
# plan API and the design's two entries (and what joins their two members):
#   cmake -DARCHIVE=libvired.a -DWORK=dir -DRENAMES=file -DEXPORTS=file
#         -DNM=nm -DLD=ld -DOBJCOPY=objcopy -DAR=ar -DRANLIB=ranlib
#         -P cmake/libvired_archive.cmake
# Run by libvired.cmake after each new archive. An archive cannot hide a name
# that one member defines and another calls, so:
#   1. every member but entries.cpp.o is linked into one relocatable object,
#      engine.o, in which the calls between units are resolved;
#   2. the engine's own C names (fft, _round, wave_open, le_u16_to_cpu, ...:
#      the pairs of RENAMES) become vired__NAME in engine.o and entries.o,
#      definitions and calls alike;
#   3. every other name engine.o defines (C++ names of the engine's units
#      included) is made local, except the exports (EXPORTS, one per line)
#      and the few that entries.o calls;
#   4. the archive is made of engine.o and entries.o. A static program that
#      calls only the plan API leaves entries.o, the design's entries, out.
# Weak definitions (inline functions, typeinfo) stay as they are: the linker
# merges them by name and section group, and a local copy could be discarded
# under references to it.
cmake_minimum_required(VERSION 3.18)
foreach(var ARCHIVE WORK RENAMES EXPORTS NM LD OBJCOPY AR RANLIB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "libvired_archive.cmake: -D${var}=... is required")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "libvired_archive.cmake: ${command} failed:\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# Names of an object: kind "defined" (strong global definitions) or "undefined".
function(symbols object kind result)
  if(kind STREQUAL "undefined")
    run(${NM} --undefined-only ${object})
  else()
    run(${NM} --defined-only --extern-only ${object})
  endif()
  string(REPLACE "\n" ";" lines "${run_output}")
  set(names "")
  foreach(line IN LISTS lines)
    if(kind STREQUAL "undefined" AND line MATCHES "^ *U ([^ ]+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(kind STREQUAL "defined" AND line MATCHES "^[0-9a-fA-F]+ [TDRBi] ([^ ]+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${result} "${names}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/members)
get_filename_component(ARCHIVE ${ARCHIVE} ABSOLUTE)
execute_process(COMMAND ${AR} x ${ARCHIVE} WORKING_DIRECTORY ${WORK}/members RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "libvired_archive.cmake: ${AR} x ${ARCHIVE} failed")
endif()
file(GLOB members RELATIVE ${WORK}/members ${WORK}/members/*.o)
list(SORT members)
if(NOT "entries.cpp.o" IN_LIST members OR NOT "plan.cpp.o" IN_LIST members)
  message(FATAL_ERROR "libvired_archive.cmake: ${ARCHIVE} holds ${members}, not entries.cpp.o and plan.cpp.o")
endif()
list(REMOVE_ITEM members entries.cpp.o)
list(TRANSFORM members PREPEND members/)

# 1, 2
run(${LD} -r -o engine.o ${members})
run(${OBJCOPY} --redefine-syms=${RENAMES} engine.o)
run(${OBJCOPY} --redefine-syms=${RENAMES} members/entries.cpp.o entries.o)

# 3
file(STRINGS ${EXPORTS} exports)
symbols(engine.o defined defined)
symbols(entries.o undefined entries_calls)
set(localize "")
foreach(name IN LISTS defined)
  if(NOT name IN_LIST exports AND NOT name IN_LIST entries_calls)
    string(APPEND localize "${name}\n")
  endif()
endforeach()
file(WRITE ${WORK}/localize.txt "${localize}")
run(${OBJCOPY} --localize-symbols=localize.txt engine.o)

# 4
file(REMOVE ${ARCHIVE})
run(${AR} qc ${ARCHIVE} engine.o entries.o)
run(${RANLIB} ${ARCHIVE})
