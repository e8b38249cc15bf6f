// Sorting exceptions into statuses: the Thrift mapping, the order of convertCurrentException, the
// server and client catches, and the host-error exception. No engine is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "foundation/qverr/Exception.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "tests/qvKRRemoteCommon/thrifting/standard_error.h"
#include "tests/support/qvjson.h"
#include "transport/TPipeAccessControl.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::TException;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransportException;
using nQVKRRemote100::HostErrorException;
using nQVKRRemote100::RemoteErrorConverter;

// Reads an unsigned bit pattern as the signed ViStatus, so codes can be written in hex.
ViStatus code(std::uint32_t bits) {
    return static_cast<ViStatus>(bits);
}

// Casts any int to the type enumeration, values outside it included, so the fallback mapping can
// be tested; transportError does the same for its kind.
TProtocolException protocolError(int type) {
    return TProtocolException(static_cast<TProtocolException::TProtocolExceptionType>(type));
}

TTransportException transportError(int type) {
    return TTransportException(static_cast<TTransportException::TTransportExceptionType>(type));
}

TEST(MapThriftException, EveryKindAndTypeNumber) {
    struct Case {
        int type;
        std::uint32_t protocolCode;
        std::uint32_t transportCode;
    };
    // Protocol types 1 to 5 and transport types 0 to 7 each get their own code; every other
    // number, negative ones included, falls back to the code of type 0 of its kind.
    const Case cases[] = {
        {0, 0xBFFA914F, 0xBFFA9155}, {1, 0xBFFA9150, 0xBFFA9156}, {2, 0xBFFA9151, 0xBFFA9157},
        {3, 0xBFFA9152, 0xBFFA9158}, {4, 0xBFFA9153, 0xBFFA9159}, {5, 0xBFFA9154, 0xBFFA915A},
        {6, 0xBFFA914F, 0xBFFA915B}, {7, 0xBFFA914F, 0xBFFA915C}, {8, 0xBFFA914F, 0xBFFA9155},
        {15, 0xBFFA914F, 0xBFFA9155}, {-1, 0xBFFA914F, 0xBFFA9155}, {-7, 0xBFFA914F, 0xBFFA9155},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code(c.protocolCode), RemoteErrorConverter::mapThriftException(protocolError(c.type))) << c.type;
        EXPECT_EQ(code(c.transportCode), RemoteErrorConverter::mapThriftException(transportError(c.type))) << c.type;
    }
    // A local authentication exception gets the same code as transport type 7, while an
    // application exception and a plain TException share one code.
    EXPECT_EQ(code(0xBFFA915C), RemoteErrorConverter::mapThriftException(qvtransport::TLocalAuthException("x")));
    EXPECT_EQ(code(0xBFFA914E), RemoteErrorConverter::mapThriftException(
                                    TApplicationException(TApplicationException::UNKNOWN_METHOD, "m")));
    EXPECT_EQ(code(0xBFFA914E), RemoteErrorConverter::mapThriftException(TException("plain")));
}

// Runs convertCurrentException inside the catch of `thrown`.
template <class E>
void convert(const E& thrown, qverr::Status& status) {
    try {
        // Throwing a copy makes it the current exception, which is all convertCurrentException
        // reads.
        throw thrown;
    } catch (...) {
        RemoteErrorConverter::instance().convertCurrentException(status);
    }
}

void expectElaboration(const qverr::Status& status, const char* constant, int line) {
    qvtest::expectStandardElaboration(status.text(), constant, line,
                                      "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter");
}

// Builds the status through raise with a source location first, so the exception carries a full
// text with file and error constant.
qverr::Exception libraryException(std::int32_t c, const char* constant) {
    qverr::Status s;
    qverr::raise(s, c, constant, qverr::SourceLocation{"lib/site.cpp", 12, qverr::kComponent});
    return qverr::Exception(s);
}

TEST(ConvertCurrentException, EachKindGivesItsCodeAndElaboration) {
    struct Case {
        const char* name;
        void (*raise)(qverr::Status&);
        std::int32_t code;
        const char* constant;
        int line;
    };
    // Both Thrift kinds are elaborated at one place with the constant errorCode; the standard
    // exceptions name their status constant instead, and runtime_error and HostErrorException
    // share one catch.
    const Case cases[] = {
        {"transport", [](qverr::Status& s) { convert(transportError(3), s); }, code(0xBFFA9158), "errorCode", 104},
        {"local authentication", [](qverr::Status& s) { convert(qvtransport::TLocalAuthException("x"), s); },
         code(0xBFFA915C), "errorCode", 104},
        {"length_error", [](qverr::Status& s) { convert(std::length_error("l"), s); }, -52003,
         "nQVPLOMAS100_tStatus_kSoftwareFault", 67},
        {"bad_alloc", [](qverr::Status& s) { convert(std::bad_alloc(), s); }, -52000,
         "nQVPLOMAS100_tStatus_kMemoryFull", 71},
        {"runtime_error", [](qverr::Status& s) { convert(std::runtime_error("r"), s); }, -52003,
         "nQVPLOMAS100_tStatus_kSoftwareFault", 80},
        // A host error is a standard exception here, not a Thrift or library one.
        {"host error", [](qverr::Status& s) { convert(HostErrorException(-5, "t"), s); }, -52003,
         "nQVPLOMAS100_tStatus_kSoftwareFault", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qverr::Status fresh;
        c.raise(fresh);
        EXPECT_EQ(c.code, fresh.code());
        expectElaboration(fresh, c.constant, c.line);

        // A warning gives way to the error; an error already held stays with its elaboration.
        qverr::Status warned;
        // A positive code counts as a warning, which every kind overwrites.
        warned.setCode(7);
        c.raise(warned);
        EXPECT_EQ(c.code, warned.code());
        qverr::Status failed;
        // A negative code set through raise, with its own text, counts as an error held.
        qverr::raise(failed, -17, "first", qverr::SourceLocation{"a.cpp", 1, nullptr});
        const std::string before = failed.text();
        c.raise(failed);
        EXPECT_EQ(-17, failed.code());
        EXPECT_EQ(before, failed.text());
    }
}

TEST(ConvertCurrentException, ALibraryExceptionReplacesTheStatusWhole) {
    qverr::Status status;
    qverr::raise(status, -17, "first", qverr::SourceLocation{"a.cpp", 1, nullptr});
    // Unlike the kinds above, a library exception overwrites an error already held, taking both
    // code and text from the exception.
    convert(libraryException(-52008, "GetLastError()"), status);
    EXPECT_EQ(-52008, status.code());
    EXPECT_EQ("GetLastError()", qvtest::jsonMember(status.text(), "error_constant"));
    EXPECT_EQ("lib/site.cpp", qvtest::jsonMember(status.text(), "file"));
}

// Growth callback for the status text: it refuses any nonzero capacity, so no text can be copied
// into the status.
bool refuseToGrow(qverr::Status&, std::uint32_t newCapacity) {
    return newCapacity == 0;  // only freeing succeeds
}

TEST(ConvertCurrentException, ALibraryExceptionWhoseTextCannotBeCopiedStillGivesItsCode) {
    qverr::Status status(refuseToGrow);
    convert(libraryException(-52008, "GetLastError()"), status);
    EXPECT_EQ(-52008, status.code());
    // The text stays the empty object while the code still arrives.
    EXPECT_STREQ("{}", status.text());
}

TEST(ConvertCurrentException, AnExceptionOfAnotherKindPassesOn) {
    qverr::Status status;
    try {
        try {
            throw 42;
        } catch (...) {
            // An int is none of the handled kinds: convertCurrentException lets it propagate and
            // leaves the status untouched.
            RemoteErrorConverter::instance().convertCurrentException(status);
        }
        ADD_FAILURE() << "the int was swallowed";
    } catch (int value) {
        EXPECT_EQ(42, value);
    }
    EXPECT_EQ(0, status.code());
    // Outside a catch block there is nothing to convert.
    RemoteErrorConverter::instance().convertCurrentException(status);
    EXPECT_EQ(0, status.code());
}

TEST(ServerAndClientCatches, AHostErrorIsKeptApartFromOtherFailures) {
    RemoteErrorConverter& converter = RemoteErrorConverter::instance();
    {
        qverr::Status status;
        status.setCode(-1074118653);
        bool hadHostError = false;
        try {
            throw HostErrorException(-1074118653, "");
        } catch (...) {
            // The host error sets the flag and leaves the status with the code it already had.
            converter.convertServerException(status, hadHostError);
        }
        EXPECT_TRUE(hadHostError);
        EXPECT_EQ(-1074118653, status.code());
    }
    {
        qverr::Status status;
        bool hadHostError = false;
        try {
            throw transportError(2);
        } catch (...) {
            // Any other exception is mapped to a status code as in convertCurrentException, and
            // the flag stays false.
            converter.convertServerException(status, hadHostError);
        }
        EXPECT_FALSE(hadHostError);
        EXPECT_EQ(code(0xBFFA9157), status.code());
    }
    {
        qverr::Status status;
        qverr::CodeAndText hostError;
        try {
            throw HostErrorException(0x3FFA4001, "the server's warning");
        } catch (...) {
            // A client catch puts a host error's code and text into hostError, not into the
            // status, even when the code is a positive warning.
            converter.convertClientException(status, hostError);
        }
        EXPECT_EQ(0, status.code());
        EXPECT_EQ(0x3FFA4001, hostError.code);
        EXPECT_STREQ("the server's warning", hostError.text.c_str());
    }
    {
        // With an error already held the code is taken but the text is not copied.
        qverr::Status status;
        status.setCode(-3);
        qverr::CodeAndText hostError;
        try {
            throw HostErrorException(-9, "text");
        } catch (...) {
            converter.convertClientException(status, hostError);
        }
        EXPECT_EQ(-9, hostError.code);
        EXPECT_STREQ("", hostError.text.c_str());
    }
    {
        qverr::Status status;
        qverr::CodeAndText hostError;
        try {
            throw std::bad_alloc();
        } catch (...) {
            converter.convertClientException(status, hostError);
        }
        // Other exceptions go to the status as usual, and hostError stays empty.
        EXPECT_EQ(0, hostError.code);
        EXPECT_EQ(-52000, status.code());
    }
}

TEST(HostErrorException, CopiesCarryCodeAndText) {
    const HostErrorException original(-7, "seven");
    const HostErrorException copy(original);  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(-7, copy.code());
    EXPECT_STREQ("seven", copy.text().c_str());
    // A null text becomes an empty string.
    EXPECT_STREQ("", HostErrorException(-1, nullptr).text().c_str());
}

TEST(CopyText, BufferRules) {
    struct Case {
        const char* text;
        std::int32_t bufferSize;
        bool nullBuffer;
        std::int32_t result;
        const char* copied;
    };
    // Ten characters need a buffer of 11 with the terminator. Size 0 only asks for that size, with
    // or without a buffer; a nonzero size with a null buffer is an error; a smaller buffer gets
    // size minus 1 characters and still returns 11, so size 5 copies 0123; a buffer of 11 or more,
    // or a negative size, gets all of it and returns 0.
    const Case cases[] = {
        {"0123456789", 0, true, 11, "untouched"},
        {"0123456789", 0, false, 11, "untouched"},
        {"0123456789", 3, true, code(0xBFFA0058), "untouched"},
        {"0123456789", 5, false, 11, "0123"},
        {"0123456789", 1, false, 11, ""},
        {"0123456789", 10, false, 11, "012345678"},
        {"0123456789", 11, false, 0, "0123456789"},
        {"0123456789", 64, false, 0, "0123456789"},
        {"0123456789", -1, false, 0, "0123456789"},
        {"", 0, false, 1, "untouched"},
        {"", 1, false, 0, ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // Pre-filled so the cases can show whether the buffer was written at all.
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(c.result, RemoteErrorConverter::copyText(c.text, c.bufferSize, c.nullBuffer ? nullptr : buffer))
            << c.bufferSize;
        EXPECT_STREQ(c.copied, buffer) << c.bufferSize;
    }
}

}  // namespace
