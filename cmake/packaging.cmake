# Debian packages of the three install components (cmake/install.cmake):
#
#   libscanband0     Runtime      the shared library
#   libscanband-dev  Development  header, CMake package, pkg-config file
#   scanband-tools   Tools        the scanband command
#
#   cmake -S . -B build-package -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   cmake --build build-package -j && (cd build-package && cpack -G DEB)
#
# Configure with the prefix the packages install to: the library folder
# (lib/x86_64-linux-gnu under /usr) follows from it.
set(CPACK_PACKAGE_NAME scanband)
set(CPACK_PACKAGE_VENDOR "scanband")
set(CPACK_PACKAGE_CONTACT "scanband maintainers <scanband@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Raw scanner data to bitmap rows for scanner drivers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
if(SCANBAND_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL Tools)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libscanband${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libscanband-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME scanband-tools)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)

# Dependencies on system libraries come from dpkg-shlibdeps; between the
# three packages, each needs the library of exactly its own version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS Runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS Runtime)
# The library's package says which package provides libscanband.so.0, for
# the dependencies of programs built against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "scanband: raw scanner data to bitmap rows (shared library)
 Converts the scan resolution, applies brightness and contrast, reorders
 sensor data, pads, mirrors and flips rows and builds bitmap headers, for
 scanner drivers.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "scanband: raw scanner data to bitmap rows (development files)
 The public header, the CMake package (find_package(scanband)) and the
 pkg-config file of libscanband.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "scanband: raw scanner data to bitmap rows (command-line tool)
 The scanband command hands a page image to the library band by band, as a
 driver does, and writes the page that comes back as a BMP file.")

include(CPack)
