// Client session open and close: the local engine session with its channel table and hidden
// attributes, the entry in the machine-wide session table, the out-of-process session manager and
// the connected, registered client; close undoes all of it.
#include "include/qvtavrelRemote.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qverr/Exception.h"
#include "foundation/qvexport.h"
#include "foundation/qvploma/ProcessOwnership.h"
#include "krivi/iviwrapper/IviWrapper.h"
#include "krivi/iviwrapper/OptionStringInformation.h"
#include "krivi/session/LanguageAccessor.h"
#include "krivi/session/Session.h"
#include "qvKRRemoteCommon/thrifting/client/ClientManager.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/HostErrorException.h"
#include "qvKRRemoteCommon/thrifting/errorHandling/RemoteErrorConverter.h"
#include "qvkord/DeviceFinder.h"
#include "qvkord/SessionInformationManager.h"
#include "qvtavrelRemote/client/Client.h"
#include "qvtavrelRemote/client/ExportFrame.h"
#include "qvtavrelRemote/client/OutOfProcessSessionManager.h"
#include "qvtavrelRemote/client/SessionExports.h"
#include "qvtavrelRemote/client/UnfinishedOpens.h"
#include "qvtavrelRemote/client/UtilityExports.h"
#include "qvtavrelRemote/common/DriverFunctions.gen.h"
#include "qvtavrelRemote/common/ServerNames.h"
#include "qvtavrelRemote/server/ObjectFactory.h"
#include "qvtavrelSharedSource/ObjectFactory.h"
#include "qvtavrelSharedSource/SessionReservation.h"
#include "qvtavrelSharedSource/qvtavrelerrors.h"
#include "sysapiwrap/framework/FrameworkHandle.h"

namespace qvtavrelremote {
namespace {

constexpr ViAttr kOutOfProcessManagerAttribute = 1200256;
constexpr const char* kOutOfProcessManagerName = "QVTAVREL_ATTR_OOP_SESSION_MANAGER_PTR";
constexpr const char* kDriverPrefix = "qvTavrelRemote";
constexpr const char* kChannelCapability = "qvtavrelRemoteDeviceChannel";
constexpr const WCHAR kDeviceExperts[] = u"qvtavrelbrx,acqix,qvtavrelvq6x";
constexpr std::int32_t kReservationClass = 2;
constexpr std::size_t kOptionStringLimit = 511;

// Disposes the local engine session unless the open succeeded (or the open goes on in a child
// that the close function forked, where the engine's state is the parent's).
class IviSessionHolder {
public:
    IviSessionHolder() = default;
    ~IviSessionHolder() {
        if (session_ != 0 && !qvploma::isForkedCopy()) {
            krivi::IviWrapper(session_).dispose(1);
        }
    }
    IviSessionHolder(const IviSessionHolder&) = delete;
    IviSessionHolder& operator=(const IviSessionHolder&) = delete;
    ViSession* address() { return &session_; }
    ViSession get() const { return session_; }
    ViSession release() {
        const ViSession s = session_;
        session_ = 0;
        return s;
    }

private:
    ViSession session_ = 0;
};

// Takes a connected client out of the table again when the open fails after adding it.
class ClientRegistration {
public:
    explicit ClientRegistration(ViSession session) : session_(session) {}
    ~ClientRegistration() {
        if (client_ == nullptr) {
            return;
        }
        nQVKRRemote100::ClientManager::instance().removeClient(session_);
        qverr::Status dropped;
        client_->disconnect(dropped);
        delete client_;
    }
    ClientRegistration(const ClientRegistration&) = delete;
    ClientRegistration& operator=(const ClientRegistration&) = delete;

    void add(const std::string& resourceName) {
        Client* client = ObjectFactory::instance().createClient();
        try {
            nQVKRRemote100::ClientManager::instance().addClient(session_, resourceName, client);
        } catch (...) {
            qverr::Status dropped;
            client->disconnect(dropped);
            delete client;
            throw;
        }
        client_ = client;
    }
    void keep() { client_ = nullptr; }

private:
    ViSession session_;
    Client* client_ = nullptr;
};

// Deletes the out-of-process manager unless the open succeeded; a session it started is released.
// Made before the session table is locked, so that a failed open releases that session after it
// has given the table's lock up: the session's host may need the table while it ends, as the
// start lets go of the lock for the host's start.
class ManagerHolder {
public:
    ~ManagerHolder() {
        if (manager_ == nullptr) {
            return;
        }
        if (manager_->isStarted()) {
            try {
                manager_->release();
            } catch (...) {
                // The open reports its own failure.
            }
        }
        delete manager_;
    }
    void reset(OutOfProcessSessionManager* manager) { manager_ = manager; }
    OutOfProcessSessionManager* get() const { return manager_; }
    void keep() { manager_ = nullptr; }

private:
    OutOfProcessSessionManager* manager_ = nullptr;
};

// Whether a code is one of the transport's: the connection failed, timed out or was lost.
bool isTransportCode(ViStatus code) {
    return code >= static_cast<ViStatus>(0xBFFA9155u) && code <= static_cast<ViStatus>(0xBFFA915Cu);
}

// Asks for control of the new session. A refusal or a warning from the server does not fail the
// open: another client may hold control. A call that failed in the transport does, with the code
// and the text that the call left on the session: the connection is gone, and every later call on
// the session would fail.
void requestControl(OutOfProcessSessionManager& manager, ViSession session) {
    const ViStatus result = manager.requestControl(session);
    if (!isTransportCode(result)) {
        return;
    }
    std::string text;
    const ViStatus size = qvTavrelRemote_GetError(session, nullptr, 0, nullptr);
    if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        qvTavrelRemote_GetError(session, nullptr, size, &text[0]);
        text.resize(std::strlen(text.c_str()));
    }
    throw nQVKRRemote100::HostErrorException(result, text.c_str());
}

void createSession(ViConstString resourceName, ViConstString channelList, ViInt16 idQuery, ViInt16 reset,
                   ViConstString optionString, ViSession* newVi, qvkord::SessionInformationManager& table,
                   std::int32_t& sessionLanguage) {
    qvkord::CloseFunction close = closeFunction();
    checkNotNull(newVi, "newVi");
    *newVi = 0;
    const std::string resource = textArgument(resourceName);

    // Made first, so that it ends last: a close that waits for this open wakes only once the open
    // has released its host, given the table up and disposed what it made.
    UnfinishedOpens::Open opening(unfinishedOpens());
    ManagerHolder manager;
    qverr::Status lockStatus;
    qvkord::ScopedLock tableLock(table, lockStatus);
    lockStatus.throwIfError();

    qvtavrelsharedsource::ObjectFactory& shared = qvtavrelsharedsource::ObjectFactory::instance();
    std::unique_ptr<qvtavrelsharedsource::TavrelxDriverSetupParserInterface> parser(shared.createDriverSetupParser());

    krivi::LanguageAccessor& languages = krivi::LanguageAccessor::instance();
    std::int32_t language = 0;
    std::string options;
    if (parser->getLanguage(optionString != nullptr ? optionString : "", language, options)) {
        // Only one of the six languages becomes the process default; another name fails below.
        if (language >= 0 && language <= 5) {
            languages.setDefaultLanguage(language);
        }
    } else {
        krivi::IviWrapper none(0);
        language = languages.getLanguage(none);
    }
    if (options.size() > kOptionStringLimit) {
        options.resize(kOptionStringLimit);
    }
    krivi::OptionStringInformation information(resource.c_str(), options.c_str(), language);
    parser->parse(information.getDriverSetup());

    IviSessionHolder session;
    auto wrapper = std::make_unique<krivi::IviWrapper>(0);
    wrapper->specificDriverNew(kDriverPrefix, options.c_str(), session.address());
    opening.begin(session.get());
    auto sessionWrapper = std::make_unique<krivi::IviWrapper>(session.get());

    sysapiwrap::DefaultFramework& framework = sysapiwrap::getFrameworkHandle();
    std::unique_ptr<qvtavrelsharedsource::SysAPIHelperInterface> devices(
        shared.createSysAPIHelper(framework, qvtavrelsharedsource::sessionDeviceFilter()));
    std::unique_ptr<qvtavrelsharedsource::ProductIDMapInterface> products(
        shared.createProductIDMap(qvtavrelerrors::code(0xBFFA004Cu)));
    std::unique_ptr<qvtavrelsharedsource::ProductIDResolverInterface> resolver(
        shared.createProductIDResolver(*parser, *products, *devices));
    const bool simulated = sessionWrapper->simulating() == 1;
    const std::uint32_t product = resolver->resolveProductID(information.getResourceName(), simulated);
    std::unique_ptr<qvtavrelsharedsource::ChannelCountMapInterface> counts(
        shared.createChannelCountMap(qvtavrelerrors::ERROR_UNKNOWN_DEVICE));
    const std::uint32_t channelCount = counts->getChannelCount(product);

    std::unique_ptr<qvtavrelsharedsource::RepeatedCapabilityTableCreatorInterface> capabilities(
        shared.createRepeatedCapabilityTableCreator(*sessionWrapper));
    std::unique_ptr<qvtavrelremote::nQVVESK100::tIviCapInfo> capabilityTable(
        capabilities->createTable(kChannelCapability, channelCount));
    std::vector<std::uint16_t> all;
    for (std::uint32_t i = 0; i < channelCount; ++i) {
        all.push_back(static_cast<std::uint16_t>(i));
    }
    std::unique_ptr<qvtavrelsharedsource::ChannelParserInterface<std::uint64_t, std::uint16_t>> channels(
        shared.createChannelParser(all, *capabilityTable));
    const std::string channelText = textArgument(channelList);
    std::vector<std::uint16_t> indices;
    channels->getChannelIndices(channelText.c_str(), true, indices);
    const std::uint64_t channelMask = channels->getChannelMask(channelText.c_str(), true);
    std::unique_ptr<qvtavrelsharedsource::ChannelTableCreatorInterface> channelTable(
        shared.createChannelTableCreator(*sessionWrapper));
    channelTable->createChannelTable(indices);

    const bool debug = parser->getDebugSession().value_or(false);
    std::unique_ptr<SessionReservation> reservation;
    if (!debug) {
        qvkord::DeviceFinder finder(qvtavrelerrors::ERROR_UNKNOWN_DEVICE, kDeviceExperts);
        const auto behaviour = static_cast<qvkord::AutoCloseBehavior>(parser->getAutoCloseBehavior().value_or(1));
        const std::int32_t priority = parser->getPriority().value_or(0);
        std::uint32_t token[4];
        for (std::int32_t i = 0; i < 4; ++i) {
            token[i] = parser->getToken(i).value_or(0);
        }
        reservation = makeSessionReservation(&tableLock, resource.c_str(), session.get(), simulated, &table,
                                             close, qvtavrelerrors::ERROR_REQUEST_REFUSED, finder, behaviour,
                                             kReservationClass, channelMask, channelCount, priority, token);
        sessionWrapper->addAttributeViAddr(kOutOfProcessManagerAttribute, kOutOfProcessManagerName, nullptr,
                                           IVI_VAL_HIDDEN, nullptr, nullptr);
        manager.reset(ObjectFactory::instance().createOutOfProcessSessionManager(
            resource, idQuery, reset, options, getChannelList(session.get()), language,
            information.getResourceName(), *devices));
        sessionWrapper->setAttributeViAddr(nullptr, kOutOfProcessManagerAttribute, IVI_VAL_DONT_MARK_AS_SET_BY_USER,
                                           manager.get());
        manager.get()->setSessionTable(&table);
        manager.get()->startIfRequired();
        // The start gave the table up: another open of the device may have asked for this
        // session meanwhile. It is given up here, before anything connects to its host.
        opening.giveUpIfAsked();
    }

    ClientRegistration registration(session.get());
    registration.add(resource);
    if (manager.get() != nullptr) {
        requestControl(*manager.get(), session.get());
    }
    auto perSession = krivi::makeSession(std::move(sessionWrapper), language, false);
    // Read while the table is locked: once it is given up, a session that any process may close
    // can be closed, and its per-session object deleted, before the open has returned.
    sessionLanguage = perSession->language();
    perSession.release();  // owned by the session's hidden attribute until close

    if (reservation) {
        reservation->commit();
    }
    registration.keep();
    manager.keep();
    opening.succeeded();
    *newVi = session.release();
}

ViStatus openSession(ViConstString resourceName, ViConstString channelList, ViInt16 idQuery, ViInt16 reset,
                     ViConstString optionString, ViSession* newVi) noexcept {
    if (!qvploma::claimLibrary()) {
        if (newVi != nullptr) {
            *newVi = 0;
        }
        return forkedCopyResult();
    }
    qverr::Status status;
    qverr::CodeAndText outcome;
    std::int32_t language = 0;
    runSessionOpen(resourceName, channelList, idQuery, reset, optionString, newVi, status, outcome, language);
    if (qvploma::isForkedCopy()) {
        // The close function that the open called forked, and this is its child, which returned
        // into the library: the open failed there, and fails as a forked copy's call. Nothing is
        // stored (the error functions answer with the refusal's text in such a process).
        if (newVi != nullptr) {
            *newVi = 0;
        }
        return forkedCopyResult();
    }
    const ViSession vi = newVi != nullptr ? *newVi : 0;
    return finishExport(vi, language, status, outcome);
}

void closeSession(ViSession vi, qvkord::SessionInformationManager& table) {
    // A session whose open has not returned belongs to that open: it is asked to give the session
    // up, and the close goes on only once the open has returned.
    if (unfinishedOpens().givenUpByItsOpen(vi)) {
        return;
    }
    krivi::IviWrapper wrapper(vi);
    // Destroyed in reverse order: what was taken over goes first, the engine session last, on
    // every path.
    struct Disposer {
        krivi::IviWrapper& wrapper;
        ~Disposer() { wrapper.dispose(1); }
    } disposer{wrapper};
    std::unique_ptr<OutOfProcessSessionManager> manager;
    std::unique_ptr<Client> client;
    std::unique_ptr<krivi::Session<SessionAttributeDefinition>> perSession;

    if (wrapper.validateAttribute(kOutOfProcessManagerAttribute, IVI_VAL_ADDR, 1) == 0) {
        ViAddr value = nullptr;
        wrapper.getAttributeViAddr(nullptr, kOutOfProcessManagerAttribute, 0, &value);
        wrapper.setAttributeViAddr(nullptr, kOutOfProcessManagerAttribute, IVI_VAL_DONT_MARK_AS_SET_BY_USER, nullptr);
        manager.reset(static_cast<OutOfProcessSessionManager*>(value));
    }
    client.reset(static_cast<Client*>(nQVKRRemote100::ClientManager::instance().removeClient(vi)));
    perSession.reset(krivi::SessionBase::getSessionPointer(wrapper));
    {
        qverr::Status status;
        qvkord::ScopedLock tableLock(table, status);
        status.throwIfError();
        table.removeSession(&tableLock, vi, status);
        status.throwIfError();
    }
    if (manager && manager->isStarted()) {
        manager->release();
    } else {
        qverr::Status status;
        client->disconnect(status);
        status.throwIfError();
    }
}

}  // namespace

void runSessionOpen(ViConstString resourceName, ViConstString channelList, ViInt16 idQuery, ViInt16 reset,
                    ViConstString optionString, ViSession* newVi, qverr::Status& status, qverr::CodeAndText& outcome,
                    std::int32_t& language) noexcept {
    try {
        qvkord::SessionInformationManager* table = qvkord::getSessionInformationManager(status);
        status.throwIfError();
        createSession(resourceName, channelList, idQuery, reset, optionString, newVi, *table, language);
        return;
    } catch (...) {
        convertExportException(status, outcome);
    }
    // Also when the open failed before it came to the handle (no session table, or the process
    // is exiting): a failed open never leaves the caller's value behind.
    if (newVi != nullptr) {
        *newVi = 0;
    }
    language = sessionLanguage(0);
}

}  // namespace qvtavrelremote

using qvtavrelremote::openSession;

QV_EXPORT ViStatus qvTavrelRemote_init(ViConstString resourceName, ViBoolean idQuery, ViBoolean reset,
                                       ViSession* newVi) {
    return openSession(resourceName, "", static_cast<ViInt16>(idQuery), static_cast<ViInt16>(reset), "", newVi);
}

QV_EXPORT ViStatus qvTavrelRemote_InitWithOptions(ViConstString resourceName, ViBoolean idQuery, ViBoolean reset,
                                                  ViConstString optionString, ViSession* newVi) {
    return openSession(resourceName, "", static_cast<ViInt16>(idQuery), static_cast<ViInt16>(reset), optionString,
                       newVi);
}

QV_EXPORT ViStatus qvTavrelRemote_InitializeWithChannels(ViConstString resourceName, ViConstString channels,
                                                         ViBoolean reset, ViConstString optionString,
                                                         ViSession* newVi) {
    return openSession(resourceName, channels, 0, static_cast<ViInt16>(reset), optionString, newVi);
}

QV_EXPORT ViStatus qvTavrelRemote_close(ViSession vi) {
    if (!qvploma::claimLibrary()) {
        return qvtavrelremote::forkedCopyResult();
    }
    qverr::Status status;
    qverr::CodeAndText outcome;
    try {
        qvkord::SessionInformationManager* table = qvkord::getSessionInformationManager(status);
        status.throwIfError();
        qvtavrelremote::closeSession(vi, *table);
    } catch (...) {
        qvtavrelremote::convertExportException(status, outcome);
    }
    return qvtavrelremote::finishExport(0, status, outcome);
}

namespace {

// The driver's report of a failed open or close to the graphical host environment.
void reportToHost(ViStatus* status, ViUInt32 hostValue, ViAddr hostPointer) noexcept {
    qvtavreldriver::qvTavrel_ReportHostError(0, status, hostValue, hostPointer);
}

// The result of an open export, after reporting its failure (with a zero status word) to the host.
// A refused call reports nothing: in a forked copy the report goes through the parent's driver,
// and inside the platform's fork handling it could wait for the fork.
ViStatus reportFailedOpen(ViStatus result, ViUInt32 hostValue, ViAddr hostPointer) noexcept {
    if (result != 0 && !qvploma::refusesCalls()) {
        ViStatus word = 0;
        reportToHost(&word, hostValue, hostPointer);
    }
    return result;
}

}  // namespace

QV_EXPORT ViStatus GV_qvTavrelRemote_init(ViConstString resourceName, ViBoolean idQuery, ViBoolean reset,
                                          ViSession* newVi, ViUInt32 hostValue, ViAddr hostPointer) {
    return reportFailedOpen(qvTavrelRemote_init(resourceName, idQuery, reset, newVi), hostValue, hostPointer);
}

QV_EXPORT ViStatus GV_qvTavrelRemote_InitWithOptions(ViConstString resourceName, ViBoolean idQuery,
                                                     ViBoolean reset, ViConstString optionString, ViSession* newVi,
                                                     ViUInt32 hostValue, ViAddr hostPointer) {
    return reportFailedOpen(qvTavrelRemote_InitWithOptions(resourceName, idQuery, reset, optionString, newVi),
                            hostValue, hostPointer);
}

QV_EXPORT ViStatus GV_qvTavrelRemote_InitializeWithChannels(ViConstString resourceName, ViConstString channels,
                                                            ViBoolean reset, ViConstString optionString,
                                                            ViSession* newVi, ViUInt32 hostValue,
                                                            ViAddr hostPointer) {
    return reportFailedOpen(
        qvTavrelRemote_InitializeWithChannels(resourceName, channels, reset, optionString, newVi), hostValue,
        hostPointer);
}

QV_EXPORT ViStatus GV_qvTavrelRemote_close(ViSession vi, ViUInt32 hostValue, ViAddr hostPointer) {
    ViStatus result = qvTavrelRemote_close(vi);
    if (result != 0 && !qvploma::refusesCalls()) {
        reportToHost(&result, hostValue, hostPointer);
    }
    return result;
}
