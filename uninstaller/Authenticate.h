#pragma once
#include <Security/Authorization.h>

// Creates an authorization in *authorization and obtains the administrator right for it,
// letting the system ask the user. True only when both succeed. The reference is stored even
// when only the creation succeeded, so the caller frees it at the end.
bool Authenticate(AuthorizationRef* authorization);
