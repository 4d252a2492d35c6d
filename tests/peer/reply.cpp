/*
 * Reads the code of an agent reply that arrives either as a plain PROT_ERROR or as an encrypted
 * envelope holding exactly one 32-bit code.
 */
#include "peer/reply.h"

#include "peer/codes.h"
#include "peer/errors.h"

namespace peer {

uint32_t readReplyCode(Session& session) {
    const uint32_t code = session.connection().readCode();
    if (code == PROT_ERROR) return code;
    if (code != PROT_ENCRYPTED_MESSAGE) throw UnexpectedCode(PROT_ENCRYPTED_MESSAGE, code);
    Reader r(session.envelope().open(session.connection().readString()));
    const uint32_t reply = r.u32();
    r.expectEnd("reply envelope");
    return reply;
}

}  // namespace peer
