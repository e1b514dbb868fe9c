// lab wmi's --in arguments: a parameter, or a member below an embedded
// object parameter, and the value; anything else is a usage error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lab/tools/wmi_tool.h"

namespace {

TEST(InArgument, ParametersMembersAndElements) {
    lab::InArgument a = lab::ParseInArgument("DsmID=0x02000000");
    ASSERT_EQ(a.path.size(), 1u);
    EXPECT_EQ(a.path[0].name, "DsmID");
    EXPECT_EQ(a.value, "0x02000000");

    a = lab::ParseInArgument("LoadBalancePolicy.DSM_Paths[12].PrimaryPath=1=2");
    ASSERT_EQ(a.path.size(), 3u);
    EXPECT_EQ(a.path[0].name, "LoadBalancePolicy");
    EXPECT_FALSE(a.path[0].index.has_value());
    EXPECT_EQ(a.path[1].name, "DSM_Paths");
    EXPECT_EQ(a.path[1].index, 12u);
    EXPECT_EQ(a.path[2].name, "PrimaryPath");
    EXPECT_EQ(a.value, "1=2") << "the value is all after the first '='";

    EXPECT_EQ(lab::ParseInArgument("LoadBalancePolicy=@DSM_QueryLBPolicy").value, "@DSM_QueryLBPolicy");
    EXPECT_EQ(lab::ParseInArgument("Name=").value, "");

    for (const char* bad : {"", "=1", "NoValue", "A..B=1", ".A=1", "A.=1", "1A=1", "A[1]=1", "A[]=1.B", "A[x].B=1",
                            "A[1.B=1", "A[1234567].B=1", "A-B=1", "A B=1", "A[1]B=1"})
        EXPECT_THROW(lab::ParseInArgument(bad), std::invalid_argument) << bad;
}

}  // namespace
