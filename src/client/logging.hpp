#pragma once

#include <spdlog/spdlog.h>

#include <string>
#include <utility>

namespace vesk::log {

// Each line goes to the process-wide default logger as it is at the moment
// of the call, held by a shared reference so that a concurrent replacement
// cannot free it mid-line. Without a default logger the line is dropped.
template <typename... Args>
void debug(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::default_logger()) logger->debug(format, std::forward<Args>(args)...);
}

template <typename... Args>
void info(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::default_logger()) logger->info(format, std::forward<Args>(args)...);
}

template <typename... Args>
void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::default_logger()) logger->warn(format, std::forward<Args>(args)...);
}

template <typename... Args>
void error(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::default_logger()) logger->error(format, std::forward<Args>(args)...);
}

// Replaces the process-wide "vesk" logger with a synchronous one that appends
// to `log_file` (creating missing directories) and, optionally, writes in
// colour to standard output; makes it the default at debug level, flushing
// every line. A failure of the logging library is reported on standard error
// as "Log init failed: <reason>" and leaves logging as far as it got.
void install_logger(const std::string& log_file, bool enable_console_logging);

}  // namespace vesk::log
