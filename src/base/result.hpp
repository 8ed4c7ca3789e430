#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orvane {

// A failure the caller is expected to handle: the text is shown to the user
// as it is (command replies carry it unchanged), so it must already read well.
struct Error {
    // What a caller may act on beyond showing the text: a damaged store is
    // offered a rebuild, never a retry.
    enum class Kind { other, damaged };

    std::string message;
    Kind kind = Kind::other;
};

// std::expected is C++23; this is the small subset the host needs.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : value_(std::move(error)) {}

    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(value_); }
    const T& value() const& { return std::get<0>(value_); }
    T&& value() && { return std::get<0>(std::move(value_)); }
    const Error& error() const { return std::get<1>(value_); }

private:
    std::variant<T, Error> value_;
};

struct Unit {};

inline Result<Unit> success() { return Unit{}; }

}  // namespace orvane
