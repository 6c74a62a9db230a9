# What `make dist` packs from the release build: the launcher, started by the command
# bin/vexora-server, with the README beside its documentation, and the Debian package CPack
# makes of that.

file(STRINGS ${CMAKE_SOURCE_DIR}/server/vexora_server.h VX_VERSION_LINE
     REGEX "^#define VX_VERSION \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" VX_PACKAGE_VERSION "${VX_VERSION_LINE}")

# The executable serves its own folder unless -root= says otherwise: installed, it lives in a
# folder of its own, and the command on the PATH is a script that hands it the folder the user
# starts it in.
install(TARGETS vexora-server RUNTIME DESTINATION lib/vexora-server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/vexora-server.sh DESTINATION bin
        RENAME vexora-server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/vexora-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexora-server)
set(CPACK_PACKAGE_VERSION ${VX_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Serves one local folder over HTTP or HTTPS to the browsers of this computer and the LAN")
set(CPACK_PACKAGE_CONTACT "vexora Varuzod Azuzov developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries the executable links come from dpkg-shlibdeps; OpenSSL is loaded only when a
# certificate is asked for, so it is a recommendation.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl3 | libssl1.1")
include(CPack)
