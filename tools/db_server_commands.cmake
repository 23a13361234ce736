# tools-user-db's server commands (create --server, to-server, convert), in a file of their own.
if(TARGET tools-user-db)
    target_sources(tools-user-db PRIVATE db_server_commands.cpp)
endif()
