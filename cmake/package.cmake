# Installation as a Pd library folder, and the archive that Pd's package manager (deken) installs.
#
#   cmake --install build --prefix P      the package folder kerf/ into a folder that Pd searches
#                                         for externals (see below), P/bin/kerfslice, P/bin/kerfpiece
#                                         and their package P/bin/kerftools/
#   cmake --build build --target dek      build/kerf[vVERSION](Linux-CPU-32).dek, with kerf/ inside,
#                                         beside it its checksum (.dek.sha256) and objects file (.dek.txt)
#
# Both take the files that the build leaves in the package folder (KERF_PACKAGE_DIR): the binaries
# and KERF_PACKAGE_FILES.

# The folder under the prefix, chosen when installing (the prefix is known only then) among those
# every Pd on Linux searches: /usr/local/lib/pd-externals for the prefix /usr/local, else
# P/lib/pd/extra, which is ~/.local/lib/pd/extra for the prefix ~/.local, Debian's /usr/lib/pd/extra
# for /usr, and the extra folder of a Pd installed with the prefix P.
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(KERF_INSTALL_DIR lib/pd-externals/kerf)
  else()
    set(KERF_INSTALL_DIR lib/pd/extra/kerf)
  endif()
]])
set(KERF_INSTALL_DIR "\${KERF_INSTALL_DIR}")

# ---- install ---------------------------------------------------------------------------------

# Every plug-in binary: NAME for the first float size built, NAME_fsSIZE for any other.
set(KERF_PLUGINS "")
foreach(name kerfgrab kerfvoice)
  foreach(target ${name} ${name}_fs32 ${name}_fs64)
    if(TARGET ${target})
      list(APPEND KERF_PLUGINS ${target})
    endif()
  endforeach()
endforeach()

install(TARGETS ${KERF_PLUGINS} LIBRARY DESTINATION ${KERF_INSTALL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
foreach(file ${KERF_PACKAGE_FILES})
  get_filename_component(folder ${file} DIRECTORY)
  install(FILES ${KERF_PACKAGE_DIR}/${file} DESTINATION ${KERF_INSTALL_DIR}/${folder})
endforeach()

# The command-line tools go beside the package: bin/kerfslice and bin/kerfpiece, two launchers of
# the Python package bin/kerftools/ beside them; both find the plug-ins as ../lib/pd/extra/kerf
# or ../lib/pd-externals/kerf.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/kerfslice ${PROJECT_SOURCE_DIR}/tools/kerfpiece DESTINATION bin)
file(GLOB KERF_TOOL_MODULES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/kerftools/*.py)
install(FILES ${KERF_TOOL_MODULES} ${PROJECT_SOURCE_DIR}/tools/kerftools/defaults.json DESTINATION bin/kerftools)

# ---- the deken archive -----------------------------------------------------------------------

# deken names a package by library, version, and the platform as OS-CPU-FLOATSIZE (KERF_CPU).
# One platform per float size that the package folder holds binaries for.
set(kerf_platforms "")
foreach(size IN LISTS KERF_PD_FLOATSIZE)
  string(APPEND kerf_platforms "(${CMAKE_SYSTEM_NAME}-${KERF_CPU}-${size})")
endforeach()
set(KERF_DEK_NAME "kerf[v${PROJECT_VERSION}]${kerf_platforms}.dek")
set(KERF_DEK ${CMAKE_BINARY_DIR}/${KERF_DEK_NAME})

# The archive is made from a staging copy, so that it holds exactly the installed files, in a
# folder kerf/, whatever else lies in the build tree.
set(kerf_stage ${CMAKE_BINARY_DIR}/dek-stage)
set(kerf_binaries "")
foreach(target ${KERF_PLUGINS})
  list(APPEND kerf_binaries $<TARGET_FILE:${target}>)
endforeach()
set(kerf_stage_copies "")
foreach(file ${KERF_PACKAGE_FILES})
  get_filename_component(folder ${file} DIRECTORY)
  list(APPEND kerf_stage_copies COMMAND ${CMAKE_COMMAND} -E make_directory ${kerf_stage}/kerf/${folder}
       COMMAND ${CMAKE_COMMAND} -E copy ${KERF_PACKAGE_DIR}/${file} ${kerf_stage}/kerf/${file})
endforeach()

add_custom_target(dek
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kerf_stage} ${KERF_DEK} ${KERF_DEK}.sha256 ${KERF_DEK}.txt
  COMMAND ${CMAKE_COMMAND} -E make_directory ${kerf_stage}/kerf
  COMMAND ${CMAKE_COMMAND} -E copy ${kerf_binaries} ${kerf_stage}/kerf/
  ${kerf_stage_copies}
  COMMAND ${CMAKE_COMMAND} -E chdir ${kerf_stage} ${CMAKE_COMMAND} -E tar cf ${KERF_DEK} --format=zip kerf
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${kerf_stage}
  COMMAND ${CMAKE_COMMAND} -DDEK=${KERF_DEK} -DOBJECTS=${PROJECT_SOURCE_DIR}/help/objects.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/dekfiles.cmake
  COMMAND ${CMAKE_COMMAND} -E echo "wrote ${KERF_DEK}, .sha256 and .txt"
  COMMENT "Packing ${KERF_DEK_NAME}"
  VERBATIM)
add_dependencies(dek ${KERF_PLUGINS})
