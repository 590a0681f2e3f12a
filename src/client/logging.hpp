#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

namespace log {

// Text from outside (digests, server error texts, file names) as it goes into
// a line: control characters are escaped (\r, \n, \t, \xHH), so such text can
// never start a line of its own or send terminal escapes. Ordinary text is
// written unchanged.
struct Printable {
    std::string_view text;
};

inline Printable printable(std::string_view text) noexcept { return Printable{text}; }

// Held shared while a line is written, and exclusively across fork(), so
// that a child never inherits a sink's lock taken by a thread that does not
// exist in the child.
std::shared_mutex& fork_gate() noexcept;

// In a child after fork(): replaces the gate, which the parent's waiting
// writers of lines may have left counted in it, by a fresh one.
void renew_fork_gate() noexcept;

// Replaces the process-wide "vesk" logger with a synchronous one that appends
// to `log_file` (creating missing directories) and, optionally, writes in
// colour to standard output; makes it the default at debug level, flushing
// every line. A failure of the logging library is reported on standard error
// as "Log init failed: <reason>" and leaves logging as far as it got.
void install_logger(const std::string& log_file, bool enable_console_logging);

}  // namespace log

// Where one client's lines go: by default, the process-wide default logger as
// it is at the moment of each line (held by a shared reference, so that a
// concurrent replacement cannot free it mid-line; without a default logger
// the line is dropped); or a logger of the client's own. Thread-safe.
class LogTarget {
public:
    LogTarget() = default;
    explicit LogTarget(std::shared_ptr<spdlog::logger> own) noexcept : own_(std::move(own)) {}

    template <typename... Args>
    void debug(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(spdlog::format_string_t<Args...> format, Args&&... args) const {
        write(spdlog::level::err, format, std::forward<Args>(args)...);
    }

    // True for a client with a logger of its own: it also reports events that
    // the process-wide engine logger never carried (reopens, reloads).
    bool reports_events() const noexcept { return own_ != nullptr; }

private:
    template <typename... Args>
    void write(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args) const {
        if (own_ && !own_->should_log(level)) return;
        // The default logger is looked up inside the gate too: the lookup
        // takes the logging library's registry lock.
        std::shared_lock<std::shared_mutex> writing(log::fork_gate());
        std::shared_ptr<spdlog::logger> logger = own_ ? own_ : spdlog::default_logger();
        if (logger) logger->log(level, format, std::forward<Args>(args)...);
    }

    std::shared_ptr<spdlog::logger> own_;
};

}  // namespace vesk

template <>
struct fmt::formatter<vesk::log::Printable> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const vesk::log::Printable& printable, FormatContext& context) const -> decltype(context.out()) {
        static constexpr char hex_digits[] = "0123456789abcdef";
        auto out = context.out();
        for (const char c : printable.text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte != 0x7f) {
                *out++ = c;
                continue;
            }
            *out++ = '\\';
            switch (c) {
                case '\n': *out++ = 'n'; break;
                case '\r': *out++ = 'r'; break;
                case '\t': *out++ = 't'; break;
                default:
                    *out++ = 'x';
                    *out++ = hex_digits[byte >> 4];
                    *out++ = hex_digits[byte & 0x0f];
            }
        }
        return out;
    }
};
