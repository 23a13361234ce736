# Installation layout and the Debian package (cpack -G DEB).
#
# The layout is fixed, not relative to CMAKE_INSTALL_PREFIX: the program finds Settings/ and
# libwbtrv32.so beside its real file, and the machine registry store lives in /var/lib/velmora.
#
#   /opt/velmora/tools-user/           tools-user, tools-user-db, tools-user-reg, libwbtrv32.so
#   /opt/velmora/tools-user/Settings/  VM3_Config.ini (a configuration file, kept on upgrade)
#   /usr/bin/                          links to the three programs
#   /usr/share/applications/           tools-user.desktop
#   /usr/share/icons/hicolor/NxN/apps/ tools-user.png
#   /usr/share/man/man1/               the three manual pages, gzipped
#   /usr/share/doc/velmora-tools-user/ the administrator's guides
#   /var/lib/velmora/registry/         made by the package's postinst, group velmora, mode 2775
#
# `cmake --install build` lays this out on the machine (DESTDIR is honoured for staging); run as
# root with no DESTDIR, it also makes the group and the registry folder as the package does.

set(TOOLS_USER_APP_DIR /opt/velmora/tools-user)
set(TOOLS_USER_PACKAGE_NAME velmora-tools-user)
set(TOOLS_USER_DOC_DIR /usr/share/doc/${TOOLS_USER_PACKAGE_NAME})
set(TOOLS_USER_PACKAGE_MAINTAINER "Velmora station tools <velmora@localhost>" CACHE STRING
    "The Debian package's Maintainer field")

# The programs beside each other, as they are built. tools-user loads libwbtrv32.so with dlopen
# from its own folder; tools-user-db links it and finds it through its $ORIGIN run path (set in
# tools/), which follows /usr/bin's link to the real file.
set(tools_user_installed_targets wbtrv32 tools-user-db tools-user-reg)
if(TARGET tools-user)
    list(PREPEND tools_user_installed_targets tools-user)
endif()
foreach(target ${tools_user_installed_targets})
    if(NOT TARGET ${target})
        message(FATAL_ERROR "packaging: the target ${target} is missing")
    endif()
endforeach()
install(TARGETS ${tools_user_installed_targets}
    RUNTIME DESTINATION ${TOOLS_USER_APP_DIR}
    LIBRARY DESTINATION ${TOOLS_USER_APP_DIR} NAMELINK_SKIP)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/VM3_Config.ini DESTINATION ${TOOLS_USER_APP_DIR}/Settings)

# /usr/bin/<program> -> /opt/velmora/tools-user/<program>: absolute, since the link goes from one
# top-level folder into another.
foreach(program tools-user tools-user-db tools-user-reg)
    if(TARGET ${program})
        install(CODE "
            set(link \"\$ENV{DESTDIR}/usr/bin/${program}\")
            message(STATUS \"Installing: \${link} -> ${TOOLS_USER_APP_DIR}/${program}\")
            file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/usr/bin\")
            file(REMOVE \"\${link}\")
            file(CREATE_LINK \"${TOOLS_USER_APP_DIR}/${program}\" \"\${link}\" SYMBOLIC)
            list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")
    endif()
endforeach()

# The desktop's menu entry and its icon in every size drawn for the window.
if(TARGET tools-user)
    install(FILES ${CMAKE_SOURCE_DIR}/resources/tools-user.desktop DESTINATION /usr/share/applications)
    # The session-start entry, an example for the administrator to copy into /etc/xdg/autostart.
    install(FILES ${CMAKE_SOURCE_DIR}/resources/tools-user-autostart.desktop DESTINATION ${TOOLS_USER_DOC_DIR}/examples)
    foreach(size 16 32 48 96 128)
        install(FILES ${CMAKE_SOURCE_DIR}/resources/icon-${size}.png
            DESTINATION /usr/share/icons/hicolor/${size}x${size}/apps RENAME tools-user.png)
    endforeach()
endif()

# Manual pages, compressed as Debian ships them (-n: no name or time stamp, so builds repeat).
set(tools_user_man_pages)
foreach(page tools-user tools-user-db tools-user-reg)
    set(source ${CMAKE_SOURCE_DIR}/docs/man/${page}.1)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND gzip -9 -n -c ${source} > ${compressed}
        DEPENDS ${source}
        COMMENT "Compressing the manual page ${page}(1)"
        VERBATIM)
    list(APPEND tools_user_man_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${tools_user_man_pages})
install(FILES ${tools_user_man_pages} DESTINATION /usr/share/man/man1)

install(FILES ${CMAKE_SOURCE_DIR}/docs/site-setup.md ${CMAKE_SOURCE_DIR}/docs/registry-store.md
              ${CMAKE_SOURCE_DIR}/docs/record-engine.md
        DESTINATION ${TOOLS_USER_DOC_DIR})

# `cmake --install` straight onto the machine does what the package's postinst does.
install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
        execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/debian/postinst configure RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR \"the registry folder could not be made (run the install as root)\")
        endif()
    endif()")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TOOLS_USER_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Quintalis")
set(CPACK_PACKAGE_VERSION
    "${TOOLS_USER_VERSION_MAJOR}.${TOOLS_USER_VERSION_MINOR}.${TOOLS_USER_VERSION_REVISION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "login tool of the Velmora broadcast-automation suite")
set(CPACK_PACKAGE_DESCRIPTION
    "Tools User is the window where a person at a radio station logs in to the Velmora suite\n"
    "with a user code and a password. The users are read from the site's record file\n"
    "(FVEL000.bt6), and who is connected is published in the machine's registry store, where\n"
    "the suite's other programs read it.\n"
    "\n"
    "The package also holds tools-user-db, which creates the record file and adds users,\n"
    "tools-user-reg, which reads and writes the registry store, and libwbtrv32.so, the\n"
    "record engine.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# Absolute install destinations are staged through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "${TOOLS_USER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOOLS_USER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (Qt, SQLite, the C++ runtime) come from dpkg-shlibdeps; the
# private engine library is found beside the programs in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TOOLS_USER_APP_DIR})
# Not linked, yet needed: Qt's X11 platform plugin, and groupadd for the postinst.
if(TARGET tools-user)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, passwd")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The debugging information stays in the build folder, as Debian ships its programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
