/*
 * Holds the shared error record and the trap's failure path: when a guarded statement throws,
 * Trap::fail rethrows the exception in flight to classify it, writes its number, source and
 * description to the record with the statement's line, then calls TraceErreur with the location
 * text. The hook forwards only to an observer that tests may set.
 */
#include "lib_public/erreur.h"

#include <new>
#include <system_error>

namespace Lib_Public {

int32_t ErreurNumero = 0;
int32_t ErreurLigne = 0;
std::string ErreurDescription;
std::string ErreurSource;

namespace {
std::function<void(const std::string&)>& traceObserver() {
    static std::function<void(const std::string&)> observer;
    return observer;
}

struct FaultInfo {
    int32_t number;
    std::string source;
    std::string description;
};

// Classifies the exception in flight by the error number the original platform would give it.
FaultInfo currentFault() {
    // Rethrowing works only while a catch handler is active, as in Trap's catch(...); each branch
    // maps a kind to an error number, and a system_error keeps its own code.
    try {
        throw;
    } catch (const RuntimeFault& e) {
        return {e.number(), e.source(), e.what()};
    } catch (const std::bad_alloc& e) {
        return {kOutOfMemory, "ToolsUser", "Out of memory"};
    } catch (const std::out_of_range& e) {
        return {kSubscriptOutOfRange, "ToolsUser", e.what()};
    } catch (const std::overflow_error& e) {
        return {kOverflow, "ToolsUser", e.what()};
    } catch (const std::system_error& e) {
        return {e.code().value(), "ToolsUser", e.what()};
    } catch (const std::exception& e) {
        return {kInvalidProcedureCall, "ToolsUser", e.what()};
    } catch (...) {
        return {kInvalidProcedureCall, "ToolsUser", "Unknown error"};
    }
}
} // namespace

void TraceErreur(std::string location) {
    // The hook reports nowhere; tests may observe it.
    if (auto& observer = traceObserver()) {
        observer(location);
    }
}

void SetTraceObserverForTesting(std::function<void(const std::string&)> observer) {
    traceObserver() = std::move(observer);
}

void Trap::fail(int32_t lineNumber) noexcept {
    if (mode_ == TrapMode::SkipSilently) {
        return;
    }
    try {
        FaultInfo fault = currentFault();
        ErreurNumero = fault.number;
        ErreurSource = std::move(fault.source);
        ErreurDescription = std::move(fault.description);
        ErreurLigne = lineNumber;
        // The location function runs only now, so a detail such as N2S's value is read as it
        // stands at the failure.
        TraceErreur(locationFn_ ? locationFn_() : location_);
    } catch (...) {
        // A failure inside the handler itself is not reported further.
    }
}

} // namespace Lib_Public
