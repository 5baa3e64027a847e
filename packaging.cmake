# Where `cmake --install` puts things (with the prefix /usr, as the Debian package has it), and
# the Debian package itself (`cpack -G DEB` in the build directory): vyn-firewall-agent, with a
# stripped binary, and vyn-firewall-agent-dbgsym (a .ddeb) with its debugging symbols.
include(GNUInstallDirs)

set(VYN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vyn-firewall-agent)
set(VYN_SHARE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/vyn-firewall-agent)
# systemd looks for units of packages here, whatever the prefix.
set(VYN_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd units are installed")
# The .invalid domain (RFC 2606) stands until the project has an address that receives mail.
set(VYN_PACKAGE_MAINTAINER
    "vyn-firewall-agent maintainers <maintainers@vyn-firewall-agent.invalid>"
    CACHE STRING "The Maintainer of the Debian package: a name and a mail address")

# The package's version comes from the project; a release that forgets its changelog entry
# stops here rather than in a lintian run.
file(STRINGS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog vyn_changelog_head LIMIT_COUNT 1)
string(REPLACE "." "\\." vyn_version_pattern "${PROJECT_VERSION}")
if(NOT vyn_changelog_head MATCHES "^vyn-firewall-agent \\(${vyn_version_pattern}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog does not start with an entry for "
                      "${PROJECT_VERSION}: ${vyn_changelog_head}")
endif()

# Debian wants the changelog and manual pages compressed at the highest level, without a name or
# time stamp in them, so that each build gives the same bytes.
set(vyn_package_dir ${PROJECT_BINARY_DIR}/package)
configure_file(deploy/vyn-firewall-agent.8.in ${vyn_package_dir}/vyn-firewall-agent.8 @ONLY)
configure_file(deploy/debian/changelog ${vyn_package_dir}/changelog COPYONLY)
add_custom_command(
  OUTPUT ${vyn_package_dir}/vyn-firewall-agent.8.gz ${vyn_package_dir}/changelog.gz
  COMMAND gzip -9nkf vyn-firewall-agent.8 changelog
  WORKING_DIRECTORY ${vyn_package_dir}
  DEPENDS ${vyn_package_dir}/vyn-firewall-agent.8 ${vyn_package_dir}/changelog
  VERBATIM)
add_custom_target(vyn_package_documents ALL
                  DEPENDS ${vyn_package_dir}/vyn-firewall-agent.8.gz
                          ${vyn_package_dir}/changelog.gz)

install(TARGETS vyn-firewall-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES deploy/vyn-firewall-agent.service deploy/vyn-firewall-restore.service
        DESTINATION ${VYN_UNIT_DIR})
install(FILES deploy/vyn-firewall.nft DESTINATION ${VYN_SHARE_DIR})
install(FILES README.md deploy/env.example deploy/debian/copyright
              ${vyn_package_dir}/changelog.gz
        DESTINATION ${VYN_DOC_DIR})
install(FILES ${vyn_package_dir}/vyn-firewall-agent.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# docs/ keeps its place beside README.md, so that the links between them hold.
install(DIRECTORY docs DESTINATION ${VYN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyn-firewall-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${VYN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP API agent that manages nftables SMTP block sets")
# One text (a list would join its items with ';'), in lines that fit 80 columns once CPack has
# indented them; the empty line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION [=[
A daemon that lets a remote controller list, add, remove and replace the
networks of the nftables sets smtp_blocked_v4 and smtp_blocked_v6 (table
bridge vyn_firewall) over a bearer-key JSON HTTP API, by running nft.

The service is installed but neither enabled nor started: write
/etc/vyn-firewall-agent/env first. A second unit can put the blocks back
into the sets at boot, from a snapshot the agent keeps when told to.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries from dpkg-shlibdeps; nft, which the agent runs; deb-systemd-helper with
# debian-installed and update-state, which the maintainer scripts use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables, init-system-helpers (>= 1.54~)")
# Strips the binary, and puts what was stripped into vyn-firewall-agent-dbgsym, found again by
# the binary's build ID (/usr/lib/debug/.build-id/).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/deploy/debian/dbgsym.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
# Scripts 0755 and the rest 0644, whatever the modes of the checkout.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
