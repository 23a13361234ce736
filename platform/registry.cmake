# The registry store: SQLite databases, one per hive.
target_sources(platform PRIVATE
    registry/api.cpp
    registry/hive_cache.cpp
    registry/key_path.cpp
    registry/schema.cpp)
