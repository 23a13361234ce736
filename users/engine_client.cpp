// The program's side of the record engine: its loader, a handle on one open file, transactions and
// the file maintenance.

#include "users/engine_client.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include "platform/ansi.h"
#include "platform/paths.h"

namespace Lib_BTRieve {

namespace {

struct Loader {
    std::mutex mutex;
    bool tried = false;
    BtrCallFunction function = nullptr;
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

// ---- one open file -----------------------------------------------------------------------------

EngineFile::EngineFile(const std::string& nativePath, int8_t mode) : path_(nativePath) {
    // The engine takes the path in the suite's convention: Windows-1252, "\" separators.
    const std::string programPath = platform::paths::fromNative(nativePath);
    const std::string ansi = platform::ansi::fromUtf8(programPath);
    if (platform::ansi::toUtf8(ansi) != programPath) {
        openStatus_ = btrieve::STATUS_INVALID_FILE_NAME;
        words_ = "the file name has characters outside Windows-1252";
        return;
    }
    if (ansi.size() >= kKeyLength) {
        openStatus_ = btrieve::STATUS_INVALID_FILE_NAME;
        words_ = "the file name is longer than " + std::to_string(kKeyLength - 1) + " bytes";
        return;
    }
    KeyBuffer key{};
    ansi.copy(key.data(), ansi.size());
    uint32_t length = 0;
    openStatus_ = engineCall(btrieve::B_OPEN, nullptr, length, key, mode);
}

EngineFile::~EngineFile() {
    if (isOpen()) {
        KeyBuffer key{};
        uint32_t length = 0;
        engineCall(btrieve::B_CLOSE, nullptr, length, key, static_cast<int8_t>(kCloseKeyNumber));
    }
}

int16_t EngineFile::call(uint16_t operation, void* data, uint32_t& length, KeyBuffer& key, int8_t keyNumber) {
    return engineCall(operation, data, length, key, keyNumber);
}

int16_t EngineFile::operate(uint16_t operation) {
    KeyBuffer key{};
    uint32_t length = 0;
    return engineCall(operation, nullptr, length, key, 0);
}

int16_t EngineFile::engineCall(uint16_t operation, void* data, uint32_t& length, KeyBuffer& key, int8_t keyNumber) {
    const BtrCallFunction engine = Engine();
    if (engine == nullptr) {
        words_ = kEngineCannotStart;
        return btrieve::STATUS_INACTIVE;
    }
    const int16_t status = engine(operation, block_.data(), data, &length, key.data(), kKeyLength, keyNumber);
    // Taken at once: the engine keeps only the last call's words, and the close would clear them.
    if (status != btrieve::STATUS_SUCCESS && status != btrieve::STATUS_END_OF_FILE) {
        words_ = EngineLastError();
    } else {
        words_.clear();
    }
    return status;
}

std::string FailureWords(const EngineFile& file, int16_t status) {
    if (!file.words().empty()) {
        return file.words();
    }
    if (status == btrieve::STATUS_INACTIVE) {
        // The library is loaded (else the handle says so): the engine itself could not serve the call.
        return "the server cannot be reached, or the record engine ran out of memory";
    }
    const std::string meaning = btrieve::StatusMeaning(status);
    return meaning == btrieve::StatusMeaning(-1) ? meaning + " " + std::to_string(status) : meaning;
}

Transaction::~Transaction() {
    if (active_) {
        file_.operate(btrieve::B_ABORT_TRANSACTION);
    }
}

int16_t Transaction::begin() {
    const int16_t status = file_.operate(btrieve::B_BEGIN_TRANSACTION);
    active_ = status == btrieve::STATUS_SUCCESS;
    return status;
}

int16_t Transaction::commit() {
    active_ = false;
    return file_.operate(btrieve::B_END_TRANSACTION);
}

// ---- file maintenance --------------------------------------------------------------------------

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
