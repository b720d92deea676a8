// How the engine's layers say that something failed: a function that can fail for a reason
// someone must read returns a result, the value or the failure's reason, rather than a flag with
// a text beside it. The facade turns results into what front ends see (a status code and its
// detail text, a boolean and a text).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quilloncloudpublish {

// Why something failed, as a user would read it: what failed (a file, a key, an option) and the
// system's or library's reason. Never a token, a key or a request's body.
struct failure {
    std::string reason;
};

// The value a function made, or the failure that kept it from making one.
template <typename T>
class [[nodiscard]] result {
  public:
    result(T value) : _outcome(std::in_place_index<0>, std::move(value)) {}
    result(failure why) : _outcome(std::in_place_index<1>, std::move(why)) {}

    bool ok() const { return _outcome.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    T& value() { return std::get<0>(_outcome); }
    const T& value() const { return std::get<0>(_outcome); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Only when !ok().
    const std::string& reason() const { return std::get<1>(_outcome).reason; }

  private:
    std::variant<T, failure> _outcome;
};

// Something done, or why it could not be.
template <>
class [[nodiscard]] result<void> {
  public:
    result() = default;
    result(failure why) : _reason(std::move(why.reason)), _ok(false) {}

    bool ok() const { return _ok; }
    explicit operator bool() const { return _ok; }
    // Empty when ok().
    const std::string& reason() const { return _reason; }

  private:
    std::string _reason;
    bool _ok = true;
};

// What a function returns when it did what it was asked.
inline result<void> done() {
    return {};
}

}  // namespace quilloncloudpublish
