# Where `cmake --install` puts things (with the prefix /usr, as the Debian package has it), and
# the Debian package itself (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)

set(VYN_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vyn-firewall-agent)
set(VYN_SHARE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/vyn-firewall-agent)
# systemd looks for units of packages here, whatever the prefix.
set(VYN_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit is installed")

install(TARGETS vyn-firewall-agent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES deploy/vyn-firewall-agent.service DESTINATION ${VYN_UNIT_DIR})
install(FILES deploy/vyn-firewall.nft DESTINATION ${VYN_SHARE_DIR})
install(FILES README.md deploy/env.example DESTINATION ${VYN_DOC_DIR})
# docs/ keeps its place beside README.md, so that the links between them hold.
install(DIRECTORY docs DESTINATION ${VYN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyn-firewall-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "vyn firewall agent maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP API agent that manages nftables SMTP block sets")
set(CPACK_PACKAGE_DESCRIPTION
    "A daemon that lets a remote controller list, add, remove and replace the networks of the\n"
    "nftables sets smtp_blocked_v4 and smtp_blocked_v6 (table bridge vyn_firewall) over a\n"
    "bearer-key JSON HTTP API, by running nft. The service is installed but neither enabled\n"
    "nor started: write /etc/vyn-firewall-agent/env first.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries from dpkg-shlibdeps, and nft, which the agent runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nftables")
include(CPack)
