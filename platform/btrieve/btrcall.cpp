// The symbols libwbtrv32.so exports (exports.map lists them); everything else in the library is
// local to it.

#include "platform/btrieve/btrcall.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <string>

#include "platform/btrieve/engine.h"
#include "platform/btrieve/server.h"

#define WBTRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// `text` into the caller's buffer of `size` bytes, cut to fit and always NUL-ended.
void copyError(const std::string& text, char* error, size_t size) {
    if (error == nullptr || size == 0) {
        return;
    }
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(error, text.data(), length);
    error[length] = '\0';
}

// Runs one maintenance operation, `operation(error)` answering true on success, as the C entry
// points answer: 0, or -1 with the reason. No exception crosses the library's border.
template <typename Operation> int maintain(char* error, size_t errorSize, Operation operation) {
    std::string reason;
    try {
        if (operation(reason)) {
            return 0;
        }
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unexpected failure in the record engine";
    }
    copyError(reason, error, errorSize);
    return -1;
}

// Whether every argument is given; otherwise false with the reason.
bool given(std::initializer_list<const char*> arguments, std::string& reason) {
    for (const char* argument : arguments) {
        if (argument == nullptr) {
            reason = "a path or connection string is missing";
            return false;
        }
    }
    return true;
}

} // namespace

WBTRV_EXPORT int16_t BTRCALL(uint16_t operation, void* positionBlock, void* dataBuffer, uint32_t* dataLength,
                             void* keyBuffer, uint8_t keyLength, int8_t keyNumber) {
    return btrieve::Call(operation, positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
}

WBTRV_EXPORT int wbtrv_create_file(const char* path, uint32_t recordLength, char* error, size_t errorSize) {
    return maintain(error, errorSize, [&](std::string& reason) {
        return given({path}, reason) && btrieve::CreateEngineFile(path, recordLength, reason);
    });
}

WBTRV_EXPORT int wbtrv_create_server_file(const char* linkPath, const char* conninfo, uint32_t recordLength,
                                          char* error, size_t errorSize) {
    return maintain(error, errorSize, [&](std::string& reason) {
        return given({linkPath, conninfo}, reason) &&
               btrieve::CreateServerFile(linkPath, conninfo, recordLength, reason);
    });
}

WBTRV_EXPORT int wbtrv_move_file_to_server(const char* path, const char* conninfo, wbtrv_progress progress,
                                           void* context, char* message, size_t messageSize) {
    std::string note;
    const int result = maintain(message, messageSize, [&](std::string& reason) {
        const btrieve::Progress report = [&](uint64_t done, uint64_t total) {
            if (progress != nullptr) {
                progress(done, total, context);
            }
        };
        const bool moved = given({path, conninfo}, reason) && btrieve::MoveFileToServer(path, conninfo, report, reason);
        note = moved ? reason : "";
        return moved;
    });
    // On success too the caller is told how the old file was kept.
    if (result == 0) {
        copyError(note, message, messageSize);
    }
    return result;
}

WBTRV_EXPORT int wbtrv_convert_to_rollback_journal(const char* path, char* error, size_t errorSize) {
    return maintain(error, errorSize, [&](std::string& reason) {
        return given({path}, reason) && btrieve::ConvertToRollbackJournal(path, reason);
    });
}

WBTRV_EXPORT size_t wbtrv_last_error(char* text, size_t size) {
    const std::string& words = btrieve::LastError();
    copyError(words, text, size);
    return words.size();
}
