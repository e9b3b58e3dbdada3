#include "kivo/error.hpp"

#include <cerrno>
#include <cstring>

namespace kivo {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be `buffer`.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

Error Error::last_os_error() {
    return io(errno);
}

Error Error::with_cause(Error cause) && {
    if (is<Io>() || is<Json>())
        cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
}

int Error::os_code() const noexcept {
    if (const auto* io = std::get_if<Io>(&kind_))
        return io->code;
    return 0;
}

std::string Error::display() const {
    struct Visitor {
        std::string operator()(const Input& e) const { return std::string(e.message); }
        std::string operator()(const Invalid& e) const { return std::string(e.message); }
        std::string operator()(const Message& e) const { return e.message; }
        std::string operator()(const Io& e) const {
            return e.message.empty() ? os_error_text(e.code) : e.message;
        }
        std::string operator()(const Http& e) const { return e.message; }
        std::string operator()(const Json& e) const { return e.message; }
    };
    return std::visit(Visitor{}, kind_);
}

}  // namespace kivo
