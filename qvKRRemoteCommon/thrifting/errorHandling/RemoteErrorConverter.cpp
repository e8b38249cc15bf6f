#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "foundation/qverr/Exception.h"
#include "foundation/qvploma/Errors.h"
#include "foundation/qvtpl/BasicString.h"
#include "foundation/qvxlator/qvxlator.h"
#include "foundation/qvyzl/yzlate.h"
#include "krivi/iviwrapper/Guards.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/StandardError.h"

namespace nQVKRRemote100 {
namespace {

using apache::thrift::TException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;

constexpr const char* kSoftwareFault = "nQVPLOMAS100_tStatus_kSoftwareFault";
constexpr const char* kMemoryFull = "nQVPLOMAS100_tStatus_kMemoryFull";

// The lines of this unit's raising sites.
constexpr std::int32_t kLengthErrorLine = 67;
constexpr std::int32_t kBadAllocLine = 71;
constexpr std::int32_t kOtherExceptionLine = 80;
constexpr std::int32_t kThriftLine = 104;
constexpr std::int32_t kThriftFaultLine = 116;
constexpr std::int32_t kUndescribedLine = 275;
constexpr std::int32_t kTextLengthErrorLine = 347;
constexpr std::int32_t kTextBadAllocLine = 351;
constexpr std::int32_t kTextOtherExceptionLine = 355;
constexpr std::int32_t kPrimaryErrorLine = 475;
constexpr std::int32_t kSecondaryErrorLine = 494;

// The flags of every translation: the static description, re-encoded into the language's code
// page and appended to the output.
constexpr std::uint32_t kTranslateFlags = qvyzl::kConverterFlags;

// Parameter positions whose engine codes getError leaves untranslated.
constexpr ViInt32 kParameterPositions = 9;

void raiseHere(qverr::Status& status, std::int32_t code, const char* constant, std::int32_t line) {
    raiseStandard(status, code, constant, fixedLine(__FILE__, line));
}

// The type number an exception holds, read as the enumeration's underlying integer: a number
// outside the enumeration (only faulty code can store one) must not be loaded as the enumeration.
template <class Exception, class Type>
int storedType(const Exception& e, Type Exception::*member) {
    std::underlying_type_t<Type> raw;
    static_assert(sizeof raw == sizeof(Type), "an enumeration is stored as its underlying type");
    std::memcpy(&raw, &(e.*member), sizeof raw);
    return static_cast<int>(raw);
}

struct ProtocolTypeAccess : TProtocolException {
    static int typeOf(const TProtocolException& e) { return storedType(e, &ProtocolTypeAccess::type_); }
};

struct TransportTypeAccess : TTransportException {
    static int typeOf(const TTransportException& e) { return storedType(e, &TransportTypeAccess::type_); }
};

// The code a failure of the given kind is answered with: -52000 for memory, -52003 otherwise.
std::int32_t failureCode(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return qverr::kMemoryFull;
    } catch (...) {
        return qverr::kSoftwareFault;
    }
}

// A translator session for the length of a scope.
using TranslatorSession = std::unique_ptr<qvxlator::Session, qvxlator::SessionDeleter>;

TranslatorSession openTranslatorSession() {
    qverr::Status status;
    TranslatorSession session(qvxlator::createSession(status));
    status.throwIfError();
    if (!session) {
        qverr::throwError(qverr::kSoftwareFault, "session", QVERR_SOURCE_LOCATION());
    }
    return session;
}

// Appends the translation of `in` in `language` to `out`; a failed translation throws its status.
// A code that no translator describes (a driver's size answer, a warning without an entry in the
// explanation files) is not a failed translation: the translators then give their own account of
// the search as the text, and the code itself must still reach the caller instead of turning into
// a software fault.
void appendTranslation(qvxlator::Session* session, const qverr::Status& in, std::int32_t language,
                       qvtpl::BasicString& out) {
    qverr::Status status;
    qvyzl::translateStatus(session, in, static_cast<std::uint32_t>(language), kTranslateFlags, out, status);
    if (status.code() == qvploma::kResourceNotFound && !out.empty()) {
        return;
    }
    status.throwIfError();
}

// Appends `count` bytes at `text` to `out`; an allocation failure throws -52000.
void appendText(qvtpl::BasicString& out, const char* text, std::size_t count) {
    qverr::Status status;
    out.append(text, text + count, status);
    status.throwIfError();
}

// Whether `code` is the engine's code of an invalid parameter at one of the first positions.
bool isParameterPositionCode(krivi::IviWrapperInterface& wrapper, ViStatus code) {
    for (ViInt32 position = 1; position <= kParameterPositions; ++position) {
        if (wrapper.paramPositionError(position, 1) == code) {
            return true;
        }
    }
    return false;
}

}  // namespace

RemoteErrorConverter& RemoteErrorConverter::instance() {
    // Never destroyed: a close may still run while the process exits (see the header).
    static RemoteErrorConverter* const converter = new RemoteErrorConverter();
    return *converter;
}

void RemoteErrorConverter::convertCurrentException(qverr::Status& status) {
    const std::exception_ptr current = std::current_exception();
    if (!current) {
        return;  // called outside a catch block: nothing to sort
    }
    try {
        std::rethrow_exception(current);
    } catch (const TException& e) {
        convertThriftException(e, status);
    } catch (const std::length_error&) {
        if (!status.isError()) {
            raiseHere(status, qverr::kSoftwareFault, kSoftwareFault, kLengthErrorLine);
        }
    } catch (const std::bad_alloc&) {
        if (!status.isError()) {
            raiseHere(status, qverr::kMemoryFull, kMemoryFull, kBadAllocLine);
        }
    } catch (const qverr::ExceptionBase& e) {
        if (!status.assignFrom(e.status())) {
            // The elaboration cannot be copied: the code still reaches the caller.
            status.release();
            status.replaceCode(e.code());
        }
    } catch (const std::exception&) {
        if (!status.isError()) {
            raiseHere(status, qverr::kSoftwareFault, kSoftwareFault, kOtherExceptionLine);
        }
    }
}

bool RemoteErrorConverter::convertThriftException(const TException& e, qverr::Status& status) {
    try {
        raiseHere(status, mapThriftException(e), "errorCode", kThriftLine);
        return true;
    } catch (const std::exception&) {
        if (!status.isError()) {
            raiseHere(status, qverr::kSoftwareFault, kSoftwareFault, kThriftFaultLine);
        }
        return false;
    }
}

ViStatus RemoteErrorConverter::mapThriftException(const TException& e) {
    if (const auto* protocol = dynamic_cast<const TProtocolException*>(&e)) {
        switch (ProtocolTypeAccess::typeOf(*protocol)) {
        case 1: return static_cast<ViStatus>(0xBFFA9150u);  // INVALID_DATA
        case 2: return static_cast<ViStatus>(0xBFFA9151u);  // NEGATIVE_SIZE
        case 3: return static_cast<ViStatus>(0xBFFA9152u);  // SIZE_LIMIT
        case 4: return static_cast<ViStatus>(0xBFFA9153u);  // BAD_VERSION
        case 5: return static_cast<ViStatus>(0xBFFA9154u);  // NOT_IMPLEMENTED
        default: return static_cast<ViStatus>(0xBFFA914Fu);  // UNKNOWN, DEPTH_LIMIT, any other
        }
    }
    if (const auto* transport = dynamic_cast<const TTransportException*>(&e)) {
        switch (TransportTypeAccess::typeOf(*transport)) {
        case 1: return static_cast<ViStatus>(0xBFFA9156u);  // NOT_OPEN
        case 2: return static_cast<ViStatus>(0xBFFA9157u);  // TIMED_OUT
        case 3: return static_cast<ViStatus>(0xBFFA9158u);  // END_OF_FILE
        case 4: return static_cast<ViStatus>(0xBFFA9159u);  // INTERRUPTED
        case 5: return static_cast<ViStatus>(0xBFFA915Au);  // BAD_ARGS
        case 6: return static_cast<ViStatus>(0xBFFA915Bu);  // CORRUPTED_DATA
        case 7: return static_cast<ViStatus>(0xBFFA915Cu);  // INTERNAL_ERROR, local authentication
        default: return static_cast<ViStatus>(0xBFFA9155u);  // UNKNOWN, any other
        }
    }
    return static_cast<ViStatus>(0xBFFA914Eu);  // application exceptions and any other
}

void RemoteErrorConverter::convertServerException(qverr::Status& status, bool& hadHostError) {
    if (!std::current_exception()) {
        return;  // called outside a catch block: nothing to sort
    }
    try {
        throw;
    } catch (const HostErrorException&) {
        hadHostError = true;  // the handler's status already holds the error
    } catch (const std::exception&) {
        convertCurrentException(status);
    }
}

void RemoteErrorConverter::convertClientException(qverr::Status& status, qverr::CodeAndText& hostError) {
    if (!std::current_exception()) {
        return;  // called outside a catch block: nothing to sort
    }
    try {
        throw;
    } catch (const HostErrorException& e) {
        hostError.code = e.code();
        hostError.text.assign(e.text().c_str(), e.text().size(), status);
    } catch (const std::exception&) {
        convertCurrentException(status);
    }
}

ViStatus RemoteErrorConverter::toViStatus(krivi::IviWrapperInterface& wrapper, qverr::Status& status,
                                          const qverr::CodeAndText& hostError, std::int32_t language,
                                          std::int32_t finishedTextCode) {
    try {
        if (status.isError()) {
            std::string text;
            qverr::Status result;
            statusToText(status, language, text, result);
            result.throwIfError();
            const ViStatus mapped = qvyzl::mapStatusCode(status.code());
            status.replaceCode(mapped);
            wrapper.setErrorInfo(VI_TRUE, mapped, finishedTextCode, text.c_str());
            return mapped;
        }
        if (hostError.code == 0) {
            return 0;
        }
        wrapper.setErrorInfo(VI_TRUE, hostError.code, finishedTextCode,
                             hostError.text.empty() ? nullptr : hostError.text.c_str());
        return hostError.code;
    } catch (const std::exception&) {
        // Mapped as every library code that leaves a client export. Storing it may fail as well
        // (no engine could be loaded, or the engine refuses it): that is ignored.
        const ViStatus fault = qvyzl::mapStatusCode(qverr::kSoftwareFault);
        wrapper.setErrorInfo(VI_TRUE, fault, 0, nullptr, 1);
        return fault;
    }
}

void RemoteErrorConverter::toRetStatus(krivi::IviWrapperInterface& wrapper, const qverr::Status& status,
                                       std::int32_t& code, std::string& text, bool hadHostError,
                                       std::int32_t language, std::int32_t finishedTextCode) {
    if (status.code() == 0) {
        code = 0;
        text.clear();
        return;
    }
    try {
        qverr::Status result;
        if (hadHostError && wrapper.getSession() != 0) {
            ViStatus sessionCode = 0;
            const ViStatus n = getError(wrapper, &sessionCode, 0, nullptr, language, finishedTextCode);
            if (n > 0 && sessionCode == status.code()) {
                // The driver described this very status on the session: its text is the reply's,
                // with the terminating zero the session's text ends with.
                std::string described(static_cast<std::size_t>(n), '\0');
                if (getError(wrapper, &sessionCode, n, &described[0], language, finishedTextCode) >= 0) {
                    wrapper.clearErrorInfo();
                    text.swap(described);
                    code = sessionCode;
                    return;
                }
            }
            qverr::Status bare;
            raiseHere(bare, status.code(), "status.code", kUndescribedLine);
            statusToText(bare, language, text, result);
        } else {
            statusToText(status, language, text, result);
        }
        result.throwIfError();
        code = status.code();
    } catch (const std::exception&) {
        const std::int32_t failure = failureCode(std::current_exception());
        qverr::Status bare;
        bare.setCode(failure);
        qverr::Status ignored;
        text.clear();
        statusToText(bare, language, text, ignored);
        code = failure;
    }
}

void RemoteErrorConverter::statusToText(const qverr::Status& status, std::int32_t language, std::string& text,
                                        qverr::Status& result) {
    if (status.code() == 0) {
        return;
    }
    try {
        qvtpl::BasicString translation;
        {
            TranslatorSession session = openTranslatorSession();
            appendTranslation(session.get(), status, language, translation);
        }
        text.assign(translation.c_str(), translation.size());
    } catch (const std::length_error&) {
        raiseHere(result, qverr::kSoftwareFault, kSoftwareFault, kTextLengthErrorLine);
    } catch (const std::bad_alloc&) {
        raiseHere(result, qverr::kMemoryFull, kMemoryFull, kTextBadAllocLine);
    } catch (const std::exception&) {
        raiseHere(result, qverr::kSoftwareFault, kSoftwareFault, kTextOtherExceptionLine);
    }
}

ViStatus RemoteErrorConverter::getError(krivi::IviWrapperInterface& wrapper, ViStatus* code, std::int32_t bufferSize,
                                        char* buffer, std::int32_t language, std::int32_t finishedTextCode) {
    try {
        std::unique_ptr<krivi::SessionLock> lock;
        if (wrapper.getSession() != 0) {
            lock = std::make_unique<krivi::SessionLock>(wrapper);
        }
        ViInt32 primaryError = 0;
        ViInt32 secondaryError = 0;
        wrapper.getAttributeViInt32(nullptr, IVI_ATTR_PRIMARY_ERROR, 0, &primaryError);
        wrapper.getAttributeViInt32(nullptr, IVI_ATTR_SECONDARY_ERROR, 0, &secondaryError);
        const ViInt32 elaborationSize = wrapper.getAttributeViString(nullptr, IVI_ATTR_ERROR_ELABORATION, 0, 0, nullptr);
        std::string elaboration(elaborationSize > 0 ? static_cast<std::size_t>(elaborationSize) : 1, '\0');
        if (elaborationSize > 0) {
            wrapper.getAttributeViString(nullptr, IVI_ATTR_ERROR_ELABORATION, 0, elaborationSize, &elaboration[0]);
        }

        qvtpl::BasicString description;
        if (secondaryError != finishedTextCode) {
            TranslatorSession session = openTranslatorSession();
            qverr::Status primary;
            if (primaryError != 0) {
                raiseHere(primary, primaryError, "primaryError", kPrimaryErrorLine);
            }
            appendTranslation(session.get(), primary, language, description);
            if (secondaryError != 0 && !isParameterPositionCode(wrapper, secondaryError)) {
                qverr::Status secondary;
                raiseHere(secondary, secondaryError, "secondaryError", kSecondaryErrorLine);
                qvtpl::BasicString translation;
                appendTranslation(session.get(), secondary, language, translation);
                appendText(description, "\n\n", 2);
                appendText(description, translation.c_str(), translation.size());
            }
        }
        if (!description.empty()) {
            appendText(description, "\n\n", 2);
        }
        appendText(description, elaboration.c_str(), std::strlen(elaboration.c_str()));
        if (code != nullptr) {
            *code = primaryError;
        }
        return copyText(description.c_str(), bufferSize, buffer);
    } catch (const qverr::ExceptionBase& e) {
        return qvyzl::mapStatusCode(e.code() < 0 ? e.code() : qverr::kSoftwareFault);
    } catch (const std::exception&) {
        return qvyzl::mapStatusCode(failureCode(std::current_exception()));
    }
}

std::int32_t RemoteErrorConverter::copyText(const char* text, std::int32_t bufferSize, char* buffer) {
    const std::size_t length = std::strlen(text);
    const std::int32_t needed =
        length < static_cast<std::size_t>(INT32_MAX) ? static_cast<std::int32_t>(length + 1) : INT32_MAX;
    if (bufferSize == 0) {
        return needed;
    }
    if (buffer == nullptr) {
        return static_cast<std::int32_t>(0xBFFA0058u);
    }
    if (bufferSize < 0 || bufferSize >= needed) {
        std::memcpy(buffer, text, length + 1);
        return 0;
    }
    const auto count = static_cast<std::size_t>(bufferSize - 1);
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    return needed;
}

}  // namespace nQVKRRemote100
