// The one conversion of every outcome of a remote call into an IVI status code and a text, made
// at the end of each server request handler and each client export.
//
// On the server: the handler's catch calls convertServerException, its end toRetStatus, which
// fills the reply's RetStatus (code and localized text) in the session's language. On the
// client: the export's catch calls convertClientException, its end toViStatus, which returns
// the export's status and stores code and text as the session's error information, with the
// finished-text code as secondary error; getError reads them back for the GetError export.
//
// Codes: a failure of the client itself is mapped into the driver's ranges (qvyzl::mapStatusCode)
// before it reaches the caller; a code that came back from the server is returned unchanged;
// the server's codes travel unmapped. The converter has no state and is shared by all threads.
#pragma once

#include <cstdint>
#include <string>

#include <thrift/Thrift.h>

#include "foundation/qverr/CodeAndText.h"
#include "foundation/qverr/Status.h"
#include "krivi/iviwrapper/IviWrapperInterface.h"

namespace nQVKRRemote100 {

// The secondary error stored beside a text that is already complete: getError hands such a text
// out unchanged instead of translating the codes.
constexpr std::int32_t kFinishedTextCode = static_cast<std::int32_t>(0xBFFA9182u);

class RemoteErrorConverterInterface {
public:
    virtual ~RemoteErrorConverterInterface() = default;
    virtual void convertCurrentException(qverr::Status& status) = 0;
    virtual void convertServerException(qverr::Status& status, bool& hadHostError) = 0;
    virtual void convertClientException(qverr::Status& status, qverr::CodeAndText& hostError) = 0;
    virtual ViStatus toViStatus(krivi::IviWrapperInterface& wrapper, qverr::Status& status,
                                const qverr::CodeAndText& hostError, std::int32_t language,
                                std::int32_t finishedTextCode) = 0;
    virtual void toRetStatus(krivi::IviWrapperInterface& wrapper, const qverr::Status& status, std::int32_t& code,
                             std::string& text, bool hadHostError, std::int32_t language,
                             std::int32_t finishedTextCode) = 0;
    virtual void statusToText(const qverr::Status& status, std::int32_t language, std::string& text,
                              qverr::Status& result) = 0;
    virtual ViStatus getError(krivi::IviWrapperInterface& wrapper, ViStatus* code, std::int32_t bufferSize,
                              char* buffer, std::int32_t language, std::int32_t finishedTextCode) = 0;
};

class RemoteErrorConverter : public RemoteErrorConverterInterface {
public:
    // The process's converter, created on first use and never destroyed: an export that runs
    // while the process exits (a close on a session's listener, a close from an application's
    // exit handler) converts its outcome with it.
    static RemoteErrorConverter& instance();

    // Inside a catch block: sorts the exception in flight into `status`, in this order: a Thrift
    // exception (convertThriftException); std::length_error (-52003) and std::bad_alloc (-52000)
    // when `status` holds no error; a qverr exception replaces `status` whole (its code is kept
    // even when its elaboration cannot be copied); another std::exception -52003 when `status`
    // holds no error. An exception of another kind passes on unchanged.
    void convertCurrentException(qverr::Status& status) override;
    // The server handlers' catch: a HostErrorException sets `hadHostError` (the status already
    // holds its code); anything else goes through convertCurrentException.
    void convertServerException(qverr::Status& status, bool& hadHostError) override;
    // The client exports' catch: a HostErrorException fills `hostError` (the text copied only
    // while `status` holds no error; a failed copy puts -52000 into `status`); anything else goes
    // through convertCurrentException.
    void convertClientException(qverr::Status& status, qverr::CodeAndText& hostError) override;
    // The end of a client export; `wrapper` is bound to the caller's local session (or to 0).
    // A local error is translated, mapped, stored and returned; else a host error or warning is
    // stored and returned unchanged; else 0 is returned and the session is left alone. Never
    // throws a std::exception: a failure (also of the store itself, as when no engine can be
    // loaded) stores, where it can, and returns -52003 mapped, 0xBFFA9403.
    ViStatus toViStatus(krivi::IviWrapperInterface& wrapper, qverr::Status& status, const qverr::CodeAndText& hostError,
                        std::int32_t language, std::int32_t finishedTextCode) override;
    // The end of a server request handler; `wrapper` is bound to the driver session (or to 0).
    // Fills the reply's code and text: 0 and "" for success; the driver's own description from
    // the session (then cleared) when the handler's error is a host error that the driver
    // recorded; else the translation of the status. A failure gives -52003 or -52000 with its
    // translation. Codes are never mapped.
    void toRetStatus(krivi::IviWrapperInterface& wrapper, const qverr::Status& status, std::int32_t& code,
                     std::string& text, bool hadHostError, std::int32_t language,
                     std::int32_t finishedTextCode) override;
    // Replaces `text` by the translation of `status` in `language`; nothing for code 0. A failure
    // leaves `text` as it was and puts -52003 or -52000 into `result` (merge rule).
    void statusToText(const qverr::Status& status, std::int32_t language, std::string& text,
                      qverr::Status& result) override;
    // Copies the session's error description into `buffer` (copyText's rules) and its primary
    // error into `*code` (when not null), under the session's lock, without changing the error
    // information. The description is the stored elaboration alone when the secondary error is
    // `finishedTextCode`; else the translations of the primary and the secondary error (not of
    // a parameter-position code), then the elaboration, joined by empty lines. Returns copyText's
    // result, or the code of a failure (mapped into the driver's ranges).
    ViStatus getError(krivi::IviWrapperInterface& wrapper, ViStatus* code, std::int32_t bufferSize, char* buffer,
                      std::int32_t language, std::int32_t finishedTextCode) override;

    // Merges the code of a Thrift exception into `status` (merge rule); returns whether a code
    // was found.
    virtual bool convertThriftException(const apache::thrift::TException& e, qverr::Status& status);

    // The code of a Thrift exception: by kind (protocol, then transport, then any other) and
    // type number.
    static ViStatus mapThriftException(const apache::thrift::TException& e);
    // Copies `text` into `buffer` of `bufferSize` bytes. Size 0: returns the size needed (length
    // + 1) and writes nothing. Null buffer: 0xBFFA0058. A negative size or one that holds the
    // whole text: copies all with its terminating zero, returns 0. Otherwise copies what fits
    // with a terminating zero and returns the size needed.
    static std::int32_t copyText(const char* text, std::int32_t bufferSize, char* buffer);
};

}  // namespace nQVKRRemote100
