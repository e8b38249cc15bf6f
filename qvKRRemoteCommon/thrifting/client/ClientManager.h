// The client side's table from a caller's session handle (the handle of the library's own local
// session) to its connected client: session open adds the client (the table connects it first),
// every exported driver function looks it up, session close removes it.
//
// The table holds plain pointers and never owns a client: the session that added it owns it
// while it is in the table, the caller of removeClient afterwards. Each operation holds the
// table's recursive mutex only while it scans or changes the rows; connect runs outside it, so a
// slow connection of one session does not block the lookups of others. The mutex does not
// protect the clients themselves: a session must not be closed while other threads still call
// through it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "krivi/iviwrapper/ivi.h"
#include "qvKRRemoteCommon/thrifting/client/ClientInterface.h"

namespace nQVKRRemote100 {

class ClientManagerInterface {
public:
    virtual ~ClientManagerInterface() = default;
    virtual void addClient(ViSession session, const std::string& resourceName, ClientInterface* client) = 0;
    virtual ClientInterface* removeClient(ViSession session) = 0;
    virtual ClientInterface* getClient(ViSession session) = 0;
    virtual ClientInterface* findClient(ViSession session) = 0;
};

class ClientManager : public ClientManagerInterface {
public:
    // One row.
    class ClientInfo {
    public:
        ClientInfo(ClientInterface* client, ViSession session) : client(client), session(session) {}
        virtual ~ClientInfo() = default;
        ClientInfo(const ClientInfo&) = default;
        ClientInfo& operator=(const ClientInfo&) = default;

        ClientInterface* client;  // not owned
        ViSession session;        // the handle it was added under
    };

    // The process's table, created on first use and never destroyed: a close that another
    // process requested may still run on a session's listener while the process exits (the
    // session table stops the listeners only at its own, late, destruction), and an exit handler
    // of the application may close its sessions; both use the table then.
    static ClientManager& instance();

    ClientManager() = default;
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Connects `client` (outside the table's lock) and appends {client, session}. A connect that
    // throws or leaves an error adds nothing; its error reaches the caller as an exception. A
    // second row for the same session is not refused.
    void addClient(ViSession session, const std::string& resourceName, ClientInterface* client) override;
    // Removes the first row of the session and hands its client to the caller; none throws
    // 0xBFFA1190.
    ClientInterface* removeClient(ViSession session) override;
    // The client of the first row of the session; none throws 0xBFFA1190.
    ClientInterface* getClient(ViSession session) override;
    // The client of the first row of the session, or null.
    ClientInterface* findClient(ViSession session) override;

private:
    std::vector<ClientInfo> rows_;
    std::recursive_mutex mutex_;
};

}  // namespace nQVKRRemote100
