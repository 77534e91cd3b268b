#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>

#include "app/ui/AccentTint.hpp"
#include "app/ui/AmbervaleSymbol.hpp"
#include "app/ui/AmbervaleTabBar.hpp"
#include "app/ui/AmbervaleTabButton.hpp"
#include "app/ui/AmbervaleWindowState.hpp"

namespace velto {
namespace {

int accentPixels(const QImage& image) {
    const QRgb accent = accentTint().rgb();
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xFFFFFF) == (accent & 0xFFFFFF);
    }
    return count;
}

TEST(AmbervaleSymbol, EveryTabAndMenuSymbolIsDrawnInTheColourAsked) {
    std::vector<std::string> names{"laptopcomputer.and.iphone", "cloud"};
    for (AmbervaleTab tab : AmbervaleTabs::allCases) names.push_back(AmbervaleTabs::systemImage(tab));
    for (const auto& name : names) {
        for (bool filled : {false, true}) {
            const QImage image = AmbervaleSymbol::pixmap(name, 32, accentTint(), filled).toImage();
            ASSERT_FALSE(image.isNull()) << name;
            EXPECT_EQ(image.size(), QSize(32, 32)) << name;
            EXPECT_GT(accentPixels(image.convertToFormat(QImage::Format_ARGB32)), 10) << name << filled;
        }
    }
    EXPECT_TRUE(AmbervaleSymbol::pixmap("no.such.symbol", 32, Qt::black).isNull());
}

// Icons draw each size when asked: every size a view may ask for comes out
// square, in the colour asked, and a disabled one differs from the normal one.
TEST(AmbervaleSymbol, IconsDrawTheSizeAskedWhenAsked) {
    const QIcon icon = AmbervaleSymbol::icon("cloud", accentTint());
    ASSERT_FALSE(icon.isNull());
    EXPECT_FALSE(icon.availableSizes().isEmpty());
    for (const QSize asked : {QSize(16, 16), QSize(22, 22), QSize(48, 40), QSize(64, 64)}) {
        const int side = std::min(asked.width(), asked.height());
        const QImage normal = icon.pixmap(asked).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(normal.size(), QSize(side, side)) << asked.width();
        EXPECT_GT(accentPixels(normal), 0) << asked.width();
        const QImage disabled = icon.pixmap(asked, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(disabled.size(), normal.size());
        EXPECT_NE(disabled, normal) << asked.width();
    }
    EXPECT_TRUE(AmbervaleSymbol::icon("no.such.symbol", Qt::black).isNull());
}

TEST(AmbervaleTabBar, OnlyTheSelectedTabCarriesTheAccent) {
    AmbervaleWindowState state;
    state.setSelectedTab(AmbervaleTab::network);
    AmbervaleTabBar bar(state);
    bar.resize(680, bar.sizeHint().height());
    bar.show();
    for (AmbervaleTab tab : AmbervaleTabs::allCases) {
        AmbervaleTabButton* button = bar.button(tab);
        EXPECT_EQ(button->toolTip().toStdString(), AmbervaleTabs::title(tab));
        const int accent = accentPixels(button->grab().toImage().convertToFormat(QImage::Format_ARGB32));
        if (tab == AmbervaleTab::network) {
            EXPECT_TRUE(button->isChecked());
            EXPECT_GT(accent, 20) << AmbervaleTabs::id(tab);
        } else {
            EXPECT_FALSE(button->isChecked());
            EXPECT_EQ(accent, 0) << AmbervaleTabs::id(tab);
        }
    }
}

// A click and an assistive tool's press (a bare toggle) select the tab
// alone; unchecking the selected tab leaves it selected.
TEST(AmbervaleTabBar, AClickOrAToggleSelectsThatTabAlone) {
    AmbervaleWindowState state;
    state.setSelectedTab(AmbervaleTab::connection);
    AmbervaleTabBar bar(state);
    const auto checkedTabs = [&] {
        std::vector<AmbervaleTab> checked;
        for (AmbervaleTab tab : AmbervaleTabs::allCases) {
            if (bar.button(tab)->isChecked()) checked.push_back(tab);
        }
        return checked;
    };
    bar.button(AmbervaleTab::network)->toggle();
    EXPECT_EQ(state.selectedTab(), AmbervaleTab::network);
    EXPECT_EQ(checkedTabs(), std::vector<AmbervaleTab>{AmbervaleTab::network});
    bar.button(AmbervaleTab::logs)->click();
    EXPECT_EQ(state.selectedTab(), AmbervaleTab::logs);
    EXPECT_EQ(checkedTabs(), std::vector<AmbervaleTab>{AmbervaleTab::logs});
    bar.button(AmbervaleTab::logs)->toggle();
    EXPECT_EQ(state.selectedTab(), AmbervaleTab::logs);
    EXPECT_EQ(checkedTabs(), std::vector<AmbervaleTab>{AmbervaleTab::logs});
}

}  // namespace
}  // namespace velto
