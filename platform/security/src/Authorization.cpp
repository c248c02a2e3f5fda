/*
 * Implements the authorization calls over a heap object that holds a single Grant, saying whether
 * tools run directly or through sudo. AuthorizationCreate may hand the requested rights to
 * AuthorizationCopyRights, which sets the grant from ZELK_AUTHORIZATION, then from the effective
 * user id, then by validating sudo credentials. AuthorizationExecuteWithPrivileges works only once
 * a grant is set: it maps the tool through hostToolPath, puts sudo in front when the grant came
 * from sudo, and spawns the tool without waiting.
 */
#include <Security/Authorization.h>

#include <zelk/platform/HostTool.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kSudoPath = "/usr/bin/sudo";

// How tools started with the administrator right run.
enum class Grant { None, Direct, ThroughSudo };

// What ZELK_AUTHORIZATION asks for; System when unset (the real decision).
enum class Policy { System, User, Deny, Cancel, FailCreate };

// The variable is read again at every call, so a change between AuthorizationCreate and
// AuthorizationCopyRights takes effect. "deny" has no case of its own: it ends as Deny, like any
// other unmatched word.
Policy policyFromEnvironment()
{
    const char* value = std::getenv("ZELK_AUTHORIZATION");
    if (value == nullptr || *value == '\0')
        return Policy::System;
    if (std::strcmp(value, "user") == 0)
        return Policy::User;
    if (std::strcmp(value, "cancel") == 0)
        return Policy::Cancel;
    if (std::strcmp(value, "fail-create") == 0)
        return Policy::FailCreate;
    // An unknown word must never widen rights: it refuses.
    return Policy::Deny;
}

// Runs `argv` with the inherited standard streams and waits for it; its exit status, or -1.
int runAndWait(const std::vector<const char*>& argv)
{
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a full path.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
        return -1;
    int status = 0;
    // A signal interrupting the wait retries it rather than losing the child's status.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// Starts as Grant::None; once set, nothing lowers it until AuthorizationFree.
struct ZelkAuthorization {
    Grant m_grant = Grant::None;
};

OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    *authorization = nullptr;
    // Checked before anything is allocated, so this failure leaks nothing.
    if (policyFromEnvironment() == Policy::FailCreate)
        return errAuthorizationInternal;
    auto* created = new ZelkAuthorization;
    // Without kAuthorizationFlagExtendRights the rights are ignored: the authorization is created
    // with no grant, and running a tool with it returns errAuthorizationDenied.
    if (rights != nullptr && rights->count > 0 && (flags & kAuthorizationFlagExtendRights) != 0) {
        OSStatus status = AuthorizationCopyRights(created, rights, environment, flags, nullptr);
        if (status != errAuthorizationSuccess) {
            delete created;
            return status;
        }
    }
    *authorization = created;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    if (authorizedRights != nullptr)
        *authorizedRights = nullptr;
    if (rights == nullptr || rights->count == 0)
        return errAuthorizationSuccess;
    // Any name other than the execute right refuses the whole request, even for an authorization
    // that already holds the grant.
    for (uint32_t i = 0; i < rights->count; ++i) {
        const char* name = rights->items[i].name;
        if (name == nullptr || std::strcmp(name, kAuthorizationRightExecute) != 0)
            return errAuthorizationDenied;
    }
    // An existing grant returns early, so sudo is not asked again and a later policy change does
    // not take the grant back.
    if (authorization->m_grant != Grant::None)
        return errAuthorizationSuccess;

    switch (policyFromEnvironment()) {
    case Policy::User: authorization->m_grant = Grant::Direct; return errAuthorizationSuccess;
    case Policy::Cancel: return errAuthorizationCanceled;
    case Policy::Deny:
    // FailCreate can only be seen here when the variable was set after AuthorizationCreate
    // succeeded; it refuses.
    case Policy::FailCreate: return errAuthorizationDenied;
    case Policy::System: break;
    }
    if (geteuid() == 0) {
        authorization->m_grant = Grant::Direct;
        return errAuthorizationSuccess;
    }
    // With kAuthorizationFlagExtendRights alone, the missing interaction flag is reported first,
    // as errAuthorizationInteractionNotAllowed.
    if ((flags & kAuthorizationFlagInteractionAllowed) == 0)
        return errAuthorizationInteractionNotAllowed;
    if ((flags & kAuthorizationFlagExtendRights) == 0)
        return errAuthorizationDenied;
    // sudo asks for the password on the terminal and remembers the answer for a while, so the
    // tools started afterwards through sudo do not ask again.
    if (runAndWait({kSudoPath, "-v", nullptr}) != 0)
        return errAuthorizationDenied;
    authorization->m_grant = Grant::ThroughSudo;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments,
                                            std::FILE** communicationsPipe)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    if (authorization->m_grant == Grant::None)
        return errAuthorizationDenied;
    // Only absolute paths are accepted; hostToolPath may then swap lsbom or pkgutil for the copies
    // beside the program.
    if (pathToTool == nullptr || pathToTool[0] != '/')
        return errAuthorizationToolExecuteFailure;

    std::string tool = zelk::platform::hostToolPath(pathToTool);
    std::vector<const char*> argv;
    // "--" keeps sudo from reading the tool's path or arguments as its own options.
    if (authorization->m_grant == Grant::ThroughSudo) {
        argv.push_back(kSudoPath);
        argv.push_back("--");
    }
    argv.push_back(tool.c_str());
    for (char* const* argument = arguments; argument != nullptr && *argument != nullptr; ++argument)
        argv.push_back(*argument);
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    // Both ends close on exec; only the dup2 copy on standard output stays open in the tool.
    if (communicationsPipe != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0)
        return errAuthorizationToolExecuteFailure;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool never reads the caller's standard input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (communicationsPipe != nullptr)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, argv[0], &actions, nullptr,
                                 const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);

    if (communicationsPipe == nullptr)
        return spawnError == 0 ? errAuthorizationSuccess : errAuthorizationToolExecuteFailure;
    // The parent must drop its write end, even after a failed spawn, so the read end sees
    // end-of-file once the tool exits.
    close(pipeFds[1]);
    if (spawnError != 0) {
        close(pipeFds[0]);
        return errAuthorizationToolExecuteFailure;
    }
    *communicationsPipe = fdopen(pipeFds[0], "r");
    if (*communicationsPipe == nullptr) {
        // The tool runs on; without a stream the caller still reaps it with wait().
        close(pipeFds[0]);
        return errAuthorizationInternal;
    }
    return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags)
{
    if (authorization == nullptr)
        return errAuthorizationInvalidRef;
    // Only forgets the grant; nothing is run to drop sudo's remembered credentials.
    delete authorization;
    return errAuthorizationSuccess;
}
