# tools-user-db: the administrator's tool for the record file. It reaches the engine as the login
# tool does, loading libwbtrv32.so from beside itself (users/lib_btrieve), for its calls and its file
# maintenance alike: it links no engine code, so the library is built with it.
add_executable(tools-user-db tools_user_db.cpp)
target_link_libraries(tools-user-db PRIVATE users lib_systeme platform)
add_dependencies(tools-user-db wbtrv32)
