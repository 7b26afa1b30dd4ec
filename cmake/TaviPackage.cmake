# The SDK a host builds against: the CMake package Tavi (find_package(Tavi CONFIG)) and the
# pkg-config module tavi, both describing the installed public headers and the plug-in to load.
include(CMakePackageConfigHelpers)

set(TAVI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavi)
set(TAVI_PLUGIN_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}taviplugin${CMAKE_SHARED_LIBRARY_SUFFIX})

# Headers only: a host links Qt Core, never the plug-in, which it loads at run time.
add_library(tavi_headers INTERFACE)
set_target_properties(tavi_headers PROPERTIES EXPORT_NAME Headers)
target_include_directories(tavi_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(tavi_headers INTERFACE Qt5::Core)
install(TARGETS tavi_headers EXPORT TaviTargets)
install(EXPORT TaviTargets NAMESPACE Tavi:: DESTINATION ${TAVI_PACKAGE_DIR})

configure_package_config_file(cmake/TaviConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/TaviConfig.cmake
    INSTALL_DESTINATION ${TAVI_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# The plug-in is built for one architecture, so the version file also checks the pointer size.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TaviConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TaviConfig.cmake
              ${PROJECT_BINARY_DIR}/package/TaviConfigVersion.cmake
        DESTINATION ${TAVI_PACKAGE_DIR})

# Relocatable like the CMake package: the prefix is found from the .pc file's own folder, so
# `cmake --install --prefix P` works whatever prefix was configured and P can be moved later.
# pkg-config cannot shorten a path, so a path read plainly keeps the step up from
# lib/pkgconfig (P/lib/pkgconfig/../../lib/...); `pkg-config --define-prefix` gives P/lib/...
set(TAVI_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TAVI_PC_TO_PREFIX /prefix/${TAVI_PC_DIR} /prefix)
# CMake gives "../../": the paths built on the prefix would hold a double slash.
string(REGEX REPLACE "/$" "" TAVI_PC_TO_PREFIX ${TAVI_PC_TO_PREFIX})
configure_file(cmake/tavi.pc.in ${PROJECT_BINARY_DIR}/package/tavi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tavi.pc DESTINATION ${TAVI_PC_DIR})
