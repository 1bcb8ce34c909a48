#pragma once

#include <expected>
#include <string>
#include <string_view>

/// An error value. The message is what the user finally reads; a wrapped
/// cause is folded into it when the error is made.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

/// Returns an error with `message`, ready to be returned from a Result function.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

/// Returns "<prefix><cause>", the form of every message that wraps another.
inline std::unexpected<Error> wrap(std::string_view prefix, const Error& cause) {
  return fail(std::string(prefix) + cause.message);
}

/// A system call's failure as "<op> <path>: <reason>", e.g. "open /x: No such file or directory".
Error sysError(std::string_view op, std::string_view path, int err);
