// The Authorization stand-in under the policies tests can choose. The system policy (root or
// sudo) is not exercised here: it would ask a person for a password.
#include <Security/Authorization.h>
#include <zelk/platform/HostTool.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// The same flags serve both creating the authorization and asking for the right.
constexpr AuthorizationFlags kFlags = kAuthorizationFlagInteractionAllowed
                                    | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Chooses the policy through ZELK_AUTHORIZATION for one scope, overwriting any value; the
// destructor unsets it so later tests see none.
struct Policy {
    explicit Policy(const char* value) { setenv("ZELK_AUTHORIZATION", value, 1); }
    ~Policy() { unsetenv("ZELK_AUTHORIZATION"); }
};

// Asks for the single execute right with an empty environment and returns the status.
OSStatus copyAdminRight(AuthorizationRef authorization)
{
    AuthorizationItem item = {kAuthorizationRightExecute, 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    return AuthorizationCopyRights(authorization, &rights, kAuthorizationEmptyEnvironment, kFlags, nullptr);
}

// Reaps one child and returns its exit status, or -1 when there is no child or it did not exit
// normally.
int waitForChild()
{
    int status = 0;
    if (wait(&status) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Authorization, GrantedRightRunsTheToolWithItsArgumentsUnchanged)
{
    Policy policy("user");
    AuthorizationRef authorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kFlags, &authorization), errAuthorizationSuccess);
    ASSERT_EQ(copyAdminRight(authorization), errAuthorizationSuccess);

    char first[] = "two words";
    // Shell metacharacters must come out literally, showing the tool received the arguments
    // without a shell expanding them.
    char second[] = "$HOME;`id`";
    char* arguments[] = {first, second, nullptr};
    std::FILE* pipe = nullptr;
    ASSERT_EQ(AuthorizationExecuteWithPrivileges(authorization, "/bin/echo", kAuthorizationFlagDefaults, arguments, &pipe),
              errAuthorizationSuccess);
    std::string output;
    // Reads the tool's output until end of file; the child is reaped afterwards.
    for (int c; (c = std::fgetc(pipe)) != EOF;)
        output += static_cast<char>(c);
    std::fclose(pipe);
    EXPECT_EQ(waitForChild(), 0);
    EXPECT_EQ(output, "two words $HOME;`id`\n");

    // A missing tool is reported as errAuthorizationToolExecuteFailure.
    EXPECT_EQ(AuthorizationExecuteWithPrivileges(authorization, "/nonexistent/tool", kAuthorizationFlagDefaults, arguments, &pipe),
              errAuthorizationToolExecuteFailure);
    EXPECT_EQ(AuthorizationFree(authorization, kAuthorizationFlagDefaults), errAuthorizationSuccess);
}

TEST(Authorization, RefusalsAreReportedAndRunNothing)
{
    // Each row gives a policy and the expected create and copy statuses: an unknown policy counts
    // as a denial, and fail-create leaves no reference, so the copy reports an invalid ref.
    const struct {
        const char* policy;
        OSStatus create;
        OSStatus copy;
    } cases[] = {
        {"deny", errAuthorizationSuccess, errAuthorizationDenied},
        {"cancel", errAuthorizationSuccess, errAuthorizationCanceled},
        {"no-such-policy", errAuthorizationSuccess, errAuthorizationDenied},
        {"fail-create", errAuthorizationInternal, errAuthorizationInvalidRef},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        Policy policy(c.policy);
        AuthorizationRef authorization = nullptr;
        EXPECT_EQ(AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment, kFlags, &authorization), c.create);
        EXPECT_EQ(copyAdminRight(authorization), c.copy);
        char* arguments[] = {nullptr};
        // Whatever the refusal, running the tool must not succeed.
        EXPECT_NE(AuthorizationExecuteWithPrivileges(authorization, "/bin/true", kAuthorizationFlagDefaults, arguments, nullptr),
                  errAuthorizationSuccess);
        // A reference is freed only when create produced one.
        if (authorization != nullptr)
            AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }
}

// The package tools come from beside the running program only: a variable naming another folder
// is not followed (a program run with administrator rights would run what it names).
TEST(HostTool, PackageToolsComeFromBesideTheProgramOnly)
{
    char program[PATH_MAX] = {};
    // readlink writes no terminator; the zeroed buffer, read into one byte less than its size,
    // keeps one.
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
    std::string folder(program);
    folder = folder.substr(0, folder.rfind('/')) + "/../libexec/zelkfw";
    // Set to a different folder to show the variable is not followed.
    setenv("ZELK_TOOL_DIR", "/opt/tools", 1);
    EXPECT_EQ(zelk::platform::hostToolPath("/usr/sbin/pkgutil"), folder + "/pkgutil");
    EXPECT_EQ(zelk::platform::hostToolPath("/usr/bin/lsbom"), folder + "/lsbom");
    // A tool outside the package tools keeps its own path.
    EXPECT_EQ(zelk::platform::hostToolPath("/bin/rm"), "/bin/rm");
    unsetenv("ZELK_TOOL_DIR");
}

} // namespace
