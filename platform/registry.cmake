# The registry store: SQLite databases, one per hive.
target_sources(platform PRIVATE registry.cpp)
target_link_libraries(platform PUBLIC SQLite::SQLite3)
