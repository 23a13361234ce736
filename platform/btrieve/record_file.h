#pragma once
// The one small interface behind BTRCALL: an open record file, whichever engine holds it (an SQLite
// file, or a record file on a PostgreSQL server). The entry point keeps the position block, the
// current record and the statuses that follow from them; an engine only stores and finds records.

#include <array>
#include <cstdint>
#include <string>

#include "platform/btrieve/btrcall.h"

namespace btrieve {

// Key 0: bytes 0 to 9 of a record, ordered by unsigned bytes.
using Key = std::array<unsigned char, KEY_SIZE>;

// A record as an engine read it, before the entry point checks it.
struct Record {
    std::string key;
    std::string bytes;
};

// Where a read starts: the record with the key, the first at or after it, the first after it, the
// lowest, the highest.
enum class Seek : uint8_t { Equal, GreaterOrEqual, After, First, Last };

class RecordFile {
public:
    RecordFile() = default;
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;
    virtual ~RecordFile() = default;

    // The fixed record length the file declares.
    virtual uint32_t recordLength() const = 0;
    // Whether writes may be tried: not a read-only open, nor a file the system will not let us write.
    virtual bool writable() const = 0;
    // Why writes are refused when writable() is false, in words for wbtrv_last_error; empty when
    // the engine knows no more than the status.
    virtual std::string readOnlyReason() const { return {}; }

    // The record `seek` finds from `key` (First and Last ignore it): 0 with the record as stored
    // (the entry point finds a damaged one out, and still gives its key), 9 when there is none, or
    // the status of a failure that leaves no record to show (2 for damaged pages or a lost
    // connection).
    virtual int16_t read(Seek seek, const Key& key, Record& record) = 0;
    // Stores a new record: 0, 5 when its key exists, 46, 2.
    virtual int16_t insert(const Key& key, const void* data, uint32_t length) = 0;
    // Replaces the record whose key is `current` by `data` under `key`: 0, 5 when `key` is another
    // record's, 8 when there is no record `current` any more, 46, 2.
    virtual int16_t update(const Key& current, const Key& key, const void* data, uint32_t length) = 0;
    // Removes the record whose key is `current`: 0, 8 when there is none any more, 46, 2.
    virtual int16_t remove(const Key& current) = 0;

    // The process's transaction on this file: begun before its first write in the transaction,
    // then committed or rolled back. No transaction is held between calls otherwise.
    virtual int16_t begin() = 0;
    virtual int16_t commit() = 0;
    virtual void rollback() = 0;
    // Whether the transaction begun here is still open: an engine may lose it on a failed write.
    virtual bool inTransaction() const = 0;
};

} // namespace btrieve
