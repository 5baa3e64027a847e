# Run by CPack once the packages exist (CPACK_POST_BUILD_SCRIPTS). CPack 3.25 lists the files of
# the -dbgsym package in its md5sums under the paths of its own staging tree, which dpkg --verify
# and debsums then report as missing. The package is rebuilt as dh_strip makes one: sums of the
# paths it installs, the debug file not executable, and its documentation directory a link to
# that of the package it belongs to (which it depends on).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "/${CPACK_PACKAGE_NAME}-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  get_filename_component(tree "${package}" DIRECTORY)
  set(tree "${tree}/${CPACK_PACKAGE_NAME}-dbgsym.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
  set(sums "")
  foreach(file IN LISTS files)
    file(MD5 "${tree}/${file}" sum)
    string(APPEND sums "${sum}  ${file}\n")
    file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  # Named as the source of both packages, so that tools (lintian) see them as one build.
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Source:")
    file(WRITE "${tree}/DEBIAN/control" "Source: ${CPACK_PACKAGE_NAME}\n${control}")
  endif()
  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
       SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
