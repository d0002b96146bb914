/*
 * qelIOSock.cc --
 *
 *	The socket command and what it shares with every platform: parsing
 *	its options, reading port numbers and service names, and the
 *	callbacks of servers.  A server made by the command keeps its script
 *	in an accept record; each interpreter holds a table of its live
 *	records, so that a record whose interpreter is deleted is told so
 *	and a connection accepted afterwards is closed at once.  The
 *	platform layer makes the channels (Qel_OpenTcpClient,
 *	Qel_OpenTcpServer) and calls AcceptCallbackProc for every accepted
 *	connection.
 */

#include "qelInt.h"

#include <cstdio>
#include <initializer_list>

namespace {

constexpr const char *kAcceptTableKey = "qelTCPAcceptCallbacks";

/*
 * The callback of one server channel.  The script is freed through
 * Qel_EventuallyFree, since a running callback may close its own server.
 * The table is the interpreter's record table, valid while interp is set.
 */
struct ServerAcceptRecord {
    char *script;
    Qel_Interp *interp;
    Qel_HashTable *table;
};

void FreeScript(char *block) { Qel_Free(block); }

/* The interpreter is being deleted: its records outlive it without it. */
void DeleteAcceptTable(Qel_ClientData data, Qel_Interp *) {
    auto *table = static_cast<Qel_HashTable *>(data);
    Qel_HashSearch search;
    for (Qel_HashEntry *e = Qel_FirstHashEntry(table, &search); e != nullptr;
         e = Qel_NextHashEntry(&search)) {
        auto *rec = reinterpret_cast<ServerAcceptRecord *>(Qel_GetHashKey(table, e));
        rec->interp = nullptr;
        rec->table = nullptr;
    }
    Qel_DeleteHashTable(table);
    Qel_Free(reinterpret_cast<char *>(table));
}

/* The server channel is closed: the record leaves its table and goes. */
void TcpServerCloseProc(Qel_ClientData data) {
    auto *rec = static_cast<ServerAcceptRecord *>(data);
    if (rec->interp != nullptr) {
        if (Qel_HashEntry *e = Qel_FindHashEntry(rec->table, rec)) {
            Qel_DeleteHashEntry(e);
        }
    }
    Qel_EventuallyFree(rec->script, FreeScript);
    Qel_Free(reinterpret_cast<char *>(rec));
}

void RegisterTcpServerCleanup(Qel_Interp *interp, ServerAcceptRecord *rec) {
    auto *table = static_cast<Qel_HashTable *>(Qel_GetAssocData(interp, kAcceptTableKey, nullptr));
    if (table == nullptr) {
        table = reinterpret_cast<Qel_HashTable *>(Qel_Alloc(sizeof(Qel_HashTable)));
        Qel_InitHashTable(table, QEL_ONE_WORD_KEYS);
        Qel_SetAssocData(interp, kAcceptTableKey, DeleteAcceptTable, table);
    }
    int isNew;
    Qel_HashEntry *e = Qel_CreateHashEntry(table, rec, &isNew);
    if (!isNew) {
        panic("RegisterTcpServerCleanup: damaged accept record table");
    }
    Qel_SetHashValue(e, rec);
    rec->table = table;
}

/*
 * A connection was accepted: the script runs at global level with the
 * channel, the peer's address and its port appended.  The channel holds
 * a temporary reference meanwhile, so that it is closed afterwards unless
 * the script kept it (it stays registered in the interpreter).
 */
void AcceptCallbackProc(Qel_ClientData data, Qel_Channel chan, char *address, int port) {
    auto *rec = static_cast<ServerAcceptRecord *>(data);
    Qel_Interp *interp = rec->interp;
    if (interp == nullptr || Qel_InterpDeleted(interp)) {
        Qel_Close(nullptr, chan);
        return;
    }
    char *script = rec->script; /* the record may go while the script runs */
    Qel_Preserve(script);
    Qel_Preserve(interp);
    Qel_RegisterChannel(interp, chan);
    Qel_RegisterChannel(nullptr, chan);

    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    Qel_DString command;
    Qel_DStringInit(&command);
    Qel_DStringAppend(&command, script, -1);
    for (const char *word : {Qel_GetChannelName(chan), static_cast<const char *>(address),
                             static_cast<const char *>(portText)}) {
        Qel_DStringAppend(&command, " ", 1);
        Qel_DStringAppend(&command, word, -1);
    }
    int code = Qel_GlobalEval(interp, Qel_DStringValue(&command));
    Qel_DStringFree(&command);
    if (code != QEL_OK) {
        Qel_BackgroundError(interp);
        Qel_UnregisterChannel(interp, chan);
    }
    Qel_UnregisterChannel(nullptr, chan);
    Qel_Release(interp);
    Qel_Release(script);
}

int SocketUsage(Qel_Interp *interp, const char *command) {
    Qel_AppendResult(interp, "wrong # args: should be either:\n", command,
                     " ?-myaddr addr? ?-myport myport? ?-async? host port\n", command,
                     " -server command ?-myaddr addr? port", nullptr);
    return QEL_ERROR;
}

int NoArgument(Qel_Interp *interp, const char *option) {
    Qel_AppendResult(interp, "no argument given for ", option, " option", nullptr);
    return QEL_ERROR;
}

int AsyncForServer(Qel_Interp *interp) {
    Qel_AppendResult(interp, "cannot set -async option for server sockets", nullptr);
    return QEL_ERROR;
}

}  // namespace

int QelSockGetPort(Qel_Interp *interp, const char *string, const char *proto, int *portOut) {
    int port;
    if (Qel_GetInt(interp, string, &port) != QEL_OK) {
        int service = QelpGetServicePort(string, proto);
        if (service < 0) {
            return QEL_ERROR; /* the integer parser's message stands */
        }
        Qel_ResetResult(interp);
        port = service;
    }
    /* A negative number would wrap round to some other port. */
    if (port > 0xFFFF || port < 0) {
        Qel_AppendResult(interp, "couldn't open socket: port number too high", nullptr);
        return QEL_ERROR;
    }
    *portOut = port;
    return QEL_OK;
}

int Qel_SocketCmd(Qel_ClientData, Qel_Interp *interp, int argc, const char **argv) {
    if (QelHasSockets(interp) != QEL_OK) {
        return QEL_ERROR;
    }
    const char *script = nullptr;
    const char *myAddr = nullptr;
    bool server = false;
    bool async = false;
    bool myPortGiven = false;
    int myPort = 0;
    int a = 1;
    for (; a < argc && argv[a][0] == '-'; ++a) {
        const char *arg = argv[a];
        if (std::strcmp(arg, "-server") == 0) {
            if (async) {
                return AsyncForServer(interp);
            }
            server = true;
            if (++a >= argc) {
                return NoArgument(interp, "-server");
            }
            script = argv[a];
        } else if (std::strcmp(arg, "-myaddr") == 0) {
            if (++a >= argc) {
                return NoArgument(interp, "-myaddr");
            }
            myAddr = argv[a];
        } else if (std::strcmp(arg, "-myport") == 0) {
            if (++a >= argc) {
                return NoArgument(interp, "-myport");
            }
            if (QelSockGetPort(interp, argv[a], "tcp", &myPort) != QEL_OK) {
                return QEL_ERROR;
            }
            myPortGiven = true;
        } else if (std::strcmp(arg, "-async") == 0) {
            if (server) {
                return AsyncForServer(interp);
            }
            async = true;
        } else {
            Qel_AppendResult(interp, "bad option \"", arg,
                             "\", must be -async, -myaddr, -myport, or -server", nullptr);
            return QEL_ERROR;
        }
    }
    const char *host = nullptr;
    if (server) {
        if (myPortGiven) {
            Qel_AppendResult(interp, "Option -myport is not valid for servers", nullptr);
            return QEL_ERROR;
        }
    } else if (a < argc) {
        host = argv[a++];
    } else {
        return SocketUsage(interp, argv[0]);
    }
    if (a != argc - 1) {
        return SocketUsage(interp, argv[0]);
    }
    int port;
    if (QelSockGetPort(interp, argv[a], "tcp", &port) != QEL_OK) {
        return QEL_ERROR;
    }

    Qel_Channel chan;
    if (server) {
        auto *rec = reinterpret_cast<ServerAcceptRecord *>(Qel_Alloc(sizeof(ServerAcceptRecord)));
        rec->script = QelStrDup(script);
        rec->interp = interp;
        rec->table = nullptr;
        chan = Qel_OpenTcpServer(interp, port, myAddr, AcceptCallbackProc, rec);
        if (chan == nullptr) {
            Qel_Free(rec->script);
            Qel_Free(reinterpret_cast<char *>(rec));
            return QEL_ERROR;
        }
        RegisterTcpServerCleanup(interp, rec);
        Qel_CreateCloseHandler(chan, TcpServerCloseProc, rec);
    } else {
        chan = Qel_OpenTcpClient(interp, port, host, myAddr, myPort, async);
        if (chan == nullptr) {
            return QEL_ERROR;
        }
    }
    Qel_RegisterChannel(interp, chan);
    Qel_AppendResult(interp, Qel_GetChannelName(chan), nullptr);
    return QEL_OK;
}
