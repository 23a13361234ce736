# tools-user-reg: the registry store with reg.exe's verbs, for the site's administrator.
add_executable(tools-user-reg tools_user_reg.cpp reg_watch.cpp)
target_link_libraries(tools-user-reg PRIVATE lib_systeme platform)
