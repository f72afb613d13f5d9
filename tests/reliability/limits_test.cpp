// The stated size limits are the real ones: a layer may be 29998 pixels a
// side, so that its output (two pixels larger) fits the host's 30000; one
// pixel more is refused up front with the limit named, not by the effect.
// Under an address-space limit that leaves no room for many threads' stacks,
// a render runs on the threads that could start instead of failing.
#include <sys/resource.h>

#include "app/command.h"
#include "watchdog.h"

namespace {

using apptest::Outcome;

TEST(Limits, TheLargestLayerRendersAndOneMoreIsRefusedByName) {
    apptest::Scratch dir;
    const Outcome largest = dir.Run({"bench", "--size", "29998x8", "--frames", "1"});
    EXPECT_EQ(largest.status, 0) << largest.err;
    const Outcome wider = dir.Run({"bench", "--size", "29999x8", "--frames", "1"});
    EXPECT_EQ(wider.status, 2);
    EXPECT_TRUE(apptest::OneErrorLine(wider));
    EXPECT_NE(wider.err.find("29998"), std::string::npos) << wider.err;

    const auto flat = [](int, int, int) { return 0.5f; };
    apptest::WriteImage(dir / "largest.png", 29998, 4, 3, OIIO::TypeDesc::UINT8, flat);
    apptest::WriteImage(dir / "wider.png", 30000, 4, 3, OIIO::TypeDesc::UINT8, flat);
    const Outcome ok = dir.Run({"render", "largest.png", "-o", "out.png"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(apptest::ReadImage(dir / "out.png").width, 30000);
    const Outcome refused = dir.Run({"render", "wider.png", "-o", "out2.png"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(apptest::OneErrorLine(refused));
    EXPECT_NE(refused.err.find("wider.png: the image is 30000 x 4, larger than 29998 pixels a side"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out2.png"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Limits, ManyThreadsUnderAnAddressSpaceLimitStillRender) {
    if (kAddressSanitizer || reliability::kThreadSanitizer) GTEST_SKIP() << "sanitizers reserve the address space";
    apptest::Scratch dir;
    apptest::WriteImage(dir / "layer.png", 300, 200, 4, OIIO::TypeDesc::UINT8, apptest::Pattern);
    const auto run = [&](const std::vector<std::string>& args, rlim_t limit) {
        const apptest::CommandLine command(args, {});
        const std::string err = (dir / "err.txt").string();
        const pid_t pid = fork();
        if (pid == 0) { // only async-signal-safe calls until the exec
            const rlimit bound{limit, limit};
            const int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || chdir(dir.work().c_str()) != 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit(127);
            dup2(out, 2);
            execve(command.path(), command.argv(), command.envp());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, apptest::ReadText(err));
    };
    // 512 threads' stacks take 4 GB; the command itself far less than 1 GB.
    const auto [status, err] = run({"render", "layer.png", "-o", "many.png", "--threads", "512"}, rlim_t{1} << 30);
    EXPECT_EQ(status, 0) << err;
    const Outcome reference = dir.Run({"render", "layer.png", "-o", "reference.png", "--threads", "1"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    EXPECT_EQ(apptest::ReadBytes(dir / "many.png"), apptest::ReadBytes(dir / "reference.png"));
}

} // namespace
