// The entry point behind BTRCALL: the position block, the table of open files, the current record
// and the process's transaction. The records themselves live in an engine behind RecordFile: the
// file engine (an SQLite file) or the server engine (a record file on a PostgreSQL server).

#include "platform/btrieve/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/ansi.h"
#include "platform/btrieve/btrcall.h"
#include "platform/btrieve/file_access.h"
#include "platform/btrieve/file_engine.h"
#include "platform/btrieve/file_head.h"
#include "platform/btrieve/record_file.h"
#include "platform/btrieve/server.h"
#include "platform/paths.h"

namespace btrieve {
namespace {

// ---- the position block ----------------------------------------------------------------------

// Layout of the 128 bytes: magic (8), open-file id (4, native order), state (1), key number of the
// last read (1), current key 0 (10), zeros. A block without the magic holds no open file.
constexpr std::array<unsigned char, 8> kMagic = {'V', 'L', 'M', 'B', 'T', 'R', 'V', '1'};
constexpr std::size_t kIdOffset = 8;
constexpr std::size_t kStateOffset = 12;
constexpr std::size_t kKeyNumberOffset = 13;
constexpr std::size_t kKeyOffset = 14;

// Deleted: the current record was deleted; there is no current record, but a get next goes on
// from its key.
enum class State : uint8_t { None = 0, Positioned = 1, PastEnd = 2, Deleted = 3 };

struct Cursor {
    uint32_t id = 0;
    State state = State::None;
    int8_t keyNumber = 0;
    Key key{};
};

bool readBlock(const void* positionBlock, Cursor& cursor) {
    if (positionBlock == nullptr) {
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(positionBlock);
    if (std::memcmp(bytes, kMagic.data(), kMagic.size()) != 0) {
        return false;
    }
    std::memcpy(&cursor.id, bytes + kIdOffset, sizeof cursor.id);
    const uint8_t state = bytes[kStateOffset];
    // A state byte the engine never wrote counts as no position.
    cursor.state = state <= static_cast<uint8_t>(State::Deleted) ? static_cast<State>(state) : State::None;
    cursor.keyNumber = static_cast<int8_t>(bytes[kKeyNumberOffset]);
    std::memcpy(cursor.key.data(), bytes + kKeyOffset, cursor.key.size());
    return true;
}

void writeBlock(void* positionBlock, const Cursor& cursor) {
    std::array<unsigned char, POSITION_BLOCK_SIZE> bytes{};
    std::memcpy(bytes.data(), kMagic.data(), kMagic.size());
    std::memcpy(bytes.data() + kIdOffset, &cursor.id, sizeof cursor.id);
    bytes[kStateOffset] = static_cast<unsigned char>(cursor.state);
    bytes[kKeyNumberOffset] = static_cast<unsigned char>(cursor.keyNumber);
    std::memcpy(bytes.data() + kKeyOffset, cursor.key.data(), cursor.key.size());
    std::memcpy(positionBlock, bytes.data(), bytes.size());
}

// ---- the table of open files ---------------------------------------------------------------------

struct OpenFile {
    std::unique_ptr<RecordFile> records;
    // A write of the process's transaction began on this file and is not yet ended.
    bool inTransaction = false;
};

struct Engine {
    std::mutex mutex;
    std::map<uint32_t, OpenFile> files;
    Record lastRead; // see read()
    uint32_t nextId = 1;
    // Between begin and end or abort transaction. The process has one transaction: each file it
    // writes to meanwhile holds its write lock from that first write until the end.
    bool transaction = false;
    // A write of the transaction was rolled back by the engine itself (an I/O error, a full disk,
    // a lost connection): end transaction must not commit what is left.
    bool transactionBroken = false;
};

Engine& engine() {
    // Destroyed at exit, which closes every file a caller left open.
    static Engine instance;
    return instance;
}

// The open file of a position block, or nullptr (status 3).
OpenFile* openFileOf(const void* positionBlock, Cursor& cursor) {
    if (!readBlock(positionBlock, cursor)) {
        return nullptr;
    }
    const auto it = engine().files.find(cursor.id);
    return it == engine().files.end() ? nullptr : &it->second;
}

// ---- open and close ------------------------------------------------------------------------------

// The path in the key buffer, in the program's convention and Windows-1252: cut at the first NUL
// within the key length, trailing spaces dropped. Answers 0, or 11 for a bad name.
int16_t pathFromKey(const void* keyBuffer, uint8_t keyLength, std::string& nativePath) {
    if (keyBuffer == nullptr || keyLength == 0) {
        return STATUS_INVALID_FILE_NAME;
    }
    const auto* key = static_cast<const char*>(keyBuffer);
    const auto* nul = static_cast<const char*>(std::memchr(key, 0, keyLength));
    std::string ansi(key, nul != nullptr ? static_cast<std::size_t>(nul - key) : keyLength);
    while (!ansi.empty() && ansi.back() == ' ') {
        ansi.pop_back();
    }
    if (ansi.empty()) {
        return STATUS_INVALID_FILE_NAME;
    }
    nativePath = platform::paths::toNative(platform::ansi::toUtf8(ansi));
    return STATUS_SUCCESS;
}

// Checks that `nativePath` is a regular file we may read: 0, or the open's status.
int16_t checkPath(const std::string& nativePath) {
    struct stat info {};
    if (::stat(nativePath.c_str(), &info) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return STATUS_FILE_NOT_FOUND;
        case EACCES:
            return STATUS_ACCESS_DENIED;
        case ENAMETOOLONG:
            return STATUS_INVALID_FILE_NAME;
        default:
            return STATUS_IO_ERROR;
        }
    }
    // A folder, a device or a pipe exists but is not one of our files.
    if (!S_ISREG(info.st_mode)) {
        return STATUS_NOT_AN_ENGINE_FILE;
    }
    if (::access(nativePath.c_str(), R_OK) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// The open's status; when the system denied access (46), the words that say why.
int16_t openRefusal(int16_t status, const std::string& nativePath) {
    if (status == STATUS_ACCESS_DENIED) {
        SetLastError(RefusalWords(nativePath, Access::Read));
    }
    return status;
}

// Whether the file is a server link rather than an SQLite record file.
bool isServerLink(const FileHead& file) {
    std::string head(64, '\0');
    const ssize_t n = file.read(head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return IsServerLink(head);
}

int16_t open(void* positionBlock, const void* keyBuffer, uint8_t keyLength, int8_t mode) {
    if (positionBlock == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    Engine& state = engine();
    // The block is the caller's only handle on a file it held: reopening on it closes that file,
    // unless the open transaction holds writes to it.
    Cursor previous;
    OpenFile* held = openFileOf(positionBlock, previous);
    if (held != nullptr && held->inTransaction) {
        return STATUS_NOT_ALLOWED_IN_TRANSACTION;
    }
    std::string nativePath;
    if (const int16_t status = pathFromKey(keyBuffer, keyLength, nativePath); status != STATUS_SUCCESS) {
        return status;
    }
    if (const int16_t status = checkPath(nativePath); status != STATUS_SUCCESS) {
        return openRefusal(status, nativePath);
    }
    const std::shared_ptr<FileHead> head = FileHead::Open(nativePath);
    if (head == nullptr) {
        return openRefusal(errno == EACCES ? STATUS_ACCESS_DENIED : STATUS_IO_ERROR, nativePath);
    }
    OpenFile file;
    const int16_t status = isServerLink(*head) ? OpenServerEngine(nativePath, mode, file.records)
                                               : OpenFileEngine(nativePath, mode, head, file.records);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (held != nullptr) {
        state.files.erase(previous.id);
    }
    Cursor cursor;
    cursor.id = state.nextId++;
    if (state.nextId == 0) {
        state.nextId = 1;
    }
    state.files[cursor.id] = std::move(file);
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

int16_t close(void* positionBlock) {
    Cursor cursor;
    const OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    // Its writes belong to the open transaction: they are ended or aborted with it, not here.
    if (file->inTransaction) {
        return STATUS_NOT_ALLOWED_IN_TRANSACTION;
    }
    engine().files.erase(cursor.id);
    std::memset(positionBlock, 0, POSITION_BLOCK_SIZE);
    return STATUS_SUCCESS;
}

// ---- transactions -------------------------------------------------------------------------------

// Before a write: inside the process's transaction, the file joins it at its first write and
// keeps its write lock to the end. Answers 0, or the engine's status (2 when another process held
// the lock past the timeout).
int16_t joinTransaction(OpenFile& file) {
    if (!engine().transaction || file.inTransaction) {
        return STATUS_SUCCESS;
    }
    const int16_t status = file.records->begin();
    file.inTransaction = status == STATUS_SUCCESS;
    return status;
}

// After a write that failed: the engine may have rolled the whole transaction back on its own.
void noteFailedWrite(const OpenFile& file) {
    if (file.inTransaction && !file.records->inTransaction()) {
        engine().transactionBroken = true;
    }
}

int16_t beginTransaction() {
    Engine& state = engine();
    if (state.transaction) {
        return STATUS_TRANSACTION_ACTIVE;
    }
    state.transaction = true;
    state.transactionBroken = false;
    return STATUS_SUCCESS;
}

// End (commit) or abort (roll back) the process's transaction on every file it wrote to. A commit
// that fails, or a transaction an engine already rolled back in part, rolls the rest back and
// answers 2.
int16_t finishTransaction(bool commit) {
    Engine& state = engine();
    if (!state.transaction) {
        return STATUS_NO_TRANSACTION;
    }
    bool committing = commit && !state.transactionBroken;
    int16_t status = commit && !committing ? STATUS_IO_ERROR : STATUS_SUCCESS;
    for (auto& [id, file] : state.files) {
        if (!file.inTransaction) {
            continue;
        }
        file.inTransaction = false;
        if (committing) {
            if (const int16_t committed = file.records->commit(); committed != STATUS_SUCCESS) {
                committing = false;
                status = STATUS_IO_ERROR;
            }
        }
        file.records->rollback();
    }
    state.transaction = false;
    state.transactionBroken = false;
    return status;
}

// ---- writes --------------------------------------------------------------------------------------

// 46 for a write on a file opened for reading, or that the system will not let us write, with the
// engine's words that say which.
int16_t readOnlyRefusal(const OpenFile& file) {
    SetLastError(file.records->readOnlyReason());
    return STATUS_ACCESS_DENIED;
}

// What refuses a write of the data buffer's record before the engine tries it: a file opened for
// reading, a data buffer shorter than the file's records, a key buffer that cannot take the key.
int16_t writeRefusal(const OpenFile& file, const void* dataBuffer, const uint32_t* dataLength, const void* keyBuffer,
                     uint8_t keyLength) {
    if (!file.records->writable()) {
        return readOnlyRefusal(file);
    }
    if (dataLength == nullptr || dataBuffer == nullptr || *dataLength < file.records->recordLength()) {
        return STATUS_DATA_BUFFER_TOO_SHORT;
    }
    if (keyBuffer == nullptr || keyLength < KEY_SIZE) {
        return STATUS_KEY_BUFFER_TOO_SHORT;
    }
    return STATUS_SUCCESS;
}

int16_t insert(void* positionBlock, const void* dataBuffer, const uint32_t* dataLength, void* keyBuffer,
               uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (keyNumber != 0) {
        return STATUS_INVALID_KEY_NUMBER;
    }
    if (const int16_t refused = writeRefusal(*file, dataBuffer, dataLength, keyBuffer, keyLength);
        refused != STATUS_SUCCESS) {
        return refused;
    }
    Key key{};
    std::memcpy(key.data(), dataBuffer, key.size());
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    if (const int16_t status = file->records->insert(key, dataBuffer, *dataLength); status != STATUS_SUCCESS) {
        noteFailedWrite(*file);
        return status;
    }
    std::memcpy(keyBuffer, key.data(), key.size());
    cursor.state = State::Positioned;
    cursor.keyNumber = 0;
    cursor.key = key;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// Update (3): the current record replaced by the data buffer's; it stays current, under its new key.
int16_t update(void* positionBlock, const void* dataBuffer, const uint32_t* dataLength, void* keyBuffer,
               uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (keyNumber != 0) {
        return STATUS_INVALID_KEY_NUMBER;
    }
    if (cursor.state != State::Positioned) {
        return STATUS_INVALID_POSITIONING;
    }
    if (const int16_t refused = writeRefusal(*file, dataBuffer, dataLength, keyBuffer, keyLength);
        refused != STATUS_SUCCESS) {
        return refused;
    }
    Key key{};
    std::memcpy(key.data(), dataBuffer, key.size());
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    if (const int16_t status = file->records->update(cursor.key, key, dataBuffer, *dataLength);
        status != STATUS_SUCCESS) {
        noteFailedWrite(*file);
        return status;
    }
    std::memcpy(keyBuffer, key.data(), key.size());
    cursor.key = key;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// Delete (4): the current record removed; a get next goes on from where it stood.
int16_t deleteCurrent(void* positionBlock) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    if (cursor.state != State::Positioned) {
        return STATUS_INVALID_POSITIONING;
    }
    if (!file->records->writable()) {
        return readOnlyRefusal(*file);
    }
    if (const int16_t joined = joinTransaction(*file); joined != STATUS_SUCCESS) {
        return joined;
    }
    if (const int16_t status = file->records->remove(cursor.key); status != STATUS_SUCCESS) {
        noteFailedWrite(*file);
        return status;
    }
    cursor.state = State::Deleted;
    writeBlock(positionBlock, cursor);
    return STATUS_SUCCESS;
}

// ---- reads ---------------------------------------------------------------------------------------

Seek seekOf(uint16_t operation) {
    switch (operation) {
    case B_GET_EQUAL:
        return Seek::Equal;
    case B_GET_NEXT:
        return Seek::After;
    case B_GET_FIRST:
        return Seek::First;
    case B_GET_LAST:
        return Seek::Last;
    default:
        return Seek::GreaterOrEqual;
    }
}

// Get equal (5), get next (6), get greater or equal (9), get first (12), get last (13).
int16_t read(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int8_t keyNumber) {
    Cursor cursor;
    OpenFile* file = openFileOf(positionBlock, cursor);
    if (file == nullptr) {
        return STATUS_FILE_NOT_OPEN;
    }
    // A read that fails leaves no position, so that a get next after it answers 8.
    const auto fail = [&](int16_t status) {
        cursor.state = State::None;
        writeBlock(positionBlock, cursor);
        return status;
    };
    const Seek seek = seekOf(operation);
    if (seek == Seek::After) {
        if (cursor.state == State::None) {
            return STATUS_INVALID_POSITIONING;
        }
        if (keyNumber != cursor.keyNumber) {
            return fail(STATUS_DIFFERENT_KEY_NUMBER);
        }
        if (cursor.state == State::PastEnd) {
            return STATUS_END_OF_FILE;
        }
    } else if (keyNumber != 0) {
        return fail(STATUS_INVALID_KEY_NUMBER);
    }
    if (keyBuffer == nullptr || keyLength < KEY_SIZE) {
        return fail(STATUS_KEY_BUFFER_TOO_SHORT);
    }
    Key from = cursor.key;
    if (seek == Seek::Equal || seek == Seek::GreaterOrEqual) {
        std::memcpy(from.data(), keyBuffer, from.size());
    }

    // The record read, kept from call to call so that its memory is reused.
    Record& row = engine().lastRead;
    const int16_t status = file->records->read(seek, from, row);
    if (status == STATUS_END_OF_FILE && seek == Seek::Equal) {
        return fail(STATUS_KEY_NOT_FOUND);
    }
    if (status == STATUS_END_OF_FILE) {
        cursor.state = State::PastEnd;
        cursor.keyNumber = keyNumber;
        writeBlock(positionBlock, cursor);
        return STATUS_END_OF_FILE;
    }
    if (status != STATUS_SUCCESS) {
        return fail(status);
    }
    // A key that is not 10 bytes: the file is damaged where not even the record's place can be told.
    if (row.key.size() != KEY_SIZE) {
        return fail(STATUS_IO_ERROR);
    }
    // The record becomes current and its key goes into the key buffer even when the record cannot
    // be handed over (damaged, or longer than the buffer): the caller sees where the read stands,
    // and a get next goes on past it.
    std::memcpy(cursor.key.data(), row.key.data(), KEY_SIZE);
    cursor.state = State::Positioned;
    cursor.keyNumber = keyNumber;
    writeBlock(positionBlock, cursor);
    std::memcpy(keyBuffer, row.key.data(), KEY_SIZE);
    // A record the engine would never have written: the file is damaged.
    if (row.bytes.size() < file->records->recordLength() || row.bytes.compare(0, KEY_SIZE, row.key) != 0) {
        return STATUS_IO_ERROR;
    }
    const auto recordSize = static_cast<uint32_t>(row.bytes.size());
    if (dataLength == nullptr || dataBuffer == nullptr || recordSize > *dataLength) {
        return STATUS_DATA_BUFFER_TOO_SHORT;
    }
    std::memcpy(dataBuffer, row.bytes.data(), recordSize);
    *dataLength = recordSize;
    return STATUS_SUCCESS;
}

// The words of this thread's last call (see LastError).
thread_local std::string lastError;

} // namespace

void SetLastError(std::string words) {
    lastError = std::move(words);
}

const std::string& LastError() {
    return lastError;
}

int16_t Call(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength, void* keyBuffer,
             uint8_t keyLength, int8_t keyNumber) noexcept {
    try {
        lastError.clear();
        const std::lock_guard lock(engine().mutex);
        switch (operation) {
        case B_OPEN:
            return open(positionBlock, keyBuffer, keyLength, keyNumber);
        case B_CLOSE:
            return close(positionBlock);
        case B_INSERT:
            return insert(positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_UPDATE:
            return update(positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_DELETE:
            return deleteCurrent(positionBlock);
        case B_GET_EQUAL:
        case B_GET_NEXT:
        case B_GET_GE:
        case B_GET_FIRST:
        case B_GET_LAST:
            return read(operation, positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
        case B_BEGIN_TRANSACTION:
            return beginTransaction();
        case B_END_TRANSACTION:
            return finishTransaction(true);
        case B_ABORT_TRANSACTION:
            return finishTransaction(false);
        default:
            return STATUS_INVALID_OPERATION;
        }
    } catch (const std::bad_alloc&) {
        return STATUS_INACTIVE;
    } catch (...) {
        return STATUS_IO_ERROR;
    }
}

} // namespace btrieve
