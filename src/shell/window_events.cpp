// Window events in the form the log writes them: the kind, then its fields
// as the program's diagnostic form spells them.

#include <sstream>

#include "shell.hpp"

namespace orvane::shell {

namespace {

std::string size_text(int width, int height) {
    return "PhysicalSize { width: " + std::to_string(width) + ", height: " + std::to_string(height) +
           " }";
}

std::string position_text(int x, int y) {
    return "PhysicalPosition { x: " + std::to_string(x) + ", y: " + std::to_string(y) + " }";
}

// A path the system hands over need not be valid UTF-8: what cannot be read
// shows as U+FFFD instead of ending the log.
std::string paths_text(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ", ";
        out += Json(paths[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return out + "]";
}

// A float as the diagnostic form writes it: "2.0", never "2".
std::string float_text(double v) {
    std::ostringstream s;
    s.precision(15);
    s << v;
    std::string text = s.str();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string resized_event(int width, int height) {
    return "Resized(" + size_text(width, height) + ")";
}

std::string moved_event(int x, int y) { return "Moved(" + position_text(x, y) + ")"; }

std::string scale_factor_event(double scale, int width, int height) {
    return "ScaleFactorChanged { scale_factor: " + float_text(scale) +
           ", new_inner_size: " + size_text(width, height) + " }";
}

std::string drag_enter_event(const std::vector<std::string>& paths, int x, int y) {
    return "DragDrop(Enter { paths: " + paths_text(paths) + ", position: " + position_text(x, y) +
           " })";
}

std::string drag_over_event(int x, int y) {
    return "DragDrop(Over { position: " + position_text(x, y) + " })";
}

std::string drop_event(const std::vector<std::string>& paths, int x, int y) {
    return "DragDrop(Drop { paths: " + paths_text(paths) + ", position: " + position_text(x, y) +
           " })";
}

}  // namespace orvane::shell
