/*
 * Lists the libpq functions the server engine calls and declares the table that holds them once
 * libpq is loaded at run time. The single X-macro list drives both the members of Libpq here and
 * the symbol lookups in the loader, so the two can never disagree on a name. Callers use LoadLibpq
 * first and call through Pq() only after it answers true. Until then, every member for a symbol
 * that was not found is nullptr. If the library itself could not be opened, all of them are.
 * Calling through such a member would call a null pointer.
 */
#pragma once
// libpq, the PostgreSQL client library of the server engine, loaded the first time a server link
// needs it rather than with libwbtrv32.so: a program that only opens record files never maps it,
// nor the twenty-odd libraries it brings (TLS, Kerberos, LDAP), which made up most of the engine
// library's load time.

#include <libpq-fe.h>

#include <string>

namespace btrieve {

// The libpq functions the server engine calls.
#define BTRIEVE_LIBPQ_FUNCTIONS(X)                                                                                     \
    X(PQcancel)                                                                                                        \
    X(PQclear)                                                                                                         \
    X(PQcmdStatus)                                                                                                     \
    X(PQcmdTuples)                                                                                                     \
    X(PQconndefaults)                                                                                                  \
    X(PQconnectPoll)                                                                                                   \
    X(PQconnectStartParams)                                                                                            \
    X(PQconnectionNeedsPassword)                                                                                       \
    X(PQconninfoFree)                                                                                                  \
    X(PQconninfoParse)                                                                                                 \
    X(PQconsumeInput)                                                                                                  \
    X(PQdb)                                                                                                            \
    X(PQenterPipelineMode)                                                                                             \
    X(PQerrorMessage)                                                                                                  \
    X(PQexitPipelineMode)                                                                                              \
    X(PQfinish)                                                                                                        \
    X(PQflush)                                                                                                         \
    X(PQfreeCancel)                                                                                                    \
    X(PQfreemem)                                                                                                       \
    X(PQgetCancel)                                                                                                     \
    X(PQgetResult)                                                                                                     \
    X(PQgetlength)                                                                                                     \
    X(PQgetvalue)                                                                                                      \
    X(PQhost)                                                                                                          \
    X(PQisBusy)                                                                                                        \
    X(PQnfields)                                                                                                       \
    X(PQntuples)                                                                                                       \
    X(PQpipelineSync)                                                                                                  \
    X(PQport)                                                                                                          \
    X(PQresultErrorField)                                                                                              \
    X(PQresultErrorMessage)                                                                                            \
    X(PQresultStatus)                                                                                                  \
    X(PQsendQuery)                                                                                                     \
    X(PQsendQueryParams)                                                                                               \
    X(PQsetErrorVerbosity)                                                                                             \
    X(PQsetnonblocking)                                                                                                \
    X(PQsocket)                                                                                                        \
    X(PQstatus)                                                                                                        \
    X(PQtransactionStatus)

// Those functions, each under its own name.
struct Libpq {
// decltype(&::name) takes the type of the function as libpq-fe.h declares it. Each member is
// therefore a pointer with exactly that signature, and a call such as Pq().PQclear(result) is
// type-checked as a direct call to libpq would be. The default nullptr is what remains for any
// symbol the loader does not find.
#define BTRIEVE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    // To use another libpq function, add one X(...) line to BTRIEVE_LIBPQ_FUNCTIONS. Its member
    // here and its dlsym lookup both follow from that line. LoadLibpq then fails with that
    // function's name when the installed libpq.so.5 lacks it.
    BTRIEVE_LIBPQ_FUNCTIONS(BTRIEVE_LIBPQ_MEMBER)
#undef BTRIEVE_LIBPQ_MEMBER
};

// Loads libpq (libpq.so.5) once for the whole run. False, with the reason in `error`, when it
// cannot be loaded or lacks one of the functions.
bool LoadLibpq(std::string& error);

// libpq's functions, once LoadLibpq has answered true.
const Libpq& Pq();

} // namespace btrieve
