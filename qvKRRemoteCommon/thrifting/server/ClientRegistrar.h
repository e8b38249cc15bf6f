// The server side's table of the clients registered with any of the process's session servers.
//
// A client process registers once per client session (with the server's pipe name and its
// process id) and receives a client id that every later request carries; the request handlers
// turn the id back into the driver session and the client's privilege level through this table.
// At most five clients are registered per driver session: when a session is full, a registration
// takes over the record of the same process, else of a process that has ended, else it is
// refused.
//
// Privilege levels: 0 (at registration) refused everywhere; 1 read methods only; 2 everything,
// and taking it lowers the session's other level-2 clients to 1; 3 everything, requested by every
// client session at open, never lowered by others. Levels are compared as unsigned numbers, so a
// value above 3 (a negative one from the wire too) acts as 3, and as 2 or more when set; only
// exactly 2 is ever lowered.
//
// Lock order: the server table's mutex before this table's, never the reverse; no operation
// calls out of the table while holding its mutex except for the process queries of a
// registration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "krivi/iviwrapper/ivi.h"

namespace nQVKRRemote100 {

// One registered client. The registrar hands the record itself out (getClientRecord) while its
// level may still change, so the level is read and written atomically.
class ClientRecord {
public:
    ClientRecord() = default;
    ClientRecord(std::string name, std::int32_t clientId, ViSession session, std::uint32_t privilege,
                 std::int32_t processId)
        : name(std::move(name)), clientId(clientId), session(session), privilege(privilege), processId(processId) {}
    ClientRecord(const ClientRecord& other)
        : name(other.name),
          clientId(other.clientId),
          session(other.session),
          privilege(other.privilege.load()),
          processId(other.processId) {}
    ClientRecord& operator=(const ClientRecord& other) {
        name = other.name;
        clientId = other.clientId;
        session = other.session;
        privilege = other.privilege.load();
        processId = other.processId;
        return *this;
    }

    std::string name;                           // the pipe name the client registered with
    std::int32_t clientId = 0;                  // unique within the process for its lifetime
    ViSession session = 0;                      // the driver session of that server
    std::atomic<std::uint32_t> privilege{0};    // 0 at registration
    std::int32_t processId = 0;                 // as the client reported it
};

class ClientRegistrarInterface {
public:
    virtual ~ClientRegistrarInterface() = default;
    virtual std::int32_t registerClient(const std::string& name, ViSession session, std::int32_t processId,
                                        std::int32_t registrationErrorID, std::int32_t& stolenClientID) = 0;
    virtual void unregisterClient(std::int32_t clientId) = 0;
    virtual void unregisterSession(ViSession session) = 0;
    virtual void clear() = 0;
    virtual std::shared_ptr<ClientRecord> getClientRecord(std::int32_t clientId) = 0;
    virtual void getClientInfo(std::int32_t clientId, ClientRecord& out) = 0;
    virtual void setPrivilege(std::int32_t clientId, std::uint32_t level) = 0;
    virtual bool revokeControl(ViSession session) = 0;
};

class ClientRegistrar : public ClientRegistrarInterface {
public:
    // The process's registrar: created on first use, once even under concurrent first use, and
    // never destroyed.
    static ClientRegistrar& instance();

    ClientRegistrar() = default;
    ClientRegistrar(const ClientRegistrar&) = delete;
    ClientRegistrar& operator=(const ClientRegistrar&) = delete;

    // Registers a client of `session` at level 0 and returns its new id (ids count up from 1 and
    // are never reused; a refusal uses none). `stolenClientID` receives the id of a record taken
    // over, 0 when none. A full session with nothing to take over throws `registrationErrorID`
    // ("error_constant" "registrationErrorID").
    std::int32_t registerClient(const std::string& name, ViSession session, std::int32_t processId,
                                std::int32_t registrationErrorID, std::int32_t& stolenClientID) override;
    // Removes the client's record; an unknown id throws 0xBFFA1190.
    void unregisterClient(std::int32_t clientId) override;
    // Removes every record of the session.
    void unregisterSession(ViSession session) override;
    void clear() override;
    // The record itself (later level changes show through it; it outlives an unregistration);
    // an unknown id throws 0xBFFA1190.
    std::shared_ptr<ClientRecord> getClientRecord(std::int32_t clientId) override;
    // A copy of the record; an unknown id throws 0xBFFA1190.
    void getClientInfo(std::int32_t clientId, ClientRecord& out) override;
    // Sets the client's level; 2 or more lowers the session's other level-2 clients to 1. An
    // unknown id changes nothing and is not reported.
    void setPrivilege(std::int32_t clientId, std::uint32_t level) override;
    // Lowers every level-2 client of the session to 1; whether any was lowered.
    bool revokeControl(ViSession session) override;

private:
    // With the mutex held: whether `record` has room in its session, taking over a record of the
    // same process or of an ended process when the session is full (its id into stolenClientID).
    bool findReclaimableClient(const ClientRecord& record, std::int32_t& stolenClientID);
    using Records = std::vector<std::shared_ptr<ClientRecord>>;
    Records::iterator find(std::int32_t clientId);
    [[noreturn]] static void throwUnknownClient(std::int32_t line);

    Records records_;
    std::int32_t nextClientId_ = 1;
    std::mutex mutex_;
};

// Whether the process with this id has ended; a process that cannot be queried for another
// reason counts as running.
bool processHasEnded(std::int32_t processId);

}  // namespace nQVKRRemote100
