// Module Lib_BTRieve: the USERS record, its bytes, and the calls to the record engine.

#include "users/lib_btrieve.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/ansi.h"
#include "platform/paths.h"

namespace Lib_BTRieve {

namespace {

// The seven fields in their order on file, each with its width.
struct FieldLayout {
    std::string USERS::*field;
    int width;
};
constexpr std::array<FieldLayout, 7> kLayout = {{
    {&USERS::Table, kTableWidth},
    {&USERS::Code, kCodeWidth},
    {&USERS::Nom, kNomWidth},
    {&USERS::MotDePasse, kMotDePasseWidth},
    {&USERS::Initiales, kInitialesWidth},
    {&USERS::Droits, kDroitsWidth},
    {&USERS::Reserve, kReserveWidth},
}};

} // namespace

USERS USERS::zeroed() {
    USERS record;
    for (const FieldLayout& layout : kLayout) {
        std::string& field = record.*layout.field;
        field.assign(field.size(), '\0');
    }
    return record;
}

USERS UserRecord = USERS::zeroed();
int16_t BtrStatut = 0;
int16_t BtrOperation = 0;
int16_t BtrNumeroCle = 0;
std::string BtrCle;

namespace {

// `value` brought to exactly `width` characters: cut, or padded on the right with spaces.
std::string fitted(const std::string& value, int width) {
    std::u32string text = platform::ansi::decode(value);
    text.resize(static_cast<std::size_t>(std::max(width, 0)), U' ');
    return platform::ansi::encode(text);
}

// One field's bytes in the record: exactly `width` Windows-1252 bytes at `out`, whatever the field
// holds.
char* writeField(char* out, const std::string& field, int width) {
    const auto size = static_cast<std::size_t>(width);
    std::size_t written = 0;
    if (platform::ansi::isAscii(field)) {
        written = field.copy(out, size);
    } else {
        // One byte per character, then cut or padded as fitted() would. The buffer is kept from
        // call to call.
        thread_local std::string bytes;
        bytes.clear();
        platform::ansi::appendAnsi(bytes, field);
        written = bytes.copy(out, size);
    }
    std::memset(out + written, ' ', size - written);
    return out + size;
}

// The field of `width` bytes at `in`, as UTF-8 text, into `field` (whose memory is reused).
const char* readField(const char* in, std::string& field, int width) {
    const std::string_view bytes(in, static_cast<std::size_t>(width));
    field.clear();
    platform::ansi::appendUtf8(field, bytes);
    return in + width;
}

struct Loader {
    std::mutex mutex;
    bool tried = false;
    BtrCallFunction function = nullptr;
    // `function` once found, read without the lock at every call.
    std::atomic<BtrCallFunction> found{nullptr};
    void* handle = nullptr; // the library `function` comes from, for its other entry points
    std::string libraryForTesting;
};

Loader& loader() {
    static Loader instance;
    return instance;
}

// Loads `library` into `state`: its BTRCALL and its handle, or nothing.
void loadFrom(Loader& state, const std::string& library) {
    // The handle stays open for the whole run: the engine holds the open files.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return;
    }
    if (void* symbol = dlsym(handle, "BTRCALL")) {
        state.function = reinterpret_cast<BtrCallFunction>(symbol);
        state.handle = handle;
        return;
    }
    dlclose(handle);
}

} // namespace

void StoreField(std::string& field, const std::string& value, int width) {
    field = fitted(value, width);
}

void USERS::writeBytes(Bytes& bytes) const {
    char* out = bytes.data();
    for (const FieldLayout& layout : kLayout) {
        out = writeField(out, this->*layout.field, layout.width);
    }
}

void USERS::readBytes(const Bytes& bytes) {
    const char* in = bytes.data();
    for (const FieldLayout& layout : kLayout) {
        in = readField(in, this->*layout.field, layout.width);
    }
}

std::string USERS::toBytes() const {
    Bytes bytes;
    writeBytes(bytes);
    return std::string(bytes.data(), bytes.size());
}

USERS USERS::fromBytes(const std::string& bytes) {
    Bytes record;
    record.fill(' ');
    bytes.copy(record.data(), record.size());
    USERS result;
    result.readBytes(record);
    return result;
}

BtrCallFunction Engine() {
    Loader& state = loader();
    if (const BtrCallFunction function = state.found.load(std::memory_order_acquire)) {
        return function;
    }
    const std::lock_guard lock(state.mutex);
    if (state.tried) {
        return state.function;
    }
    state.tried = true;
    if (!state.libraryForTesting.empty()) {
        loadFrom(state, state.libraryForTesting);
        state.found.store(state.function, std::memory_order_release);
        return state.function;
    }
    // Beside the executable first, as the suite installs it, then wherever the system finds it.
    const std::string folder = platform::paths::executableFolder();
    if (!folder.empty()) {
        const std::string separator = folder.back() == '\\' ? "" : "\\";
        loadFrom(state, platform::paths::toNative(folder + separator + "libwbtrv32.so"));
    }
    if (state.function == nullptr) {
        loadFrom(state, "libwbtrv32.so");
    }
    state.found.store(state.function, std::memory_order_release);
    return state.function;
}

void SetEngineLibraryForTesting(const std::string& library) {
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    state.libraryForTesting = library;
    state.function = nullptr;
    state.found.store(nullptr, std::memory_order_release);
    state.handle = nullptr;
    state.tried = false;
}

void SetEngineForTesting(BtrCallFunction function) {
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    state.function = function;
    state.found.store(function, std::memory_order_release);
    state.handle = nullptr;
    state.tried = function != nullptr;
}

int16_t BtrCall(int16_t operation, PositionBlock& positionBlock, uint32_t& dataLength, std::string& key,
                uint8_t keyLength, int16_t keyNumber) {
    // The record as the engine receives it; the engine never sees more than this buffer.
    USERS::Bytes data;
    UserRecord.writeBytes(data);
    const uint32_t lengthIn = std::min<uint32_t>(dataLength, kRecordSize);
    uint32_t length = lengthIn;

    // The key text in Windows-1252, in a buffer of the announced size (keyLength is at most
    // kKeyLength); what follows it is zero.
    std::array<char, kKeyLength> keyBuffer{};
    std::size_t keyChars = key.size();
    if (platform::ansi::isAscii(key)) {
        key.copy(keyBuffer.data(), keyBuffer.size());
    } else {
        const std::string keyAnsi = platform::ansi::fromUtf8(key);
        keyChars = platform::ansi::length(key);
        keyAnsi.copy(keyBuffer.data(), keyBuffer.size());
    }

    int16_t status = btrieve::STATUS_INACTIVE;
    if (const BtrCallFunction engine = Engine()) {
        status = engine(static_cast<uint16_t>(operation), positionBlock.data(), data.data(), &length, keyBuffer.data(),
                        keyLength, static_cast<int8_t>(keyNumber));
    }

    // Back into the program's texts whatever the status.
    UserRecord.readBytes(data);
    key.clear();
    platform::ansi::appendUtf8(key, std::string_view(keyBuffer.data(), std::min(keyChars, keyBuffer.size())));
    if (length != lengthIn) {
        dataLength = length;
    }
    return status;
}

void* EngineSymbol(const char* name) {
    if (Engine() == nullptr) {
        return nullptr;
    }
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    return state.handle == nullptr ? nullptr : dlsym(state.handle, name);
}

std::string EngineLastError() {
    const auto lastError = EngineEntryPoint<decltype(&wbtrv_last_error)>("wbtrv_last_error");
    if (lastError == nullptr) {
        return {};
    }
    std::string words(256, '\0');
    const std::size_t length = lastError(words.data(), words.size());
    if (length >= words.size()) {
        words.assign(length + 1, '\0');
        lastError(words.data(), words.size());
    }
    words.resize(length);
    return words;
}

namespace {

// The longest reason a maintenance entry point hands back: a path and the engine's or server's words.
constexpr std::size_t kMaintenanceErrorSize = 8192;

// Calls the maintenance entry point `name` of the engine library with `arguments` and a buffer for
// its reason; answers true on success, else false with the reason in `error`.
template <typename Function, typename... Arguments>
bool maintain(const char* name, std::string& error, Arguments... arguments) {
    const auto function = EngineEntryPoint<Function>(name);
    if (function == nullptr) {
        error = kEngineCannotStart;
        return false;
    }
    std::vector<char> reason(kMaintenanceErrorSize, '\0');
    if (function(arguments..., reason.data(), reason.size()) == 0) {
        return true;
    }
    error = reason.data();
    return false;
}

} // namespace

bool CreateRecordFile(const std::string& path, uint32_t recordLength, std::string& error) {
    return maintain<decltype(&wbtrv_create_file)>("wbtrv_create_file", error, path.c_str(), recordLength);
}

bool CreateServerRecordFile(const std::string& linkPath, const std::string& conninfo, uint32_t recordLength,
                            std::string& error) {
    return maintain<decltype(&wbtrv_create_server_file)>("wbtrv_create_server_file", error, linkPath.c_str(),
                                                         conninfo.c_str(), recordLength);
}

bool MoveRecordFileToServer(const std::string& path, const std::string& conninfo,
                            const std::function<void(uint64_t done, uint64_t total)>& progress, std::string& message) {
    using Progress = std::function<void(uint64_t, uint64_t)>;
    const wbtrv_progress report = [](uint64_t done, uint64_t total, void* context) {
        const auto& told = *static_cast<const Progress*>(context);
        if (told) {
            told(done, total);
        }
    };
    const auto function = EngineEntryPoint<decltype(&wbtrv_move_file_to_server)>("wbtrv_move_file_to_server");
    if (function == nullptr) {
        message = kEngineCannotStart;
        return false;
    }
    std::vector<char> words(kMaintenanceErrorSize, '\0');
    const bool moved = function(path.c_str(), conninfo.c_str(), report, const_cast<Progress*>(&progress), words.data(),
                                words.size()) == 0;
    message = words.data();
    return moved;
}

bool ConvertToRollbackJournal(const std::string& path, std::string& error) {
    return maintain<decltype(&wbtrv_convert_to_rollback_journal)>("wbtrv_convert_to_rollback_journal", error,
                                                                  path.c_str());
}

} // namespace Lib_BTRieve
