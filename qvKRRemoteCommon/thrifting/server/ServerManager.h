// The table of the session servers running in this process, by pipe name and driver session,
// with the client calls in progress on each server's threads.
//
// Names are compared ignoring case (upper-case conversion of the process's global locale); the
// row of a name or a session is the first one that matches. Active calls are keyed by the system
// id of the thread that serves them, so each query answers for the calling thread only. Every
// operation holds the table's mutex for its whole duration; lock order: this table's mutex, then
// the client registrar's.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "krivi/iviwrapper/ivi.h"

namespace nQVKRRemote100 {

// A running session server.
class ServerInterface {
public:
    virtual ~ServerInterface() = default;
    // The pipe name the server serves, without the pipe prefix.
    virtual std::string getName() = 0;
    // Stops serving, waits for the server's threads and releases the concurrent server.
    virtual void stop() = 0;
};

// One call in progress.
struct ActiveCall {
    std::uint32_t threadId;  // the system id of the thread that serves it
    std::int32_t clientId;
};

// One row of the table.
struct ServerEntry {
    ServerInterface* server;  // not owned
    std::string name;         // the pipe name it was added under
    ViSession session;        // the driver session it serves
    std::vector<ActiveCall> activeCalls;  // oldest first
};

class ServerManagerInterface {
public:
    virtual ~ServerManagerInterface() = default;
    virtual void addServer(const std::string& name, ServerInterface* server, ViSession session) = 0;
    virtual void removeServer(ServerInterface* server) = 0;
    virtual ServerInterface* takeServerBySession(ViSession session,
                                                 const std::function<bool(ServerInterface&)>& mayTake) = 0;
    virtual ServerInterface* getServerBySession(ViSession session) = 0;
    virtual ServerInterface* getServerByName(const std::string& name) = 0;
    virtual ViSession getSessionByName(const std::string& name) = 0;
    virtual std::int32_t registerClientByName(const std::string& name, std::int32_t processId,
                                              std::int32_t registrationErrorID, std::int32_t& stolenClientID,
                                              ViSession& session) = 0;
    virtual bool isCurrentThreadActive(ViSession session) = 0;
    virtual bool currentThreadHasLevel3(ViSession session) = 0;
    virtual void pushActiveCall(ViSession session, std::int32_t clientId) = 0;
    virtual std::int32_t firstActiveClient(ViSession session) = 0;
    virtual void popActiveCall(ViSession session, std::int32_t clientId) = 0;
    virtual bool isActiveCall(ViSession session, std::int32_t clientId) = 0;
};

class ServerManager : public ServerManagerInterface {
public:
    using Rows = std::vector<ServerEntry>;

    // The process's table: created on first use, once even under concurrent first use, and never
    // destroyed (servers still in it are not stopped).
    static ServerManager& instance();

    ServerManager() = default;
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;

    // Appends a row; no check for an existing row of the same name or session. A caller that
    // needs unique names looks the name up and adds the server while it holds mutex().
    void addServer(const std::string& name, ServerInterface* server, ViSession session) override;
    // Removes the row that holds this very server and unregisters every client of its session
    // from the client registrar. Neither stops nor deletes the server. Null does nothing.
    void removeServer(ServerInterface* server) override;
    // Removes the session's row as removeServer does and hands its server to the caller, who
    // owns it from then on: of several callers for one row exactly one gets the server. Null when
    // the session has no row, or when `mayTake` (called with the mutex held, the server alive)
    // refuses the server; nothing changes then.
    ServerInterface* takeServerBySession(ViSession session,
                                         const std::function<bool(ServerInterface&)>& mayTake) override;
    ServerInterface* getServerBySession(ViSession session) override;
    ServerInterface* getServerByName(const std::string& name) override;
    // The session of the row of the name; none throws 0xBFFA1190.
    ViSession getSessionByName(const std::string& name) override;
    // Registers a client of the session of the row of `name` with the client registrar
    // (registerClient with `name`, `processId`, `registrationErrorID`, `stolenClientID`), in one
    // step with the lookup, so that no registration lands after the row's removal has dropped
    // the session's clients. `session` receives the row's session once it is found; no row
    // throws 0xBFFA1190 as getSessionByName does, a refusal passes on from the registrar.
    std::int32_t registerClientByName(const std::string& name, std::int32_t processId,
                                      std::int32_t registrationErrorID, std::int32_t& stolenClientID,
                                      ViSession& session) override;
    // Whether the calling thread has any active call on the session's row.
    bool isCurrentThreadActive(ViSession session) override;
    // Whether the client of the calling thread's oldest active call on the session's row holds
    // exactly level 3 now; false without such a call. A client unregistered meanwhile throws the
    // registrar's 0xBFFA1190.
    bool currentThreadHasLevel3(ViSession session) override;
    // Records a call of the client on the calling thread; nothing without a row.
    void pushActiveCall(ViSession session, std::int32_t clientId) override;
    // The client of the row's oldest active call, whatever its thread; 0 when none.
    std::int32_t firstActiveClient(ViSession session) override;
    // Removes the oldest active call of the calling thread for the client; nothing when none.
    void popActiveCall(ViSession session, std::int32_t clientId) override;
    // Whether the calling thread has an active call of the client on the session's row.
    bool isActiveCall(ViSession session, std::int32_t clientId) override;

    // The table's mutex, for a caller that looks a name up with findByName.
    std::mutex& mutex() { return mutex_; }
    // With mutex() held: the first row whose name matches ignoring case, or end().
    Rows::iterator findByName(const std::string& name);
    Rows::iterator end() { return rows_.end(); }

private:
    Rows::iterator findBySession(ViSession session);
    // With the mutex held: unregisters every client of the row's session and removes the row.
    void removeRow(Rows::iterator row);

    Rows rows_;
    std::mutex mutex_;
};

}  // namespace nQVKRRemote100
