# Installation layout and the Debian package (cpack -G DEB).
#
# The layout is fixed, not relative to CMAKE_INSTALL_PREFIX: the program finds Settings/ and
# libwbtrv32.so beside its real file, and the machine registry store lives in /var/lib/velmora.
#
#   /opt/velmora/tools-user/           tools-user, tools-user-db, tools-user-reg, libwbtrv32.so
#   /opt/velmora/tools-user/Settings   a link to /etc/velmora/tools-user (a folder before: see preinst)
#   /etc/velmora/tools-user/           VM3_Config.ini (a configuration file, kept on upgrade)
#   /usr/bin/                          links to the three programs
#   /usr/share/applications/           tools-user.desktop
#   /usr/share/icons/hicolor/NxN/apps/ tools-user.png
#   /usr/share/man/man1/               the three manual pages, gzipped
#   /usr/share/doc/velmora-tools-user/ the administrator's guides, copyright, changelog.gz
#   /usr/share/velmora-tools-user/     the record server's roles script and the schema it includes
#   /var/lib/velmora/registry/         made by the package's postinst, group velmora, mode 3775
#
# `cmake --install build` lays this out on the machine (DESTDIR is honoured for staging); run as
# root with no DESTDIR, it also makes the group and the registry folder as the package does.

set(TOOLS_USER_APP_DIR /opt/velmora/tools-user)
set(TOOLS_USER_PACKAGE_NAME velmora-tools-user)
set(TOOLS_USER_DOC_DIR /usr/share/doc/${TOOLS_USER_PACKAGE_NAME})
set(TOOLS_USER_CONFIG_DIR /etc/velmora/tools-user)
set(TOOLS_USER_PACKAGE_MAINTAINER "Quintalis Velmora support <velmora-support@quintalis.com>" CACHE STRING
    "The Debian package's Maintainer field")

# The programs beside each other, as they are built. tools-user and tools-user-db load
# libwbtrv32.so with dlopen from the folder of their real file, which follows /usr/bin's link.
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

# The configuration file lives in /etc, as Debian keeps configuration files; the program still
# finds it in Settings/ beside its real file, through a link to that folder.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/VM3_Config.ini DESTINATION ${TOOLS_USER_CONFIG_DIR})

# A symbolic link at LINK (an absolute path) leading to TARGET. Absolute targets: each link goes
# from one top-level folder into another.
function(tools_user_install_link link target)
    install(CODE "
        set(link \"\$ENV{DESTDIR}${link}\")
        message(STATUS \"Installing: \${link} -> ${target}\")
        get_filename_component(folder \"\${link}\" DIRECTORY)
        file(MAKE_DIRECTORY \"\${folder}\")
        file(REMOVE \"\${link}\")
        file(CREATE_LINK \"${target}\" \"\${link}\" SYMBOLIC)
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")")
endfunction()
tools_user_install_link(${TOOLS_USER_APP_DIR}/Settings ${TOOLS_USER_CONFIG_DIR})
foreach(program tools-user tools-user-db tools-user-reg)
    if(TARGET ${program})
        tools_user_install_link(/usr/bin/${program} ${TOOLS_USER_APP_DIR}/${program})
    endif()
endforeach()

# A stripped build (the package's) also loses the sections a program does not need at run time,
# as Debian's own packages do.
foreach(target ${tools_user_installed_targets})
    install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                \"\$ENV{DESTDIR}${TOOLS_USER_APP_DIR}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)
        endif()")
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
              ${CMAKE_SOURCE_DIR}/docs/record-engine.md ${CMAKE_CURRENT_LIST_DIR}/debian/copyright
        DESTINATION ${TOOLS_USER_DOC_DIR})

# The record server's roles script, which site-setup.md tells the administrator to run from this
# folder, and the schema it includes (\ir) from beside it.
install(FILES ${CMAKE_SOURCE_DIR}/docs/record-server-roles.sql ${CMAKE_SOURCE_DIR}/docs/record-server-schema.sql
        DESTINATION /usr/share/${TOOLS_USER_PACKAGE_NAME})

# What lintian cannot see for itself (see the file).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME ${TOOLS_USER_PACKAGE_NAME})

# The package's changelog, in Debian's format, dated by the build date the version numbers carry.
set(TOOLS_USER_PACKAGE_VERSION
    "${TOOLS_USER_VERSION_MAJOR}.${TOOLS_USER_VERSION_MINOR}.${TOOLS_USER_VERSION_REVISION}")
string(REGEX REPLACE "^(..)(..)$" "\\1-\\2" tools_user_month_day "${TOOLS_USER_VERSION_MINOR}")
string(REGEX REPLACE "^(..)(..)$" "\\1:\\2" tools_user_hour_minute "${TOOLS_USER_VERSION_REVISION}")
execute_process(
    COMMAND date -u -R -d "${TOOLS_USER_VERSION_MAJOR}-${tools_user_month_day} ${tools_user_hour_minute}:00 UTC"
    OUTPUT_VARIABLE TOOLS_USER_PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_status)
if(NOT date_status EQUAL 0)
    string(TIMESTAMP TOOLS_USER_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the package's changelog"
    VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${TOOLS_USER_DOC_DIR})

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
set(CPACK_PACKAGE_VERSION "${TOOLS_USER_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "login tool of the Velmora broadcast-automation suite")
set(CPACK_PACKAGE_DESCRIPTION
    "Tools User is the window where a person at a radio station logs in to the\n"
    "Velmora suite with a user code and a password. The users are read from the\n"
    "site's record file (FVEL000.bt6), and who is connected is published in the\n"
    "machine's registry store, where the suite's other programs read it.\n"
    "\n"
    "The package also holds libwbtrv32.so, the record engine, and two tools for\n"
    "the site's administrator. tools-user-db creates the record file (here, or on\n"
    "a PostgreSQL server with a link to it), adds, changes and removes users,\n"
    "imports many at once from a spreadsheet's tab-separated file, lists them,\n"
    "moves a file to a server, and checks a file as a station's start-up uses it;\n"
    "tools-user --check does the same for a station's whole configuration.\n"
    "tools-user-reg reads, writes and watches the registry store, with the verbs\n"
    "of Windows' reg.exe.")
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
# Named here, as dpkg-shlibdeps cannot find them: Qt's X11 and Wayland platform plugins, which no
# program links; libpq5, the client library the record engine loads for its server engine (on the
# first server link, so no program links it either); and adduser, whose addgroup the postinst runs.
if(TARGET tools-user)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland, libpq5, adduser")
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/preinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The debugging information stays in the build folder, as Debian ships its programs.
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
