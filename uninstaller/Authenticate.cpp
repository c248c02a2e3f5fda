/*
 * Creates an authorization that may prompt the user and extend rights, then asks for the execute
 * right with the same flags; only when both calls succeed is the result true.
 */
#include "Authenticate.h"

bool Authenticate(AuthorizationRef* authorization)
{
    const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed
                                   | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
    if (AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, flags, authorization) != errAuthorizationSuccess)
        return false;
    AuthorizationItem adminRight = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &adminRight};
    return AuthorizationCopyRights(*authorization, &rights, kAuthorizationEmptyEnvironment, flags, nullptr)
        == errAuthorizationSuccess;
}
