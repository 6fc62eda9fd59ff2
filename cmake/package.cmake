# Installs libgleamix with its public headers, a CMake package
# (find_package(gleamix CONFIG) gives gleamix::gleamix) and gleamix.pc.
#
# The dependencies the package declares are read from gleamix_lib's own link
# libraries, so a new one (find_package or pkg_check_modules ... IMPORTED_TARGET)
# reaches both files without being listed here.
include(CMakePackageConfigHelpers)

# The public headers use C++20 (std::span among others): a consumer gets it
# from the target or from gleamix.pc's Cflags, whatever standard its compiler
# defaults to.
target_compile_features(gleamix_lib PUBLIC cxx_std_20)

set(gleamix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/gleamix)

# pkg-config module of each CMake package a library target may come from.
set(gleamix_pc_PNG libpng)
set(gleamix_pc_JPEG libjpeg)
set(gleamix_pc_TIFF libtiff-4)
set(gleamix_pc_WebP libwebp)
set(gleamix_pc_ZLIB zlib)

set(gleamix_find_dependencies "")   # lines of the config file
set(gleamix_pc_requires "")
set(gleamix_pc_libs "")
get_target_property(gleamix_link_libraries gleamix_lib LINK_LIBRARIES)
foreach(item IN LISTS gleamix_link_libraries)
  if(item STREQUAL "Threads::Threads")
    string(APPEND gleamix_find_dependencies "find_dependency(Threads)\n")
    list(APPEND gleamix_pc_libs -pthread)
  elseif(item MATCHES "^PkgConfig::(.+)$")
    set(prefix ${CMAKE_MATCH_1})
    # The modules behind the target: one in <prefix>_MODULE_NAME, or several,
    # each in its own <prefix>_<module>_MODULE_NAME.
    set(modules ${${prefix}_MODULE_NAME})
    if(NOT modules)
      get_cmake_property(variables VARIABLES)
      foreach(variable IN LISTS variables)
        if(variable MATCHES "^${prefix}_(.+)_MODULE_NAME$" AND "${${variable}}" STREQUAL CMAKE_MATCH_1)
          list(APPEND modules ${${variable}})
        endif()
      endforeach()
    endif()
    if(modules)
      list(JOIN modules " " module_list)
      string(APPEND gleamix_find_dependencies "find_dependency(PkgConfig)\n"
             "pkg_check_modules(${prefix} REQUIRED QUIET IMPORTED_TARGET ${module_list})\n")
      list(APPEND gleamix_pc_requires ${modules})
    else()
      # Modules that cannot be named: the libraries they resolved to.
      string(APPEND gleamix_find_dependencies "if(NOT TARGET ${item})\n"
             "  add_library(${item} INTERFACE IMPORTED)\n"
             "  set_target_properties(${item} PROPERTIES INTERFACE_LINK_LIBRARIES \"${${prefix}_LINK_LIBRARIES}\")\n"
             "endif()\n")
      list(APPEND gleamix_pc_libs ${${prefix}_LINK_LIBRARIES})
    endif()
  elseif(item MATCHES "^([A-Za-z0-9_]+)::")
    set(package ${CMAKE_MATCH_1})
    string(APPEND gleamix_find_dependencies "find_dependency(${package})\n")
    if(DEFINED gleamix_pc_${package})
      list(APPEND gleamix_pc_requires ${gleamix_pc_${package}})
    else()
      get_target_property(location ${item} LOCATION)
      message(WARNING "gleamix.pc: no pkg-config module known for ${package}; it names ${location} instead")
      list(APPEND gleamix_pc_libs "${location}")
    endif()
  elseif(IS_ABSOLUTE "${item}")
    list(APPEND gleamix_pc_libs "${item}")
  else()
    list(APPEND gleamix_pc_libs "-l${item}")
  endif()
endforeach()
list(REMOVE_DUPLICATES gleamix_pc_requires)
list(REMOVE_DUPLICATES gleamix_pc_libs)
list(JOIN gleamix_pc_requires " " gleamix_pc_requires)
list(JOIN gleamix_pc_libs " " gleamix_pc_libs)

# A static library needs every dependency at the consumer's link; a shared one
# only when the consumer itself links statically.
if(BUILD_SHARED_LIBS)
  set(GLEAMIX_PC_REQUIRES "")
  set(GLEAMIX_PC_REQUIRES_PRIVATE "${gleamix_pc_requires}")
  set(GLEAMIX_PC_LIBS "")
  set(GLEAMIX_PC_LIBS_PRIVATE "${gleamix_pc_libs}")
  set(GLEAMIX_FIND_DEPENDENCIES "find_dependency(Threads)\n")
else()
  set(GLEAMIX_PC_REQUIRES "${gleamix_pc_requires}")
  set(GLEAMIX_PC_REQUIRES_PRIVATE "")
  set(GLEAMIX_PC_LIBS "${gleamix_pc_libs}")
  set(GLEAMIX_PC_LIBS_PRIVATE "")
  set(GLEAMIX_FIND_DEPENDENCIES "${gleamix_find_dependencies}")
endif()

# Relocatable: both files find the prefix from where they are installed.
file(RELATIVE_PATH GLEAMIX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" GLEAMIX_PC_TO_PREFIX "${GLEAMIX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/gleamix.pc.in ${PROJECT_BINARY_DIR}/gleamix.pc @ONLY)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gleamixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/gleamixConfig.cmake INSTALL_DESTINATION ${gleamix_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gleamixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)

if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH gleamix_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(gleamix PROPERTIES INSTALL_RPATH "$ORIGIN/${gleamix_bin_to_lib}")
endif()

install(TARGETS gleamix_lib EXPORT gleamixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT gleamixTargets NAMESPACE gleamix:: DESTINATION ${gleamix_cmake_dir})
install(FILES ${PROJECT_BINARY_DIR}/gleamixConfig.cmake ${PROJECT_BINARY_DIR}/gleamixConfigVersion.cmake
        DESTINATION ${gleamix_cmake_dir})
install(FILES ${PROJECT_BINARY_DIR}/gleamix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/gleamix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")
