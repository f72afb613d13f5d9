// The stated size limits are the real ones: a layer may be 29998 pixels a
// side, so that its output (two pixels larger) fits the host's 30000; one
// pixel more is refused up front with the limit named, not by the effect.
#include "app/command.h"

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

} // namespace
