// Lines of a fault a peer can repeat: the first of a burst are logged, the rest counted, and the
// next line logged says how many were left out. Time is given, not waited for.

#include <ipc/LogRateLimit.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1'000'000'000ull;

TEST(LogRateLimitTest, ABurstIsCutAndTheNextLineLoggedCountsWhatWasLeftOut)
{
    struct Step {
        uint64_t at_ns;
        std::optional<std::string> logged;
    };
    struct Case {
        const char* name;
        unsigned burst;
        uint64_t window_ns;
        std::vector<Step> steps;
    };
    const std::string line = "a client's queue broke";
    const Case cases[] = {
        { "within the burst every line", 3, 10 * kSecond,
          { { 0, line }, { 1, line }, { 2, line } } },
        { "past the burst none, then counted in the next window", 2, 10 * kSecond,
          { { 0, line }, { 1, line }, { 2, std::nullopt }, { 3, std::nullopt }, { 9 * kSecond, std::nullopt },
            { 10 * kSecond, line + " (3 more like it left out)" }, { 10 * kSecond + 1, line } } },
        { "the count starts again after it is said", 1, kSecond,
          { { 0, line }, { 1, std::nullopt }, { kSecond, line + " (1 more like it left out)" },
            { kSecond + 1, std::nullopt }, { kSecond + 2, std::nullopt },
            { 3 * kSecond, line + " (2 more like it left out)" } } },
        { "a quiet spell starts a new window", 1, kSecond,
          { { 5 * kSecond, line }, { 7 * kSecond, line }, { 9 * kSecond, line } } },
    };
    for (const Case& c : cases) {
        ipc::LogRateLimit limit(c.burst, c.window_ns);
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(limit.admit(line, c.steps[i].at_ns), c.steps[i].logged) << c.name << ", line " << i;
    }
}

// Many lines from a peer in a short time: the default limit logs a handful, and the count of
// the rest comes with the next one.
TEST(LogRateLimitTest, ThousandsOfLinesInAFewSecondsLogAHandful)
{
    ipc::LogRateLimit limit;
    size_t logged = 0;
    for (uint64_t i = 0; i < 6507; ++i)
        logged += limit.admit("x", i * (5 * kSecond / 6507)).has_value();
    EXPECT_EQ(logged, ipc::LogRateLimit::kBurst);
    EXPECT_EQ(limit.admit("x", 20 * kSecond), "x (" + std::to_string(6507 - ipc::LogRateLimit::kBurst)
                                                   + " more like it left out)");
}

} // namespace
