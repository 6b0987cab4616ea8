# Install rules and the Debian package (CPack DEB).
#
# Layout of the installed Validator:
#   /opt/quillon/bin/validator                 the executable (stripped in the package)
#   /opt/quillon/config/validator.yaml.example the short configuration; postinst copies it
#                                              to validator.yaml (root:quillon 0640) when
#                                              that is absent: the "../config" beside the
#                                              executable, where obfuscate rewrites it in
#                                              place. Never a conffile (see postinst).
#   /opt/quillon/config/validate.lua.example   the scanning example script, copied the same
#                                              way to validate.lua, the script that the
#                                              configuration names
#   /usr/lib/systemd/system/quillon-validator.service.d/hardening.conf
#                                              drop-in for the unit that `install` writes:
#                                              user quillon, sandbox, Type=notify, watchdog
#   /etc/logrotate.d/quillon-validator         rotation with SIGHUP (the one conffile)
#   /usr/bin/quillon-validator                 link to the executable: the name the
#                                              service runs and the one on PATH
#   /usr/share/doc/quillon-validator/          copyright, changelog.gz, examples/
#   /usr/share/man/man8/validator.8.gz         the man page, also as quillon-validator.8.gz
#
# `bash scripts/package` configures a release build without tests and runs
# cpack; the test command runs cpack on its normal build (see tests/package).
set(PKG_NAME quillon-validator)
set(PKG_DOC /usr/share/doc/${PKG_NAME})
set(PKG_STAGE ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PKG_STAGE})

install(TARGETS validator RUNTIME DESTINATION /opt/quillon/bin)
file(CREATE_LINK /opt/quillon/bin/validator ${PKG_STAGE}/${PKG_NAME} SYMBOLIC)
install(FILES ${PKG_STAGE}/${PKG_NAME} DESTINATION /usr/bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/validator.yaml.example DESTINATION /opt/quillon/config)
install(FILES ${PROJECT_SOURCE_DIR}/examples/scripts/icap-scan.lua DESTINATION /opt/quillon/config
        RENAME validate.lua.example)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/hardening.conf
        DESTINATION /usr/lib/systemd/system/${PKG_NAME}.service.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate DESTINATION /etc/logrotate.d RENAME ${PKG_NAME})

# Documentation. Debian wants the changelog and the man pages compressed with
# gzip -9n (no name, no time stamp: the same bytes on every build).
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PKG_STAGE}/changelog @ONLY)
add_custom_command(OUTPUT ${PKG_STAGE}/changelog.gz
                   COMMAND ${GZIP_PROGRAM} -9nf -k ${PKG_STAGE}/changelog
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog.in
                   COMMENT "Compressing the changelog")
set(pkg_doc_outputs ${PKG_STAGE}/changelog.gz)

# The man page: scdoc source, rendered to roff at build time when scdoc is there.
find_program(SCDOC_PROGRAM scdoc)
if(SCDOC_PROGRAM)
  add_custom_command(OUTPUT ${PKG_STAGE}/validator.8 ${PKG_STAGE}/validator.8.gz
                     COMMAND ${SCDOC_PROGRAM} < ${PROJECT_SOURCE_DIR}/docs/validator.8.scd
                             > ${PKG_STAGE}/validator.8
                     COMMAND ${GZIP_PROGRAM} -9nf -k ${PKG_STAGE}/validator.8
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/validator.8.scd
                     COMMENT "Rendering the man page validator(8)")
  file(CREATE_LINK validator.8.gz ${PKG_STAGE}/${PKG_NAME}.8.gz SYMBOLIC)
  list(APPEND pkg_doc_outputs ${PKG_STAGE}/validator.8.gz)
  install(FILES ${PKG_STAGE}/validator.8.gz ${PKG_STAGE}/${PKG_NAME}.8.gz
          DESTINATION /usr/share/man/man8)
else()
  message(STATUS "scdoc not found: the man page is not built (scripts/setup installs it)")
endif()
add_custom_target(package_docs ALL DEPENDS ${pkg_doc_outputs})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PKG_STAGE}/changelog.gz
        DESTINATION ${PKG_DOC})
install(FILES ${PROJECT_SOURCE_DIR}/examples/validator.yaml ${PROJECT_SOURCE_DIR}/examples/validate.lua
        DESTINATION ${PKG_DOC}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/scripts/ DESTINATION ${PKG_DOC}/examples/scripts)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/monitoring/ DESTINATION ${PKG_DOC}/examples/monitoring)
install(FILES ${PROJECT_SOURCE_DIR}/docs/scripting.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION ${PKG_DOC})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME ${PKG_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PKG_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Norvex")
set(CPACK_PACKAGE_CONTACT "Norvex Quillon support <quillon-support@norvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillon Validator: offpath validation daemon for transfer servers")
set(CPACK_PACKAGE_DESCRIPTION
    "The Quillon Validator polls Quillon transfer servers for transferred files,\n\
runs an administrator's Lua 5.1 script once per file (with ICAP scanning,\n\
protected-file decryption, SQLite and MySQL modules) and reports each file's\n\
verdict back to its server.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed from the executable by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# passwd: useradd and groupadd in postinst.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /)
include(CPack)
