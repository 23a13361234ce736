#pragma once
// Several stores into one hive made as one: while a StoreGroup lives, the stores this process
// makes into its hive are one SQLite transaction, so a reader that reads the key in one statement
// sees all of them or none. Each store still stands alone: one that fails leaves its value as it
// was, and the others go ahead. Without a group every store is a transaction of its own.

#include <memory>

#include "platform/registry.h"

namespace platform::registry {

class StoreGroup {
public:
    explicit StoreGroup(HKEY root);
    ~StoreGroup();
    StoreGroup(const StoreGroup&) = delete;
    StoreGroup& operator=(const StoreGroup&) = delete;

private:
    std::shared_ptr<void> connection_; // the hive's connection, held open while the group lives
};

} // namespace platform::registry
