// The delegates read the device table model's own role values.
#include "views/ItemAction.h"

#include "varn_models/DiscoveredDevicesTableModel.h"

#include <gtest/gtest.h>

namespace {

using Roles = tq::varn::DiscoveredDevicesAbstractTableModel;

static_assert(views::kActionIconRole == Roles::ActionIconRole);
static_assert(views::kAlternateActionIconRole == Roles::AlternateActionIconRole);

TEST(ItemRoles, AreTheTableModelsRoles)
{
    EXPECT_EQ(views::kActionIconRole, 1258);
    EXPECT_EQ(views::kAlternateActionIconRole, 1259);
}

} // namespace
