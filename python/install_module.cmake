# Installs the built module (GLEAMIX_MODULE) and its types (GLEAMIX_TYPES) under CMAKE_INSTALL_PREFIX, in
# GLEAMIX_PYTHON_DIR when given, else in the first directory of GLEAMIX_PYTHON's
# search path that lies under the prefix (Debian: .../dist-packages, or the
# user's site-packages for ~/.local), else in lib/python3/dist-packages.
if(NOT GLEAMIX_PYTHON_DIR)
  execute_process(
    COMMAND "${GLEAMIX_PYTHON}" -c [[
import os, site, sys
prefix = os.path.realpath(sys.argv[1])
for d in site.getsitepackages() + [site.getusersitepackages()]:
    rel = os.path.relpath(os.path.realpath(d), prefix)
    if not rel.startswith(os.pardir) and rel.count(os.sep) == 2:
        print(rel)
        break
else:
    print(os.path.join("lib", "python3", "dist-packages"))
]] "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE GLEAMIX_PYTHON_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
if(IS_ABSOLUTE "${GLEAMIX_PYTHON_DIR}")
  set(destination "${GLEAMIX_PYTHON_DIR}")
else()
  set(destination "${CMAKE_INSTALL_PREFIX}/${GLEAMIX_PYTHON_DIR}")
endif()
file(INSTALL DESTINATION "${destination}" TYPE MODULE FILES "${GLEAMIX_MODULE}")
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${GLEAMIX_TYPES}")
