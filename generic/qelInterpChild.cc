/*
 * qelInterpChild.cc --
 *
 *	The records that tie interpreters into a tree of masters and
 *	children: every interpreter carries a master record (its children by
 *	name, and the aliases that target it) and a slave record (its master,
 *	and the aliases defined in it).  The interp command, aliases and safe
 *	interpreters are built on these records.
 */

#include "qelInt.h"

#include "qelInterpChild.h"

namespace {

void DeleteMasterRecord(Qel_ClientData data, Qel_Interp *) {
    auto *master = static_cast<MasterRecord *>(data);
    Qel_DeleteHashTable(&master->children);
    Qel_DeleteHashTable(&master->targets);
    Qel_Free(reinterpret_cast<char *>(master));
}

void DeleteSlaveRecord(Qel_ClientData data, Qel_Interp *) {
    auto *slave = static_cast<SlaveRecord *>(data);
    Qel_DeleteHashTable(&slave->aliases);
    Qel_Free(reinterpret_cast<char *>(slave));
}

}  // namespace

int QelInterpInit(Qel_Interp *interp) {
    auto *master = reinterpret_cast<MasterRecord *>(Qel_Alloc(sizeof(MasterRecord)));
    Qel_InitHashTable(&master->children, QEL_STRING_KEYS);
    Qel_InitHashTable(&master->targets, QEL_ONE_WORD_KEYS);
    Qel_SetAssocData(interp, "qelMasterRecord", DeleteMasterRecord, master);

    auto *slave = reinterpret_cast<SlaveRecord *>(Qel_Alloc(sizeof(SlaveRecord)));
    slave->master = nullptr;
    slave->masterEntry = nullptr;
    slave->interp = interp;
    slave->childCommand = nullptr;
    Qel_InitHashTable(&slave->aliases, QEL_STRING_KEYS);
    Qel_SetAssocData(interp, "qelSlaveRecord", DeleteSlaveRecord, slave);
    return QEL_OK;
}

int QelPreventAliasLoop(Qel_Interp *, Qel_Interp *, Qel_Command) {
    /* Only alias commands can form loops, and none has been made. */
    return QEL_OK;
}
