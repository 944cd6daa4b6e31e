# The standalone C library, built when VIRED_BUILD_PYTHON is OFF:
#   cmake -S . -B build/clib -DVIRED_BUILD_PYTHON=OFF && cmake --build build/clib
#   cmake --install build/clib --prefix /usr/local
# The same sources and compile settings as the module (vired_engine_settings),
# the module's export list without its initializer, and nothing of Python.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The module's list of exported names, less PyInit_vired.
file(READ ${VIRED_EXPORTS_MAP} vired_library_map)
string(REGEX REPLACE "[ \t]*PyInit_vired;[ \t]*\n" "" vired_library_map "${vired_library_map}")
if(vired_library_map MATCHES "PyInit_vired")
  message(FATAL_ERROR "could not take PyInit_vired out of ${VIRED_EXPORTS_MAP}")
endif()
# The Kaldi-compatible features (include/vired/vired_kaldi.h) are the
# library's, not the module's.
string(REPLACE "global:" "global:\n    vired_kaldi_*;" vired_library_map "${vired_library_map}")
set(VIRED_LIBRARY_MAP ${CMAKE_CURRENT_BINARY_DIR}/libvired.map)
file(CONFIGURE OUTPUT ${VIRED_LIBRARY_MAP} CONTENT "${vired_library_map}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VIRED_EXPORTS_MAP})

# Callers include <vired/vired_func.h>; in the source tree the headers sit in
# one folder per unit.
set(vired_public_includes
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src/cwave>
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src/cint>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# libvired.so.0: the ABI is that of the exported functions and of WAVE_INFO.
add_library(vired SHARED ${VIRED_ENGINE_SOURCES})
vired_engine_settings(vired)
vired_shared_settings(vired ${VIRED_LIBRARY_MAP})
set_target_properties(vired PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(vired INTERFACE ${vired_public_includes})
target_link_libraries(vired PRIVATE m)

# libvired.a, position-independent so that it can go into another shared
# library. It is compiled without link-time optimisation: an archive of GCC's
# intermediate code would link only with GCC's LTO plugin. The arithmetic is
# the same; only the reader's calls to the byte-order helpers stay calls.
add_library(vired_static STATIC ${VIRED_ENGINE_SOURCES})
vired_engine_settings(vired_static)
set_target_properties(vired_static PROPERTIES OUTPUT_NAME vired EXPORT_NAME vired_static
                                              POSITION_INDEPENDENT_CODE ON)
target_include_directories(vired_static INTERFACE ${vired_public_includes})
target_link_libraries(vired_static PRIVATE m)

add_library(vired::vired ALIAS vired)
add_library(vired::vired_static ALIAS vired_static)

install(TARGETS vired vired_static EXPORT viredTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES src/vired/vired_func.h src/cwave/cwave_func.h src/cint/cint.h include/vired/vired_kaldi.h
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
configure_file(cmake/vired.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vired.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vired.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
