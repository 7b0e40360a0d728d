#pragma once
// Internal failures: conditions that correct input and correct code never meet (an index
// outside the grid, a size whose arithmetic overflows, a must-succeed call that failed).
// They abandon the call at once as one C++ exception type; only the entry guard catches it.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace tovik_mask {

class InternalFailure final : public std::exception {
public:
    InternalFailure(std::string message, std::source_location where);

    // Empty when the failure carries no text of its own.
    const std::string& message() const noexcept { return message_; }
    std::source_location where() const noexcept { return where_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::source_location where_;
};

// Writes the failure report to stderr (under a process-wide lock) and throws.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

// Throws without a new report: for a failure that was already reported once and is
// being carried further (for example after a round trip through Python code).
[[noreturn]] void resume_failure(std::string message,
                                 std::source_location where = std::source_location::current());

// Writes the report that precedes a process stop, then aborts.
[[noreturn]] void stop_process(std::string_view why) noexcept;

// The environment variable that switches backtraces on in failure reports.
inline constexpr const char* backtrace_variable = "TOVIK_MASK_BACKTRACE";

}  // namespace tovik_mask
