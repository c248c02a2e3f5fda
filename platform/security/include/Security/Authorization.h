#pragma once
// Authorization Services stand-in: an authorization that may hold the administrator right,
// and running a tool with that right.
//
// On Linux the administrator right is root. A process that already runs as root is granted it
// at once and runs tools directly; any other process asks for it through sudo (the password
// prompt appears on the terminal), and runs tools through sudo. A refusal is reported as
// errAuthorizationDenied.
//
// ZELK_AUTHORIZATION (for tests) replaces the decision: "user" grants the right without
// elevation (tools run as the calling user), "deny" and "cancel" refuse it, "fail-create"
// makes AuthorizationCreate fail.
//
// An AuthorizationRef belongs to the thread that created it until AuthorizationFree.

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef int32_t OSStatus;
typedef uint32_t AuthorizationFlags;
typedef struct ZelkAuthorization* AuthorizationRef;
typedef const char* AuthorizationString;

enum : AuthorizationFlags {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1u << 0,
    kAuthorizationFlagExtendRights = 1u << 1,
    kAuthorizationFlagPreAuthorize = 1u << 4,
};

enum : OSStatus {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationToolExecuteFailure = -60031,
};

// The right to run tools as the administrator.
#define kAuthorizationRightExecute "system.privilege.admin"

struct AuthorizationItem {
    AuthorizationString name;
    size_t valueLength;
    void* value;
    uint32_t flags;
};

struct AuthorizationItemSet {
    uint32_t count;
    AuthorizationItem* items;
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

#define kAuthorizationEmptyEnvironment nullptr

// Creates an authorization in *authorization. Requested `rights` (may be null) are obtained
// as by AuthorizationCopyRights when kAuthorizationFlagExtendRights is set.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Obtains `rights` for the authorization. Only kAuthorizationRightExecute is known; asking
// for it may show sudo's password prompt when kAuthorizationFlagInteractionAllowed is set.
// `authorizedRights` must be null (the granted set is not handed out here).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);

// Starts `pathToTool` with the null-terminated `arguments` and the administrator right, and
// returns without waiting. When `communicationsPipe` is not null it receives a stream of the
// tool's standard output, which ends when the tool exits; the caller closes it and reaps the
// tool with wait(). Returns errAuthorizationDenied when the authorization lacks the right and
// errAuthorizationToolExecuteFailure when the tool cannot be started.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            std::FILE** communicationsPipe);

// Releases the authorization.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
