# tools-user-db: the administrator's tool for the record file. It calls the engine's BTRCALL
# directly and finds libwbtrv32.so beside itself.
add_executable(tools-user-db tools_user_db.cpp)
target_link_libraries(tools-user-db PRIVATE wbtrv32 btrieve_store users lib_systeme platform)
set_target_properties(tools-user-db PROPERTIES
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN")
