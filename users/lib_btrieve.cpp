// Module Lib_BTRieve: the USERS record, its bytes, and the calls to the record engine.

#include "users/lib_btrieve.h"

#include <dlfcn.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "platform/ansi.h"
#include "platform/paths.h"

namespace Lib_BTRieve {

USERS USERS::zeroed() {
    USERS record;
    for (std::string* field : {&record.Table, &record.Code, &record.Nom, &record.MotDePasse, &record.Initiales,
                               &record.Droits, &record.Reserve}) {
        field->assign(field->size(), '\0');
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
    const auto size = static_cast<std::size_t>(std::max(width, 0));
    // Plain ASCII, as nearly every field is: one byte is one character.
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string text = value.substr(0, size);
        text.resize(size, ' ');
        return text;
    }
    std::u32string text = platform::ansi::decode(value);
    text.resize(static_cast<std::size_t>(std::max(width, 0)), U' ');
    return platform::ansi::encode(text);
}

// One field's bytes in the record: exactly `width` Windows-1252 bytes, whatever the field holds.
void appendField(std::string& bytes, const std::string& field, int width) {
    bytes += platform::ansi::fromUtf8(fitted(field, width));
}

std::string fieldAt(const std::string& bytes, std::size_t& offset, int width) {
    const std::string text = platform::ansi::toUtf8(std::string_view(bytes).substr(offset, width));
    offset += static_cast<std::size_t>(width);
    return text;
}

struct Loader {
    std::mutex mutex;
    bool tried = false;
    BtrCallFunction function = nullptr;
    void* handle = nullptr; // the library `function` comes from, for its other entry points
    std::string libraryForTesting;
    bool injected = false;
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

std::string USERS::toBytes() const {
    std::string bytes;
    bytes.reserve(kRecordSize);
    appendField(bytes, Table, kTableWidth);
    appendField(bytes, Code, kCodeWidth);
    appendField(bytes, Nom, kNomWidth);
    appendField(bytes, MotDePasse, kMotDePasseWidth);
    appendField(bytes, Initiales, kInitialesWidth);
    appendField(bytes, Droits, kDroitsWidth);
    appendField(bytes, Reserve, kReserveWidth);
    return bytes;
}

USERS USERS::fromBytes(const std::string& bytes) {
    std::string record = bytes.substr(0, kRecordSize);
    record.resize(kRecordSize, ' ');
    USERS result;
    std::size_t offset = 0;
    result.Table = fieldAt(record, offset, kTableWidth);
    result.Code = fieldAt(record, offset, kCodeWidth);
    result.Nom = fieldAt(record, offset, kNomWidth);
    result.MotDePasse = fieldAt(record, offset, kMotDePasseWidth);
    result.Initiales = fieldAt(record, offset, kInitialesWidth);
    result.Droits = fieldAt(record, offset, kDroitsWidth);
    result.Reserve = fieldAt(record, offset, kReserveWidth);
    return result;
}

BtrCallFunction Engine() {
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    if (state.tried) {
        return state.function;
    }
    state.tried = true;
    if (!state.libraryForTesting.empty()) {
        loadFrom(state, state.libraryForTesting);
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
    return state.function;
}

void SetEngineLibraryForTesting(const std::string& library) {
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    state.libraryForTesting = library;
    state.function = nullptr;
    state.handle = nullptr;
    state.tried = false;
}

void SetEngineForTesting(BtrCallFunction function) {
    Loader& state = loader();
    const std::lock_guard lock(state.mutex);
    state.function = function;
    state.handle = nullptr;
    state.tried = function != nullptr;
}

int16_t BtrCall(int16_t operation, PositionBlock& positionBlock, uint32_t& dataLength, std::string& key,
                uint8_t keyLength, int16_t keyNumber) {
    // The record as the engine receives it; the engine never sees more than this buffer.
    std::string data = UserRecord.toBytes();
    const uint32_t lengthIn = std::min<uint32_t>(dataLength, kRecordSize);
    uint32_t length = lengthIn;

    // The key text in Windows-1252, in a buffer of the announced size; what follows it is zero.
    const std::string keyAnsi = platform::ansi::fromUtf8(key);
    const std::size_t keyChars = platform::ansi::length(key);
    std::vector<char> keyBuffer(std::max<std::size_t>(kKeyLength, keyLength), '\0');
    std::copy_n(keyAnsi.begin(), std::min(keyAnsi.size(), keyBuffer.size()), keyBuffer.begin());

    int16_t status = btrieve::STATUS_INACTIVE;
    if (const BtrCallFunction engine = Engine()) {
        status = engine(static_cast<uint16_t>(operation), positionBlock.data(), data.data(), &length, keyBuffer.data(),
                        keyLength, static_cast<int8_t>(keyNumber));
    }

    // Back into the program's texts whatever the status.
    UserRecord = USERS::fromBytes(data);
    key = platform::ansi::toUtf8(std::string_view(keyBuffer.data(), std::min(keyChars, keyBuffer.size())));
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

bool MoveRecordFileToServer(const std::string& path, const std::string& conninfo, std::string& error) {
    return maintain<decltype(&wbtrv_move_file_to_server)>("wbtrv_move_file_to_server", error, path.c_str(),
                                                          conninfo.c_str());
}

bool ConvertToRollbackJournal(const std::string& path, std::string& error) {
    return maintain<decltype(&wbtrv_convert_to_rollback_journal)>("wbtrv_convert_to_rollback_journal", error,
                                                                  path.c_str());
}

} // namespace Lib_BTRieve
