// The editor's token kept beside the project: written for the user alone, and
// read back only from a file that is the user's alone.
#include <sys/stat.h>

#include "app/editor/token_file.h"
#include "command.h"

namespace apptest {
namespace {

// One good token is written and read back first, so each later refusal can be put down to the one
// thing that differs from it.
TEST(EditorToken, KeptOnlyWhereNoOneElseCanReadIt) {
    Scratch dir;
    namespace ed = lattifold::editor;
    const fs::path file = ed::TokenFileOf(dir / "shot.lattifold");
    EXPECT_EQ(file.filename(), ".shot.lattifold.token");
    const std::string token = "0123456789abcdef0123456789abcdef";
    // WriteToken returns an empty string on success and a non-empty one on failure, whereas an
    // empty string from ReadToken means refusal.
    ASSERT_EQ(ed::WriteToken(file, token), "");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ed::ReadToken(file), token);

    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
    };
    // The first two cases hold a valid token, so only the mode can refuse them; the other three
    // have mode 0600, so only the text can, such as 31 digits instead of 32.
    const std::vector<Case> refused = {
        {"readable by others", token + "\n", 0644},
        {"writable by the group", token + "\n", 0620},
        {"too short", token.substr(1) + "\n", 0600},
        {"upper-case", "0123456789ABCDEF0123456789abcdef\n", 0600},
        {"more after it", token + "\n" + token + "\n", 0600},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const fs::path other = dir / "other.token";
        // The mode is set explicitly after writing, since the umask and the previous case's file
        // would otherwise decide it.
        WriteText(other, c.text);
        ::chmod(other.c_str(), c.mode);
        EXPECT_EQ(ed::ReadToken(other), "");
    }
    EXPECT_EQ(ed::ReadToken(dir / "missing.token"), "");
    EXPECT_EQ(ed::ReadToken(dir.work()), "") << "a folder";

    // A link is neither read through nor written through.
    const fs::path link = dir / "link.token";
    fs::create_symlink(file, link);
    // The target still holds a readable token, so the link itself is what gets refused.
    EXPECT_EQ(ed::ReadToken(link), "");
    const std::string next = "fedcba9876543210fedcba9876543210";
    ASSERT_EQ(ed::WriteToken(link, next), "");
    // The write puts a regular file in the link's place, leaving the target's old token intact.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ed::ReadToken(link), next);
    EXPECT_EQ(ed::ReadToken(file), token);
    EXPECT_NE(ed::WriteToken(dir / "no-folder" / "x.token", token), "");
}

} // namespace
} // namespace apptest
