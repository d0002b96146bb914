# What "cmake --install" adds beyond the targets' own install rules: the
# pkg-config file qel80jp.pc, the CMake package Qel80jp (imported targets),
# the manual page and the documentation.  Included by the top-level
# CMakeLists.txt after every target is defined.

include(CMakePackageConfigHelpers)

set(QEL_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Qel80jp")
set(QEL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/qel80jp")

# pkg-config takes absolute directories; GNUInstallDirs may give relative
# ones or absolute ones (a libdir given on the command line).
set(QEL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
set(QEL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qel80jp.pc.in
               ${CMAKE_BINARY_DIR}/qel80jp.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qel80jp.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT Qel80jpTargets NAMESPACE Qel80jp::
        DESTINATION ${QEL_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/Qel80jpConfig.cmake.in
  ${CMAKE_BINARY_DIR}/Qel80jpConfig.cmake
  INSTALL_DESTINATION ${QEL_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR QEL_LIBRARY_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/Qel80jpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/Qel80jpConfig.cmake
              ${CMAKE_BINARY_DIR}/Qel80jpConfigVersion.cmake
        DESTINATION ${QEL_CMAKE_PACKAGE_DIR})

# The manual page, the command reference, the embedding guide and the
# embedding example.
install(FILES ${CMAKE_SOURCE_DIR}/doc/qelsh80jp.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/doc/
        DESTINATION ${QEL_DOC_DIR}
        FILES_MATCHING PATTERN "*.md")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/embed
        DESTINATION ${QEL_DOC_DIR}/examples)
