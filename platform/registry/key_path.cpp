/*
 * Splits a backslash-separated key path into names and walks the keys table down from a start key,
 * one name at a time. Each step looks up the child by its parent's id and its folded name. A name
 * that is missing ends the walk without error, and the walk reports how many names it matched.
 */
#include "platform/registry/key_path.h"

#include "platform/ansi.h"
#include "platform/registry/registry.h"
#include "platform/sqlite/database.h"

namespace platform::registry::detail {

std::string storedName(std::string_view ansi) {
    return ansi::toUtf8(ansi);
}
// Lower-casing the UTF-8 form makes "Run" and "RUN" fold alike, so findChild finds the same row
// for both.
std::string foldedName(std::string_view ansi) {
    return ansi::lowerCase(ansi::toUtf8(ansi));
}

int32_t splitPath(const char* subKey, std::vector<std::string>* names) {
    names->clear();
    // A null path gives no names, so walk stays at its start key.
    if (subKey == nullptr) {
        return ERROR_SUCCESS;
    }
    std::string_view path(subKey);
    if (!path.empty() && path.front() == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    // Trailing separators are dropped, so "a\b\" splits as {"a","b"}.
    while (!path.empty() && path.back() == '\\') {
        path.remove_suffix(1);
    }
    while (!path.empty()) {
        const std::size_t cut = path.find('\\');
        const std::string_view name = path.substr(0, cut);
        if (name.empty()) {
            return ERROR_BAD_PATHNAME; // "a\\\\b": an empty name inside the path
        }
        if (name.size() > kMaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
        names->emplace_back(name);
        // With no separator left, the name just taken was the last one; the path empties and the
        // loop ends.
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    }
    return ERROR_SUCCESS;
}

namespace {

// Finds the child key named `name` of `parent`; 0 when there is none.
int findChild(sqlite3* db, int64_t parent, const std::string& name, int64_t* child) {
    platform::sqlite::Statement find(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    if (find.prepareStatus() != SQLITE_OK) {
        return find.prepareStatus();
    }
    find.bind(1, parent);
    find.bind(2, foldedName(name));
    const int rc = find.step();
    *child = rc == SQLITE_ROW ? sqlite3_column_int64(find.get(), 0) : 0;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

} // namespace

int walk(sqlite3* db, int64_t start, const std::vector<std::string>& names, int64_t* id, std::size_t* found) {
    *id = start;
    // *found counts matched names: for {"a","b"} with only "a" present, *id is a's id and *found
    // is 1.
    for (*found = 0; *found < names.size(); ++*found) {
        int64_t child = 0;
        if (const int rc = findChild(db, *id, names[*found], &child); rc != SQLITE_OK) {
            return rc;
        }
        if (child == 0) {
            return SQLITE_OK;
        }
        *id = child;
    }
    return SQLITE_OK;
}

} // namespace platform::registry::detail
