/*
 * Compares the text built for window events with the exact spelling the log uses, and checks which
 * icons check_icon accepts as complete images.
 */
#include <gtest/gtest.h>

#include "shell.hpp"

using namespace orvane::shell;

TEST(WindowEvents, SpellTheirFieldsAsTheLogWritesThem) {
    const std::pair<std::string, const char*> cases[] = {
        {resized_event(1000, 680), "Resized(PhysicalSize { width: 1000, height: 680 })"},
        {moved_event(-8, 0), "Moved(PhysicalPosition { x: -8, y: 0 })"},
        // A whole scale keeps its decimal point.
        {scale_factor_event(2, 2000, 1360),
         "ScaleFactorChanged { scale_factor: 2.0, new_inner_size: PhysicalSize { width: 2000, "
         "height: 1360 } }"},
        {scale_factor_event(1.25, 1250, 850),
         "ScaleFactorChanged { scale_factor: 1.25, new_inner_size: PhysicalSize { width: 1250, "
         "height: 850 } }"},
        {drag_over_event(3, 4), "DragDrop(Over { position: PhysicalPosition { x: 3, y: 4 } })"},
        {drag_enter_event({}, 0, 0),
         "DragDrop(Enter { paths: [], position: PhysicalPosition { x: 0, y: 0 } })"},
        // Paths are quoted strings: separators, quotes and characters beyond
        // ASCII come through, bytes that are not UTF-8 become U+FFFD.
        {drop_event({"C:\\Users\\me\\a \"b\".txt", "/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xff.txt"}, 10, 20),
         "DragDrop(Drop { paths: [\"C:\\\\Users\\\\me\\\\a \\\"b\\\".txt\", \"/tmp/\xc3\xa9t\xc3\xa9\", "
         "\"/tmp/\xef\xbf\xbd.txt\"], position: PhysicalPosition { x: 10, y: 20 } })"},
    };
    for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected);
}

TEST(WindowIcon, IsDrawnOnlyWhenItHasASizeAndEveryPixel) {
    // A 2 by 3 image at four bytes a pixel, 24 bytes in all. The spans below only view this
    // vector, so it has to outlive them.
    const std::vector<std::uint8_t> bytes(2 * 3 * 4, 0xFF);
    const std::span<const std::uint8_t> all(bytes);
    struct Case {
        Icon icon;
        bool whole;
    };
    // Too many bytes is refused like too few: 2 by 2 needs 16 and gets 24. The last two rows have
    // matching byte counts, 0 for 0 by 0 and 24 for -2 times -3 times 4, so the sides must be
    // checked for being positive as well.
    const Case cases[] = {
        {{2, 3, all}, true},
        {{3, 2, all}, true},
        {{2, 3, all.first(all.size() - 1)}, false},
        {{2, 2, all}, false},
        {{0, 0, {}}, false},
        {{-2, -3, all}, false},
    };
    for (const auto& [icon, whole] : cases) {
        SCOPED_TRACE(std::to_string(icon.width) + "x" + std::to_string(icon.height) + ", " +
                     std::to_string(icon.rgba.size()) + " bytes");
        const auto checked = check_icon(icon);
        EXPECT_EQ(static_cast<bool>(checked), whole);
        // The error is read only for a refused icon, as an accepted one has none.
        if (!whole) {
            EXPECT_EQ(checked.error().message, "the icon is not a whole RGBA image");
        }
    }
}
