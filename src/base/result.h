// Results are values: an operation returns its value or one named Error. TRY propagates.
#pragma once

#include <expected>

#include "base/error.h"

namespace base {

template <class T>
using Result = std::expected<T, Error>;

// Result<void> with a readable success value: `return ok();`.
inline Result<void> ok() { return {}; }

// `return fail(Error::InvalidRecipe);` converts to any Result<T>.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(error); }

}  // namespace base

// Evaluates a Result expression; on error returns the error from the enclosing function,
// otherwise yields the value (void for Result<void>). Nests; never yields a reference.
#define TRY(expression)                                                          \
    ({                                                                           \
        _Pragma("GCC diagnostic push");                                          \
        _Pragma("GCC diagnostic ignored \"-Wshadow\"");                          \
        auto&& _try_result = (expression);                                       \
        if (!_try_result.has_value()) [[unlikely]]                               \
            return ::std::unexpected<::base::Error>(_try_result.error());        \
        _Pragma("GCC diagnostic pop");                                           \
        ::base::detail::takeValue(std::move(_try_result));                       \
    })

namespace base::detail {
template <class T>
T takeValue(std::expected<T, Error>&& result) { return std::move(*result); }
inline void takeValue(std::expected<void, Error>&&) {}
template <class T>
T takeValue(std::expected<T, Error>& result) { return std::move(*result); }
inline void takeValue(std::expected<void, Error>&) {}
}  // namespace base::detail
