#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace echoprobe {

// What went wrong: one line of lower-case text without a final full stop.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // The same error as seen by an outer layer: "context: " before the text.
  Error Within(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += text_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

// A value or the error that stood in its way.
template <typename T = void>
using Result = std::expected<T, Error>;

// The failing form of any Result, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

}  // namespace echoprobe
