# The standalone C library, built when VIRED_BUILD_PYTHON is OFF:
#   cmake -S . -B build/clib -DVIRED_BUILD_PYTHON=OFF && cmake --build build/clib
#   cmake --install build/clib --prefix /usr/local
# The same sources and compile settings as the module (vired_engine_settings),
# exporting the plan API and the design's two entries, and nothing of Python.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What libvired exports: the plan API (every vired_* name of
# include/vired/vired.h), the Kaldi features (include/vired/vired_kaldi.h)
# and the design's two entries. Everything else the
# engine's units define stays local to libvired.so.
#
# The soname's number, which moves only when a release breaks the ABI (see
# docs/c-api.md, "ABI and versions"); before 1.0 it does not follow the
# package's major version. Every export carries the symbol version
# VIRED_<soname>; functions a later release adds get a node of their own that
# inherits it (VIRED_0.3 { global: vired_new; } VIRED_0;), so that the loader
# refuses a program that needs them on an older library.
set(VIRED_SOVERSION 0)
set(VIRED_LIBRARY_MAP ${CMAKE_CURRENT_BINARY_DIR}/libvired.map)
file(CONFIGURE OUTPUT ${VIRED_LIBRARY_MAP} @ONLY CONTENT [[
VIRED_@VIRED_SOVERSION@ {
  global:
    vired_*;
    compute_mfcc_from_data;
    compute_mfcc_from_file;
  local:
    *;
};
VIRED_0.3 {
  global:
    vired_plan_compute_threads;
    vired_plan_compute_file_threads;
    vired_threads_for;
    vired_kaldi_plan_compute_threads;
} VIRED_@VIRED_SOVERSION@;
]])

# libvired.a is remade after each link by cmake/libvired_archive.cmake, which
# says how: of the engine's names it keeps global only the exports, renames
# the engine's own C names (the module's exports: fft, _round, wave_open,
# le_u16_to_cpu, ...) to vired__NAME, and makes every other name local. A
# program with a function of its own of any of those names then links the
# archive and keeps both. The exports: vired.h's functions and the entries.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vired/vired.h vired_api_lines REGEX "^VIRED_API ")
set(vired_exports compute_mfcc_from_data compute_mfcc_from_file)
foreach(line IN LISTS vired_api_lines)
  if(line MATCHES "[ *](vired_[a-z0-9_]+)\\(")
    list(APPEND vired_exports ${CMAKE_MATCH_1})
  endif()
endforeach()
# and the Kaldi-compatible features of include/vired/vired_kaldi.h.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vired/vired_kaldi.h vired_kaldi_lines REGEX "^VIRED_KALDI_API ")
foreach(line IN LISTS vired_kaldi_lines)
  if(line MATCHES "[ *](vired_kaldi_[a-z0-9_]+)\\(")
    list(APPEND vired_exports ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH vired_exports vired_export_count)
if(vired_export_count LESS 10)
  message(FATAL_ERROR "could not read the exported functions from include/vired/vired.h")
endif()
list(JOIN vired_exports "\n" vired_exports_text)
set(VIRED_STATIC_EXPORTS ${CMAKE_CURRENT_BINARY_DIR}/libvired-static.exports)
file(CONFIGURE OUTPUT ${VIRED_STATIC_EXPORTS} CONTENT "${vired_exports_text}\n")

# The engine's own C names: vired.map's, less the module's initializer and the
# design's two entries.
file(STRINGS ${VIRED_EXPORTS_MAP} vired_map_lines)
set(vired_internal_names "")
foreach(line IN LISTS vired_map_lines)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*;" names "${line}")
  foreach(name IN LISTS names)
    string(REGEX REPLACE ";$" "" name "${name}")
    if(name AND NOT name MATCHES "^(PyInit_vired|compute_mfcc_from_data|compute_mfcc_from_file|global|local)$")
      list(APPEND vired_internal_names ${name})
    endif()
  endforeach()
endforeach()
list(LENGTH vired_internal_names vired_internal_count)
if(NOT "fft" IN_LIST vired_internal_names OR NOT "le_u16_to_cpu" IN_LIST vired_internal_names)
  message(FATAL_ERROR "could not read the engine's C names from ${VIRED_EXPORTS_MAP}")
endif()
set(vired_renames "")
foreach(name IN LISTS vired_internal_names)
  string(APPEND vired_renames "${name} vired__${name}\n")
endforeach()
set(VIRED_STATIC_RENAMES ${CMAKE_CURRENT_BINARY_DIR}/libvired-static.renames)
file(CONFIGURE OUTPUT ${VIRED_STATIC_RENAMES} CONTENT "${vired_renames}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VIRED_EXPORTS_MAP}
                                                              ${PROJECT_SOURCE_DIR}/include/vired/vired.h
                                                              ${PROJECT_SOURCE_DIR}/include/vired/vired_kaldi.h)
foreach(tool CMAKE_OBJCOPY CMAKE_NM CMAKE_LINKER CMAKE_AR CMAKE_RANLIB)
  if(NOT ${tool})
    message(FATAL_ERROR "libvired.a needs ${tool} (for a cross build, the target's)")
  endif()
endforeach()

# Callers include <vired/vired.h> (and <vired/vired_func.h> for the design's
# entries): the installed headers are those of include/, in the source tree
# and in the prefix alike.
set(vired_public_includes
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# libvired.so.0: the ABI is that of the exported functions and of vired_params.
add_library(vired SHARED ${VIRED_ENGINE_SOURCES})
vired_engine_settings(vired)
vired_shared_settings(vired ${VIRED_LIBRARY_MAP})
set_target_properties(vired PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VIRED_SOVERSION})
target_include_directories(vired INTERFACE ${vired_public_includes})
target_link_libraries(vired PRIVATE m)

# libvired.a, position-independent so that it can go into another shared
# library. It is compiled without link-time optimisation: an archive of GCC's
# intermediate code would link only with GCC's LTO plugin, and objcopy could
# not rename its names. The arithmetic is the same; only the reader's calls to
# the byte-order helpers stay calls.
add_library(vired_static STATIC ${VIRED_ENGINE_SOURCES})
vired_engine_settings(vired_static)
set_target_properties(vired_static PROPERTIES OUTPUT_NAME vired EXPORT_NAME vired_static
                                              POSITION_INDEPENDENT_CODE ON
                                              INTERPROCEDURAL_OPTIMIZATION OFF)
target_include_directories(vired_static INTERFACE ${vired_public_includes})
# The engine is C++: a program linked by the C compiler (a project whose only
# language is C) needs the C++ runtime named, and libm, as the shared library
# records them itself (and the threads library, for a long call's threads).
# LINK_ONLY: they are needed at the link, not to compile.
target_link_libraries(vired_static INTERFACE $<LINK_ONLY:stdc++> $<LINK_ONLY:m> $<LINK_ONLY:pthread>)
# The archive is made anew at every link, and remade from it at once (and
# made again when the remaking changes).
set_property(TARGET vired_static APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libvired_archive.cmake
                                                             ${VIRED_STATIC_RENAMES} ${VIRED_STATIC_EXPORTS})
add_custom_command(TARGET vired_static POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DARCHIVE=$<TARGET_FILE:vired_static> -DWORK=${CMAKE_CURRENT_BINARY_DIR}/libvired-static
          -DRENAMES=${VIRED_STATIC_RENAMES} -DEXPORTS=${VIRED_STATIC_EXPORTS} -DNM=${CMAKE_NM}
          -DLD=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DAR=${CMAKE_AR} -DRANLIB=${CMAKE_RANLIB}
          -P ${PROJECT_SOURCE_DIR}/cmake/libvired_archive.cmake
  COMMENT "libvired.a: ${vired_export_count} exports; ${vired_internal_count} internal C names renamed vired__*, the rest local"
  VERBATIM)

add_library(vired::vired ALIAS vired)
add_library(vired::vired_static ALIAS vired_static)

install(TARGETS vired vired_static EXPORT viredTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The plan API and the design's two entries; the reader's and the byte-order
# helpers' headers are the engine's own and are not installed.
install(FILES include/vired/vired.h include/vired/vired_func.h include/vired/vired_kaldi.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vired)

# find_package(vired): the imported targets vired::vired (shared) and
# vired::vired_static. The files locate themselves, so the prefix may be
# chosen at install time.
set(vired_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vired)
install(EXPORT viredTargets NAMESPACE vired:: DESTINATION ${vired_cmake_dir})
configure_package_config_file(cmake/viredConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/viredConfig.cmake
                              INSTALL_DESTINATION ${vired_cmake_dir})
# Before 1.0 a new minor version may change the ABI.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/viredConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viredConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/viredConfigVersion.cmake
        DESTINATION ${vired_cmake_dir})

# pkg-config: the prefix is found from the .pc file's own place, for the same
# reason.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VIRED_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(VIRED_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(VIRED_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH vired_pc_up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" vired_pc_up "${vired_pc_up}")
  set(VIRED_PC_PREFIX "\${pcfiledir}/${vired_pc_up}")
  set(VIRED_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VIRED_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Libs carry an rpath to libdir, so that a program built with
# `pkg-config --cflags --libs vired` finds libvired.so wherever it was
# installed. A library configured for a folder the linker searches anyway (a
# system prefix, as distributions build it) gets none.
set(VIRED_PC_RPATH "-Wl,-rpath,\${libdir} ")
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
  set(VIRED_PC_RPATH "")
endif()
configure_file(cmake/vired.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vired.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vired.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
