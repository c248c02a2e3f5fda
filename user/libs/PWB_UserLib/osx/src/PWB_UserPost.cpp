// Posting: one call into the log service per message, from any thread, without a lock. The
// result is dropped: a post without a connection, or racing the last close, fails quietly.

#include "PWB_UserLib.h"
#include "PWB_UserRequest.h"

#include <cstring>

namespace krel {

namespace {

void post(uint32_t tag, uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    PWB_LogMessage message {};
    std::memcpy(message.tag, &tag, sizeof message.tag);
    message.messageId = messageId;
    message.category = category;
    message.args[0] = a0;
    message.args[1] = a1;
    message.args[2] = a2;
    message.args[3] = a3;
    uint32_t reply = 0;
    user_log::sendIoRequest(kPWBRequestMessage, &message, sizeof message, &reply, sizeof reply);
}

} // namespace

void PWB_StdMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    post(kPWBTagStd, category, messageId, a0, a1, a2, a3);
}

void PWB_RltMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    post(kPWBTagRlt, category, messageId, a0, a1, a2, a3);
}

} // namespace krel
